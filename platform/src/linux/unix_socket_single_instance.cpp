// The single instance on Linux: a lock file held for the life of the instance and a Unix socket
// beside it, both in the user's runtime folder. The lock decides who is first (a crashed
// instance's lock goes with its process, so its socket is stale and is taken over); the socket
// carries a second launch's message, from the same user only.
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/linux/linux_forms.hpp"

namespace platform::linux_forms {

namespace {

using Clock = std::chrono::steady_clock;

std::string system_error(const std::string& what) { return what + ": " + std::strerror(errno); }

// A folder only this user can enter: the socket's own mode is not honoured everywhere, the
// folder's is.
bool private_folder(const std::filesystem::path& dir) {
  struct stat info {};
  return ::lstat(dir.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::geteuid() &&
         (info.st_mode & 077) == 0;
}

Result<std::filesystem::path> runtime_folder(const std::filesystem::path& chosen) {
  if (!chosen.empty()) {
    if (private_folder(chosen)) return chosen;
    return Error{"the runtime folder " + chosen.string() + " is not private to this user"};
  }
  if (const char* xdg = std::getenv("XDG_RUNTIME_DIR"); xdg && xdg[0] == '/' && private_folder(xdg))
    return std::filesystem::path(xdg);
  // No usable runtime folder: one of our own under the temporary folder, made private.
  auto fallback = std::filesystem::temp_directory_path() / ("pelora-runtime-" + std::to_string(::geteuid()));
  if (::mkdir(fallback.c_str(), 0700) != 0 && errno != EEXIST) return Error{system_error("cannot create " + fallback.string())};
  if (!private_folder(fallback)) return Error{fallback.string() + " is not a private folder of this user"};
  return fallback;
}

int remaining_ms(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 60'000));
}

// Waits until `fd` is ready for `events`, or the deadline passes.
bool wait_ready(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd entry{fd, events, 0};
    int ready = ::poll(&entry, 1, remaining_ms(deadline));
    if (ready > 0) return true;
    if (ready == 0) return false;
    if (errno != EINTR) return false;
  }
}

bool peer_is_this_user(int fd) {
  ucred credentials{};
  socklen_t length = sizeof credentials;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) == 0 && credentials.uid == ::geteuid();
}

Result<void> write_all(int fd, const std::vector<std::uint8_t>& bytes, Clock::time_point deadline) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    if (!wait_ready(fd, POLLOUT, deadline)) return Error{"the running instance does not take the launch"};
    ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return Error{system_error("handing the launch over failed")};
    sent += static_cast<std::size_t>(n);
  }
  return {};
}

// Reads until the sender's end of the message, at most `limit` bytes, until the deadline.
std::optional<std::vector<std::uint8_t>> read_message(int fd, std::size_t limit, Clock::time_point deadline) {
  std::vector<std::uint8_t> bytes;
  std::uint8_t chunk[65536];
  for (;;) {
    if (!wait_ready(fd, POLLIN, deadline)) return std::nullopt;
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return bytes;
    if (bytes.size() + static_cast<std::size_t>(n) > limit) return std::nullopt;
    bytes.insert(bytes.end(), chunk, chunk + n);
  }
}

class UnixSocketSingleInstance final : public SingleInstance {
 public:
  explicit UnixSocketSingleInstance(UnixSocketOptions options) : options_(std::move(options)) {}
  ~UnixSocketSingleInstance() override { release(); }

  Result<Claim> claim(const std::string& name, const Launch& launch) override {
    if (name.empty() || name.find('/') != std::string::npos || name.starts_with("."))
      return Error{"unusable instance name " + name};
    std::lock_guard lock(claim_mutex_);
    if (lock_fd_ >= 0) return Error{"the instance is already claimed"};
    auto dir = runtime_folder(options_.runtime_dir);
    if (!dir) return dir.error();
    auto lock_path = *dir / (name + ".lock");
    socket_path_ = *dir / (name + ".sock");
    if (socket_path_.native().size() >= sizeof(sockaddr_un::sun_path)) return Error{"the socket path is too long"};
    auto message = launch_message::encode(launch);
    if (!message) return message.error();

    int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lock_fd < 0) return Error{system_error("cannot open " + lock_path.string())};
    // The holder may be between taking the lock and listening: try again until the deadline.
    auto deadline = Clock::now() + options_.hand_over_timeout;
    for (;;) {
      if (::flock(lock_fd, LOCK_EX | LOCK_NB) == 0) {
        auto listening = listen_as_first(lock_fd);
        if (!listening) {
          ::close(lock_fd);
          return listening.error();
        }
        return Claim::First;
      }
      if (errno != EWOULDBLOCK && errno != EINTR) {
        auto error = system_error("cannot lock " + lock_path.string());
        ::close(lock_fd);
        return Error{error};
      }
      bool retry = false;
      auto handed = hand_over(*message, deadline, retry);
      if (handed || !retry || Clock::now() >= deadline) {
        ::close(lock_fd);
        if (!handed) return handed.error();
        return Claim::HandedOver;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  void set_handler(std::function<void(Launch)> handler) override {
    std::lock_guard delivering(delivery_mutex_);
    std::deque<Launch> waiting;
    {
      std::lock_guard lock(handler_mutex_);
      handler_ = std::move(handler);
      if (handler_) waiting.swap(waiting_);
    }
    for (auto& launch : waiting) deliver_now(std::move(launch));
  }

  void release() override {
    std::lock_guard lock(claim_mutex_);
    if (wake_write_ >= 0) {
      char byte = 1;
      (void)!::write(wake_write_, &byte, 1);
    }
    if (listener_.joinable()) listener_.join();
    for (int* fd : {&listen_fd_, &wake_read_, &wake_write_}) {
      if (*fd >= 0) ::close(*fd);
      *fd = -1;
    }
    if (lock_fd_ >= 0) {
      // Unlinked while the lock is still held, so it can only be this instance's socket.
      ::unlink(socket_path_.c_str());
      ::close(lock_fd_);
      lock_fd_ = -1;
    }
  }

 private:
  Result<void> listen_as_first(int lock_fd) {
    // A crashed instance's socket is still on disk; nobody listens on it any more.
    ::unlink(socket_path_.c_str());
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return Error{system_error("cannot create the instance socket")};
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, socket_path_.c_str(), socket_path_.native().size());
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::chmod(socket_path_.c_str(), 0600) != 0 ||
        ::listen(fd, 16) != 0) {
      auto error = system_error("cannot listen on " + socket_path_.string());
      ::close(fd);
      return Error{error};
    }
    int wake[2];
    if (::pipe2(wake, O_CLOEXEC) != 0) {
      auto error = system_error("cannot create the instance's wake-up pipe");
      ::close(fd);
      ::unlink(socket_path_.c_str());
      return Error{error};
    }
    listen_fd_ = fd;
    wake_read_ = wake[0];
    wake_write_ = wake[1];
    lock_fd_ = lock_fd;
    listener_ = std::thread([this] { listen_loop(); });
    return {};
  }

  void listen_loop() {
    for (;;) {
      pollfd entries[2] = {{listen_fd_, POLLIN, 0}, {wake_read_, POLLIN, 0}};
      if (::poll(entries, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (entries[1].revents != 0) return;
      if ((entries[0].revents & POLLIN) == 0) continue;
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) continue;
      serve(fd);
      ::close(fd);
    }
  }

  // One connection: a launch of this user, read within its deadline, or nothing.
  void serve(int fd) {
    if (!peer_is_this_user(fd)) return;
    auto bytes = read_message(fd, launch_message::max_bytes, Clock::now() + options_.read_timeout);
    if (!bytes) return;
    auto launch = launch_message::decode(*bytes);
    if (!launch) return;
    const std::uint8_t received = 1;
    (void)::send(fd, &received, 1, MSG_NOSIGNAL);
    deliver(std::move(*launch));
  }

  void deliver(Launch launch) {
    std::lock_guard delivering(delivery_mutex_);
    {
      std::lock_guard lock(handler_mutex_);
      if (!handler_) {
        if (waiting_.size() < max_waiting) waiting_.push_back(std::move(launch));
        return;
      }
    }
    deliver_now(std::move(launch));
  }

  void deliver_now(Launch launch) {
    std::function<void(Launch)> handler;
    {
      std::lock_guard lock(handler_mutex_);
      handler = handler_;
    }
    if (handler) handler(std::move(launch));
  }

  // `retry` tells whether nobody listens yet (the holder is still starting).
  Result<void> hand_over(const std::vector<std::uint8_t>& message, Clock::time_point deadline, bool& retry) {
    retry = false;
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return Error{system_error("cannot create a socket")};
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, socket_path_.c_str(), socket_path_.native().size());
    auto result = [&]() -> Result<void> {
      if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        retry = errno == ENOENT || errno == ECONNREFUSED || errno == EAGAIN;
        return Error{system_error("the running instance cannot be reached")};
      }
      if (!peer_is_this_user(fd)) return Error{"the instance socket belongs to another user"};
      if (auto sent = write_all(fd, message, deadline); !sent) return sent;
      ::shutdown(fd, SHUT_WR);
      std::uint8_t received = 0;
      if (!wait_ready(fd, POLLIN, deadline) || ::recv(fd, &received, 1, 0) != 1 || received != 1)
        return Error{"the running instance did not confirm the launch"};
      return {};
    }();
    ::close(fd);
    return result;
  }

  static constexpr std::size_t max_waiting = 16;

  UnixSocketOptions options_;
  std::mutex claim_mutex_;
  std::filesystem::path socket_path_;
  int lock_fd_ = -1;
  int listen_fd_ = -1;
  int wake_read_ = -1;
  int wake_write_ = -1;
  std::thread listener_;

  std::mutex delivery_mutex_;  // launches reach the handler one at a time, in order
  std::mutex handler_mutex_;
  std::function<void(Launch)> handler_;
  std::deque<Launch> waiting_;
};

}  // namespace

std::shared_ptr<SingleInstance> unix_socket_single_instance(UnixSocketOptions options) {
  return std::make_shared<UnixSocketSingleInstance>(std::move(options));
}

Launch this_launch() {
  Launch launch;
  std::FILE* in = std::fopen("/proc/self/cmdline", "rb");
  if (in) {
    std::string current;
    bool any = false;
    for (int c; (c = std::fgetc(in)) != EOF;) {
      any = true;
      if (c == '\0') {
        launch.args.push_back(current);
        current.clear();
      } else {
        current.push_back(static_cast<char>(c));
      }
    }
    if (any && !current.empty()) launch.args.push_back(current);
    std::fclose(in);
  }
  std::error_code error;
  auto cwd = std::filesystem::current_path(error);
  if (!error) launch.cwd = cwd.string();
  return launch;
}

}  // namespace platform::linux_forms
