#pragma once
// A tiny HTTP server on the loopback interface: pages of "another origin" for the web views.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <string>
#include <thread>

namespace pelora::e2e {

class LoopbackHttpServer {
 public:
  struct Page {
    std::string content_type = "text/html; charset=utf-8";
    std::string body;
    std::string extra_headers;  // whole lines, each ending in \r\n
    // When larger than the body: the length the headers announce before the connection closes
    // early, as a server that breaks off would.
    std::size_t announced_length = 0;
  };

  // Serves `pages` by path; every other path gets 404.
  explicit LoopbackHttpServer(std::map<std::string, Page> pages) : pages_(std::move(pages)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener_, 16);
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }

  ~LoopbackHttpServer() {
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    thread_.join();
  }

  LoopbackHttpServer(const LoopbackHttpServer&) = delete;
  LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

  int port() const { return port_; }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

 private:
  void serve() {
    while (!stopping_) {
      int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection < 0) {
        if (stopping_) return;
        continue;
      }
      timeval limit{5, 0};
      ::setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      std::string request;
      char buffer[4096];
      while (request.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(connection, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        request.append(buffer, static_cast<std::size_t>(n));
      }
      auto first_space = request.find(' ');
      auto second_space = request.find(' ', first_space + 1);
      std::string path = first_space == std::string::npos || second_space == std::string::npos
                             ? "/"
                             : request.substr(first_space + 1, second_space - first_space - 1);
      auto found = pages_.find(path.substr(0, path.find('?')));
      std::string status = found == pages_.end() ? "404 Not Found" : "200 OK";
      Page page = found == pages_.end() ? Page{"text/plain", "not found"} : found->second;
      std::string response = "HTTP/1.1 " + status + "\r\nContent-Type: " + page.content_type +
                             "\r\nContent-Length: " + std::to_string(std::max(page.body.size(), page.announced_length)) +
                             "\r\nCache-Control: no-store\r\nConnection: close\r\n" + page.extra_headers + "\r\n" +
                             page.body;
      std::size_t sent = 0;
      while (sent < response.size()) {
        ssize_t n = ::send(connection, response.data() + sent, response.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
      }
      ::close(connection);
    }
  }

  std::map<std::string, Page> pages_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace pelora::e2e
