// Programs started from here begin with no blocked and no ignored signals, whatever this process
// has set up (it blocks the quit signals in every thread, and a library may ignore others).
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "platform/linux/linux_forms.hpp"

namespace {

namespace fs = std::filesystem;

// The C library keeps the signals below SIGRTMIN for itself, and its posix_spawn starts every
// child with them ignored until the child's own C library takes them; no program sees them.
std::uint64_t reserved_by_the_c_library() {
  std::uint64_t mask = 0;
  for (int signal = 32; signal < SIGRTMIN; ++signal) mask |= std::uint64_t{1} << (signal - 1);
  return mask;
}

std::uint64_t field(const std::string& report, const std::string& name) {
  auto at = report.find(name + ":\t");
  if (at == std::string::npos) return ~std::uint64_t{0};
  return std::stoull(report.substr(at + name.size() + 2, 16), nullptr, 16);
}

bool clean(const std::string& report) {
  return field(report, "SigBlk") == 0 && (field(report, "SigIgn") & ~reserved_by_the_c_library()) == 0;
}

fs::path scratch(const std::string& name) {
  auto dir = fs::temp_directory_path() / ("pelora-child-signals-" + name + "-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

// As the program's main thread has it: quit signals blocked, and one signal ignored to show that
// dispositions are reset too.
void set_up_signals_as_the_program_does() {
  sigset_t quit;
  sigemptyset(&quit);
  sigaddset(&quit, SIGINT);
  sigaddset(&quit, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &quit, nullptr);
  signal(SIGUSR2, SIG_IGN);
}

std::string wait_for_report(const fs::path& path) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    if (fs::exists(path)) {
      std::ifstream in(path);
      return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return "no report";
}

std::vector<std::uint8_t> file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Each case runs in a fresh image of this test program (GIO reads the XDG folders once per
// process) and reports through its exit code and stderr.
class ChildSignals : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

[[noreturn]] void finish(const std::string& report) {
  std::fprintf(stderr, "report: [%s]\n", report.c_str());
  std::_Exit(clean(report) ? 0 : 1);
}

TEST_F(ChildSignals, ALinkHandlerStartedThroughGioHasAnEmptyMaskAndDefaultHandlers) {
  EXPECT_EXIT(
      {
        auto dir = scratch("opener");
        fs::create_directories(dir / "data/applications");
        fs::create_directories(dir / "config");
        fs::create_directories(dir / "none");
        std::ofstream(dir / "data/applications/pelora-signal-report.desktop")
            << "[Desktop Entry]\nType=Application\nName=Signal report\nExec=" << PELORA_SIGNAL_REPORT_CHILD
            << " %u\nMimeType=x-scheme-handler/pelora-signal-report;\n";
        std::ofstream(dir / "config/mimeapps.list")
            << "[Default Applications]\nx-scheme-handler/pelora-signal-report=pelora-signal-report.desktop\n";
        setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
        setenv("XDG_DATA_DIRS", (dir / "none").c_str(), 1);
        setenv("XDG_CONFIG_DIRS", (dir / "none").c_str(), 1);
        setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (dir / "no-bus").string()).c_str(), 1);
        setenv("PELORA_SIGNAL_REPORT", (dir / "report").c_str(), 1);
        set_up_signals_as_the_program_does();
        auto opened = platform::linux_forms::gio_opener()->open_url("pelora-signal-report://check");
        if (!opened) finish("open failed: " + opened.message());
        finish(wait_for_report(dir / "report"));
      },
      ::testing::ExitedWithCode(0), "report");
}

TEST_F(ChildSignals, TheInstallerHasAnEmptyMaskAndDefaultHandlers) {
  EXPECT_EXIT(
      {
        auto dir = scratch("installer");
        setenv("PELORA_SIGNAL_REPORT", (dir / "report").c_str(), 1);
        set_up_signals_as_the_program_does();
        auto installer = platform::linux_forms::installer([](int) {});
        auto failed = installer->run(file_bytes(PELORA_SIGNAL_REPORT_CHILD), platform::InstallMode::Passive);
        if (failed) finish("install failed: " + *failed);
        finish(wait_for_report(dir / "report"));
      },
      ::testing::ExitedWithCode(0), "report");
}

}  // namespace
