#pragma once
#include <nlohmann/json.hpp>

namespace host {
using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;
}  // namespace host
