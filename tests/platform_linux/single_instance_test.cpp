// The single instance over a Unix socket, against the real system: two channels in one process
// stand for two launches (the lock is taken per open file, so they exclude each other as two
// processes would).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include "platform/linux/linux_forms.hpp"

namespace {

using namespace std::chrono_literals;
using platform::Launch;
using platform::SingleInstance;
namespace fs = std::filesystem;

constexpr const char* name = "app.pelora.test-sim";

struct Received {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Launch> launches;

  void add(Launch launch) {
    std::lock_guard lock(mutex);
    launches.push_back(std::move(launch));
    changed.notify_all();
  }
  // Carries a launch out as the program does: only once its process has heard that it is kept.
  SingleInstance::Handler handler() {
    return [this](Launch launch, platform::LaunchConfirmation confirmation) {
      if (confirmation.confirm()) add(std::move(launch));
    };
  }
  bool wait_for(std::size_t count, std::chrono::milliseconds timeout = 5s) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, timeout, [&] { return launches.size() >= count; });
  }
};

// The process at its open-file limit until lifted: the lowest free descriptor becomes the limit,
// so every descriptor below it is taken and nothing new can be opened.
class OpenFileLimit {
 public:
  OpenFileLimit() {
    if (::getrlimit(RLIMIT_NOFILE, &normal_) != 0) return;
    int lowest_free = ::dup(0);
    if (lowest_free < 0) return;
    ::close(lowest_free);
    rlimit at_limit = normal_;
    at_limit.rlim_cur = static_cast<rlim_t>(lowest_free);
    reached_ = ::setrlimit(RLIMIT_NOFILE, &at_limit) == 0;
  }
  OpenFileLimit(const OpenFileLimit&) = delete;
  OpenFileLimit& operator=(const OpenFileLimit&) = delete;
  ~OpenFileLimit() { lift(); }
  bool reached() const { return reached_; }
  const rlimit& normal() const { return normal_; }
  void lift() {
    if (reached_) ::setrlimit(RLIMIT_NOFILE, &normal_);
    reached_ = false;
  }

 private:
  rlimit normal_{};
  bool reached_ = false;
};

struct UnixSocketInstance : ::testing::Test {
  fs::path dir = fs::temp_directory_path() / ("pelora-si-" + std::to_string(::getpid()));
  platform::linux_forms::UnixSocketOptions options;

  void SetUp() override {
    fs::remove_all(dir);
    fs::create_directories(dir);
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace);
    options.runtime_dir = dir;
    options.read_timeout = 300ms;
    options.hand_over_timeout = 2s;
  }
  void TearDown() override { fs::remove_all(dir); }

  std::shared_ptr<SingleInstance> channel() { return platform::linux_forms::unix_socket_single_instance(options); }
  fs::path socket_path() const { return dir / (std::string(name) + ".sock"); }

  // A raw client of the running instance.
  int connect_raw() const {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, socket_path().c_str());
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
    return fd;
  }
};

TEST_F(UnixSocketInstance, ASecondLaunchHandsItsArgumentsAndFolderToTheFirst) {
  auto first = channel();
  Received received;
  ASSERT_EQ(first->claim(name, {{"/usr/bin/pelora"}, "/"}).claim, SingleInstance::Claim::First);
  first->set_handler(received.handler());

  struct stat info {};
  ASSERT_EQ(::stat(socket_path().c_str(), &info), 0);
  EXPECT_TRUE(S_ISSOCK(info.st_mode));
  EXPECT_EQ(info.st_mode & 077, 0u);

  // Argument lists as they come: a link, none at all, bytes that are not UTF-8, a long one.
  const std::vector<Launch> launches = {
      {{"/usr/bin/pelora", "pelora://invite/AbC123"}, "/home/someone"},
      {{}, ""},
      {{"/usr/bin/pelora", std::string("\xff\xfe\x00x", 4)}, "/tmp/\xc3("},
      {{"/usr/bin/pelora", std::string(1 << 20, 'a')}, "/"},
  };
  for (const auto& launch : launches) {
    auto second = channel();
    auto claimed = second->claim(name, launch);
    EXPECT_EQ(claimed.claim, SingleInstance::Claim::HandedOver) << claimed.failure;
  }
  ASSERT_TRUE(received.wait_for(launches.size()));
  EXPECT_EQ(received.launches, launches);
}

TEST_F(UnixSocketInstance, LaunchesBeforeTheHandlerWaitForIt) {
  auto first = channel();
  ASSERT_EQ(first->claim(name, {}).claim, SingleInstance::Claim::First);
  ASSERT_EQ(channel()->claim(name, {{"a"}, "/"}).claim, SingleInstance::Claim::HandedOver);
  ASSERT_EQ(channel()->claim(name, {{"b"}, "/"}).claim, SingleInstance::Claim::HandedOver);
  Received received;
  first->set_handler(received.handler());
  ASSERT_TRUE(received.wait_for(2));
  EXPECT_EQ(received.launches[0].args, std::vector<std::string>{"a"});
  EXPECT_EQ(received.launches[1].args, std::vector<std::string>{"b"});
}

// A program that starts while many launches arrive keeps every one it confirms, and carries each
// out once, in order.
TEST_F(UnixSocketInstance, EveryLaunchConfirmedBeforeTheHandlerIsCarriedOutOnce) {
  constexpr int launches = 40;
  auto first = channel();
  ASSERT_EQ(first->claim(name, {}).claim, SingleInstance::Claim::First);
  std::vector<Launch> sent;
  for (int i = 0; i < launches; ++i) {
    sent.push_back({{"/usr/bin/pelora", std::to_string(i)}, "/"});
    auto claimed = channel()->claim(name, sent.back());
    ASSERT_EQ(claimed.claim, SingleInstance::Claim::HandedOver) << i << ": " << claimed.failure;
  }
  Received received;
  first->set_handler(received.handler());
  // One more after the handler: once it is there, whatever came before it has been delivered.
  sent.push_back({{"/usr/bin/pelora", "last"}, "/"});
  ASSERT_EQ(channel()->claim(name, sent.back()).claim, SingleInstance::Claim::HandedOver);
  ASSERT_TRUE(received.wait_for(sent.size())) << received.launches.size() << " of " << sent.size() << " carried out";
  std::lock_guard lock(received.mutex);
  EXPECT_EQ(received.launches, sent);
}

// A launch the instance cannot keep is refused, and its process says so rather than reporting
// a hand-over that never happens.
TEST_F(UnixSocketInstance, ALaunchThatCannotBeKeptIsRefusedNotConfirmed) {
  options.waiting_launches = 2;
  struct Case {
    const char* what;
    std::function<void(SingleInstance&, Received&)> prepare;
    std::size_t kept_before;  // launches handed over first, all of which must be carried out
  };
  const Case cases[] = {
      {"the queue before the handler is full", [](SingleInstance&, Received&) {}, 2},
      {"the delivery has stopped (the program is ending)",
       [](SingleInstance& instance, Received& received) {
         instance.set_handler(received.handler());
         instance.set_handler({});
       },
       0},
      {"the handler drops the launch unconfirmed",
       [](SingleInstance& instance, Received&) { instance.set_handler([](Launch, platform::LaunchConfirmation) {}); }, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto first = channel();
    ASSERT_EQ(first->claim(name, {}).claim, SingleInstance::Claim::First);
    Received received;
    c.prepare(*first, received);
    for (std::size_t i = 0; i < c.kept_before; ++i)
      ASSERT_EQ(channel()->claim(name, {{"kept"}, "/"}).claim, SingleInstance::Claim::HandedOver);
    auto refused = channel()->claim(name, {{"refused"}, "/"});
    EXPECT_EQ(refused.claim, SingleInstance::Claim::NotTaken);
    EXPECT_NE(refused.failure.find("could not keep the launch"), std::string::npos) << refused.failure;
    if (c.kept_before > 0) {
      first->set_handler(received.handler());
      ASSERT_TRUE(received.wait_for(c.kept_before));
      ASSERT_EQ(channel()->claim(name, {{"after"}, "/"}).claim, SingleInstance::Claim::HandedOver);
      ASSERT_TRUE(received.wait_for(c.kept_before + 1));
      std::lock_guard lock(received.mutex);
      for (const auto& launch : received.launches) EXPECT_NE(launch.args, std::vector<std::string>{"refused"});
    }
    first->release();
  }
}

// A launch that waited past its process's patience (the instance at its open-file limit could not
// take the connection): its process told its user that it failed and ended, so the instance, which
// reads it later, must not carry it out. The connection is made at the limit, so that it cannot be
// accepted before its process has closed it.
TEST_F(UnixSocketInstance, ALaunchWhoseProcessHasGoneIsNotCarriedOut) {
  for (bool handler_first : {false, true}) {
    SCOPED_TRACE(handler_first ? "the handler is set" : "before the handler");
    auto first = channel();
    ASSERT_EQ(first->claim(name, {}).claim, SingleInstance::Claim::First);
    Received received;
    if (handler_first) first->set_handler(received.handler());
    auto message = *platform::launch_message::encode({{"gone"}, "/"});
    int client = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(client, 0);
    {
      OpenFileLimit at_limit;
      ASSERT_TRUE(at_limit.reached());
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      std::strcpy(address.sun_path, socket_path().c_str());
      ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
      ASSERT_EQ(::send(client, message.data(), message.size(), MSG_NOSIGNAL), static_cast<ssize_t>(message.size()));
      ::close(client);
    }
    if (!handler_first) first->set_handler(received.handler());
    // A launch of a process that waits: once it is carried out, the one before it has been read.
    ASSERT_EQ(channel()->claim(name, {{"after"}, "/"}).claim, SingleInstance::Claim::HandedOver);
    ASSERT_TRUE(received.wait_for(1));
    std::lock_guard lock(received.mutex);
    ASSERT_EQ(received.launches.size(), 1u);
    EXPECT_EQ(received.launches[0].args, std::vector<std::string>{"after"});
    first->release();
  }
}

TEST_F(UnixSocketInstance, TheSocketOfACrashedInstanceIsTakenOver) {
  // What a crash leaves: a socket file nobody listens on, and a lock nobody holds.
  int stale = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, socket_path().c_str());
  ASSERT_EQ(::bind(stale, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ::close(stale);
  std::FILE* lock = std::fopen((dir / (std::string(name) + ".lock")).c_str(), "w");
  std::fclose(lock);

  auto first = channel();
  ASSERT_EQ(first->claim(name, {}).claim, SingleInstance::Claim::First);
  Received received;
  first->set_handler(received.handler());
  ASSERT_EQ(channel()->claim(name, {{"again"}, "/"}).claim, SingleInstance::Claim::HandedOver);
  EXPECT_TRUE(received.wait_for(1));
}

TEST_F(UnixSocketInstance, ReleasedInstanceIsClaimedByTheNextStart) {
  auto first = channel();
  ASSERT_EQ(first->claim(name, {}).claim, SingleInstance::Claim::First);
  first->release();
  EXPECT_FALSE(fs::exists(socket_path()));
  auto next = channel();
  EXPECT_EQ(next->claim(name, {}).claim, SingleInstance::Claim::First);
}

TEST_F(UnixSocketInstance, GarbageSilenceAndStrangersDoNotHoldUpOrReachTheInstance) {
  auto first = channel();
  ASSERT_EQ(first->claim(name, {}).claim, SingleInstance::Claim::First);
  Received received;
  first->set_handler(received.handler());

  int garbage = connect_raw();
  ASSERT_EQ(::write(garbage, "GET / HTTP/1.0\r\n\r\n", 18), 18);
  ::shutdown(garbage, SHUT_WR);
  int silent = connect_raw();  // connects and then says nothing, and never closes
  int endless = connect_raw();  // more than any launch can be
  std::thread flood([endless] {
    std::vector<char> chunk(65536, 'x');
    std::memcpy(chunk.data(), "PSI1", 4);
    for (int i = 0; i < 100; ++i)
      if (::send(endless, chunk.data(), chunk.size(), MSG_NOSIGNAL) <= 0) break;
  });

  // Another user's well-formed launch: the peer check turns it away. The child of this threaded
  // process only makes system calls: its message is made before the fork.
  auto stranger_message = *platform::launch_message::encode({{"stranger"}, "/"});
  pid_t stranger = fork();
  ASSERT_GE(stranger, 0);
  if (stranger == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) std::_Exit(3);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, socket_path().c_str());
    // The private folder keeps it out already; should it get in, the message must still not count.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) std::_Exit(0);
    (void)!::write(fd, stranger_message.data(), stranger_message.size());
    std::_Exit(1);
  }
  int status = 0;
  ::waitpid(stranger, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && (WEXITSTATUS(status) == 0 || WEXITSTATUS(status) == 1));

  auto started = std::chrono::steady_clock::now();
  auto claimed = channel()->claim(name, {{"real"}, "/"});
  ASSERT_EQ(claimed.claim, SingleInstance::Claim::HandedOver) << claimed.failure;
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  ASSERT_TRUE(received.wait_for(1));
  EXPECT_EQ(received.launches.size(), 1u);
  EXPECT_EQ(received.launches[0].args, std::vector<std::string>{"real"});
  ::close(garbage);
  ::close(silent);
  ::shutdown(endless, SHUT_RDWR);
  flood.join();
  ::close(endless);
}

// Local clients that connect and say nothing: each connection has a read limit far beyond the
// launch's wait for its confirmation, so one served after another would make the launch give up.
TEST_F(UnixSocketInstance, SilentClientsHoldingTheSocketDelayNoLaunch) {
  options.read_timeout = 20s;
  options.hand_over_timeout = 3s;
  for (int silent_clients : {1, 3, 8}) {
    SCOPED_TRACE(std::to_string(silent_clients) + " silent clients");
    auto first = channel();
    ASSERT_EQ(first->claim(name, {}).claim, SingleInstance::Claim::First);
    Received received;
    first->set_handler(received.handler());
    std::vector<int> silent;
    for (int i = 0; i < silent_clients; ++i) silent.push_back(connect_raw());

    for (const char* arg : {"one", "two"}) {
      auto claimed = channel()->claim(name, {{arg}, "/"});
      EXPECT_EQ(claimed.claim, SingleInstance::Claim::HandedOver) << claimed.failure;
    }
    ASSERT_TRUE(received.wait_for(2));
    EXPECT_EQ(received.launches[0].args, std::vector<std::string>{"one"});
    EXPECT_EQ(received.launches[1].args, std::vector<std::string>{"two"});
    for (int fd : silent) {
      // Still connected, still unanswered: nothing was read to their end.
      pollfd entry{fd, POLLIN, 0};
      EXPECT_EQ(::poll(&entry, 1, 0), 0);
      ::close(fd);
    }
    first->release();
  }
}

// A live instance holds the lock but never takes the launch (it never listens, or listens and
// never reads): the launch is not taken, and says why, rather than starting beside it.
TEST_F(UnixSocketInstance, ALiveInstanceThatDoesNotTakeTheLaunchIsNotTakenOver) {
  options.hand_over_timeout = 500ms;
  struct Case {
    bool listens;
    const char* failure;
  };
  for (const Case& c : {Case{false, "cannot be reached"}, Case{true, "did not confirm the launch"}}) {
    SCOPED_TRACE(c.listens ? "listens" : "does not listen");
    int lock = ::open((dir / (std::string(name) + ".lock")).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);
    int listening = -1;
    if (c.listens) {
      listening = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      std::strcpy(address.sun_path, socket_path().c_str());
      ASSERT_EQ(::bind(listening, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
      ASSERT_EQ(::listen(listening, 4), 0);
    }
    auto claimed = channel()->claim(name, {{"late"}, "/"});
    EXPECT_EQ(claimed.claim, SingleInstance::Claim::NotTaken);
    EXPECT_NE(claimed.failure.find(c.failure), std::string::npos) << claimed.failure;
    if (listening >= 0) ::close(listening);
    ::unlink(socket_path().c_str());
    ::close(lock);
  }
}

// An instance that took the lock but cannot listen keeps the lock for its life: later launches
// cannot reach it and end without starting, and none becomes a second instance beside it.
TEST_F(UnixSocketInstance, AnInstanceThatCannotListenKeepsTheInstance) {
  options.hand_over_timeout = 500ms;
  fs::create_directory(socket_path());  // nothing can bind there, nor remove it as a stale socket
  auto first = channel();
  auto claimed = first->claim(name, {});
  ASSERT_EQ(claimed.claim, SingleInstance::Claim::First);
  EXPECT_NE(claimed.failure.find("cannot listen"), std::string::npos) << claimed.failure;

  auto later = channel()->claim(name, {{"later"}, "/"});
  EXPECT_EQ(later.claim, SingleInstance::Claim::NotTaken) << later.failure;
  EXPECT_NE(later.failure.find("cannot be reached"), std::string::npos) << later.failure;

  first->release();
  fs::remove(socket_path());
  auto next = channel();
  EXPECT_EQ(next->claim(name, {}), (SingleInstance::Claimed{SingleInstance::Claim::First, {}}));
}

// Out of descriptors, the listener cannot accept the launches that wait on its socket: it says so
// once, waits without spinning, and serves them all once it can. The clients are children that
// connect, hand their launch over and wait for its confirmation with raw system calls.
TEST_F(UnixSocketInstance, AtItsOpenFileLimitTheInstanceWaitsAndThenServesTheWaitingLaunches) {
  constexpr int clients = 6;
  auto first = channel();
  ASSERT_EQ(first->claim(name, {}).claim, SingleInstance::Claim::First);
  Received received;
  first->set_handler(received.handler());
  std::mutex reports_mutex;
  std::vector<std::string> reports;
  first->set_reporter([&](std::string text) {
    std::lock_guard lock(reports_mutex);
    reports.push_back(std::move(text));
  });
  std::vector<std::vector<std::uint8_t>> messages;
  for (int i = 0; i < clients; ++i) messages.push_back(*platform::launch_message::encode({{"launch", std::to_string(i)}, "/"}));
  const std::string path = socket_path().string();
  int sent[2];
  ASSERT_EQ(::pipe2(sent, O_CLOEXEC), 0);

  OpenFileLimit at_limit;
  ASSERT_TRUE(at_limit.reached());
  const rlimit normal = at_limit.normal();

  std::vector<pid_t> children;
  for (int i = 0; i < clients; ++i) {
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      if (::setrlimit(RLIMIT_NOFILE, &normal) != 0) std::_Exit(3);
      int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      std::memcpy(address.sun_path, path.c_str(), path.size());
      if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) std::_Exit(4);
      if (::send(fd, messages[i].data(), messages[i].size(), MSG_NOSIGNAL) != static_cast<ssize_t>(messages[i].size()))
        std::_Exit(5);
      ::shutdown(fd, SHUT_WR);
      (void)!::write(sent[1], "x", 1);
      pollfd entry{fd, POLLIN, 0};
      std::uint8_t confirmed = 0;
      if (::poll(&entry, 1, 20'000) != 1 || ::recv(fd, &confirmed, 1, 0) != 1 || confirmed != 1) std::_Exit(6);
      std::_Exit(0);
    }
    children.push_back(child);
  }
  for (int i = 0; i < clients; ++i) {
    char byte = 0;
    ASSERT_EQ(::read(sent[0], &byte, 1), 1) << "a client could not hand its launch over";
  }

  // The process's CPU while the launches wait at the limit: this thread sleeps, the listener is
  // what could spin.
  auto cpu_seconds = [] {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  };
  const double cpu_before = cpu_seconds();
  const auto wall_before = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(1s);
  const double share = (cpu_seconds() - cpu_before) /
                       std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_before).count();
  std::printf("the instance at its open-file limit with %d launches waiting: %.1f %% of a core\n", clients, share * 100);
  EXPECT_LT(share, 0.05);
  EXPECT_EQ(received.launches.size(), 0u);

  at_limit.lift();
  ASSERT_TRUE(received.wait_for(clients)) << received.launches.size() << " launches served";
  for (pid_t child : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "client exit status " << status;
  }
  ::close(sent[0]);
  ::close(sent[1]);
  first->release();
  std::lock_guard lock(reports_mutex);
  ASSERT_EQ(reports.size(), 1u) << "the condition is told once";
  EXPECT_NE(reports[0].find("later launches wait"), std::string::npos) << reports[0];
}

TEST_F(UnixSocketInstance, AFolderOthersCanEnterIsRefused) {
  fs::permissions(dir, fs::perms::owner_all | fs::perms::others_exec, fs::perm_options::replace);
  auto claimed = channel()->claim(name, {});
  ASSERT_EQ(claimed.claim, SingleInstance::Claim::Unavailable);
  EXPECT_NE(claimed.failure.find("not private"), std::string::npos) << claimed.failure;
}

}  // namespace
