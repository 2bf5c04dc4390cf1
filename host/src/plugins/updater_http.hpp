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

// A transfer must average at least `bytes_per_sec` over each `window`, so that a server that
// sends a byte now and then cannot keep it going for ever.
struct MinimumRate {
  std::uint64_t bytes_per_sec = 0;
  Duration window{0};
};

struct HttpGet {
  std::string url;
  Headers headers;
  bool allow_loopback_http = false;
  std::chrono::milliseconds connect_timeout{30000};
  // Nothing received for this long ends the request.
  Duration stall_timeout = std::chrono::seconds(30);
  // The whole request, connection included, must be over in this time.
  std::optional<Duration> total_timeout;
  std::optional<MinimumRate> minimum_rate;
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

// Why no complete answer arrived: the kind for the person in front of the window, the detail
// (with the address) for the log.
struct HttpFailure {
  enum class Kind {
    NotAllowed,    // an address the updater must not fetch
    Unreachable,   // no connection, or the connection failed
    TimedOut,      // the connection, a silence or the whole request took too long
    TooSlow,       // below the minimum rate
    BrokeOff,      // the answer ended before it was complete
    TooLarge,      // more than max_body_bytes
    ShuttingDown,  // the runtime is stopping
  };
  Kind kind;
  std::string detail;
};

class HttpOutcome {
 public:
  HttpOutcome(HttpAnswer answer) : answer_(std::move(answer)) {}  // NOLINT: implicit by design
  HttpOutcome(HttpFailure failure) : failure_(std::move(failure)) {}  // NOLINT
  bool ok() const { return answer_.has_value(); }
  HttpAnswer& answer() { return *answer_; }
  const HttpFailure& failure() const { return *failure_; }

 private:
  std::optional<HttpAnswer> answer_;
  std::optional<HttpFailure> failure_;
};

// An answer with any status, or the reason no complete answer arrived.
HttpOutcome http_get(const HttpGet& request, Clock& clock, std::stop_token stop);

}  // namespace host::updater
