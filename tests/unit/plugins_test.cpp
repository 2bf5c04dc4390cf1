// The framework commands the main window's page calls: window, clipboard with image resources,
// notifications, start at log-in and the opener, on the simulated desktop.
#include <gtest/gtest.h>

#include "lib/windows.hpp"
#include "support/sim_program.hpp"

// Sends commands the way the page does and checks both the answer and what reached the simulated
// desktop services. Each fixture test starts its own program and main window; call then invokes a
// command on that window, runs the main thread until the answer is there, and returns the value,
// which for a refused command is the error. Tests can also act from the desktop's side, by
// clicking a notification, changing focus or making a service fail. The last test needs no program
// and calls the notification text function directly.
extern const unsigned char pelora_tray_icon_png[];
// The size needs its own symbol, since sizeof cannot be applied to an array declared without a
// bound.
extern const std::size_t pelora_tray_icon_png_size;

namespace {

using host::Json;

struct Plugins : ::testing::Test {
  pelora::testing::SimProgram program;
  std::shared_ptr<host::sim::SimWindow> main;

  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so the tests can rely on a
    // started program and a main window.
    ASSERT_TRUE(program.start().ok()) << program.errors;
    auto app = program.handle();
    ASSERT_TRUE(pelora::create_main_window(app).ok());
    main = program.backend->window("main");
  }
  // The page's call, answered (pumping the main thread while other threads finish it: those
  // answer without a task for the main thread, so the pump looks again every few milliseconds).
  Json call(const std::string& command, Json args = Json::object(), bool expect_ok = true) {
    auto answer = main->invoke(command, std::move(args));
    // The deadline turns an answer that never comes into a failed check instead of a hang.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!program.backend->pump_until([&] { return answer->done(); }, std::chrono::milliseconds(5)) &&
           std::chrono::steady_clock::now() < deadline) {
    }
    EXPECT_TRUE(answer->done()) << command;
    // With expect_ok false the command has to fail, so an unexpected success is an error too.
    // These are EXPECT checks because the ASSERT forms cannot be used in a function that returns a
    // value.
    EXPECT_EQ(answer->ok(), expect_ok) << command << ": " << answer->value().dump();
    return answer->value();
  }
  // Gives the bytes as a JSON array of numbers, the form in which the image commands take them
  // here.
  Json png_bytes() { return Json(std::vector<std::uint8_t>(pelora_tray_icon_png, pelora_tray_icon_png + pelora_tray_icon_png_size)); }
};

TEST_F(Plugins, WindowCommandsActOnTheCallingWindowOrTheNamedOne) {
  call("plugin:window|hide");
  EXPECT_FALSE(main->visible());
  call("plugin:window|show");
  EXPECT_TRUE(main->visible());
  // Showing a window does not by itself make it the focused one.
  EXPECT_EQ(call("plugin:window|is_focused"), false);
  call("plugin:window|set_focus");
  // The test plays the desktop's part here and reports the focus change.
  main->gain_focus();
  EXPECT_EQ(call("plugin:window|is_focused"), true);
  main->lose_focus();
  EXPECT_EQ(call("plugin:window|is_focused", {{"label", "main"}}), false);
  EXPECT_EQ(call("plugin:window|show", {{"label", "nowhere"}}, false), "window not found");
  EXPECT_EQ(call("plugin:window|minimize", Json::object(), false), "Command plugin:window|minimize not allowed by ACL");
  // Closing the main window only hides it.
  call("plugin:window|close");
  EXPECT_FALSE(main->visible());
  EXPECT_TRUE(program.backend->window("main"));
}

TEST_F(Plugins, ClipboardTextAndImagesThroughResources) {
  call("plugin:clipboard-manager|write_text", {{"text", "Привет \"x\"\n"}, {"label", nullptr}});
  EXPECT_EQ(program.system.clipboard->text(), "Привет \"x\"\n");
  EXPECT_EQ(call("plugin:clipboard-manager|read_text"), "Привет \"x\"\n");

  auto rid = call("plugin:image|from_bytes", {{"bytes", png_bytes()}});
  ASSERT_TRUE(rid.is_number_unsigned()) << rid.dump();
  EXPECT_EQ(call("plugin:image|size", {{"rid", rid}}), (Json{{"width", 32}, {"height", 32}}));
  call("plugin:clipboard-manager|write_image", {{"image", rid}});
  auto image = program.system.clipboard->image();
  ASSERT_TRUE(image);
  EXPECT_EQ(image->width, 32u);
  // Four bytes for each pixel: 32 by 32 makes 4096.
  EXPECT_EQ(image->rgba.size(), 32u * 32u * 4u);
  call("plugin:resources|close", {{"rid", rid}});
  // The image was the only resource, so closing it leaves the table empty; its id then names
  // nothing and the next write has to fail.
  EXPECT_EQ(program.handle().resources().size(), 0u);
  EXPECT_NE(call("plugin:clipboard-manager|write_image", {{"image", rid}}, false).get<std::string>().find("no image"),
            std::string::npos);
  // The bytes of a PNG file do as well; anything else is no image.
  call("plugin:clipboard-manager|write_image", {{"image", png_bytes()}});
  // Besides bytes that are no PNG, these cover an empty list, a number too large for a byte, a
  // plain string and an object. Both commands that accept image bytes must refuse all of them.
  const Json not_images[] = {Json::array({0x47, 0x49, 0x46, 0x38}), Json::array(), Json::array({256}), "/etc/passwd",
                             Json::object()};
  for (const auto& bytes : not_images) {
    call("plugin:image|from_bytes", {{"bytes", bytes}}, false);
    call("plugin:clipboard-manager|write_image", {{"image", bytes}}, false);
  }
  // Raw pixels must fill the size they claim; sides whose byte count would overflow are refused.
  EXPECT_EQ(call("plugin:image|new", {{"rgba", Json::array()}, {"width", 2147483648u}, {"height", 2147483648u}}, false),
            "unusable image size");
  // One pixel needs 4 bytes and 3 are given; the next call gives 4 and succeeds.
  EXPECT_EQ(call("plugin:image|new", {{"rgba", {1, 2, 3}}, {"width", 1}, {"height", 1}}, false),
            "the pixels do not match the image's size");
  auto pixel = call("plugin:image|new", {{"rgba", {1, 2, 3, 4}}, {"width", 1}, {"height", 1}});
  EXPECT_EQ(call("plugin:image|rgba", {{"rid", pixel}}), Json::array({1, 2, 3, 4}));
  // An id past 32 bits does not wrap round onto another image.
  auto wrapped = pixel.get<std::uint64_t>() + (std::uint64_t{1} << 32);
  EXPECT_EQ(call("plugin:clipboard-manager|write_image", {{"image", wrapped}}, false),
            "invalid args `image`: invalid value: integer `" + std::to_string(wrapped) + "`, expected u32");
  program.system.clipboard->fail_with("the clipboard is taken");
  EXPECT_EQ(call("plugin:clipboard-manager|read_text", Json::object(), false), "the clipboard is taken");
}

TEST_F(Plugins, NotificationsAreShownCancelledAndClickedBackToThePage) {
  EXPECT_EQ(call("plugin:notification|is_permission_granted"), true);
  EXPECT_EQ(call("plugin:notification|request_permission"), "granted");
  // The listener names channel 7, and the click below must be dispatched to that same number.
  auto channel = Json{{"__channel", 7u}};
  call("plugin:notification|register_listener", {{"event", "actionPerformed"}, {"handler", channel}});
  Json options = {{"id", 3}, {"title", "Anna"}, {"body", "hi\x07 <b>there</b>"}, {"autoCancel", true},
                  {"extra", {{"peloraNotificationId", "3"}}}};
  call("plugin:notification|notify", {{"options", options}});
  auto shown = program.system.notifications->shown();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].id, 3);
  EXPECT_EQ(shown[0].title, "Anna");
  EXPECT_EQ(shown[0].app_name, "Pelora");

  // The window may have run scripts already, so the checks count from here.
  auto before = main->scripts().size();
  EXPECT_TRUE(program.system.notifications->click(3));
  program.backend->pump();
  auto scripts = main->scripts();
  ASSERT_EQ(scripts.size(), before + 1);
  // The page gets back the options as it sent them, including its extra data and the control
  // character in the body.
  EXPECT_EQ(scripts.back(), host::channel_dispatch_script(7, options));

  call("plugin:notification|cancel", {{"notifications", {3}}});
  EXPECT_EQ(program.system.notifications->cancelled(), std::vector<std::int32_t>{3});
  // A click on a notification the page took back reaches nobody.
  EXPECT_TRUE(program.system.notifications->click(3));
  program.backend->pump();
  EXPECT_EQ(main->scripts().size(), before + 1);

  program.system.notifications->fail_with("no notification service");
  EXPECT_EQ(call("plugin:notification|notify", {{"options", options}}, false), "no notification service");
  call("plugin:notification|notify", {{"options", "text"}}, false);
  // None of these fits a signed 32-bit id: 2147483648 is one past the largest, 1.5 is not whole,
  // "3" is text, and the last is 2^64 - 1, which a plain cast would turn into -1.
  for (const Json& id : {Json(2147483648u), Json(1.5), Json("3"), Json(18446744073709551615u)})
    call("plugin:notification|notify", {{"options", {{"id", id}, {"title", "t"}}}}, false);
}

TEST_F(Plugins, StartAtLogInIsAnEntryNamedPelora) {
  EXPECT_EQ(call("plugin:autostart|is_enabled"), false);
  call("plugin:autostart|enable");
  EXPECT_EQ(call("plugin:autostart|is_enabled"), true);
  // The entry carries an empty list of strings beside its name.
  EXPECT_EQ(program.system.autostart->entries(), (std::map<std::string, std::vector<std::string>>{{"Pelora", {}}}));
  call("plugin:autostart|disable");
  EXPECT_EQ(call("plugin:autostart|is_enabled"), false);
}

TEST_F(Plugins, TheOpenerOpensOnlyItsScopeAndShowsFiles) {
  for (const char* url : {"https://example.test/a", "mailto:a@example.test", "tel:+100", "http://example.test"})
    call("plugin:opener|open_url", {{"url", url}});
  // The scheme is compared with its case, so "HTTPS:" is refused although "https:" is allowed, and
  // the error repeats the address as given.
  for (const char* url : {"file:///etc/passwd", "ftp://example.test/", "HTTPS://example.test/", "javascript:alert(1)"})
    EXPECT_EQ(call("plugin:opener|open_url", {{"url", url}}, false), std::string("Not allowed to open url ") + url);
  // Four addresses were allowed and four refused; a count of 4 shows that none of the refused ones
  // reached the opener.
  EXPECT_EQ(program.system.opener->opened().size(), 4u);

  call("plugin:opener|reveal_item_in_dir", {{"paths", {"/home/someone/Downloads/a.txt"}}});
  EXPECT_EQ(program.system.opener->revealed(), std::vector<std::filesystem::path>{"/home/someone/Downloads/a.txt"});
  // The explicit length of 14 keeps the NUL and the "/x" after it; without it the text would end
  // at the NUL and look like an ordinary path. An empty list and a bare string are refused as
  // well.
  for (const Json& paths : {Json::array(), Json("/home/someone"), Json::array({std::string("/home/a.txt\0/x", 14)})})
    call("plugin:opener|reveal_item_in_dir", {{"paths", paths}}, false);
  EXPECT_EQ(program.system.opener->revealed().size(), 1u);
  EXPECT_EQ(call("plugin:opener|open_path", {{"path", "/etc"}}, false), "Command plugin:opener|open_path not allowed by ACL");
}

TEST_F(Plugins, PagesGetTheNotificationAndLinkScripts) {
  const auto& scripts = main->spec().init_scripts;
  auto has = [&](const std::string& text) {
    return std::any_of(scripts.begin(), scripts.end(), [&](const std::string& s) { return s.find(text) != std::string::npos; });
  };
  EXPECT_TRUE(has("const windowsForm = true;"));
  EXPECT_TRUE(has("const protocols = ['http:', 'https:', 'mailto:', 'tel:'];"));
}

TEST(NotificationText, KeepsWhatAServiceCanShow) {
  // Control characters are dropped except line feed and tab; an escape sequence loses its escape
  // byte but keeps the visible "[31m". In invalid UTF-8 each bad byte becomes its own replacement
  // character, so an encoded surrogate gives three and an overlong pair gives two. The control
  // character U+0085 is valid UTF-8 and is dropped like the others. The literal after \x07 is
  // split because the following "b" would otherwise be read as another hex digit.
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "plain"},
      {"a\x07" "b\x1b[31mc\x7f", "ab[31mc"},
      {"line\nand\ttab\r", "line\nand\ttab"},
      {"\xff\xfe ok", "\xef\xbf\xbd\xef\xbf\xbd ok"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
      {"\xc2\x85next", "next"},
      {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {std::string("nul\0byte", 8), "nulbyte"},
      {"\xf8\x88\x80\x80\x80!", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd!"},
      {"\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(platform::notification_text(in), out) << in;
}

}  // namespace
