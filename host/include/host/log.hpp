#pragma once
// The program's log: one line on standard error for each thing a user or support would ask about
// (start-up steps, update checks and their failures, windows opened). The level comes from the
// environment variable PELORA_LOG ("trace", "debug", "info", "warn", "error", "off"; info when
// unset); every part of the program and of the framework writes through here.
#include <spdlog/spdlog.h>

#include <optional>
#include <string_view>
#include <utility>

namespace host::log {

enum class Level { Trace, Debug, Info, Warn, Error, Off };

inline constexpr const char* level_variable = "PELORA_LOG";

// Case-insensitive; "warning" is "warn". None for any other text.
std::optional<Level> parse_level(std::string_view text);

// The logger every line goes through, made on first use with the level of PELORA_LOG.
spdlog::logger& logger();

// Reads PELORA_LOG again and applies it; an unknown value keeps info and says so in a warning.
void configure_from_environment();
void set_level(Level level);
Level level();

// Extra destinations beside standard error (tests read the lines back).
void add_sink(spdlog::sink_ptr sink);
void remove_sink(const spdlog::sink_ptr& sink);

template <typename... Args>
void trace(spdlog::format_string_t<Args...> format, Args&&... args) {
  logger().trace(format, std::forward<Args>(args)...);
}
template <typename... Args>
void debug(spdlog::format_string_t<Args...> format, Args&&... args) {
  logger().debug(format, std::forward<Args>(args)...);
}
template <typename... Args>
void info(spdlog::format_string_t<Args...> format, Args&&... args) {
  logger().info(format, std::forward<Args>(args)...);
}
template <typename... Args>
void warn(spdlog::format_string_t<Args...> format, Args&&... args) {
  logger().warn(format, std::forward<Args>(args)...);
}
template <typename... Args>
void error(spdlog::format_string_t<Args...> format, Args&&... args) {
  logger().error(format, std::forward<Args>(args)...);
}

}  // namespace host::log
