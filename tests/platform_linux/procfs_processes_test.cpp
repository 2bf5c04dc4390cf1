// Processes from the real procfs: a child of the test appears in the snapshot under its
// executable's full file name, with its image path and a start time taken around its start.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "platform/linux/linux_forms.hpp"

namespace {

namespace fs = std::filesystem;

struct Child {
  pid_t pid = -1;
  explicit Child(const fs::path& program) {
    pid = ::fork();
    if (pid == 0) {
      ::execl(program.c_str(), program.c_str(), "30", static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  void end() {
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    pid = -1;
  }
  ~Child() { end(); }
};

// The child runs its own image once its exe link no longer names the test itself.
bool wait_for_exec(pid_t pid, const fs::path& expected) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < deadline) {
    std::error_code error;
    auto target = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", error);
    if (!error && target.filename() == expected.filename()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

std::int64_t unix_seconds(std::chrono::system_clock::time_point t) {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

struct TempCopy {
  fs::path folder;
  fs::path program;
  explicit TempCopy(const std::string& name) {
    std::string pattern = (fs::temp_directory_path() / "pelora-procfs-XXXXXX").string();
    folder = ::mkdtemp(pattern.data());
    program = folder / name;
    fs::copy_file("/bin/sleep", program);
    fs::permissions(program, fs::perms::owner_all);
  }
  ~TempCopy() {
    std::error_code ignored;
    fs::remove_all(folder, ignored);
  }
};

TEST(ProcfsProcesses, AChildWithItsNamePathAndStartTime) {
  auto processes = platform::linux_forms::procfs_processes();
  // A name longer than the kernel's 15-byte one, with spaces and non-ASCII letters.
  TempCopy copy("pelora test child \xC3\xA9t\xC3\xA9 long name");
  auto before = std::chrono::system_clock::now();
  Child child(copy.program);
  ASSERT_GT(child.pid, 0);
  ASSERT_TRUE(wait_for_exec(child.pid, copy.program));
  auto after = std::chrono::system_clock::now();

  auto snapshot = processes->snapshot();
  ASSERT_TRUE(snapshot);
  auto listed = std::find_if(snapshot->begin(), snapshot->end(),
                             [&](const auto& entry) { return entry.pid == static_cast<std::uint32_t>(child.pid); });
  ASSERT_NE(listed, snapshot->end());
  EXPECT_EQ(listed->executable_name, copy.program.filename().string());
  EXPECT_EQ(processes->process_image_path(child.pid), copy.program);

  auto started = platform::process_start_unix_seconds(*processes, child.pid);
  ASSERT_TRUE(started);
  // The boot time is whole seconds, so a start can read up to a second early.
  EXPECT_GE(static_cast<std::int64_t>(*started), unix_seconds(before) - 1);
  EXPECT_LE(static_cast<std::int64_t>(*started), unix_seconds(after));
  EXPECT_EQ(platform::process_start_unix_seconds(*processes, child.pid), started);  // stable

  // The process itself is listed too, and its own start lies before now.
  auto self = platform::process_start_unix_seconds(*processes, static_cast<std::uint32_t>(::getpid()));
  ASSERT_TRUE(self);
  EXPECT_LE(static_cast<std::int64_t>(*self), unix_seconds(before));

  // Its executable removed while it runs: the name stays, the path is what the system says.
  fs::remove(copy.program);
  snapshot = processes->snapshot();
  listed = std::find_if(snapshot->begin(), snapshot->end(),
                        [&](const auto& entry) { return entry.pid == static_cast<std::uint32_t>(child.pid); });
  ASSERT_NE(listed, snapshot->end());
  EXPECT_EQ(listed->executable_name, copy.program.filename().string());
  EXPECT_EQ(processes->process_image_path(child.pid), fs::path(copy.program.string() + " (deleted)"));

  child.end();
  EXPECT_FALSE(processes->process_image_path(static_cast<std::uint32_t>(listed->pid)));
  EXPECT_FALSE(processes->process_start_time(static_cast<std::uint32_t>(listed->pid)));
}

TEST(ProcfsProcesses, NoSuchProcess) {
  auto processes = platform::linux_forms::procfs_processes();
  for (std::uint32_t pid : {0u, 0xffffffffu, 0x7ffffffeu}) {
    EXPECT_FALSE(processes->process_image_path(pid)) << pid;
    EXPECT_FALSE(processes->process_start_time(pid)) << pid;
  }
  auto snapshot = processes->snapshot();
  ASSERT_TRUE(snapshot);
  for (const auto& entry : *snapshot) {
    EXPECT_FALSE(entry.executable_name.empty());
    EXPECT_EQ(entry.executable_name.find('/'), std::string::npos);
  }
}

}  // namespace
