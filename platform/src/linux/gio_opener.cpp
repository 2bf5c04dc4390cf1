// Links open with the desktop's default handler for their scheme, as GIO finds it.
#include <gio/gio.h>

#include "platform/linux/linux_forms.hpp"

namespace platform::linux_forms {

namespace {
class GioOpener final : public Opener {
 public:
  Result<void> open_url(const std::string& url) override {
    GError* error = nullptr;
    if (g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) return {};
    std::string message = error ? error->message : "no handler for the address";
    if (error) g_error_free(error);
    return Error{message};
  }
};
}  // namespace

std::shared_ptr<Opener> gio_opener() { return std::make_shared<GioOpener>(); }

}  // namespace platform::linux_forms
