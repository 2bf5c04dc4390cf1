// Process icons and the activity list on a real desktop (run by scripts/desktop_session, which gives
// the test fresh user folders and an X server with a window manager): the icon of a program's
// desktop entry through the icon theme, the _NET_WM_ICON of another process's window, well formed
// or not, and the main window's page calling both activity commands.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sodium.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "lib/activity_icon.hpp"
#include "lib/app_icon.hpp"
#include "platform/linux/linux_forms.hpp"
#include "platform/linux/net_wm_icon.hpp"
#include "support/program_fixture.hpp"
#include "test_windows.hpp"

namespace {

namespace fs = std::filesystem;
using capture_test::eventually;
using capture_test::TestWindow;
using Pixel = std::array<std::uint8_t, 4>;
using pelora::e2e::Driver;

constexpr Pixel red{255, 0, 0, 255};
constexpr Pixel green{0, 255, 0, 255};
constexpr Pixel blue{0, 0, 255, 255};

fs::path data_home() { return fs::path(std::getenv("XDG_DATA_HOME")); }
fs::path programs() { return fs::path(std::getenv("HOME")) / "programs"; }

void write_png(const fs::path& path, int side, guint32 rgba) {
  fs::create_directories(path.parent_path());
  GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, side, side);
  gdk_pixbuf_fill(pixbuf, rgba);
  bool saved = gdk_pixbuf_save(pixbuf, path.c_str(), "png", nullptr, nullptr);
  g_object_unref(pixbuf);
  if (!saved) throw std::runtime_error("cannot write " + path.string());
}

// A copy of `original` under the programs folder with a desktop entry naming icon `name`.
fs::path install_program(const fs::path& original, const std::string& name) {
  fs::create_directories(programs());
  fs::path program = programs() / name;
  fs::copy_file(original, program, fs::copy_options::overwrite_existing);
  fs::create_directories(data_home() / "applications");
  std::ofstream(data_home() / "applications" / (name + ".desktop"))
      << "[Desktop Entry]\nType=Application\nName=" << name << "\nExec=" << program.string() << " %U\nIcon=" << name
      << "\n";
  return program;
}

fs::path hicolor(int side, const std::string& name) {
  auto size = std::to_string(side);
  return data_home() / "icons" / "hicolor" / (size + "x" + size) / "apps" / (name + ".png");
}

// Everything GLib will look at, made before anything asks it for the user's folders (it keeps
// what it first found): a program with icons in two sizes, the test windows' program with its
// own icon, and a program whose icon file holds no image.
void install_programs() {
  install_program("/bin/sleep", "pelora-iconic");
  write_png(hicolor(48, "pelora-iconic"), 48, 0x00ff00ff);
  write_png(hicolor(256, "pelora-iconic"), 256, 0x0000ffff);

  const char* window_helper = std::getenv("PELORA_X11_TEST_WINDOW");
  if (window_helper == nullptr) throw std::runtime_error("PELORA_X11_TEST_WINDOW is not set");
  auto windowed = install_program(window_helper, "pelora-windowed");
  write_png(hicolor(64, "pelora-windowed"), 64, 0x00ff00ff);
  ::setenv("PELORA_X11_TEST_WINDOW", windowed.c_str(), 1);

  install_program("/bin/sleep", "pelora-broken");
  fs::create_directories(hicolor(128, "pelora-broken").parent_path());
  std::ofstream(hicolor(128, "pelora-broken")) << "not a png";
}

class Child {
 public:
  explicit Child(const fs::path& program) : pid_(::fork()) {
    if (pid_ == 0) {
      ::execl(program.c_str(), program.c_str(), "60", static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  ~Child() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  std::uint32_t pid() const { return static_cast<std::uint32_t>(pid_); }

 private:
  pid_t pid_;
};

Pixel centre_pixel(const pelora::ActivityProcessIcon& icon) {
  auto image = pelora::decode_png_rgba(icon.png.data(), icon.png.size());
  if (!image.ok()) return {};
  std::size_t at = (std::size_t{image->height / 2} * image->width + image->width / 2) * 4;
  return {image->rgba[at], image->rgba[at + 1], image->rgba[at + 2], image->rgba[at + 3]};
}

struct ActivityIcons : ::testing::Test {
  std::shared_ptr<platform::Processes> processes = platform::linux_forms::procfs_processes();
  std::shared_ptr<platform::Icons> icons = platform::linux_forms::desktop_icons();
  std::shared_ptr<platform::TopLevelWindows> windows = platform::linux_forms::x11_top_level_windows();

  std::uint64_t started_at(std::uint32_t pid) {
    return platform::process_start_unix_seconds(*processes, pid).value_or(0);
  }
  platform::Result<pelora::ActivityProcessIcon> icon_of(std::uint32_t pid, std::uint64_t started) {
    return pelora::extract_process_icon(*processes, icons.get(), pelora::visible_windows_of(windows), pid, started);
  }
  // The window manager lists a new window a moment after it is mapped.
  bool listed(const TestWindow& window) {
    return eventually([&] { return !windows->windows_of_process(window.pid()).empty(); });
  }
};

TEST_F(ActivityIcons, TheDesktopEntrysIconAtItsBestSize) {
  auto program = programs() / "pelora-iconic";
  Child child(program);
  ASSERT_TRUE(eventually([&] { return processes->process_image_path(child.pid()) == program; }));
  auto started = started_at(child.pid());
  ASSERT_NE(started, 0u);
  auto icon = icon_of(child.pid(), started);
  ASSERT_TRUE(icon.ok()) << icon.message();
  EXPECT_EQ(icon->width, 128u);
  EXPECT_EQ(icon->height, 128u);
  EXPECT_EQ(centre_pixel(*icon), blue);  // the 256-pixel one, not the 48-pixel one
  EXPECT_EQ(icon_of(child.pid(), started + 1).message(), "process identity changed");
}

TEST_F(ActivityIcons, AnUnreadableIconFileIsReportedAsSuch) {
  auto answer = icons->file_icon(programs() / "pelora-broken");
  ASSERT_TRUE(std::holds_alternative<platform::IconFailure>(answer));
  EXPECT_EQ(std::get<platform::IconFailure>(answer), platform::IconFailure::unreadable);
}

TEST_F(ActivityIcons, TheIconOfAnotherProcesssWindowComesFirst) {
  TestWindow window({"--title", "icon window", "--icon", "16x16:ff0000ff", "--icon", "48x32:ffff0000"});
  ASSERT_TRUE(listed(window));
  EXPECT_EQ(windows->windows_of_process(window.pid()), (std::vector<platform::WindowHandle>{window.window()}));
  // The window manager takes a moment more to show the window as mapped.
  auto icon = icon_of(window.pid(), started_at(window.pid()));
  (void)eventually([&] {
    icon = icon_of(window.pid(), started_at(window.pid()));
    return icon.ok() && icon->height == 85u;
  });
  ASSERT_TRUE(icon.ok()) << icon.message();
  // The larger of its two sizes, 48 x 32, scaled up to fit; not the file icon (green).
  EXPECT_EQ(icon->width, 128u);
  EXPECT_EQ(icon->height, 85u);
  EXPECT_EQ(centre_pixel(*icon), red);
}

// Whatever the client wrote, the reader stays inside it and keeps only whole entries. The window
// manager of these tests puts its own icon in place of one it cannot use (and dies on a 65536 x
// 65536 claim), so these windows keep out of its hands and the reader meets the client's bytes.
TEST_F(ActivityIcons, MalformedWindowIconsAreNeverReadPastTheirEnd) {
  const struct {
    const char* what;
    const char* items;
    std::optional<std::uint32_t> width;
  } cases[] = {
      {"65536 x 65536 claimed over three pixels", "65536,65536,1,2,3", std::nullopt},
      {"sizes larger than their data", "16,16,0xffff0000,0xffff0000", std::nullopt},
      {"zero sizes", "0,0,0,0", std::nullopt},
      {"a lone width", "7", std::nullopt},
      {"a good icon, then a lying one", "2,1,0xffff0000,0xffff0000,4096,4096,9", 2},
  };
  for (const auto& c : cases) {
    TestWindow window({"--title", c.what, "--override-redirect", "--icon-items", c.items});
    auto icon = platform::linux_forms::x11_window_icon(window.window());
    EXPECT_EQ(icon ? std::optional<std::uint32_t>(icon->width) : std::nullopt, c.width) << c.what;
    if (icon) {
      EXPECT_EQ(icon->rgba.size(), std::size_t{icon->width} * icon->height * 4) << c.what;
      EXPECT_EQ((Pixel{icon->rgba[0], icon->rgba[1], icon->rgba[2], icon->rgba[3]}), red) << c.what;
    }
  }
  TestWindow good({"--title", "good", "--override-redirect", "--icon", "3x3:ff00ff00"});
  auto icon = platform::linux_forms::x11_window_icon(good.window());
  ASSERT_TRUE(icon);
  EXPECT_EQ(icon->width, 3u);
  good.end();  // a window that went between listing and reading
  EXPECT_EQ(platform::linux_forms::x11_window_icon(good.window()), std::nullopt);
  EXPECT_EQ(platform::linux_forms::x11_window_icon(0), std::nullopt);
}

// The page of the main window lists processes and asks for an icon through the real command
// channel, as the web client does.
class ActivityPage : public pelora::e2e::ProgramTest {};

TEST_F(ActivityPage, ListsProcessesAndFetchesAWindowsIcon) {
  TestWindow window({"--title", "listed window", "--icon", "32x32:ff0000ff"});
  auto processes = platform::linux_forms::procfs_processes();
  auto started = platform::process_start_unix_seconds(*processes, window.pid());
  ASSERT_TRUE(started);
  // The program takes the icon of a window the window manager shows; until it does, the file's.
  auto visible = pelora::visible_windows_of(platform::linux_forms::x11_top_level_windows());
  ASSERT_TRUE(eventually([&] { return !visible(window.pid()).empty(); })) << "the test window was never shown";
  int code = run([&, this](Driver& driver) {
    continue_to_main(driver);
    auto listed = driver.invoke("main", "list_activity_processes");
    ASSERT_EQ(listed["ok"], true) << listed.dump();
    host::Json record;
    for (const auto& process : listed["value"])
      if (process["pid"] == window.pid()) record = process;
    ASSERT_TRUE(record.is_object()) << "the test window's process is not listed";
    EXPECT_EQ(record["executableName"], "pelora-windowed");
    EXPECT_EQ(record["startedAtUnixSeconds"], *started);

    auto icon = driver.invoke("main", "extract_activity_process_icon",
                              {{"pid", window.pid()}, {"processStartedAtUnixSeconds", *started}});
    ASSERT_EQ(icon["ok"], true) << icon.dump().substr(0, 300);
    const auto& value = icon["value"];
    EXPECT_EQ(value["width"], 128);
    EXPECT_EQ(value["height"], 128);
    std::string base64 = value["pngBase64"];
    std::vector<unsigned char> png(base64.size());
    std::size_t length = 0;
    ASSERT_EQ(sodium_base642bin(png.data(), png.size(), base64.data(), base64.size(), nullptr, &length, nullptr,
                                sodium_base64_VARIANT_ORIGINAL),
              0);
    pelora::ActivityProcessIcon decoded;
    decoded.png.assign(png.begin(), png.begin() + static_cast<std::ptrdiff_t>(length));
    EXPECT_EQ(centre_pixel(decoded), blue);  // the window's, not the file icon (green)
    EXPECT_EQ(value["contentHash"].get<std::string>().size(), 64u);

    // The keys as page code finds them, in the order of the records' tables.
    auto keys = driver.run_js("main", "const pid = " + std::to_string(window.pid()) + ";\n"
                              "const listed = await window.__PELORA_IPC__.post('list_activity_processes', {});\n"
                              "const icon = await window.__PELORA_IPC__.post('extract_activity_process_icon', "
                              "{pid, processStartedAtUnixSeconds: " + std::to_string(*started) + "});\n"
                              "return {record: Object.keys(listed.find((p) => p.pid === pid)), icon: Object.keys(icon)};");
    ASSERT_TRUE(keys && (*keys)["ok"] == true) << (keys ? keys->dump() : "no answer");
    EXPECT_EQ((*keys)["value"]["record"], host::Json::parse(R"(["pid","executableName","startedAtUnixSeconds"])"));
    EXPECT_EQ((*keys)["value"]["icon"], host::Json::parse(R"(["pngBase64","contentHash","width","height"])"));

    auto changed = driver.invoke("main", "extract_activity_process_icon",
                                 {{"pid", window.pid()}, {"processStartedAtUnixSeconds", *started + 1}});
    EXPECT_EQ(changed["ok"], false);
    EXPECT_EQ(changed["error"], "process identity changed");
  });
  EXPECT_EQ(code, 0);
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (!std::getenv("XDG_DATA_HOME") || !std::getenv("HOME")) {
    std::fprintf(stderr, "run me through scripts/desktop_session\n");
    return 2;
  }
  install_programs();
  return RUN_ALL_TESTS();
}
