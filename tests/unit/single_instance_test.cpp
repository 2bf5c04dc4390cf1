// A single running instance: the second launch's message, the hand-over before any display, and
// later launches reaching the program on the main thread.
#include <gtest/gtest.h>

#include <thread>

#include "lib/run.hpp"
#include "pelora/build_settings.hpp"
#include "lib/windows.hpp"
#include "support/sim_program.hpp"

namespace {

using platform::Launch;
namespace message = platform::launch_message;

std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

std::vector<std::uint8_t> u32(std::uint32_t value) {
  return {std::uint8_t(value), std::uint8_t(value >> 8), std::uint8_t(value >> 16), std::uint8_t(value >> 24)};
}

std::vector<std::uint8_t> join(std::initializer_list<std::vector<std::uint8_t>> parts) {
  std::vector<std::uint8_t> out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

TEST(LaunchMessage, EveryLaunchReadsBackAsItWasWritten) {
  const Launch launches[] = {
      {{"/usr/bin/pelora", "pelora://invite/X"}, "/home/someone"},
      {{}, ""},
      {{"", ""}, "/"},
      {{std::string("\0\xff\xc3(", 4)}, std::string("/a\0b", 4)},
      {std::vector<std::string>(1000, "arg"), "/"},
  };
  for (const auto& launch : launches) {
    auto encoded = message::encode(launch);
    ASSERT_TRUE(encoded.ok());
    auto decoded = message::decode(*encoded);
    ASSERT_TRUE(decoded.ok()) << decoded.message();
    EXPECT_EQ(*decoded, launch);
  }
}

TEST(LaunchMessage, AnythingButOneWholeMessageIsRefused) {
  auto good = *message::encode({{"a"}, "/"});
  auto trailing = good;
  trailing.push_back(0);
  auto truncated = good;
  truncated.pop_back();
  const std::vector<std::vector<std::uint8_t>> refused = {
      {},
      bytes_of("PSI"),
      bytes_of("GET / HTTP/1.1\r\n\r\n"),
      join({bytes_of("PSI2"), u32(0), u32(0)}),
      join({bytes_of("PSI1"), u32(0)}),                               // no folder
      join({bytes_of("PSI1"), u32(0xffffffff), u32(0)}),              // a count beyond the limit
      join({bytes_of("PSI1"), u32(message::max_args), u32(0)}),       // a count the bytes cannot hold
      join({bytes_of("PSI1"), u32(1), u32(0xfffffff0), bytes_of("x"), u32(0)}),  // a length past the end
      trailing,
      truncated,
  };
  for (const auto& bytes : refused) EXPECT_FALSE(message::decode(bytes).ok()) << bytes.size() << " bytes";
  EXPECT_FALSE(message::encode({{std::string(message::max_bytes, 'a')}, "/"}).ok());
}

struct Handover : ::testing::Test {
  pelora::testing::SimulatedEnvironment simulated;
  int services_made = 0;
  int desktop_opened = 0;
  std::FILE* err = std::tmpfile();
  ~Handover() override { std::fclose(err); }

  int run() {
    simulated.system.launch = {{"/usr/bin/pelora", "pelora://invite/X"}, "/home/someone"};
    return pelora::run(
        simulated.system.launch_services(),
        [&](platform::LaunchServices launch) {
          ++services_made;
          EXPECT_EQ(launch.launch, simulated.system.launch);
          return simulated.system.services();
        },
        [&](const platform::Services&) -> host::Result<std::shared_ptr<host::Backend>> {
          ++desktop_opened;
          return host::Error{"no display"};
        },
        err);
  }
  std::string error_output() {
    std::rewind(err);
    std::string text;
    for (int c; (c = std::fgetc(err)) != EOF;) text.push_back(static_cast<char>(c));
    return text;
  }
};

// The hand-over is all a second launch does: no other service is made (they start probes, threads
// and connections), no quit-signal waiter, no display.
TEST_F(Handover, ASecondLaunchHandsOverAndEndsWithZeroBeforeAnythingElse) {
  simulated.system.single_instance->another_instance_runs(true);
  EXPECT_EQ(run(), 0);
  EXPECT_EQ(services_made, 0);
  EXPECT_EQ(desktop_opened, 0);
  EXPECT_FALSE(simulated.system.quit_signals->watching() || simulated.system.quit_signals->stopped());
  EXPECT_EQ(simulated.system.single_instance->claimed_names(),
            std::vector<std::string>{std::string(pelora::build::identifier) + "-sim"});
  auto handed = simulated.system.single_instance->handed_over();
  ASSERT_EQ(handed.size(), 1u);
  EXPECT_EQ(handed[0], simulated.system.launch);
}

TEST_F(Handover, TheFirstLaunchMakesTheServicesAndGoesOnToTheDisplayCheck) {
  EXPECT_EQ(run(), 101);
  EXPECT_EQ(services_made, 1);
  EXPECT_EQ(desktop_opened, 1);
  // Watched once this process is the instance, and stopped before run returns: no waiter is left.
  EXPECT_TRUE(simulated.system.quit_signals->stopped());
  EXPECT_TRUE(simulated.system.single_instance->held());
}

TEST_F(Handover, AChannelThatCannotWorkHereDoesNotKeepTheProgramFromStarting) {
  simulated.system.single_instance->fail_with("the runtime folder is not private");
  EXPECT_EQ(run(), 101);
  EXPECT_EQ(desktop_opened, 1);
}

// A running instance that does not take the launch (busy, or its socket held by others) must not
// get a second instance beside it: a second tray icon and updater window.
TEST_F(Handover, ALaunchTheRunningInstanceDoesNotTakeEndsWithTheFailureAndStartsNothing) {
  simulated.system.single_instance->another_instance_runs(true);
  simulated.system.single_instance->instance_does_not_answer("the running instance did not confirm the launch");
  EXPECT_EQ(run(), 101);
  EXPECT_EQ(services_made, 0);
  EXPECT_EQ(desktop_opened, 0);
  EXPECT_EQ(error_output(),
            "unable to hand this launch to the running instance: the running instance did not confirm the launch\n");
}

TEST(SecondLaunch, ReachesTheProgramOnTheMainThreadAndShowsTheMainWindow) {
  pelora::testing::SimProgram program;
  ASSERT_TRUE(program.start().ok()) << program.errors;
  auto handle = program.handle();
  auto& instance = *program.system.single_instance;

  // During the startup update flow there is no main window: nothing happens at all.
  std::thread([&] { instance.deliver({{"/usr/bin/pelora"}, "/"}); }).join();
  program.backend->pump();
  EXPECT_EQ(program.backend->window("main"), nullptr);

  ASSERT_TRUE(pelora::create_main_window(handle).ok());
  auto main = program.backend->window("main");
  (void)main->hide();
  (void)main->minimize();
  std::thread([&] { instance.deliver({{"/usr/bin/pelora"}, "/"}); }).join();
  EXPECT_FALSE(main->visible()) << "the launch must wait for the main thread";
  program.backend->pump();
  EXPECT_TRUE(main->visible());
  EXPECT_FALSE(main->minimized());
  EXPECT_TRUE(main->focused());
}

// A launch's process hears that it is kept from the main thread, just before the launch is carried
// out; one that gave up waiting is not carried out, and one the program can no longer carry out
// is told so.
TEST(SecondLaunch, IsCarriedOutOnlyOnceItsProcessHearsThatItIsKept) {
  using Answer = platform::sim::SimSingleInstance::Answer;
  pelora::testing::SimProgram program;
  ASSERT_TRUE(program.start().ok()) << program.errors;
  auto handle = program.handle();
  ASSERT_TRUE(pelora::create_main_window(handle).ok());
  auto main = program.backend->window("main");
  auto& instance = *program.system.single_instance;
  auto deliver_hidden = [&](bool process_gone) {
    (void)main->hide();
    std::size_t index = 0;
    std::thread([&] { index = instance.deliver({{"/usr/bin/pelora"}, "/"}, process_gone); }).join();
    return index;
  };

  auto waiting = deliver_hidden(false);
  EXPECT_EQ(instance.answers()[waiting], Answer::Waiting) << "kept before the main thread took it";
  program.backend->pump();
  EXPECT_EQ(instance.answers()[waiting], Answer::Kept);
  EXPECT_TRUE(main->visible());

  auto gone = deliver_hidden(true);
  program.backend->pump();
  EXPECT_FALSE(main->visible()) << "a launch whose process gave up was carried out";
  EXPECT_EQ(instance.answers()[gone], Answer::Waiting);

  // Queued for the main thread, then the loop ends before it runs; and one after the end.
  auto queued = deliver_hidden(false);
  program.backend->end_loop();
  auto late = deliver_hidden(false);
  EXPECT_EQ(instance.answers()[queued], Answer::NotKept);
  EXPECT_EQ(instance.answers()[late], Answer::NotKept);
  EXPECT_FALSE(main->visible());
}

TEST(SecondLaunch, ARestartGivesTheInstanceUpFirst) {
  pelora::testing::SimProgram program;
  ASSERT_TRUE(program.start().ok()) << program.errors;
  auto app = program.handle();
  ASSERT_TRUE(pelora::create_main_window(app).ok());
  auto main = program.backend->window("main");
  EXPECT_TRUE(main->invoke("plugin:process|restart")->ok());
  EXPECT_EQ(program.system.single_instance->releases(), 1);
  EXPECT_EQ(program.system.restarter->restarts(), 1);
}

}  // namespace
