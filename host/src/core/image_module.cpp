// The "image" and "resources" core modules: pages make images from encoded bytes or raw pixels,
// hand them to other commands by resource id, and close them.
#include "image_module.hpp"

#include "host/app.hpp"
#include "host/png.hpp"

namespace host {

namespace {

Result<Image> image_from_pixels(const Invoke& call) {
  auto rgba = call.arg<Bytes>("rgba");
  auto width = call.arg<std::uint32_t>("width");
  auto height = call.arg<std::uint32_t>("height");
  if (!rgba) return rgba.error();
  if (!width) return width.error();
  if (!height) return height.error();
  // The same bound as for decoded images; it also keeps the byte count from overflowing.
  constexpr std::uint32_t largest_side = 8192;
  if (*width == 0 || *height == 0 || *width > largest_side || *height > largest_side)
    return Error{"unusable image size"};
  if (rgba->size() != std::size_t(*width) * *height * 4) return Error{"the pixels do not match the image's size"};
  return Image{*width, *height, std::move(*rgba)};
}

class ImageModule final : public Plugin {
 public:
  std::string name() const override { return "image"; }

  bool invoke(const std::string& command, Invoke& call) override {
    auto& resources = call.app().resources();
    if (command == "from_bytes" || command == "new") {
      auto image = command == "new" ? image_from_pixels(call) : image_argument(call.app(), call.json_body(), "bytes");
      if (!image) call.reject(image.message());
      else call.resolve(resources.add(std::make_shared<Image>(std::move(*image))));
      return true;
    }
    if (command == "rgba" || command == "size") {
      auto rid = call.arg<std::uint32_t>("rid");
      auto image = rid ? resources.get<Image>(*rid) : nullptr;
      if (!rid) call.reject(rid.message());
      else if (!image) call.reject("no image with the resource id " + std::to_string(*rid));
      else if (command == "rgba") call.resolve(image->rgba);
      else call.resolve(Json{{"width", image->width}, {"height", image->height}});
      return true;
    }
    return false;
  }
};

class ResourcesModule final : public Plugin {
 public:
  std::string name() const override { return "resources"; }
  bool invoke(const std::string& command, Invoke& call) override {
    if (command != "close") return false;
    auto rid = call.arg<std::uint32_t>("rid");
    if (!rid) call.reject(rid.message());
    else if (!call.app().resources().close(*rid)) call.reject("no resource with the id " + std::to_string(*rid));
    else call.resolve(nullptr);
    return true;
  }
};

}  // namespace

Result<Image> image_argument(const AppHandle& app, const Json* body, const std::string& key) {
  if (body == nullptr || !body->is_object() || !body->contains(key)) return Error{"missing required key " + key};
  const Json& value = (*body)[key];
  if (value.is_number()) {
    auto rid = read_json<std::uint32_t>(value);
    if (!rid) return Error{"invalid args `" + key + "`: " + rid.message()};
    auto image = app.resources().get<Image>(*rid);
    if (!image) return Error{"no image with the resource id " + value.dump()};
    return *image;
  }
  if (value.is_array()) {
    Bytes bytes;
    bytes.reserve(value.size());
    for (const auto& element : value) {
      if (!element.is_number_unsigned() || element.get<std::uint64_t>() > 255)
        return Error{"invalid args `" + key + "`: expected the bytes of an image"};
      bytes.push_back(static_cast<std::uint8_t>(element.get<std::uint64_t>()));
    }
    auto image = decode_png(bytes.data(), bytes.size());
    if (!image) return Error{"the image is not a PNG image: " + image.message()};
    return image;
  }
  return Error{"invalid args `" + key + "`: expected an image resource id or the bytes of a PNG image"};
}

std::shared_ptr<Plugin> make_image_module() { return std::make_shared<ImageModule>(); }
std::shared_ptr<Plugin> make_resources_module() { return std::make_shared<ResourcesModule>(); }

}  // namespace host
