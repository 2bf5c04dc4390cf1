/*
 * Performs one HTTP GET with libcurl and returns either an answer with its status or a classified
 * failure. http_get drives the transfer on the calling thread: libcurl calls on_header and on_body
 * from within multi_perform, and they record progress, body and any reason to stop in a shared
 * Transfer. Between those steps the loop checks for a stop and applies the time and rate limits by
 * the given clock. The library must be found loaded before curl() is used, which is why http_get
 * checks that first.
 */
#include "updater_http.hpp"

#include <algorithm>
#include <charconv>
#include <memory>
#include <mutex>

#include "curl_library.hpp"
#include "host/url.hpp"
#include "updater_endpoint.hpp"

namespace host::updater {

namespace {

// Only once http_get has found it loaded.
const CurlLibrary& curl() { return *curl_library().value(); }

// Whole seconds print as seconds and the rest as milliseconds: 30000 ms gives "30 s", 1500 ms
// gives "1500 ms".
std::string describe(Duration d) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + " s";
  return std::to_string(ms) + " ms";
}

std::string trim(std::string_view text) {
  auto begin = text.find_first_not_of(" \t\r\n");
  if (begin == std::string_view::npos) return {};
  auto end = text.find_last_not_of(" \t\r\n");
  return std::string(text.substr(begin, end - begin + 1));
}

bool is_success(long status) { return status >= 200 && status <= 299; }

// The state shared by http_get and its two callbacks. The pointers are borrowed and must outlive
// the transfer. No lock is needed, since the callbacks run on the thread that drives the loop.
struct Transfer {
  const HttpGet* request = nullptr;
  Clock* clock = nullptr;
  CURL* easy = nullptr;
  SteadyTime last_activity;
  // Empty when the current response gave no readable length.
  std::optional<std::uint64_t> content_length;
  Bytes body;
  std::uint64_t received = 0;       // header and body bytes, for the minimum rate
  bool refused_status = false;      // a non-2xx answer: its body is not read
  std::optional<HttpFailure> failure;  // why a callback ended the transfer
};

// Accepts digits only, so "+5", "12a" and a number too large for 64 bits all give no length. The
// size limit still holds then, because on_body also counts what arrives.
std::optional<std::uint64_t> parse_length(std::string_view value) {
  if (value.empty() || value.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  std::uint64_t length = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), length);
  if (ec != std::errc() || end != value.data() + value.size()) return std::nullopt;
  return length;
}

// libcurl calls this once per header line, line ending included. Returning anything but the full
// length would abort the transfer.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  std::size_t length = size * count;
  transfer.last_activity = transfer.clock->steady_now();
  transfer.received += length;
  std::string_view line(data, length);
  // Each response of a redirect chain starts with its status line; only the last one counts.
  if (line.starts_with("HTTP/")) {
    // Without the reset, a redirect's Content-Length would be taken for the size of the final
    // answer.
    transfer.content_length.reset();
    return length;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return length;
  auto name = line.substr(0, colon);
  constexpr std::string_view wanted = "content-length";
  bool is_length = name.size() == wanted.size() &&
                   std::equal(name.begin(), name.end(), wanted.begin(), [](char a, char b) {
                     return std::tolower(static_cast<unsigned char>(a)) == b;
                   });
  if (is_length) transfer.content_length = parse_length(trim(line.substr(colon + 1)));
  return length;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  std::size_t length = size * count;
  transfer.last_activity = transfer.clock->steady_now();
  transfer.received += length;
  long status = 0;
  curl().easy_getinfo(transfer.easy, CURLINFO_RESPONSE_CODE, &status);
  // Stopping here saves reading an error page. The flag lets http_get tell this deliberate abort
  // from a real write error and still return the status.
  if (!is_success(status)) {
    transfer.refused_status = true;
    return CURL_WRITEFUNC_ERROR;
  }
  std::uint64_t limit = transfer.request->max_body_bytes;
  // A declared length over the limit ends the transfer at the first chunk; the running sum catches
  // answers that declare none. A body of exactly the limit passes: with a limit of 10 and 8 bytes
  // held, 2 more fit and 3 do not.
  if ((transfer.content_length && *transfer.content_length > limit) || transfer.body.size() + length > limit) {
    transfer.failure = HttpFailure{HttpFailure::Kind::TooLarge, "the answer is larger than " + std::to_string(limit) + " bytes"};
    return CURL_WRITEFUNC_ERROR;
  }
  // No exception may travel through libcurl's C frames, so it is turned into a stored failure
  // here.
  try {
    // Reports the size of this chunk, not the sum so far, and the total only if it is known.
    if (transfer.request->on_chunk) transfer.request->on_chunk(length, transfer.content_length);
    transfer.body.insert(transfer.body.end(), data, data + length);
  } catch (const std::exception& e) {
    transfer.failure = HttpFailure{HttpFailure::Kind::BrokeOff, std::string("the chunk callback failed: ") + e.what()};
    return CURL_WRITEFUNC_ERROR;
  } catch (...) {
    transfer.failure = HttpFailure{HttpFailure::Kind::BrokeOff, "the chunk callback failed"};
    return CURL_WRITEFUNC_ERROR;
  }
  return length;
}

struct EasyDeleter {
  void operator()(CURL* easy) const { curl().easy_cleanup(easy); }
};
struct MultiDeleter {
  void operator()(CURLM* multi) const { curl().multi_cleanup(multi); }
};
struct ListDeleter {
  void operator()(curl_slist* list) const { curl().slist_free_all(list); }
};

// Covers failures that libcurl itself reports; limits enforced by the loop or the callbacks set
// their kind directly. A connect time-out arrives as CURLE_OPERATION_TIMEDOUT. Codes not listed,
// such as a failed name lookup or too many redirects, become Unreachable.
HttpFailure::Kind kind_of(CURLcode code) {
  using Kind = HttpFailure::Kind;
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT: return Kind::TimedOut;
    case CURLE_PARTIAL_FILE:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_GOT_NOTHING: return Kind::BrokeOff;
    case CURLE_UNSUPPORTED_PROTOCOL: return Kind::NotAllowed;  // a redirect off https
    default: return Kind::Unreachable;
  }
}

}  // namespace

// Blocks until the transfer finishes, fails, breaks a limit or is stopped. A status outside 2xx is
// an answer with an empty body, not a failure, so callers must check the status.
HttpOutcome http_get(const HttpGet& request, Clock& clock, std::stop_token stop) {
  using Kind = HttpFailure::Kind;
  if (auto library = curl_library(); !library)
    return HttpFailure{Kind::Unreachable, "the HTTP client could not be started: " + library.message()};
  if (auto allowed = check_fetch_address(request.url, request.allow_loopback_http); !allowed)
    return HttpFailure{Kind::NotAllowed, allowed.message()};
  // The parse result needs no test here, as check_fetch_address has just parsed the same address
  // successfully.
  bool loopback_http = parse_url(request.url)->scheme == "http";
  const HttpFailure client_failure{Kind::Unreachable, "the HTTP client could not be started"};

  std::unique_ptr<CURL, EasyDeleter> easy(curl().easy_init());
  std::unique_ptr<CURLM, MultiDeleter> multi(curl().multi_init());
  if (!easy || !multi) return client_failure;

  Transfer transfer;
  transfer.request = &request;
  transfer.clock = &clock;
  transfer.easy = easy.get();

  std::unique_ptr<curl_slist, ListDeleter> headers;
  for (const auto& [name, value] : request.headers) {
    auto line = name + ": " + value;
    // On failure the list is left as it was and still freed by its owner.
    curl_slist* appended = curl().slist_append(headers.get(), line.c_str());
    if (!appended) return client_failure;
    (void)headers.release();
    // slist_append returns the head of the extended list, usually the pointer already owned.
    // Without the release before it, this reset would free the list it is about to keep.
    headers.reset(appended);
  }

  char error_text[CURL_ERROR_SIZE] = {0};
  CURL* e = easy.get();
  curl().easy_setopt(e, CURLOPT_URL, request.url.c_str());
  curl().easy_setopt(e, CURLOPT_HTTPGET, 1L);
  // Keeps libcurl from using signals, which would affect the whole process and not just this
  // thread.
  curl().easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl().easy_setopt(e, CURLOPT_ERRORBUFFER, error_text);
  curl().easy_setopt(e, CURLOPT_PROTOCOLS_STR, loopback_http ? "http" : "https");
  // The caller checked the first address; a redirect may only lead to another https one.
  curl().easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  // With at most five redirects followed, a sixth ends the transfer as a failure.
  curl().easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
  curl().easy_setopt(e, CURLOPT_MAXREDIRS, 5L);
  curl().easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout.count()));
  // Keeps proxy settings from the environment from sending a loopback request elsewhere.
  if (loopback_http) curl().easy_setopt(e, CURLOPT_NOPROXY, "*");
  // libcurl keeps only the pointer, so `headers` must live as long as the transfer.
  curl().easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
  curl().easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header);
  curl().easy_setopt(e, CURLOPT_HEADERDATA, &transfer);
  curl().easy_setopt(e, CURLOPT_WRITEFUNCTION, on_body);
  curl().easy_setopt(e, CURLOPT_WRITEDATA, &transfer);

  if (curl().multi_add_handle(multi.get(), e) != CURLM_OK) return client_failure;
  // Declared after the handles and the data they use, so on each return below it detaches the
  // transfer before any of them is destroyed.
  struct Detach {
    CURLM* multi;
    CURL* easy;
    ~Detach() { curl().multi_remove_handle(multi, easy); }
  } detach{multi.get(), e};

  const SteadyTime start = clock.steady_now();
  // Counting from the start means that connecting falls under the stall limit too, besides its own
  // time-out.
  transfer.last_activity = start;
  // The minimum rate is judged over consecutive windows, each from where the last one ended.
  SteadyTime window_start = start;
  std::uint64_t received_before_window = 0;
  std::optional<CURLcode> finished;
  while (!finished) {
    int running = 0;
    if (curl().multi_perform(multi.get(), &running) != CURLM_OK) return HttpFailure{Kind::Unreachable, "the HTTP client failed"};
    int queued = 0;
    // Reads the queue until it is empty; the transfer's final code comes only through this
    // message, not from multi_perform.
    while (CURLMsg* message = curl().multi_info_read(multi.get(), &queued))
      if (message->msg == CURLMSG_DONE && message->easy_handle == e) finished = message->data.result;
    // Tested before the stop and the limits, so a transfer that has just completed is not thrown
    // away.
    if (finished) break;
    if (stop.stop_requested()) return HttpFailure{Kind::ShuttingDown, "the application is shutting down"};
    auto now = clock.steady_now();
    // Header lines and body chunks both move last_activity, so this measures silence, not total
    // time.
    if (now - transfer.last_activity >= request.stall_timeout)
      return HttpFailure{Kind::TimedOut, "the server sent nothing for " + describe(request.stall_timeout)};
    if (request.total_timeout && now - start >= *request.total_timeout)
      return HttpFailure{Kind::TimedOut, "no complete answer within " + describe(*request.total_timeout)};
    // Uses the time that really passed, as a round can end a little after the window does: at 1000
    // bytes per second, a 10 s window judged at 10.05 s needs 10050 bytes. Header bytes count as
    // well.
    if (request.minimum_rate && now - window_start >= request.minimum_rate->window) {
      std::uint64_t got = transfer.received - received_before_window;
      double seconds = std::chrono::duration<double>(now - window_start).count();
      if (static_cast<double>(got) < static_cast<double>(request.minimum_rate->bytes_per_sec) * seconds)
        return HttpFailure{Kind::TooSlow, std::to_string(got) + " bytes arrived in " + describe(now - window_start) +
                                              ", below the minimum of " +
                                              std::to_string(request.minimum_rate->bytes_per_sec) + " bytes per second"};
      window_start = now;
      received_before_window = transfer.received;
    }
    // Short waits so that the clock's time-outs and a stop are noticed soon.
    curl().multi_poll(multi.get(), nullptr, 0, 50, nullptr);
  }

  long status = 0;
  curl().easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  // Comes first because an abort from on_body reaches libcurl as a plain write error, which
  // kind_of would call Unreachable; the stored failure has the real reason.
  if (transfer.failure) return *transfer.failure;
  // An abort over the status is a write error to libcurl as well, but here it is an answer: a 404
  // returns its status and no body.
  if (transfer.refused_status || *finished == CURLE_OK) {
    HttpAnswer answer;
    answer.status = status;
    answer.content_length = transfer.content_length;
    if (is_success(status)) answer.body = std::move(transfer.body);
    return answer;
  }
  // The error buffer has the more specific text but can be empty, so the code's general
  // description stands in.
  std::string detail = error_text[0] ? std::string(error_text) : curl().easy_strerror(*finished);
  if (*finished == CURLE_PARTIAL_FILE) detail = "the connection closed before the whole answer arrived (" + detail + ")";
  return HttpFailure{kind_of(*finished), detail};
}

}  // namespace host::updater
