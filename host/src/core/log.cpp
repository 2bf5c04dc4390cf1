#include "host/log.hpp"

#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>

#include <cstdlib>
#include <memory>
#include <string>

namespace host::log {

namespace {

spdlog::level::level_enum to_spdlog(Level level) {
  switch (level) {
    case Level::Trace: return spdlog::level::trace;
    case Level::Debug: return spdlog::level::debug;
    case Level::Info: return spdlog::level::info;
    case Level::Warn: return spdlog::level::warn;
    case Level::Error: return spdlog::level::err;
    case Level::Off: return spdlog::level::off;
  }
  return spdlog::level::info;
}

Level from_spdlog(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace: return Level::Trace;
    case spdlog::level::debug: return Level::Debug;
    case spdlog::level::info: return Level::Info;
    case spdlog::level::warn: return Level::Warn;
    case spdlog::level::err:
    case spdlog::level::critical: return Level::Error;
    default: return Level::Off;
  }
}

struct ProgramLog {
  // A distributing sink, so that destinations can be added and removed while other threads log.
  std::shared_ptr<spdlog::sinks::dist_sink_mt> destinations = std::make_shared<spdlog::sinks::dist_sink_mt>();
  std::shared_ptr<spdlog::logger> logger;

  ProgramLog() {
    destinations->add_sink(std::make_shared<spdlog::sinks::stderr_color_sink_mt>());
    logger = std::make_shared<spdlog::logger>("pelora", destinations);
    logger->set_pattern("[%Y-%m-%d %H:%M:%S.%e] [%^%l%$] %v");
    // Warnings and errors must reach the terminal even when the program dies right after them.
    logger->flush_on(spdlog::level::warn);
    // Code that logs through spdlog's own functions lands here too.
    spdlog::set_default_logger(logger);
    apply_environment();
  }

  void apply_environment() {
    const char* text = std::getenv(level_variable);
    if (!text || !*text) {
      logger->set_level(spdlog::level::info);
      return;
    }
    if (auto parsed = parse_level(text)) {
      logger->set_level(to_spdlog(*parsed));
      return;
    }
    logger->set_level(spdlog::level::info);
    logger->warn("{}={} is not a log level (trace, debug, info, warn, error, off); logging at info", level_variable,
                 text);
  }
};

ProgramLog& program_log() {
  static ProgramLog log;
  return log;
}

}  // namespace

std::optional<Level> parse_level(std::string_view text) {
  std::string lower;
  for (char c : text) lower.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  if (lower == "trace") return Level::Trace;
  if (lower == "debug") return Level::Debug;
  if (lower == "info") return Level::Info;
  if (lower == "warn" || lower == "warning") return Level::Warn;
  if (lower == "error") return Level::Error;
  if (lower == "off") return Level::Off;
  return std::nullopt;
}

spdlog::logger& logger() { return *program_log().logger; }

void configure_from_environment() { program_log().apply_environment(); }

void set_level(Level level) { program_log().logger->set_level(to_spdlog(level)); }

Level level() { return from_spdlog(program_log().logger->level()); }

void add_sink(spdlog::sink_ptr sink) { program_log().destinations->add_sink(std::move(sink)); }

void remove_sink(const spdlog::sink_ptr& sink) { program_log().destinations->remove_sink(sink); }

}  // namespace host::log
