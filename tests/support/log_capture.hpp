#pragma once
// Collects the program log's lines for one test, at the level the test asks for.
#include <spdlog/sinks/base_sink.h>

#include <mutex>
#include <string>
#include <vector>

#include "host/log.hpp"

namespace pelora::testing {

class LogCapture {
 public:
  explicit LogCapture(host::log::Level level = host::log::Level::Debug) : before_(host::log::level()) {
    host::log::set_level(level);
    host::log::add_sink(sink_);
  }
  ~LogCapture() {
    host::log::remove_sink(sink_);
    host::log::set_level(before_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // "level: text" for each line, in order.
  std::vector<std::string> lines() const { return sink_->lines(); }
  bool contains(const std::string& level, const std::string& part) const {
    for (const auto& line : lines())
      if (line.starts_with(level + ": ") && line.find(part) != std::string::npos) return true;
    return false;
  }
  // At any level.
  bool contains(const std::string& part) const {
    for (const auto& line : lines())
      if (line.find(part) != std::string::npos) return true;
    return false;
  }
  // Every line, one after another, for failure messages.
  std::string text() const {
    std::string out;
    for (const auto& line : lines()) out += line + "\n";
    return out;
  }

 private:
  class Sink final : public spdlog::sinks::base_sink<std::mutex> {
   public:
    std::vector<std::string> lines() {
      std::lock_guard lock(mutex_);
      return lines_;
    }

   protected:
    void sink_it_(const spdlog::details::log_msg& message) override {
      auto level = spdlog::level::to_string_view(message.level);
      lines_.push_back(std::string(level.data(), level.size()) + ": " +
                       std::string(message.payload.data(), message.payload.size()));
    }
    void flush_() override {}

   private:
    std::vector<std::string> lines_;
  };

  host::log::Level before_;
  std::shared_ptr<Sink> sink_ = std::make_shared<Sink>();
};

}  // namespace pelora::testing
