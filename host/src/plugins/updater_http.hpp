#pragma once
// The updater's HTTP GET over libcurl. Time-outs are measured on the application's clock, so a
// fake clock drives them in tests; the transfer also ends when the runtime stops.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>

#include "host/clock.hpp"
#include "host/result.hpp"
#include "host/types.hpp"

namespace host::updater {

struct HttpGet {
  std::string url;
  Headers headers;
  bool allow_loopback_http = false;
  std::chrono::milliseconds connect_timeout{30000};
  // Nothing received for this long ends the request.
  Duration stall_timeout = std::chrono::seconds(30);
  std::optional<Duration> total_timeout;
  std::uint64_t max_body_bytes = 0;
  // Each chunk of a successful (2xx) answer, before it is stored, with the Content-Length when it
  // is an unsigned decimal integer.
  std::function<void(std::uint64_t length, std::optional<std::uint64_t> total)> on_chunk;
};

struct HttpAnswer {
  long status = 0;
  std::optional<std::uint64_t> content_length;
  Bytes body;  // empty unless the status is 2xx
};

// An answer with any status, or the reason no complete answer arrived.
Result<HttpAnswer> http_get(const HttpGet& request, Clock& clock, std::stop_token stop);

}  // namespace host::updater
