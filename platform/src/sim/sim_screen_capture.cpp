#include "platform/sim/sim_screen_capture.hpp"

#include <cstring>
#include <stdexcept>
#include <utility>

#include "platform/screen_capture_thread.hpp"

namespace platform::sim {
namespace {

class SimScreenFrame final : public ScreenFrame {
 public:
  SimScreenFrame(const SimFrame& frame, SimCaptureRun& run) : frame_(frame), run_(run) {}

  Result<ScreenPixels> map() override {
    run_.count_mapped();
    if (frame_.map_error) return make_error(*frame_.map_error);
    const std::size_t stride = std::size_t{frame_.width} * 4 + frame_.row_padding;
    if (!frame_.pixels.empty()) {
      bytes_ = frame_.pixels;
    } else {
      bytes_.assign(stride * frame_.height, 0);
      for (std::uint32_t y = 0; y < frame_.height; ++y) {
        for (std::uint32_t x = 0; x < frame_.width; ++x) {
          std::uint8_t* pixel = bytes_.data() + y * stride + std::size_t{x} * 4;
          for (int c = 0; c < 4; ++c) pixel[c] = static_cast<std::uint8_t>(frame_.bgra >> (8 * c));
        }
      }
    }
    ScreenPixels pixels;
    pixels.pixels = bytes_.empty() ? nullptr : bytes_.data();
    pixels.length = frame_.length ? std::min(*frame_.length, bytes_.size()) : bytes_.size();
    pixels.width = frame_.width;
    pixels.height = frame_.height;
    pixels.stride = stride;
    pixels.alpha_undefined = frame_.alpha_undefined;
    return pixels;
  }

 private:
  const SimFrame& frame_;
  SimCaptureRun& run_;
  std::vector<std::uint8_t> bytes_;
};

Result<void> run_loop(const std::shared_ptr<SimCaptureRun>& run, CaptureThreadContext& context) {
  struct Ended {
    SimCaptureRun& run;
    ~Ended() { run.thread_ended(); }
  } ended{*run};
  run->thread_started();
  const SimScreenCaptureScript& script = run->script();
  std::unique_ptr<ScreenCaptureSink> sink = context.make_sink();
  if (script.start_throws) throw std::runtime_error("simulated capture thread fault");
  if (script.start_error) return make_error(*script.start_error);
  if (script.before_start) script.before_start();
  context.set_waker([run] { return run->wake(); });
  const auto halted = [&] { return context.halted(); };
  if (script.start_hangs) {
    while (run->next_command(halted)) {
    }
    return ok();
  }
  context.started();
  while (auto command = run->next_command(halted)) {
    if (command->kind == SimCaptureRun::CommandKind::Close) {
      sink->closed();
      run->finish(command, true);
      break;
    }
    if (command->kind == SimCaptureRun::CommandKind::Fail) {
      run->finish(command, true);
      return make_error(command->error);
    }
    SimScreenFrame frame(command->frame, *run);
    Result<void> handled = sink->frame(frame);
    run->finish(command, handled.ok());
    if (!handled) return make_error(SCREEN_CAPTURE_HANDLER_ERROR_PREFIX + handled.message());
  }
  if (script.before_end) script.before_end();
  if (script.stop_throws) throw std::runtime_error("simulated capture thread fault");
  return ok();
}

}  // namespace

std::shared_ptr<SimCaptureRun::Command> SimCaptureRun::submit(Command command) {
  auto shared = std::make_shared<Command>(std::move(command));
  std::unique_lock lock(mutex_);
  if (!running_ || ended_) return nullptr;
  commands_.push_back(shared);
  changed_.notify_all();
  changed_.wait(lock, [&] { return shared->outcome.has_value(); });
  return shared;
}

bool SimCaptureRun::offer(SimFrame frame) {
  auto done = submit(Command{CommandKind::Frame, std::move(frame), std::nullopt, {}});
  return done && *done->outcome;
}

bool SimCaptureRun::close() {
  auto done = submit(Command{CommandKind::Close, {}, std::nullopt, {}});
  return done && *done->outcome;
}

bool SimCaptureRun::fail(std::string error) {
  auto done = submit(Command{CommandKind::Fail, {}, std::nullopt, std::move(error)});
  return done && *done->outcome;
}

bool SimCaptureRun::running() const {
  std::lock_guard lock(mutex_);
  return running_ && !ended_;
}

bool SimCaptureRun::wait_until_ended(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return ended_; });
}

std::size_t SimCaptureRun::frames_offered() const {
  std::lock_guard lock(mutex_);
  return offered_;
}

std::size_t SimCaptureRun::frames_mapped() const {
  std::lock_guard lock(mutex_);
  return mapped_;
}

void SimCaptureRun::thread_started() {
  std::lock_guard lock(mutex_);
  running_ = true;
  changed_.notify_all();
}

void SimCaptureRun::thread_ended() {
  std::lock_guard lock(mutex_);
  ended_ = true;
  for (auto& command : commands_) command->outcome = false;
  commands_.clear();
  changed_.notify_all();
}

std::shared_ptr<SimCaptureRun::Command> SimCaptureRun::next_command(const std::function<bool()>& halted_flag) {
  std::unique_lock lock(mutex_);
  // A thread scripted to refuse its first wake-ups sees the halt only through a wake-up it took.
  const auto halted = [&] { return halted_flag() && (script_.wake_not_ready == 0 || wakes_ > script_.wake_not_ready); };
  while (true) {
    if (halted()) return nullptr;
    if (!commands_.empty()) {
      auto command = commands_.front();
      commands_.pop_front();
      if (command->kind == CommandKind::Frame) ++offered_;
      return command;
    }
    if (script_.stream_every) {
      if (!changed_.wait_for(lock, *script_.stream_every, [&] { return halted() || !commands_.empty(); })) {
        ++offered_;
        return std::make_shared<Command>(Command{CommandKind::Frame, script_.stream_frame, std::nullopt, {}});
      }
    } else {
      changed_.wait(lock, [&] { return halted() || !commands_.empty(); });
    }
  }
}

void SimCaptureRun::finish(const std::shared_ptr<Command>& command, bool outcome) {
  std::lock_guard lock(mutex_);
  command->outcome = outcome;
  changed_.notify_all();
}

void SimCaptureRun::count_mapped() {
  std::lock_guard lock(mutex_);
  ++mapped_;
}

std::size_t SimCaptureRun::wake_attempts() const {
  std::lock_guard lock(mutex_);
  return wakes_;
}

CaptureWake SimCaptureRun::wake() {
  {
    // Taken so that a loop between its halt check and its wait cannot miss the wake-up.
    std::lock_guard lock(mutex_);
    ++wakes_;
    if (wakes_ <= script_.wake_not_ready) return CaptureWake::NotReady;
  }
  changed_.notify_all();
  return script_.wake_fails ? CaptureWake::Failed : CaptureWake::Woken;
}

void SimScreenCapture::script_next(SimScreenCaptureScript script) {
  std::lock_guard lock(mutex_);
  scripts_.push_back(std::move(script));
}

void SimScreenCapture::set_start_timeout(std::chrono::milliseconds timeout) {
  std::lock_guard lock(mutex_);
  start_timeout_ = timeout;
}

std::size_t SimScreenCapture::starts() const {
  std::lock_guard lock(mutex_);
  return runs_.size();
}

std::shared_ptr<SimCaptureRun> SimScreenCapture::run(std::size_t index) const {
  std::lock_guard lock(mutex_);
  return index < runs_.size() ? runs_[index] : nullptr;
}

std::shared_ptr<SimCaptureRun> SimScreenCapture::last_run() const {
  std::lock_guard lock(mutex_);
  return runs_.empty() ? nullptr : runs_.back();
}

bool SimScreenCapture::wait_for_starts(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return runs_.size() >= count; });
}

std::size_t SimScreenCapture::running() const {
  std::lock_guard lock(mutex_);
  std::size_t count = 0;
  for (const auto& run : runs_) count += run->wait_until_ended(std::chrono::milliseconds(0)) ? 0 : 1;
  return count;
}

Result<std::unique_ptr<ScreenCaptureSession>> SimScreenCapture::start(ScreenCaptureSettings settings,
                                                                      ScreenCaptureSinkFactory make_sink) {
  std::shared_ptr<SimCaptureRun> run;
  std::chrono::milliseconds timeout;
  {
    std::lock_guard lock(mutex_);
    SimScreenCaptureScript script;
    if (!scripts_.empty()) {
      script = std::move(scripts_.front());
      scripts_.pop_front();
    }
    run = std::make_shared<SimCaptureRun>(settings, std::move(script));
    runs_.push_back(run);
    timeout = start_timeout_;
    changed_.notify_all();
  }
  return start_capture_thread(
      "pelora-capture", std::move(make_sink), [run](CaptureThreadContext& context) { return run_loop(run, context); },
      timeout);
}

}  // namespace platform::sim
