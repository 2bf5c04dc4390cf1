#pragma once
// Drives an application on the real desktop. The scenario runs on a thread of its own while the
// test's main thread runs the event loop; every look at the application goes through the main
// thread, and every wait has a deadline, so a broken program fails the test instead of hanging it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <vector>
#include <string>
#include <thread>

#include "gtk_backend.hpp"
#include "gtk_window.hpp"
#include "host/app.hpp"
#include "host/json.hpp"

namespace pelora::e2e {

using namespace std::chrono_literals;

struct WindowGeometry {
  bool visible = false;
  bool decorated = true;
  int x = 0, y = 0;                 // the frame's top-left corner on the screen
  int width = 0, height = 0;        // the client area
  int frame_width = 0, frame_height = 0;
  std::string title;
  std::string url;
  bool loading = false;
};

class Driver {
 public:
  explicit Driver(host::AppHandle app) : app_(std::move(app)) {}

  host::AppHandle& app() { return app_; }
  bool loop_gone() const { return loop_gone_; }

  // `fn` on the main thread; none when the loop is gone or the answer takes longer than `timeout`.
  template <typename F>
  auto on_main(F fn, std::chrono::milliseconds timeout = 10s) -> std::optional<std::invoke_result_t<F>> {
    using R = std::invoke_result_t<F>;
    if (app_.on_main_thread()) return fn();
    auto promise = std::make_shared<std::promise<R>>();
    auto future = promise->get_future();
    auto posted = app_.run_on_main_thread([promise, fn]() mutable { promise->set_value(fn()); });
    if (!posted) {
      loop_gone_ = true;
      return std::nullopt;
    }
    if (future.wait_for(timeout) != std::future_status::ready) return std::nullopt;
    return future.get();
  }

  // Posts a shared buffer to the window's page and waits for the outcome. Not on the main thread.
  host::Result<void> post_shared_buffer(const std::string& label, host::Bytes bytes, std::string header_json,
                                        std::chrono::milliseconds timeout = 5s) {
    auto outcome = std::make_shared<std::promise<host::Result<void>>>();
    auto future = outcome->get_future();
    auto started = on_main([&] {
      auto window = app_.get_window(label);
      if (!window) return false;
      window->post_shared_buffer(std::move(bytes), std::move(header_json),
                                 [outcome](host::Result<void> result) { outcome->set_value(std::move(result)); });
      return true;
    }, timeout);
    if (!started || !*started) return host::Error{"no window " + label};
    if (future.wait_for(timeout) != std::future_status::ready) return host::Error{"no outcome of the post"};
    return future.get();
  }

  // Polls `condition` on the main thread until it holds; false after `timeout`.
  bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 20s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
      auto held = on_main(condition, 5s);
      if (held && *held) return true;
      if (loop_gone_ || std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(50ms);
    }
  }

  // Main thread only.
  std::shared_ptr<host::gtk::GtkWebWindow> window(const std::string& label) {
    auto window = app_.get_window(label);
    return window ? std::dynamic_pointer_cast<host::gtk::GtkWebWindow>(window->impl()) : nullptr;
  }

  bool window_exists(const std::string& label) {
    return on_main([this, label] { return window(label) != nullptr; }).value_or(false);
  }

  // The window's page finished loading and the window is on screen.
  bool wait_loaded_and_shown(const std::string& label, std::chrono::milliseconds timeout = 30s) {
    return wait_until(
        [this, label] {
          auto w = window(label);
          return w && gtk_widget_get_mapped(GTK_WIDGET(w->gtk_window())) && !webkit_web_view_is_loading(w->web_view()) &&
                 webkit_web_view_get_uri(w->web_view()) != nullptr;
        },
        timeout);
  }

  // The geometry once the window has reached `width` × `height` inside a frame the window
  // manager has put around it (that takes a moment after mapping), or as it stands when the
  // time is up.
  std::optional<WindowGeometry> settled_geometry(const std::string& label, int width, int height,
                                                 std::chrono::milliseconds timeout = 5s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
      auto g = geometry(label);
      bool settled = g && g->width == width && g->height == height && g->frame_width >= width && g->frame_height >= height;
      if (!g || settled || std::chrono::steady_clock::now() >= deadline) return g;
      std::this_thread::sleep_for(50ms);
    }
  }

  std::optional<WindowGeometry> geometry(const std::string& label) {
    return on_main([this, label]() -> std::optional<WindowGeometry> {
      auto w = window(label);
      if (!w) return std::nullopt;
      WindowGeometry g;
      GtkWidget* widget = GTK_WIDGET(w->gtk_window());
      g.visible = gtk_widget_get_mapped(widget);
      g.decorated = gtk_window_get_decorated(w->gtk_window());
      const char* title = gtk_window_get_title(w->gtk_window());
      g.title = title ? title : "";
      g.url = w->url();
      g.loading = webkit_web_view_is_loading(w->web_view());
      GdkWindow* native = gtk_widget_get_window(widget);
      if (native && g.visible) {
        gdk_window_get_geometry(native, nullptr, nullptr, &g.width, &g.height);
        GdkRectangle frame;
        gdk_window_get_frame_extents(native, &frame);
        g.x = frame.x;
        g.y = frame.y;
        g.frame_width = frame.width;
        g.frame_height = frame.height;
      }
      return g;
    }).value_or(std::nullopt);
  }

  // Asks the toolkit for another size, as a user dragging the border would, and gives the
  // geometry a moment later.
  std::optional<WindowGeometry> try_resize(const std::string& label, int width, int height) {
    on_main([this, label, width, height] {
      if (auto w = window(label)) gtk_window_resize(w->gtk_window(), width, height);
      return true;
    });
    std::this_thread::sleep_for(400ms);
    return geometry(label);
  }

  // Runs `code` as the body of an async function in the window's page and gives
  // {"ok": true, "value": …} or {"ok": false, "error": …} (a rejection's value, an exception's
  // name and message); none when the window is missing or the page does not answer in time.
  std::optional<host::Json> run_js(const std::string& label, const std::string& code,
                                   std::chrono::milliseconds timeout = 15s) {
    struct Outcome {
      std::promise<std::optional<std::string>> done;
    };
    auto outcome = std::make_shared<Outcome>();
    auto future = outcome->done.get_future();
    std::string body =
        "try { const value = await (async () => {\n" + code +
        "\n})(); return JSON.stringify({ok: true, value: value === undefined ? null : value}); }"
        " catch (e) { return JSON.stringify({ok: false, error: (e instanceof Error) ? e.name + ': ' + e.message : e}); }";
    bool started = on_main([this, label, body, outcome] {
                     auto w = window(label);
                     if (!w) return false;
                     auto* held = new std::shared_ptr<Outcome>(outcome);
                     webkit_web_view_call_async_javascript_function(
                         w->web_view(), body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                         [](GObject* source, GAsyncResult* result, gpointer data) {
                           std::unique_ptr<std::shared_ptr<Outcome>> owner(static_cast<std::shared_ptr<Outcome>*>(data));
                           GError* error = nullptr;
                           JSCValue* value =
                               webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
                           std::optional<std::string> text;
                           if (value && jsc_value_is_string(value)) {
                             char* chars = jsc_value_to_string(value);
                             text = chars;
                             g_free(chars);
                           }
                           if (value) g_object_unref(value);
                           if (error) g_error_free(error);
                           (*owner)->done.set_value(text);
                         },
                         held);
                     return true;
                   }).value_or(false);
    if (!started || future.wait_for(timeout) != std::future_status::ready) return std::nullopt;
    auto text = future.get();
    if (!text) return std::nullopt;
    return host::Json::parse(*text, nullptr, false);
  }

  // A page call through the bridge, as page code makes it: {"ok": …, "value" | "error": …}.
  host::Json invoke(const std::string& label, const std::string& command, const host::Json& args = host::Json::object()) {
    auto answer = run_js(label, "return await window.__PELORA_IPC__.post(" + host::Json(command).dump() + ", " +
                                    args.dump() + ");");
    return answer.value_or(host::Json{{"ok", false}, {"error", "no answer from the page"}});
  }

  // Screenshots until the window's frame on screen holds at least `colours` different colours
  // (the engine paints a moment after the load); the last picture stays in `file`.
  bool wait_painted(const std::string& label, const std::filesystem::path& file, std::size_t colours,
                    std::chrono::milliseconds timeout = 15s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
      auto g = geometry(label);
      if (g && screenshot(file)) {
        auto picture = read_picture(file);
        if (picture && picture->colours(g->x, g->y, g->frame_width, g->frame_height) >= colours) return true;
      }
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(250ms);
    }
  }

  // The whole screen as the X server shows it.
  bool screenshot(const std::filesystem::path& file) {
    std::filesystem::create_directories(file.parent_path());
    std::string command = "import -window root '" + file.string() + "'";
    return std::system(command.c_str()) == 0;
  }

  void exit(int code) { app_.exit(code); }

  struct Picture {
    int width = 0, height = 0;
    std::vector<std::uint32_t> pixels;  // 0xRRGGBB, rows from the top
    std::uint32_t at(int x, int y) const { return pixels[static_cast<std::size_t>(y) * width + x]; }
    // How many different colours the rectangle holds: a painted page has many, a blank one few.
    std::size_t colours(int x, int y, int w, int h) const {
      std::set<std::uint32_t> seen;
      for (int row = std::max(0, y); row < std::min(height, y + h); ++row)
        for (int column = std::max(0, x); column < std::min(width, x + w); ++column) seen.insert(at(column, row));
      return seen.size();
    }
  };

  // A screenshot file read back.
  static std::optional<Picture> read_picture(const std::filesystem::path& file) {
    GError* error = nullptr;
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file(file.c_str(), &error);
    if (!pixbuf) {
      if (error) g_error_free(error);
      return std::nullopt;
    }
    Picture picture;
    picture.width = gdk_pixbuf_get_width(pixbuf);
    picture.height = gdk_pixbuf_get_height(pixbuf);
    int stride = gdk_pixbuf_get_rowstride(pixbuf);
    int channels = gdk_pixbuf_get_n_channels(pixbuf);
    const guchar* data = gdk_pixbuf_read_pixels(pixbuf);
    picture.pixels.reserve(static_cast<std::size_t>(picture.width) * picture.height);
    for (int y = 0; y < picture.height; ++y)
      for (int x = 0; x < picture.width; ++x) {
        const guchar* p = data + y * stride + x * channels;
        picture.pixels.push_back((std::uint32_t(p[0]) << 16) | (std::uint32_t(p[1]) << 8) | p[2]);
      }
    g_object_unref(pixbuf);
    return picture;
  }

 private:
  host::AppHandle app_;
  std::atomic<bool> loop_gone_{false};
};

// Every warning or critical message the toolkit, the engine or GLib logs in this process; a
// scenario that produced one fails. scripts/desktop_session checks the whole output as well: the web
// processes' messages and those of the last application's destruction.
class GlibWarnings {
 public:
  static GlibWarnings& instance() {
    static GlibWarnings warnings;
    return warnings;
  }
  // Installed once per process: GLib allows a single writer.
  void install() {
    std::call_once(installed_, [] { g_log_set_writer_func(write, nullptr, nullptr); });
  }
  std::vector<std::string> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(seen_, {});
  }

 private:
  static GLogWriterOutput write(GLogLevelFlags level, const GLogField* fields, gsize count, gpointer data) {
    if (level & (G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING | G_LOG_LEVEL_ERROR)) {
      std::string domain, message;
      for (gsize i = 0; i < count; ++i) {
        if (fields[i].length >= 0) continue;  // text fields are NUL-terminated
        std::string_view key = fields[i].key;
        if (key == "GLIB_DOMAIN") domain = static_cast<const char*>(fields[i].value);
        if (key == "MESSAGE") message = static_cast<const char*>(fields[i].value);
      }
      auto& self = instance();
      std::lock_guard lock(self.mutex_);
      self.seen_.push_back((domain.empty() ? "" : domain + ": ") + message);
    }
    return g_log_writer_default(level, fields, count, data);
  }

  std::once_flag installed_;
  std::mutex mutex_;
  std::vector<std::string> seen_;
};

// Runs the application's loop on the calling thread and `scenario` beside it; the application
// is ended (code 0) when the scenario returns, unless it ended by itself. Gives the exit code.
// Warnings and critical messages logged meanwhile fail the test; those logged between two
// scenarios (an application's destruction) fail the next one.
inline int run_scenario(host::App& app, const std::function<void(Driver&)>& scenario) {
  auto& warnings = GlibWarnings::instance();
  warnings.install();
  for (const auto& earlier : warnings.take()) ADD_FAILURE() << "GLib warning before the scenario: " << earlier;
  Driver driver(app.handle());
  std::thread player([&] {
    scenario(driver);
    driver.exit(0);
  });
  int code = app.run();
  player.join();
  for (const auto& message : warnings.take()) ADD_FAILURE() << "GLib warning during the scenario: " << message;
  return code;
}

// Where the tests leave pictures and logs for a person to look at.
inline std::filesystem::path artifact_dir() {
  const char* dir = std::getenv("PELORA_E2E_ARTIFACTS");
  return dir ? std::filesystem::path(dir) : std::filesystem::temp_directory_path() / "pelora-e2e";
}

}  // namespace pelora::e2e
