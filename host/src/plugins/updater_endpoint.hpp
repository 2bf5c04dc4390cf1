#pragma once
// Where the updater may go: the release-document address made from an endpoint template, and the
// rule that every address it fetches is https (plain http only to the loopback interface, and only
// when a test build allows it).
#include <string>
#include <string_view>

#include "host/result.hpp"

namespace host::updater {

struct EndpointValues {
  std::string target;          // {{target}}
  std::string arch;            // {{arch}}
  std::string current_version; // {{current_version}}
  std::string bundle_type;     // {{bundle_type}}
};

// The template with every placeholder replaced, written as "{{name}}" or percent-encoded
// ("%7B%7Bname%7D%7D", hex digits in either case).
std::string fill_endpoint(std::string_view endpoint_template, const EndpointValues& values);

// Fails with the reason when the updater must not fetch `url`.
Result<void> check_fetch_address(std::string_view url, bool allow_loopback_http);

}  // namespace host::updater
