// The program log's level comes from PELORA_LOG; unknown values keep the default and say so.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "host/log.hpp"
#include "support/log_capture.hpp"

namespace {

using host::log::Level;

// Checks how text becomes a log level, how the environment variable sets the level, and which
// lines are then written. Both the variable and the level outlive a single test, so a test that
// changes them first creates a LevelVariable, whose destructor puts both back. A change to the
// variable is followed by configure_from_environment, and the level is then read back.
TEST(Log, LevelNames) {
  // Case is ignored but nothing is trimmed: "INFO" parses, while "info " with its trailing space
  // gives nullopt, as do a number and the empty text.
  const std::pair<const char*, std::optional<Level>> cases[] = {
      {"trace", Level::Trace}, {"debug", Level::Debug}, {"INFO", Level::Info},   {"warn", Level::Warn},
      {"Warning", Level::Warn}, {"error", Level::Error}, {"off", Level::Off},    {"", std::nullopt},
      {"verbose", std::nullopt}, {"info ", std::nullopt}, {"3", std::nullopt},
  };
  for (const auto& [text, level] : cases) EXPECT_EQ(host::log::parse_level(text), level) << '"' << text << '"';
}

// Restores the variable and the level whatever the test did.
struct LevelVariable {
  // Empty means the variable was not set at all; the destructor then unsets it rather than leaving
  // it set to an empty value.
  std::optional<std::string> before;
  Level level_before = host::log::level();
  LevelVariable() {
    // The text is copied because a later setenv may invalidate the pointer getenv returned.
    if (const char* value = std::getenv(host::log::level_variable)) before = value;
  }
  ~LevelVariable() {
    if (before) ::setenv(host::log::level_variable, before->c_str(), 1);
    else ::unsetenv(host::log::level_variable);
    host::log::set_level(level_before);
  }
};

TEST(Log, TheEnvironmentSetsTheLevel) {
  LevelVariable restore;
  const std::pair<const char*, Level> cases[] = {{"debug", Level::Debug}, {"off", Level::Off}, {"warn", Level::Warn},
                                                 {"", Level::Info}};
  // The empty text comes after "warn", so reaching Info shows that the level is set anew and not
  // left as it was.
  for (const auto& [text, level] : cases) {
    ::setenv(host::log::level_variable, text, 1);
    host::log::configure_from_environment();
    EXPECT_EQ(host::log::level(), level) << text;
  }
  ::unsetenv(host::log::level_variable);
  host::log::configure_from_environment();
  EXPECT_EQ(host::log::level(), Level::Info);
}

TEST(Log, AnUnknownLevelKeepsInfoAndSaysSo) {
  LevelVariable restore;
  pelora::testing::LogCapture log(Level::Info);
  ::setenv(host::log::level_variable, "loud", 1);
  host::log::configure_from_environment();
  EXPECT_EQ(host::log::level(), Level::Info);
  EXPECT_TRUE(log.contains("warning", "PELORA_LOG=loud is not a log level")) << testing::PrintToString(log.lines());

  // Lines below the level are not written.
  host::log::set_level(Level::Warn);
  host::log::info("not shown");
  host::log::warn("shown");
  EXPECT_FALSE(log.contains("info", "not shown"));
  EXPECT_TRUE(log.contains("warning", "shown"));
}

}  // namespace
