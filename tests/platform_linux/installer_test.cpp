// The Linux installer really runs the file it was given, detached, with the mode's argument, and
// only then ends the process.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/linux/linux_forms.hpp"

namespace {

std::vector<std::uint8_t> bytes_of(const std::string& text) { return {text.begin(), text.end()}; }

std::string read_when_written(const std::filesystem::path& path) {
  // The installer runs as a process of its own; give it a moment of real time.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream in(path);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (text.ends_with("done\n")) return text;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return "";
}

TEST(LinuxInstaller, RunsTheInstallerWithTheModesArgumentThenEndsTheProcess) {
  auto folder = std::filesystem::temp_directory_path() / ("pelora-installer-test-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  const std::pair<platform::InstallMode, std::string> modes[] = {
      {platform::InstallMode::Passive, "--passive\n"},
      {platform::InstallMode::Quiet, "--quiet\n"},
      {platform::InstallMode::BasicUi, ""},
  };
  int index = 0;
  for (const auto& [mode, expected] : modes) {
    auto out = folder / ("args-" + std::to_string(index++));
    // The script records its arguments and removes its own private folder.
    std::string script = "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\"; done > '" + out.string() +
                         ".tmp'\necho done >> '" + out.string() + ".tmp'\nmv '" + out.string() + ".tmp' '" +
                         out.string() + "'\nrm -rf \"$(dirname \"$0\")\"\n";
    std::vector<int> ended;
    auto installer = platform::linux_forms::installer([&](int code) { ended.push_back(code); });
    auto failure = installer->run(bytes_of(script), mode);
    ASSERT_FALSE(failure.has_value()) << *failure;
    EXPECT_EQ(ended, std::vector<int>{0});
    EXPECT_EQ(read_when_written(out), expected + "done\n");
  }
  std::filesystem::remove_all(folder);
}

TEST(LinuxInstaller, FailuresToStartAreReportedAndTheProcessGoesOn) {
  std::vector<int> ended;
  auto installer = platform::linux_forms::installer([&](int code) { ended.push_back(code); });
  auto empty = installer->run({}, platform::InstallMode::Passive);
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty, "the installer is empty");
  auto garbage = installer->run(bytes_of("not a program"), platform::InstallMode::Passive);
  ASSERT_TRUE(garbage.has_value());
  EXPECT_TRUE(garbage->starts_with("cannot start the installer: ")) << *garbage;
  EXPECT_TRUE(ended.empty());
}

}  // namespace
