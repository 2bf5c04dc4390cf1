// Start at log-in, notifications and showing files on the Linux desktop: the entries against a
// temporary folder, the D-Bus services against small recording services on a private session bus.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <thread>
#include <fstream>
#include <sstream>

#include "platform/linux/linux_forms.hpp"
#include "support/dbus_recording_service.hpp"

namespace {

namespace fs = std::filesystem;
using pelora::testing::RecordingDbusService;

std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(XdgAutostart, AnEntryNamedForTheApplicationStartsThisProgram) {
  auto dir = fs::temp_directory_path() / ("pelora-autostart-" + std::to_string(::getpid()));
  auto autostart = platform::linux_forms::xdg_autostart(dir);
  EXPECT_EQ(*autostart->is_enabled("Pelora"), false);
  ASSERT_TRUE(autostart->enable("Pelora", {}).ok());
  EXPECT_EQ(*autostart->is_enabled("Pelora"), true);
  auto program = fs::read_symlink("/proc/self/exe").string();
  EXPECT_EQ(read_file(dir / "Pelora.desktop"), "[Desktop Entry]\nType=Application\nName=Pelora\nExec=\"" + program +
                                                    "\"\nTerminal=false\nX-GNOME-Autostart-enabled=true\n");
  ASSERT_TRUE(autostart->disable("Pelora").ok());
  EXPECT_EQ(*autostart->is_enabled("Pelora"), false);
  EXPECT_TRUE(autostart->disable("Pelora").ok()) << "disabling twice is no failure";

  // An entry the user switched off in the desktop's settings counts as off.
  std::ofstream(dir / "Pelora.desktop") << "[Desktop Entry]\nType=Application\nHidden=true\n";
  EXPECT_EQ(*autostart->is_enabled("Pelora"), false);
  EXPECT_FALSE(autostart->enable("../Pelora", {}).ok());
  fs::remove_all(dir);
}

// A private session bus for one test.
struct PrivateBus : ::testing::Test {
  GTestDBus* bus = nullptr;
  void SetUp() override {
    bus = g_test_dbus_new(G_TEST_DBUS_NONE);
    g_test_dbus_up(bus);
  }
  void TearDown() override {
    g_test_dbus_down(bus);
    g_object_unref(bus);
  }
};

TEST_F(PrivateBus, NotificationsGoToTheServiceAndClicksComeBack) {
  RecordingDbusService service("org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                               pelora::testing::notifications_interface_xml, pelora::testing::notification_service_replies());
  ASSERT_TRUE(service.owned());
  {
    auto notifications = platform::linux_forms::dbus_notifications();
    std::mutex mutex;
    std::condition_variable clicked_cv;
    std::vector<std::int32_t> clicked;
    notifications->set_action_handler([&](std::int32_t id) {
      std::lock_guard lock(mutex);
      clicked.push_back(id);
      clicked_cv.notify_all();
    });

    ASSERT_TRUE(notifications->show({7, "Pelora", "Anna\x07", "hi <b>there</b> & \xff", ""}).ok());
    ASSERT_TRUE(notifications->show({7, "Pelora", "Anna", "again", ""}).ok());
    ASSERT_TRUE(notifications->show({8, "Pelora", "Bob", "other", ""}).ok());
    ASSERT_TRUE(service.wait_for_calls(4));
    auto calls = service.calls();
    EXPECT_EQ(calls[0].method, "GetCapabilities");
    EXPECT_EQ(calls[1].method, "Notify");
    // The service reads markup: the message's own "<" and "&" are text; control bytes and invalid UTF-8 are gone.
    EXPECT_EQ(calls[1].parameters,
              "('Pelora', 0, '', 'Anna', 'hi &lt;b&gt;there&lt;/b&gt; &amp; \xef\xbf\xbd', ['default', 'Open'], {}, -1)");
    EXPECT_EQ(calls[2].parameters.substr(0, 14), "('Pelora', 1, ") << "the same id replaces the notification";

    service.emit("org.freedesktop.Notifications", "ActionInvoked", g_variant_new("(us)", 2u, "default"));
    service.emit("org.freedesktop.Notifications", "ActionInvoked", g_variant_new("(us)", 99u, "default"));
    {
      std::unique_lock lock(mutex);
      ASSERT_TRUE(clicked_cv.wait_for(lock, std::chrono::seconds(10), [&] { return !clicked.empty(); }));
      EXPECT_EQ(clicked, std::vector<std::int32_t>{8});
    }
    ASSERT_TRUE(notifications->cancel(8).ok());
    ASSERT_TRUE(service.wait_for_calls(5));
    EXPECT_EQ(service.calls()[4].method, "CloseNotification");
    EXPECT_EQ(service.calls()[4].parameters, "(2,)");
    EXPECT_TRUE(notifications->cancel(8).ok()) << "a notification taken back is gone";
  }
}

TEST_F(PrivateBus, NotificationsSentAtOnceFromManyThreadsShareOneConnection) {
  RecordingDbusService service("org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                               pelora::testing::notifications_interface_xml, pelora::testing::notification_service_replies());
  ASSERT_TRUE(service.owned());
  auto notifications = platform::linux_forms::dbus_notifications();
  std::atomic<int> shown{0};
  std::vector<std::thread> senders;
  for (std::int32_t id = 1; id <= 6; ++id)
    senders.emplace_back([&, id] { shown += notifications->show({id, "Pelora", "t", "b", ""}).ok() ? 1 : 0; });
  for (auto& sender : senders) sender.join();
  EXPECT_EQ(shown, 6);
  ASSERT_TRUE(service.wait_for_calls(7));
  auto calls = service.calls();
  EXPECT_EQ(std::count_if(calls.begin(), calls.end(), [](const auto& call) { return call.method == "GetCapabilities"; }), 1);
}

TEST_F(PrivateBus, AServiceThatStopsAnsweringFailsTheCallInTime) {
  RecordingDbusService service("org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                               pelora::testing::notifications_interface_xml, pelora::testing::notification_service_replies());
  ASSERT_TRUE(service.owned());
  service.fall_silent();
  auto notifications = platform::linux_forms::dbus_notifications(std::chrono::milliseconds(300));
  auto started = std::chrono::steady_clock::now();
  auto shown = notifications->show({1, "Pelora", "t", "b", ""});
  ASSERT_FALSE(shown.ok());
  EXPECT_NE(shown.message().find("could not be shown"), std::string::npos) << shown.message();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
}

TEST_F(PrivateBus, WithoutANotificationServiceShowingFails) {
  auto notifications = platform::linux_forms::dbus_notifications();
  auto shown = notifications->show({1, "Pelora", "t", "b", ""});
  ASSERT_FALSE(shown.ok());
  EXPECT_NE(shown.message().find("could not be shown"), std::string::npos) << shown.message();
}

TEST_F(PrivateBus, FilesAreShownByTheFileManager) {
  auto dir = fs::temp_directory_path() / ("pelora reveal " + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::ofstream(dir / "a b.txt") << "x";
  RecordingDbusService manager("org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", R"xml(
<node><interface name="org.freedesktop.FileManager1">
  <method name="ShowItems"><arg type="as" direction="in"/><arg type="s" direction="in"/></method>
</interface></node>)xml",
                               [](const std::string&, GVariant*, std::string&) -> GVariant* { return nullptr; });
  ASSERT_TRUE(manager.owned());
  auto opener = platform::linux_forms::gio_opener();
  ASSERT_TRUE(opener->reveal_item_in_dir(dir / "a b.txt").ok());
  ASSERT_TRUE(manager.wait_for_calls(1));
  gchar* uri = g_filename_to_uri((dir / "a b.txt").c_str(), nullptr, nullptr);
  EXPECT_EQ(manager.calls()[0].parameters, std::string("(['") + uri + "'], '')");
  g_free(uri);
  EXPECT_FALSE(opener->reveal_item_in_dir(dir / "missing.txt").ok());
  EXPECT_FALSE(opener->reveal_item_in_dir("relative.txt").ok());
  fs::remove_all(dir);
}

}  // namespace
