// Known folders follow the XDG user folders, with the usual fallbacks under $HOME.
#include <glib.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/linux/linux_forms.hpp"

namespace {

TEST(XdgKnownFolders, FollowXdgWithHomeFallbacks) {
  const char* home = std::getenv("HOME");
  ASSERT_TRUE(home);
  auto folders = platform::linux_forms::xdg_known_folders();
  auto downloads = folders->download_dir();
  ASSERT_TRUE(downloads.ok());
  const char* configured = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  EXPECT_EQ(*downloads, configured ? std::filesystem::path(configured) : std::filesystem::path(home) / "Downloads");
  auto data = folders->local_data_dir();
  ASSERT_TRUE(data.ok());
  EXPECT_EQ(*data, std::filesystem::path(g_get_user_data_dir()));
}

}  // namespace
