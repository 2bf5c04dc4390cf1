// The single instance on Linux: a lock file held for the life of the instance and a Unix socket
// beside it, both in the user's runtime folder. The lock decides who is first (a crashed
// instance's lock goes with its process, so its socket is stale and is taken over); the socket
// carries a second launch's message, from the same user only.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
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
#include <system_error>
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

// The byte that answers a launch: the running instance carries it out, or it cannot keep it.
constexpr std::uint8_t launch_kept = 1;
constexpr std::uint8_t launch_not_kept = 0;

// A launch's connection once its whole message is read: open until its process has the answer.
class AnsweredConnection {
 public:
  explicit AnsweredConnection(int fd) : fd_(fd) {}
  AnsweredConnection(const AnsweredConnection&) = delete;
  AnsweredConnection& operator=(const AnsweredConnection&) = delete;
  ~AnsweredConnection() { ::close(fd_); }
  // Fails once the process has closed its end: it gave up waiting and told its user so.
  bool answer(bool kept) {
    const std::uint8_t byte = kept ? launch_kept : launch_not_kept;
    for (;;) {
      ssize_t sent = ::send(fd_, &byte, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (sent == 1) return true;
      if (sent < 0 && errno == EINTR) continue;
      return false;
    }
  }

 private:
  int fd_;
};

LaunchConfirmation confirmation_on(int fd) {
  return LaunchConfirmation([connection = std::make_shared<AnsweredConnection>(fd)](bool kept) {
    return connection->answer(kept);
  });
}

// What a connection to the instance has sent so far, and until when it may send the rest.
struct PendingLaunch {
  int fd;
  Clock::time_point deadline;
  std::vector<std::uint8_t> bytes;
};

SingleInstance::Claimed unavailable(std::string why) { return {SingleInstance::Claim::Unavailable, std::move(why)}; }

class UnixSocketSingleInstance final : public SingleInstance {
 public:
  explicit UnixSocketSingleInstance(UnixSocketOptions options) : options_(std::move(options)) {}
  ~UnixSocketSingleInstance() override { release(); }

  Claimed claim(const std::string& name, const Launch& launch) override {
    if (name.empty() || name.find('/') != std::string::npos || name.starts_with("."))
      return unavailable("unusable instance name " + name);
    std::lock_guard lock(claim_mutex_);
    if (lock_fd_ >= 0) return unavailable("the instance is already claimed");
    auto dir = runtime_folder(options_.runtime_dir);
    if (!dir) return unavailable(dir.message());
    auto lock_path = *dir / (name + ".lock");
    socket_path_ = *dir / (name + ".sock");
    if (socket_path_.native().size() >= sizeof(sockaddr_un::sun_path)) return unavailable("the socket path is too long");

    int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lock_fd < 0) return unavailable(system_error("cannot open " + lock_path.string()));
    // The holder may be between taking the lock and listening, or about to end: try again until
    // the deadline.
    auto deadline = Clock::now() + options_.hand_over_timeout;
    std::optional<std::vector<std::uint8_t>> message;
    for (;;) {
      if (::flock(lock_fd, LOCK_EX | LOCK_NB) == 0) {
        // The lock is this instance's for its life even when nobody can reach it: given back, the
        // next launch would become a second instance beside this one.
        lock_fd_ = lock_fd;
        auto listening = listen_as_first();
        if (!listening) return {Claim::First, "later launches cannot reach this instance: " + listening.message()};
        return {Claim::First, {}};
      }
      if (errno == EINTR) continue;
      if (errno != EWOULDBLOCK) {
        auto error = system_error("cannot lock " + lock_path.string());
        ::close(lock_fd);
        return unavailable(error);
      }
      // From here on a live instance holds the name: whatever goes wrong, this launch is not taken.
      if (!message) {
        auto encoded = launch_message::encode(launch);
        if (!encoded) {
          ::close(lock_fd);
          return {Claim::NotTaken, encoded.message()};
        }
        message = std::move(*encoded);
      }
      bool retry = false;
      auto handed = hand_over(*message, deadline, retry);
      if (handed || !retry || Clock::now() >= deadline) {
        ::close(lock_fd);
        if (!handed) return {Claim::NotTaken, handed.message()};
        return {Claim::HandedOver, {}};
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  void set_reporter(std::function<void(std::string)> reporter) override {
    std::lock_guard lock(report_mutex_);
    reporter_ = std::move(reporter);
    if (!reporter_) return;
    for (auto& text : untold_) reporter_(std::move(text));
    untold_.clear();
  }

  void set_handler(Handler handler) override {
    std::lock_guard delivering(delivery_mutex_);
    std::deque<Launch> waiting;
    {
      std::lock_guard lock(handler_mutex_);
      handler_ = handler;
      stopped_ = !handler_;
      // Launches kept for a start-up that ends before it sets a handler go with it.
      waiting.swap(waiting_);
      waiting_bytes_ = 0;
    }
    if (!handler) return;
    // Their processes heard that they are kept when they were queued.
    for (auto& launch : waiting) handler(std::move(launch), LaunchConfirmation{});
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
  Result<void> listen_as_first() {
    // A crashed instance's socket is still on disk; nobody listens on it any more.
    ::unlink(socket_path_.c_str());
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return Error{system_error("cannot create the instance socket")};
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, socket_path_.c_str(), socket_path_.native().size());
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::chmod(socket_path_.c_str(), 0600) != 0 ||
        ::listen(fd, static_cast<int>(max_open_launches)) != 0) {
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
    // The listener takes none of the process's signals: the quit requests belong to their own
    // waiter, which start-up sets up only after this claim.
    sigset_t all, previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    std::optional<std::string> failure;
    try {
      listener_ = std::thread([this] { listen_loop(); });
    } catch (const std::system_error& error) {
      failure = std::string("cannot start the instance's listener: ") + error.what();
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (failure) {
      for (int* open : {&listen_fd_, &wake_read_, &wake_write_}) {
        ::close(*open);
        *open = -1;
      }
      ::unlink(socket_path_.c_str());
      return Error{*failure};
    }
    return {};
  }

  // Every connection is read at once beside the others, each within its own deadline, so that
  // clients which connect and say nothing (or send slowly) hold up no launch.
  void listen_loop() {
    std::vector<PendingLaunch> pending;  // oldest first
    std::vector<pollfd> entries;
    // Out of descriptors, accept fails while the connection stays queued, and the listening socket
    // stays readable: it is left out of the wait until one of ours is freed or the back-off ends
    // (a time in the past: it is watched).
    auto accept_paused_until = Clock::time_point::min();
    for (;;) {
      const bool paused = Clock::now() < accept_paused_until;
      entries.assign({{paused ? -1 : listen_fd_, POLLIN, 0}, {wake_read_, POLLIN, 0}});
      auto nearest = paused ? accept_paused_until : Clock::time_point::max();
      for (const auto& launch : pending) {
        entries.push_back({launch.fd, POLLIN, 0});
        nearest = std::min(nearest, launch.deadline);
      }
      int timeout = nearest == Clock::time_point::max() ? -1 : remaining_ms(nearest);
      if (::poll(entries.data(), entries.size(), timeout) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (entries[1].revents != 0) break;
      auto now = Clock::now();
      std::vector<PendingLaunch> still;
      for (std::size_t i = 0; i < pending.size(); ++i) {
        auto& launch = pending[i];
        auto read = entries[i + 2].revents != 0 ? read_more(launch) : Read::More;
        if (read != Read::More || now >= launch.deadline) {
          if (read != Read::HandedOn) ::close(launch.fd);
          accept_paused_until = Clock::time_point::min();
        } else {
          still.push_back(std::move(launch));
        }
      }
      pending.swap(still);
      if (!paused && (entries[0].revents & POLLIN) != 0 && !accept_waiting(pending)) {
        accept_paused_until = Clock::now() + accept_back_off;
      }
    }
    for (auto& launch : pending) ::close(launch.fd);
  }

  // False when the process is out of descriptors (or memory for them): the launches that wait
  // stay queued on the socket until accept can take them.
  bool accept_waiting(std::vector<PendingLaunch>& pending) {
    for (;;) {
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
          if (!out_of_descriptors_told_) {
            out_of_descriptors_told_ = true;
            report(system_error("later launches wait: the instance cannot take their connections") +
                   "; it tries again as descriptors come free");
          }
          return false;
        }
        return true;
      }
      out_of_descriptors_told_ = false;
      if (!peer_is_this_user(fd)) {
        ::close(fd);
        continue;
      }
      // A real launch sends its message at once; the connection that has waited longest without
      // finishing is the one to give up for a new one.
      if (pending.size() >= max_open_launches) {
        ::close(pending.front().fd);
        pending.erase(pending.begin());
      }
      pending.push_back({fd, Clock::now() + options_.read_timeout, {}});
    }
  }

  void report(std::string text) {
    std::lock_guard lock(report_mutex_);
    if (reporter_) return reporter_(std::move(text));
    if (untold_.size() < max_untold) untold_.push_back(std::move(text));
  }

  enum class Read {
    More,      // the message goes on
    Over,      // dropped for being broken, too long or not a launch: the connection is closed
    HandedOn,  // a whole launch: its connection belongs to the launch's confirmation now
  };
  Read read_more(PendingLaunch& launch) {
    std::uint8_t chunk[65536];
    ssize_t n = ::recv(launch.fd, chunk, sizeof chunk, 0);
    if (n < 0) return errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK ? Read::More : Read::Over;
    if (n > 0) {
      if (launch.bytes.size() + static_cast<std::size_t>(n) > launch_message::max_bytes) return Read::Over;
      launch.bytes.insert(launch.bytes.end(), chunk, chunk + n);
      return Read::More;
    }
    auto decoded = launch_message::decode(launch.bytes);
    if (!decoded) return Read::Over;
    deliver(std::move(*decoded), launch.bytes.size(), confirmation_on(launch.fd));
    return Read::HandedOn;
  }

  // A confirmation that goes unconfirmed tells its process that the launch is not kept.
  void deliver(Launch launch, std::size_t size, LaunchConfirmation confirmation) {
    std::lock_guard delivering(delivery_mutex_);
    Handler handler;
    {
      std::lock_guard lock(handler_mutex_);
      if (!handler_) {
        if (stopped_ || waiting_.size() >= options_.waiting_launches || size > options_.waiting_bytes - waiting_bytes_)
          return;
        // A process that has gone already told its user the launch failed.
        if (!confirmation.confirm()) return;
        waiting_.push_back(std::move(launch));
        waiting_bytes_ += size;
        return;
      }
      handler = handler_;
    }
    handler(std::move(launch), std::move(confirmation));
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
      if (!wait_ready(fd, POLLIN, deadline) || ::recv(fd, &received, 1, 0) != 1)
        return Error{"the running instance did not confirm the launch"};
      if (received == launch_not_kept)
        return Error{"the running instance could not keep the launch (it is ending, or too many launches wait)"};
      if (received != launch_kept) return Error{"the running instance did not confirm the launch"};
      return {};
    }();
    ::close(fd);
    return result;
  }

  static constexpr std::size_t max_untold = 16;
  static constexpr std::size_t max_open_launches = 64;
  static constexpr std::chrono::milliseconds accept_back_off{100};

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
  Handler handler_;
  bool stopped_ = false;      // the handler was taken away: nothing more is kept
  std::deque<Launch> waiting_;  // confirmed, for the first handler
  std::size_t waiting_bytes_ = 0;

  std::mutex report_mutex_;
  std::function<void(std::string)> reporter_;
  std::deque<std::string> untold_;
  bool out_of_descriptors_told_ = false;  // the listener's own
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
