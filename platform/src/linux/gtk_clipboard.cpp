// The clipboard through GTK: the toolkit owns the X selection and answers other programs for us.
#include <gtk/gtk.h>

#include <memory>

#include "platform/linux/linux_forms.hpp"

namespace platform::linux_forms {

namespace {

class GtkClipboardForm final : public Clipboard {
 public:
  void read_text(std::function<void(Result<std::string>)> done) override {
    GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    // GTK may answer after this method has returned, and its C callback carries a single pointer,
    // so the function moves to the heap; the callback takes it back into a unique_ptr, which frees
    // it after the call.
    auto* pending = new std::function<void(Result<std::string>)>(std::move(done));
    gtk_clipboard_request_text(
        clipboard,
        [](GtkClipboard*, const gchar* text, gpointer data) {
          std::unique_ptr<std::function<void(Result<std::string>)>> callback(
              static_cast<std::function<void(Result<std::string>)>*>(data));
          // Null stands for an empty clipboard as well as for content that cannot be had as text.
          if (text) (*callback)(std::string(text));
          else (*callback)(Error{"the clipboard holds no text"});
        },
        pending);
  }

  Result<void> write_text(const std::string& text) override {
    // With an explicit length, a zero byte inside the text fails this check too.
    if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr))
      return Error{"the text is not valid UTF-8"};
    GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    gtk_clipboard_set_text(clipboard, text.data(), static_cast<gint>(text.size()));
    // Asks the desktop's clipboard manager, where there is one, to keep the content after this
    // program exits.
    gtk_clipboard_store(clipboard);
    return {};
  }

  Result<void> write_image(const RgbaImage& image) override {
    // Four bytes a pixel with no row padding, matching the stride given below: a 2 by 3 image
    // needs exactly 24 bytes. The product is taken in size_t, not in the type of width.
    if (image.width == 0 || image.height == 0 || image.rgba.size() != std::size_t(image.width) * image.height * 4)
      return Error{"the image's pixels do not match its size"};
    // g_bytes_new copies the pixels, so the pixbuf does not depend on the caller's image.
    GBytes* bytes = g_bytes_new(image.rgba.data(), image.rgba.size());
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(image.width),
                                                  static_cast<int>(image.height), static_cast<int>(image.width) * 4);
    // The pixbuf holds its own reference to the bytes; dropping ours before the null check covers
    // the failure path too.
    g_bytes_unref(bytes);
    if (!pixbuf) return Error{"the image cannot be put on the clipboard"};
    GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    gtk_clipboard_set_image(clipboard, pixbuf);
    gtk_clipboard_store(clipboard);
    g_object_unref(pixbuf);
    return {};
  }
};

}  // namespace

std::shared_ptr<Clipboard> gtk_clipboard() { return std::make_shared<GtkClipboardForm>(); }

}  // namespace platform::linux_forms
