#pragma once
// The core modules "image" (images made by pages, held as resources) and "resources" (closing them).
#include <memory>
#include <string>

#include "host/app.hpp"
#include "host/plugin.hpp"

namespace host {
std::shared_ptr<Plugin> make_image_module();
std::shared_ptr<Plugin> make_resources_module();
// An image argument as pages pass it: the id of an image resource, or the bytes of a PNG file.
Result<Image> image_argument(const AppHandle& app, const Json* body, const std::string& key);
}  // namespace host
