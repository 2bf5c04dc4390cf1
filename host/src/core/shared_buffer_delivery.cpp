#include "host/shared_buffer_delivery.hpp"

#include "host/json.hpp"

namespace host {

std::optional<std::string> shared_buffer_kind(std::string_view header_json) {
  Json header = parse_json_text(header_json);
  if (!header.is_object()) return std::nullopt;
  auto kind = header.find("kind");
  if (kind == header.end() || !kind->is_string()) return std::string();
  return kind->get<std::string>();
}

}  // namespace host
