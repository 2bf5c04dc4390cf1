// The system's quit requests on Linux: taken by one waiting thread and handed to the handler, and
// that thread ended by the stop, so that none is left running while the process ends.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include "platform/linux/linux_forms.hpp"

namespace {

int threads_named(const std::string& name) {
  int count = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    if (std::getline(comm, line) && line == name) ++count;
  }
  return count;
}

TEST(SignalQuitSignals, ARequestReachesTheHandlerAndTheStopEndsTheWaiter) {
  auto quit = platform::linux_forms::signal_quit_signals();
  quit->watch();
  // The waiter names itself once it runs.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (threads_named("quit-signals") == 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(threads_named("quit-signals"), 1);

  std::promise<std::string> heard;
  auto request = heard.get_future();
  quit->set_handler([&heard, once = true](std::string_view name) mutable {
    if (once) heard.set_value(std::string(name));
    once = false;
  });
  ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
  ASSERT_EQ(request.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(request.get(), "SIGTERM");

  quit->set_handler({});
  quit->stop();
  EXPECT_EQ(threads_named("quit-signals"), 0);
  // From now on a request ends the process as the system's default does.
  struct sigaction now {};
  ASSERT_EQ(::sigaction(SIGTERM, nullptr, &now), 0);
  EXPECT_EQ(now.sa_handler, SIG_DFL);
  sigset_t blocked;
  pthread_sigmask(SIG_BLOCK, nullptr, &blocked);
  EXPECT_FALSE(sigismember(&blocked, SIGTERM));
  EXPECT_FALSE(sigismember(&blocked, SIGINT));
}

}  // namespace
