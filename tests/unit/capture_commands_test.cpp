// The capture commands as the page calls them on the simulated desktop: argument order and the
// access rule, capabilities by build, listings into picker sessions, and previews with their limit.
#include <gtest/gtest.h>
#include <sodium.h>
#include <turbojpeg.h>

#include <atomic>
#include <condition_variable>
#include <thread>

#include "desktop_capture/capture_commands.hpp"
#include "desktop_capture/desktop_capture_state.hpp"
#include "lib/windows.hpp"
#include "support/sim_program.hpp"

namespace {

using host::Json;
using host::sim::SimWindow;
using namespace std::chrono_literals;

// Calls the capture commands as a simulated page would and checks their replies together with the
// picker sessions and preview slots they leave behind. SetUp starts the program, opens the main
// window and lays out two monitors and one window, so a listing has three sources. list returns
// the picker and source ids that preview then needs, and answer_of waits for a reply and hands
// over its value. Session expiry is driven by advancing the program's clock, while the limit on
// previews is tested with real threads.
const char* const capture_commands[] = {
    "desktop_capture_capabilities", "desktop_capture_list_sources", "desktop_capture_start",
    "desktop_capture_preview",      "desktop_capture_stop",         "desktop_capture_next_frame",
    "desktop_capture_next_audio",
};

// A valid input for each command (for the access rule, which comes after the arguments).
Json valid_input(const std::string& command) {
  if (command == "desktop_capture_start")
    return {{"pickerSessionId", "p"}, {"sourceId", "s"}, {"includeSystemAudio", false}, {"width", 640}, {"height", 360}, {"frameRate", 30}};
  if (command == "desktop_capture_preview") return {{"pickerSessionId", "p"}, {"sourceId", "s"}};
  if (command == "desktop_capture_list_sources") return Json::object();
  // Capabilities ends up here as well; it ignores its input, so the shape does not matter to it.
  return {{"captureSessionId", "c"}};
}

// The rectangle is 300 by 200, the size the preview test expects back. The pid is part of what
// identifies a window source: changing it later makes the source count as another one.
platform::WindowFacts normal_window(std::string title, std::uint32_t pid) {
  platform::WindowFacts facts;
  facts.visible = true;
  facts.own_root = true;
  facts.rect = platform::DesktopRect{100, 100, 100 + 300, 100 + 200};
  facts.pid = pid;
  facts.title = std::move(title);
  return facts;
}

// Each test gets a fresh fixture, so clock, sessions and desktop changes do not carry over.
// Members are destroyed in reverse order, which lets go of state, main and handle before program.
struct CaptureCommands : ::testing::Test {
  pelora::testing::SimProgram program;
  host::AppHandle handle;
  std::shared_ptr<SimWindow> main;
  std::shared_ptr<pelora::desktop_capture::DesktopCaptureState> state;

  // The order matters: the handle comes from the started program, and the backend is asked for
  // "main" only after that window was created. A failed ASSERT here keeps the test body from
  // running.
  void SetUp() override {
    ASSERT_TRUE(program.start().ok()) << program.errors;
    handle = program.handle();
    ASSERT_TRUE(pelora::create_main_window(handle).ok());
    main = program.backend->window("main");
    state = handle.state<pelora::desktop_capture::DesktopCaptureState>();
    // The monitors stand side by side and are listed before the window, so the tests find the
    // first monitor at index 0 and the window at index 2.
    program.system.monitors->set({{1, {0, 0, 1920, 1080}, true, "A"}, {2, {1920, 0, 3840, 1080}, false, "B"}});
    program.system.windows->set({{50, normal_window("Editor", 900)}});
    program.system.screen_snapshot->set_window_color(50, 0x33CC66);
  }

  // Builds through the host but returns the backend's simulated window, because that is the object
  // on which a test can invoke commands as a page.
  std::shared_ptr<SimWindow> window_labelled(const std::string& label) {
    auto built = host::WindowBuilder(handle, label, host::WebviewUrl::app("/")).build();
    EXPECT_TRUE(built.ok());
    return program.backend->window(label);
  }

  // Does not look at whether the command succeeded, so it serves refusals and results alike.
  static Json answer_of(const std::shared_ptr<host::sim::PageAnswer>& answer) {
    EXPECT_TRUE(answer->wait());
    return answer->value();
  }

  // Unlike answer_of, this also demands success, so it suits only listings that should work.
  Json list(Json args = Json::object()) {
    auto answer = main->invoke("desktop_capture_list_sources", std::move(args));
    EXPECT_TRUE(answer->wait());
    EXPECT_TRUE(answer->ok()) << answer->value();
    return answer->value();
  }
  // Returns the pending answer without waiting, which lets a test have several previews running at
  // once.
  std::shared_ptr<host::sim::PageAnswer> preview(const std::string& picker, const std::string& source) {
    return main->invoke("desktop_capture_preview", {{"input", {{"pickerSessionId", picker}, {"sourceId", source}}}});
  }
  // The lock is held by a temporary until the end of the expression, so the size is read under it
  // and the lock is free again on return.
  std::size_t pickers() { return state->lock()->pickers.size(); }
  std::size_t in_flight() { return state->lock()->preview_in_flight; }
};

TEST_F(CaptureCommands, EveryWindowButMainIsRefusedOnceTheArgumentsAreRead) {
  auto share = window_labelled("screen-share-1b4e28ba-2fa1-41d2-883f-0016d3cca427");
  // Differs from the permitted label only in its capital letter, so the access rule has to compare
  // case exactly.
  auto upper = window_labelled("Main");
  auto updater = program.backend->window("updater");
  // Opens a session from the main window first, so the later comparison would notice a refused
  // call that removed one as well as one that added one.
  list();
  const std::size_t sessions = pickers();
  for (const auto& caller : {share, upper, updater}) {
    for (const char* command : capture_commands) {
      SCOPED_TRACE(caller->label() + " " + command);
      auto answer = caller->invoke(command, {{"input", valid_input(command)}});
      EXPECT_FALSE(answer->wait() && answer->ok());
      EXPECT_EQ(answer->value(), "desktop_capture_command_forbidden");
    }
  }
  EXPECT_EQ(pickers(), sessions);
  EXPECT_EQ(in_flight(), 0u);

  // Malformed arguments are answered as such, whoever calls.
  for (const char* command : capture_commands) {
    // Capabilities reads no input, and a listing accepts a missing or null one, so neither has an
    // error to show here.
    if (std::string(command) == "desktop_capture_capabilities" || std::string(command) == "desktop_capture_list_sources")
      continue;
    SCOPED_TRACE(command);
    // The updater window would be refused anyway, so getting the argument error instead shows that
    // arguments are read before the access rule is applied.
    auto missing = answer_of(updater->invoke(command));
    EXPECT_EQ(missing, std::string("invalid args `input` for command `") + command + "`: command " + command +
                           " missing required key input");
    auto null_input = answer_of(updater->invoke(command, {{"input", nullptr}}));
    EXPECT_TRUE(null_input.get<std::string>().starts_with(std::string("invalid args `input` for command `") + command +
                                                           "`: invalid type: null, expected struct "));
  }
  auto bad_list = answer_of(updater->invoke("desktop_capture_list_sources", {{"input", 5}}));
  EXPECT_EQ(bad_list, "invalid args `input` for command `desktop_capture_list_sources`: invalid type: integer `5`, "
                      "expected struct DesktopCaptureListInput");
  // Capabilities reads nothing but the window.
  EXPECT_EQ(answer_of(updater->invoke("desktop_capture_capabilities", {{"input", 5}})), "desktop_capture_command_forbidden");
  EXPECT_EQ(pickers(), sessions);
}

TEST_F(CaptureCommands, CapabilitiesFollowTheBuild) {
  // Each threshold is tried with the build just below it: video starts at 18362 and system audio
  // at 20348. An unknown build counts as unsupported. Replies are compared as dumped text, so a
  // stray or missing reason would fail too.
  struct Case {
    std::optional<std::uint32_t> build;
    const char* reply;
  } cases[] = {
      {18361, R"({"nativeVideoSupported":false,"reason":"windows_version_unsupported","supported":false,"systemAudioSupported":false})"},
      {18362, R"({"nativeVideoSupported":true,"supported":true,"systemAudioSupported":false})"},
      {20347, R"({"nativeVideoSupported":true,"supported":true,"systemAudioSupported":false})"},
      {20348, R"({"nativeVideoSupported":true,"supported":true,"systemAudioSupported":true})"},
      {std::nullopt, R"({"nativeVideoSupported":false,"reason":"windows_version_unsupported","supported":false,"systemAudioSupported":false})"},
  };
  for (const auto& c : cases) {
    program.system.os_version->set(c.build);
    auto answer = main->invoke("desktop_capture_capabilities", {{"anything", {1, 2}}});
    // Checked without waiting: this command has its answer ready by the time invoke returns.
    ASSERT_TRUE(answer->done());
    EXPECT_TRUE(answer->ok());
    EXPECT_EQ(answer->value().dump(), c.reply) << c.build.value_or(0);
  }
  EXPECT_TRUE(state->empty());
}

TEST_F(CaptureCommands, ListingsNeedTheBuildAndRenewTheirPickerSession) {
  program.system.os_version->set(18361);
  auto refused = main->invoke("desktop_capture_list_sources");
  EXPECT_EQ(answer_of(refused), "native_capture_unsupported");
  // The build is checked before a session is made, so a refused listing leaves nothing behind.
  EXPECT_EQ(pickers(), 0u);
  program.system.os_version->set(20348);

  // No input, null, an empty object, a null id and an array with one null: a new session each.
  std::set<std::string> ids;
  for (const Json& args : {Json::object(), Json{{"input", nullptr}}, Json{{"input", Json::object()}},
                           Json{{"input", {{"pickerSessionId", nullptr}}}}, Json{{"input", Json::array({nullptr})}}})
    ids.insert(list(args)["pickerSessionId"].get<std::string>());
  // The ids were gathered in a set, so five of them means that no two calls shared a session.
  EXPECT_EQ(ids.size(), 5u);
  // An array gives the fields by position: one null is a null id, but an empty array lacks the
  // field and is an error.
  auto empty_array = answer_of(main->invoke("desktop_capture_list_sources", {{"input", Json::array()}}));
  EXPECT_TRUE(empty_array.get<std::string>().find("invalid length 0") != std::string::npos);
  auto raw = main->invoke_raw("desktop_capture_list_sources", {1, 2});
  EXPECT_TRUE(answer_of(raw).get<std::string>().starts_with("invalid args `input` for command `desktop_capture_list_sources`: "));

  auto first = list();
  ASSERT_EQ(first["sources"].size(), 3u);
  EXPECT_EQ(first["sources"][0]["title"], "Экран 1");
  EXPECT_EQ(first["sources"][0]["primary"], true);
  EXPECT_FALSE(first["sources"][0].contains("applicationName"));
  EXPECT_EQ(first["sources"][2]["kind"], "window");
  EXPECT_FALSE(first["sources"][2].contains("primary"));
  // One second short of the limit the session is still there, and listing with its id gives the
  // same ids and sources. That call also restarts its time.
  program.clock->advance(299s);
  auto again = list({{"input", {{"pickerSessionId", first["pickerSessionId"]}}}});
  EXPECT_EQ(again, first);
  // Now exactly 300 seconds have passed since the renewal, and that already counts as expired. The
  // old id is not an error: the listing answers with a new session.
  program.clock->advance(300s);
  auto expired = list({{"input", {{"pickerSessionId", first["pickerSessionId"]}}}});
  EXPECT_NE(expired["pickerSessionId"], first["pickerSessionId"]);
  // Source ids belong to their session, so even the unchanged first monitor gets another one.
  EXPECT_NE(expired["sources"][0]["id"], first["sources"][0]["id"]);
}

TEST_F(CaptureCommands, APreviewIsAJpegOfTheSourceThatGivesItsSlotBack) {
  auto listed = list();
  const std::string picker = listed["pickerSessionId"];
  const std::string monitor = listed["sources"][0]["id"];
  const std::string window = listed["sources"][2]["id"];

  auto shot = answer_of(preview(picker, window));
  ASSERT_TRUE(shot.is_object()) << shot;
  EXPECT_EQ(shot["mimeType"], "image/jpeg");
  EXPECT_EQ(shot["width"], 300);  // never enlarged
  EXPECT_EQ(shot["height"], 200);
  std::string base64 = shot["dataBase64"];
  // Base64 spends four characters on three bytes, so a buffer as long as the text is large enough.
  std::vector<unsigned char> jpeg(base64.size());
  std::size_t length = 0;
  // With no end pointer given, sodium reports failure if characters are left over, so this also
  // proves that the whole string is valid Base64.
  ASSERT_EQ(sodium_base642bin(jpeg.data(), jpeg.size(), base64.data(), base64.size(), nullptr, &length, nullptr,
                              sodium_base64_VARIANT_ORIGINAL), 0);
  tjhandle decoder = tjInitDecompress();
  int width = 0, height = 0, subsampling = -1, colorspace = 0;
  ASSERT_EQ(tjDecompressHeader3(decoder, jpeg.data(), length, &width, &height, &subsampling, &colorspace), 0);
  EXPECT_EQ(width, 300);
  EXPECT_EQ(height, 200);
  // Colour is stored at full resolution, without chroma subsampling.
  EXPECT_EQ(subsampling, TJSAMP_444);
  std::vector<unsigned char> rgb(static_cast<std::size_t>(width) * height * 3);
  ASSERT_EQ(tjDecompress2(decoder, jpeg.data(), length, rgb.data(), width, 0, height, TJPF_RGB, 0), 0);
  tjDestroy(decoder);
  // JPEG is lossy, so the first pixel may differ a little from the window colour 0x33CC66 set in
  // SetUp.
  EXPECT_NEAR(rgb[0], 0x33, 3);
  EXPECT_NEAR(rgb[1], 0xCC, 3);
  EXPECT_NEAR(rgb[2], 0x66, 3);

  auto screen = answer_of(preview(picker, monitor));
  // The 1920 by 1080 monitor is scaled by one quarter on both sides, which keeps its shape: 480 by
  // 270.
  EXPECT_EQ(screen["width"], 480);
  EXPECT_EQ(screen["height"], 270);

  // Gone since the listing; a process that is another one now; an unknown id; a failing copy.
  program.system.windows->update(50, [](auto& f) { f.pid = 901; });
  // This has to come before the removal below: the changed pid can only be noticed while the
  // window still exists.
  EXPECT_EQ(answer_of(preview(picker, window)), "source_identity_changed");
  program.system.windows->remove(50);
  EXPECT_EQ(answer_of(preview(picker, window)), "source_unavailable");
  EXPECT_EQ(answer_of(preview(picker, "no-such-source")), "source_unavailable");
  EXPECT_EQ(answer_of(preview("no-such-picker", monitor)), "source_unavailable");
  program.system.screen_snapshot->fail_desktop(true);
  // The source is still there and only the copy fails, which has its own answer.
  EXPECT_EQ(answer_of(preview(picker, monitor)), "preview_unavailable");
  EXPECT_EQ(in_flight(), 0u);

  // Previews do not keep the session alive.
  program.system.screen_snapshot->fail_desktop(false);
  // The preview at 299 seconds works, and the one a second later fails, because the 300 seconds
  // run from the listing.
  program.clock->advance(299s);
  EXPECT_TRUE(answer_of(preview(picker, monitor)).is_object());
  program.clock->advance(1s);
  EXPECT_EQ(answer_of(preview(picker, monitor)), "source_unavailable");
}

TEST_F(CaptureCommands, AtMostThreePreviewsRunAndTheCountReturnsToZero) {
  auto listed = list();
  const std::string picker = listed["pickerSessionId"];
  const std::string monitor = listed["sources"][0]["id"];
  std::mutex mutex;
  std::condition_variable released;
  bool open = false;
  // Every copy blocks in this callback until open is set, which keeps its preview slot taken. The
  // callback refers to local variables, so it must be taken out again before they go out of scope.
  program.system.screen_snapshot->hold_copies([&] {
    std::unique_lock lock(mutex);
    released.wait(lock, [&] { return open; });
  });
  std::vector<std::shared_ptr<host::sim::PageAnswer>> running;
  for (int i = 0; i < 3; ++i) running.push_back(preview(picker, monitor));
  // The previews take their slots on other threads, so the count needs time to reach three; the
  // deadline keeps a failure from hanging the test.
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (in_flight() < 3 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(in_flight(), 3u);
  // Busy before the lookup: even an unknown source hears it.
  EXPECT_EQ(answer_of(preview("no-such-picker", "x")), "preview_busy");
  EXPECT_EQ(answer_of(preview(picker, monitor)), "preview_busy");
  {
    // Setting the flag under the mutex means a copy cannot test it, miss the change and then sleep
    // through the notification.
    std::lock_guard lock(mutex);
    open = true;
  }
  released.notify_all();
  for (auto& answer : running) EXPECT_TRUE(answer_of(answer).is_object());
  EXPECT_EQ(in_flight(), 0u);
  program.system.screen_snapshot->hold_copies({});

  // Many at once from many threads: never more than three copies, every slot given back.
  std::vector<std::shared_ptr<host::sim::PageAnswer>> storm;
  for (int i = 0; i < 40; ++i) storm.push_back(preview(picker, monitor));
  for (auto& answer : storm) {
    auto value = answer_of(answer);
    // How many are turned away depends on timing, so both outcomes are accepted; what must hold is
    // the peak and the final count below.
    EXPECT_TRUE(value == "preview_busy" || value.is_object()) << value;
  }
  EXPECT_LE(program.system.screen_snapshot->most_in_flight(), 3);
  EXPECT_EQ(in_flight(), 0u);
}

TEST_F(CaptureCommands, SessionCommandsFindNoSessionBeforeAnyStart) {
  EXPECT_EQ(answer_of(main->invoke("desktop_capture_next_frame", {{"input", {{"captureSessionId", "c"}}}})),
            "capture_session_unavailable");
  EXPECT_EQ(answer_of(main->invoke("desktop_capture_next_audio", {{"input", {"c"}}})), "capture_session_unavailable");
  // Stopping an unknown session succeeds with null, unlike reading from one, so a page can stop
  // twice without an error.
  auto stop = main->invoke("desktop_capture_stop", {{"input", {{"captureSessionId", "c"}}}});
  ASSERT_TRUE(stop->wait());
  EXPECT_TRUE(stop->ok());
  EXPECT_EQ(stop->value(), nullptr);
}

}  // namespace
