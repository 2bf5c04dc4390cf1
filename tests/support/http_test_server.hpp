#pragma once
// A small HTTP/1.1 server on the loopback interface for tests of code that fetches over the
// network. One connection at a time, every answer closes its connection. It stops when destroyed
// and, at the latest, when its lifetime ends, so a test that forgets it cannot hang.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace pelora::testing {

struct HttpTestAnswer {
  enum class Kind {
    Whole,             // status, Content-Length, body
    NoLength,          // no Content-Length: the body ends when the connection closes
    Truncated,         // announces twice the body's length, sends the body, closes
    Stall,             // reads the request and never answers
    StallAfterHeaders, // sends the headers and half the body, then nothing more
    Trickle,           // sends the headers, then the body as far as the test has let it out (trickle())
  };
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  Kind kind = Kind::Whole;
};

struct HttpTestRequest {
  std::string method;
  std::string target;  // as written in the request line
  std::vector<std::pair<std::string, std::string>> headers;

  std::optional<std::string> header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
      if (key.size() == name.size() && std::equal(key.begin(), key.end(), name.begin(), [](char a, char b) {
            return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
          }))
        return value;
    }
    return std::nullopt;
  }
};

class HttpTestServer {
 public:
  explicit HttpTestServer(std::chrono::milliseconds lifetime = std::chrono::seconds(20))
      : deadline_(std::chrono::steady_clock::now() + lifetime) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener_ < 0) throw std::runtime_error("socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 16) != 0)
      throw std::runtime_error("bind/listen");
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }

  ~HttpTestServer() {
    stop_.store(true);
    thread_.join();
    ::close(listener_);
  }

  HttpTestServer(const HttpTestServer&) = delete;
  HttpTestServer& operator=(const HttpTestServer&) = delete;

  int port() const { return port_; }
  std::string url(std::string_view path) const { return "http://127.0.0.1:" + std::to_string(port_) + std::string(path); }

  // The answer for a request target (path and query, exactly as the client writes it).
  void answer(std::string target, HttpTestAnswer answer) {
    std::lock_guard lock(mutex_);
    answers_[std::move(target)] = std::move(answer);
  }

  std::vector<HttpTestRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

  // Lets `bytes` more of a trickling answer's body out.
  void trickle(std::size_t bytes) {
    {
      std::lock_guard lock(mutex_);
      trickle_allowed_ += bytes;
    }
    arrived_.notify_all();
  }
  // How much of trickling bodies the server has sent.
  std::size_t trickled() const {
    std::lock_guard lock(mutex_);
    return trickle_sent_;
  }
  // Waits in real time until the server has sent `bytes` of trickling bodies.
  bool wait_trickled(std::size_t bytes, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const {
    std::unique_lock lock(mutex_);
    return arrived_.wait_for(lock, timeout, [&] { return trickle_sent_ >= bytes; });
  }

  // Waits in real time until `count` requests have arrived.
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const {
    std::unique_lock lock(mutex_);
    return arrived_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
  }

 private:
  bool should_stop() const { return stop_.load() || std::chrono::steady_clock::now() >= deadline_; }

  // Waits for `fd` to be ready for `events`, a little at a time, until the server stops.
  bool wait_ready(int fd, short events) const {
    while (!should_stop()) {
      pollfd entry{fd, events, 0};
      int ready = ::poll(&entry, 1, 20);
      if (ready > 0) return true;
      if (ready < 0 && errno != EINTR) return false;
    }
    return false;
  }

  void serve() {
    while (wait_ready(listener_, POLLIN)) {
      int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection < 0) continue;
      handle(connection);
      ::close(connection);
    }
  }

  void send_all(int fd, std::string_view data) const {
    while (!data.empty() && wait_ready(fd, POLLOUT)) {
      ssize_t sent = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (sent <= 0) return;
      data.remove_prefix(static_cast<std::size_t>(sent));
    }
  }

  void handle(int fd) {
    std::string head;
    char buffer[4096];
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
      if (!wait_ready(fd, POLLIN)) return;
      ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
      if (got <= 0) return;
      head.append(buffer, static_cast<std::size_t>(got));
    }
    HttpTestRequest request = parse(head);
    HttpTestAnswer answer{404, "not found", {}, HttpTestAnswer::Kind::Whole};
    {
      std::lock_guard lock(mutex_);
      if (auto found = answers_.find(request.target); found != answers_.end()) answer = found->second;
      requests_.push_back(request);
    }
    arrived_.notify_all();

    using Kind = HttpTestAnswer::Kind;
    if (answer.kind == Kind::Stall) return hold(fd);
    std::string out = "HTTP/1.1 " + std::to_string(answer.status) + " Test\r\nConnection: close\r\n";
    std::size_t announced = answer.kind == Kind::Truncated ? answer.body.size() * 2 : answer.body.size();
    if (answer.kind != Kind::NoLength && answer.status != 204 && answer.status != 304)
      out += "Content-Length: " + std::to_string(announced) + "\r\n";
    for (const auto& [name, value] : answer.headers) out += name + ": " + value + "\r\n";
    out += "\r\n";
    if (answer.kind == Kind::StallAfterHeaders) {
      out += answer.body.substr(0, answer.body.size() / 2);
      send_all(fd, out);
      return hold(fd);
    }
    if (answer.kind == Kind::Trickle) {
      send_all(fd, out);
      return trickle_body(fd, answer.body);
    }
    if (answer.status != 204 && answer.status != 304) out += answer.body;
    send_all(fd, out);
  }

  void trickle_body(int fd, std::string_view body) {
    while (!body.empty() && !should_stop()) {
      // A client that gave up has closed its end; the next connection must not wait for it.
      pollfd entry{fd, POLLIN, 0};
      char byte;
      if (::poll(&entry, 1, 0) > 0 && ::recv(fd, &byte, 1, MSG_DONTWAIT) <= 0) return;
      std::size_t now = 0;
      {
        std::unique_lock lock(mutex_);
        arrived_.wait_for(lock, std::chrono::milliseconds(20), [&] { return trickle_allowed_ > trickle_sent_; });
        now = std::min(body.size(), trickle_allowed_ - trickle_sent_);
      }
      if (now == 0) continue;
      send_all(fd, body.substr(0, now));
      body.remove_prefix(now);
      {
        std::lock_guard lock(mutex_);
        trickle_sent_ += now;
      }
      arrived_.notify_all();
    }
  }

  // Keeps the connection open without a word until the client gives up or the server stops.
  void hold(int fd) const {
    char byte;
    while (wait_ready(fd, POLLIN))
      if (::recv(fd, &byte, 1, 0) <= 0) return;
  }

  static HttpTestRequest parse(const std::string& head) {
    HttpTestRequest request;
    std::size_t line_end = head.find("\r\n");
    std::string first = head.substr(0, line_end);
    auto space = first.find(' ');
    auto second_space = first.find(' ', space + 1);
    if (space != std::string::npos) {
      request.method = first.substr(0, space);
      request.target = first.substr(space + 1, second_space - space - 1);
    }
    std::size_t at = line_end + 2;
    while (at < head.size()) {
      std::size_t end = head.find("\r\n", at);
      if (end == std::string::npos || end == at) break;
      std::string line = head.substr(at, end - at);
      auto colon = line.find(':');
      if (colon != std::string::npos) {
        auto value = line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(' '));
        request.headers.emplace_back(line.substr(0, colon), value);
      }
      at = end + 2;
    }
    return request;
  }

  int listener_ = -1;
  int port_ = 0;
  std::chrono::steady_clock::time_point deadline_;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  mutable std::condition_variable arrived_;
  std::map<std::string, HttpTestAnswer> answers_;
  std::vector<HttpTestRequest> requests_;
  std::size_t trickle_allowed_ = 0;
  std::size_t trickle_sent_ = 0;
  std::thread thread_;
};

}  // namespace pelora::testing
