// File sharing on the simulated desktop: the request checks, one share at a time, the sheet's
// timings (at once, late, never, refused), and the flag cleared once on every path.
#include <gtest/gtest.h>

#include <sodium.h>

#include <fstream>

#include "desktop_share/desktop_share.hpp"
#include "lib/windows.hpp"
#include "pelora/build_settings.hpp"
#include "support/sim_program.hpp"

namespace {

using host::Bytes;
using host::sim::PageAnswer;
using Behaviour = platform::sim::SimShareSheet::Behaviour;
using namespace std::chrono_literals;
using pelora::desktop_share::share_in_progress;

std::string base64(std::string_view text) {
  std::string out(sodium_base64_encoded_len(text.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(text.data()), text.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.pop_back();  // the terminating NUL
  return out;
}

struct Share : ::testing::Test {
  pelora::testing::SimProgram program;
  std::shared_ptr<host::sim::SimWindow> main;
  platform::sim::SimShareSheet& sheet = *program.system.share_sheet;
  std::filesystem::path outbox = program.root / "LocalAppData" / pelora::build::identifier / "share-outbox";

  void SetUp() override {
    ASSERT_TRUE(program.start().ok()) << program.errors;
    // The startup flow's minimum display time sleeps on the clock until a test moves it; waiting
    // for it here makes the share's own wait the second sleeper.
    ASSERT_TRUE(program.clock->wait_for_sleepers(1));
    auto handle = program.handle();
    ASSERT_TRUE(pelora::create_main_window(handle).ok());
    main = program.backend->window("main");
    ASSERT_FALSE(share_in_progress.load());
  }
  void TearDown() override {
    // Whatever a test left running ends with the program: the flag must be clear again.
    pump_until([] { return !share_in_progress.load(); }, 5s);
    EXPECT_FALSE(share_in_progress.load()) << "a share kept the flag";
  }

  std::shared_ptr<PageAnswer> share(Bytes body, std::optional<std::string> header = base64("report.pdf"),
                                    const std::shared_ptr<host::sim::SimWindow>& from = nullptr) {
    // As the engine delivers it: the body unread, so that the channel's own limits apply first.
    host::Headers headers{{"Content-Type", "application/octet-stream"}};
    if (header) headers.emplace_back("X-Pelora-File-Name", *header);
    auto& window = from ? from : main;
    return window->invoke_from(window->url(), "desktop_share_file",
                               std::make_shared<host::sim::SimRequestBody>(std::move(body)), headers);
  }
  // The share's answers come from a runtime worker, not as main-thread tasks, so this polls
  // while it runs what the main thread is given.
  bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = 5s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
      program.backend->pump();
      if (done()) return true;
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(1ms);
    }
  }
  bool settled(const std::shared_ptr<PageAnswer>& answer) {
    return pump_until([&] { return answer->done() && !share_in_progress.load(); });
  }
  // The failure the page heard; by default once the share has also let go of the flag.
  std::string error_of(const std::shared_ptr<PageAnswer>& answer, bool and_released = true) {
    bool done = and_released ? settled(answer) : pump_until([&] { return answer->done(); });
    if (!done) return "no answer";
    return answer->ok() ? "ok: " + answer->value().dump() : answer->value().get<std::string>();
  }
  std::size_t share_folders() const {
    if (!std::filesystem::exists(outbox)) return 0;
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(outbox), {}));
  }
};

TEST_F(Share, TheSheetTakesTheFileAndThePageHearsOpened) {
  auto answer = share(Bytes{'p', 'd', 'f'});
  ASSERT_TRUE(settled(answer));
  ASSERT_TRUE(answer->ok()) << answer->value().dump();
  EXPECT_EQ(answer->value(), "opened");
  auto shown = sheet.shown();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].title, "report.pdf");
  EXPECT_EQ(shown[0].window, main->native_id());
  EXPECT_EQ(shown[0].file.parent_path().parent_path(), outbox);
  std::ifstream in(shown[0].file, std::ios::binary);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()), "pdf");
  EXPECT_EQ(sheet.releases(), 1u);
  EXPECT_FALSE(sheet.registered()) << "the handler outlived the share";
  EXPECT_EQ(share_folders(), 1u) << "the share folder stays after the sheet took it";
}

TEST_F(Share, NamesAreSanitisedAndTitleTheSheet) {
  struct Case {
    std::string header;
    std::string title;
  } cases[] = {
      {base64("con"), "_con"},
      {"", "download"},
      {base64(".."), "download"},
      {base64(" . . "), "download"},
      {base64("///"), "___"},
      {base64("a:b?.txt"), "a_b_.txt"},
      {std::string(2048, 'A'), std::string(180, '\0')},  // 1536 NUL bytes: 180 underscores
  };
  cases[6].title = std::string(180, '_');
  for (const auto& c : cases) {
    auto answer = share(Bytes{1}, c.header);
    ASSERT_TRUE(settled(answer));
    EXPECT_TRUE(answer->ok()) << c.header.substr(0, 40) << ": " << answer->value().dump();
    ASSERT_FALSE(sheet.shown().empty());
    EXPECT_EQ(sheet.shown().back().title, c.title);
    EXPECT_EQ(sheet.shown().back().file.filename(), c.title);
  }
}

TEST_F(Share, BadRequestsFailWithoutTakingTheFlag) {
  auto updater_window = program.backend->window("updater");
  struct Case {
    const char* what;
    std::function<std::shared_ptr<PageAnswer>()> call;
  } cases[] = {
      {"empty body", [&] { return share(Bytes{}); }},
      {"one byte too many", [&] { return share(Bytes(pelora::desktop_share::SHARE_MAX_BYTES + 1, 7)); }},
      {"JSON body", [&] { return main->invoke("desktop_share_file", host::Json::object(), {{"x-pelora-file-name", base64("a")}}); }},
      {"no header", [&] { return share(Bytes{1}, std::nullopt); }},
      {"2049 bytes of header", [&] { return share(Bytes{1}, std::string(2048, 'A') + "A"); }},
      {"no padding", [&] { return share(Bytes{1}, "YQ"); }},
      {"wrong padding", [&] { return share(Bytes{1}, "YQ="); }},
      {"white space", [&] { return share(Bytes{1}, "YW Jj"); }},
      {"unused bits set", [&] { return share(Bytes{1}, "YR=="); }},
      {"URL alphabet", [&] { return share(Bytes{1}, "-_8="); }},
      {"not UTF-8", [&] { return share(Bytes{1}, base64("\xff\xfe")); }},
      {"a lone surrogate", [&] { return share(Bytes{1}, base64("\xed\xa0\x80")); }},
  };
  for (const auto& c : cases) {
    auto answer = c.call();
    EXPECT_EQ(error_of(answer), "share_failed") << c.what;
  }
  ASSERT_TRUE(updater_window);
  EXPECT_EQ(error_of(share(Bytes{1}, base64("a"), updater_window)), "share_failed") << "a call from the updater";
  EXPECT_TRUE(sheet.shown().empty());
  EXPECT_EQ(share_folders(), 0u) << "a refused share wrote something";

  // A duplicated header: the first value counts.
  host::Headers twice{{"x-pelora-file-name", "!!"}, {"X-PELORA-FILE-NAME", base64("a")}};
  EXPECT_EQ(error_of(main->invoke_raw("desktop_share_file", Bytes{1}, twice)), "share_failed");
}

TEST_F(Share, ThirtyTwoMebibytesAreAccepted) {
  auto answer = share(Bytes(pelora::desktop_share::SHARE_MAX_BYTES, 'x'));
  ASSERT_TRUE(settled(answer));
  EXPECT_TRUE(answer->ok()) << answer->value().dump();
  ASSERT_EQ(sheet.shown().size(), 1u);
  EXPECT_EQ(std::filesystem::file_size(sheet.shown()[0].file), pelora::desktop_share::SHARE_MAX_BYTES);
}

TEST_F(Share, OneShareAtATimeAndTheLateSheetStillCounts) {
  sheet.behaviour = Behaviour::AsksWhenTold;
  auto first = share(Bytes{1});
  ASSERT_TRUE(pump_until([&] { return sheet.registered(); }));
  auto second = share(Bytes{2}, base64("other"));
  EXPECT_EQ(error_of(second, false), "share_failed") << "a second share ran beside the first";
  EXPECT_FALSE(first->done());
  EXPECT_TRUE(share_in_progress.load());

  // 9 s later the sheet asks; the page hears "opened" and the next share may run.
  ASSERT_TRUE(program.clock->wait_for_sleepers(2));
  program.clock->advance(9s);
  ASSERT_TRUE(sheet.ask_for_data());
  ASSERT_TRUE(settled(first));
  EXPECT_EQ(first->value(), "opened");
  EXPECT_EQ(sheet.releases(), 1u);
  sheet.behaviour = Behaviour::AsksAtOnce;
  auto third = share(Bytes{3});
  ASSERT_TRUE(settled(third));
  EXPECT_TRUE(third->ok()) << third->value().dump();
}

TEST_F(Share, ASheetThatNeverAsksFailsAfterTenSeconds) {
  sheet.behaviour = Behaviour::AsksWhenTold;
  auto answer = share(Bytes{1});
  ASSERT_TRUE(pump_until([&] { return sheet.registered(); }));
  ASSERT_TRUE(program.clock->wait_for_sleepers(2));
  program.clock->advance(9999ms);
  program.backend->pump();
  EXPECT_FALSE(answer->done());
  program.clock->advance(1ms);
  EXPECT_EQ(error_of(answer), "share_failed");
  EXPECT_EQ(sheet.releases(), 1u);
  EXPECT_FALSE(sheet.registered());
  EXPECT_FALSE(sheet.ask_for_data()) << "a released handler still answered";
  EXPECT_EQ(share_folders(), 1u) << "the prepared file stays for the clean-up";
}

TEST_F(Share, AShareStepTheLoopDropsUnrunFailsAtOnce) {
  sheet.behaviour = Behaviour::AsksWhenTold;
  auto answer = share(Bytes{1});
  // The step is queued for the main thread, unrun, while the command waits for its report.
  ASSERT_TRUE(program.clock->wait_for_sleepers(2));
  const auto before = program.clock->steady_now();
  program.backend->end_loop();
  ASSERT_TRUE(answer->wait(5s)) << "the wait ran on towards its ten seconds";
  EXPECT_EQ(answer->value(), "share_failed");
  EXPECT_EQ(program.clock->steady_now(), before);
  EXPECT_FALSE(sheet.registered());
}

TEST_F(Share, FailuresAfterTheFlagClearItOnce) {
  struct Case {
    const char* what;
    std::function<void()> fault;
    std::function<void()> heal;
  } cases[] = {
      {"the sheet refuses", [&] { sheet.behaviour = Behaviour::Refuses; }, [&] { sheet.behaviour = Behaviour::AsksAtOnce; }},
      {"filling the data fails", [&] { sheet.behaviour = Behaviour::AsksWhenTold; }, [&] { sheet.behaviour = Behaviour::AsksAtOnce; }},
      {"no local data folder", [&] { program.system.known_folders->fail_local_data = true; },
       [&] { program.system.known_folders->fail_local_data = false; }},
      {"no outbox", [&] { program.system.file_system->fail(platform::sim::SimFileSystem::Operation::CreateFolders); },
       [&] { program.system.file_system->heal(); }},
      {"no item", [&] { sheet.fail_prepare = true; }, [&] { sheet.fail_prepare = false; }},
  };
  for (const auto& c : cases) {
    c.fault();
    auto answer = share(Bytes{1});
    if (sheet.behaviour == Behaviour::AsksWhenTold) {
      ASSERT_TRUE(pump_until([&] { return sheet.registered(); }));
      sheet.ask_for_data(host::Error{"no data package"});
    }
    EXPECT_EQ(error_of(answer), "share_failed") << c.what;
    EXPECT_FALSE(share_in_progress.load()) << c.what;
    c.heal();
    auto next = share(Bytes{1});
    ASSERT_TRUE(settled(next));
    EXPECT_TRUE(next->ok()) << c.what << " left the next share failing";
  }
}

TEST_F(Share, AMainThreadThatTakesNoWorkFails) {
  sheet.behaviour = Behaviour::AsksWhenTold;
  program.backend->end_loop();
  auto answer = share(Bytes{1});
  ASSERT_TRUE(answer->wait(5s));
  EXPECT_EQ(answer->value(), "share_failed");
  auto cleared = [] {
    for (int i = 0; i < 500 && share_in_progress.load(); ++i) std::this_thread::sleep_for(10ms);
    return !share_in_progress.load();
  };
  EXPECT_TRUE(cleared());
}

}  // namespace
