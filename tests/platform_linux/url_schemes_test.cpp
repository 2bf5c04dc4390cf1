// The scheme's desktop entry, written where the desktop looks for applications.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/linux/linux_forms.hpp"

namespace {

namespace fs = std::filesystem;

TEST(DesktopEntryUrlSchemes, WritesAnEntryThatStartsThisProgramWithTheLink) {
  auto dir = fs::temp_directory_path() / ("pelora-apps-" + std::to_string(::getpid())) / "applications";
  auto schemes = platform::linux_forms::desktop_entry_url_schemes(dir);
  ASSERT_TRUE(schemes->register_handler({"pelora", "Pelora", "app.pelora.desktop"}).ok());
  // Registering again (every start does) replaces the entry.
  ASSERT_TRUE(schemes->register_handler({"pelora", "Pelora", "app.pelora.desktop"}).ok());
  std::ifstream in(dir / "app.pelora.desktop");
  std::stringstream text;
  text << in.rdbuf();
  auto program = fs::read_symlink("/proc/self/exe").string();
  EXPECT_EQ(text.str(), "[Desktop Entry]\nType=Application\nName=Pelora\nExec=\"" + program +
                            "\" %u\nTerminal=false\nNoDisplay=true\nMimeType=x-scheme-handler/pelora;\n");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);

  EXPECT_FALSE(schemes->register_handler({"pel ora", "Pelora", "x"}).ok());
  EXPECT_FALSE(schemes->register_handler({"pelora", "Pelora\nExec=evil", "x"}).ok());
  EXPECT_FALSE(schemes->register_handler({"pelora", "Pelora", "../x"}).ok());
  fs::remove_all(dir.parent_path());
}

}  // namespace
