#include "platform/sim/sim_sound_capture.hpp"

#include <algorithm>
#include <utility>

namespace platform::sim {

namespace {

class SimLoopbackStream final : public LoopbackStream {
 public:
  explicit SimLoopbackStream(std::shared_ptr<SimStream> stream) : stream_(std::move(stream)) {
    stream_->mark_handed_out();
  }
  ~SimLoopbackStream() override { stream_->mark_released(); }

  SoundResult<std::optional<SoundFormat>> mix_format() override { return stream_->mix_format(); }
  SoundResult<void> initialize(const SoundFormat& format, std::function<void()> packets_ready) override {
    return stream_->initialize(format, std::move(packets_ready));
  }
  SoundResult<std::uint32_t> buffer_frames() override { return stream_->buffer_frames(); }
  SoundResult<void> start() override { return stream_->start(); }
  SoundResult<void> stop() override { return stream_->stop(); }
  SoundResult<std::uint32_t> next_packet_frames() override { return stream_->next_packet_frames(); }
  SoundResult<SoundPacket> read_packet() override { return stream_->read_packet(); }
  SoundResult<void> release_packet(std::uint32_t frames) override { return stream_->release_packet(frames); }

 private:
  std::shared_ptr<SimStream> stream_;
};

class SimPendingActivation final : public PendingActivation {
 public:
  SimPendingActivation(SimActivationScript script, std::shared_ptr<SimStream> stream,
                       std::shared_ptr<std::atomic<bool>> completed)
      : script_(std::move(script)), stream_(std::move(stream)), completed_(std::move(completed)) {}

  SoundResult<ActivationResult> result() override {
    if (script_.result_failure) return *script_.result_failure;
    if (!completed_->load()) {
      return SoundFailure{SoundFailureKind::Other, 0x8000000E, "the activation has not completed"};
    }
    ActivationResult result;
    result.failure = script_.activation_failure;
    if (!script_.activation_failure && !script_.no_stream && stream_) {
      result.stream = std::make_unique<SimLoopbackStream>(std::exchange(stream_, nullptr));
    }
    return result;
  }

 private:
  SimActivationScript script_;
  std::shared_ptr<SimStream> stream_;
  std::shared_ptr<std::atomic<bool>> completed_;
};

// Marks the activation complete before telling the program, as a real layer would.
class CompletionNotice final : public ActivationCompletion {
 public:
  CompletionNotice(std::shared_ptr<std::atomic<bool>> completed, std::shared_ptr<ActivationCompletion> target)
      : completed_(std::move(completed)), target_(std::move(target)) {}
  void activation_completed() override {
    completed_->store(true);
    if (target_) target_->activation_completed();
  }

 private:
  std::shared_ptr<std::atomic<bool>> completed_;
  std::shared_ptr<ActivationCompletion> target_;
};

class SimRenderDevice final : public RenderDevice {
 public:
  SimRenderDevice(SimSoundCapture& owner, SimRenderDeviceScript script) : owner_(owner), script_(std::move(script)) {}
  std::optional<std::string> friendly_name() override { return script_.friendly_name; }
  SoundResult<std::unique_ptr<LoopbackStream>> open_loopback() override {
    if (script_.open_failure) return *script_.open_failure;
    if (script_.opens_nothing) return std::unique_ptr<LoopbackStream>();
    auto stream = std::make_shared<SimStream>(script_.stream);
    owner_.record_device_stream(stream);
    return std::unique_ptr<LoopbackStream>(std::make_unique<SimLoopbackStream>(std::move(stream)));
  }

 private:
  SimSoundCapture& owner_;
  SimRenderDeviceScript script_;
};

class SimRenderDevices final : public RenderDevices {
 public:
  SimRenderDevices(SimSoundCapture& owner, SimDevicesScript script) : owner_(owner), script_(std::move(script)) {}
  SoundResult<std::unique_ptr<RenderDevice>> default_output() override {
    if (script_.default_failure) return *script_.default_failure;
    if (!script_.default_output || *script_.default_output >= script_.outputs.size()) {
      return SoundFailure{SoundFailureKind::NotFound, 0x80070490, "Element not found."};
    }
    return std::unique_ptr<RenderDevice>(
        std::make_unique<SimRenderDevice>(owner_, script_.outputs[*script_.default_output]));
  }
  SoundResult<std::vector<std::unique_ptr<RenderDevice>>> active_outputs() override {
    if (script_.list_failure) return *script_.list_failure;
    std::vector<std::unique_ptr<RenderDevice>> devices;
    for (const auto& output : script_.outputs) devices.push_back(std::make_unique<SimRenderDevice>(owner_, output));
    return devices;
  }

 private:
  SimSoundCapture& owner_;
  SimDevicesScript script_;
};

class SimThreadScope final : public SoundThreadScope {
 public:
  explicit SimThreadScope(std::atomic<std::size_t>& left) : left_(left) {}
  ~SimThreadScope() override { ++left_; }

 private:
  std::atomic<std::size_t>& left_;
};

}  // namespace

void SimStream::push(Packet packet) {
  std::function<void()> notify;
  {
    std::lock_guard lock(mutex_);
    packets_.push_back(std::move(packet));
    notify = packets_ready_;
  }
  if (notify) notify();
}

void SimStream::deliver(std::vector<float> interleaved) {
  std::uint16_t channels;
  {
    std::lock_guard lock(mutex_);
    channels = format_ ? std::max<std::uint16_t>(format_->channels, 1) : 2;
  }
  Packet packet;
  packet.frames = static_cast<std::uint32_t>(interleaved.size() / channels);
  packet.samples = std::move(interleaved);
  push(std::move(packet));
}

void SimStream::deliver_silent(std::uint32_t frames) { push(Packet{{}, frames, true, false}); }

void SimStream::deliver_without_data(std::uint32_t frames) { push(Packet{{}, frames, false, false}); }

void SimStream::fail_packet_calls(SoundFailure failure) {
  std::function<void()> notify;
  {
    std::lock_guard lock(mutex_);
    packet_failure_ = std::move(failure);
    notify = packets_ready_;
  }
  if (notify) notify();
}

void SimStream::lose_device() {
  fail_packet_calls(SoundFailure{SoundFailureKind::DeviceInvalidated, 0x88890004,
                                 "The audio endpoint device has been unplugged."});
}

std::optional<SoundFormat> SimStream::initialized_format() const { return locked([&] { return format_; }); }
bool SimStream::started() const { return locked([&] { return started_; }); }
bool SimStream::stopped() const { return locked([&] { return stopped_; }); }
bool SimStream::handed_out() const { return locked([&] { return handed_out_; }); }
bool SimStream::released() const { return locked([&] { return released_; }); }
std::size_t SimStream::stop_calls() const { return locked([&] { return stop_calls_; }); }
std::size_t SimStream::packets_waiting() const { return locked([&] { return packets_.size(); }); }
std::size_t SimStream::packets_read() const { return locked([&] { return packets_read_; }); }
std::size_t SimStream::next_packet_calls() const { return locked([&] { return next_packet_calls_; }); }

SoundResult<std::optional<SoundFormat>> SimStream::mix_format() {
  if (script_.mix_format_failure) return *script_.mix_format_failure;
  return script_.mix_format;
}

SoundResult<void> SimStream::initialize(const SoundFormat& format, std::function<void()> packets_ready) {
  if (script_.on_initialize) script_.on_initialize();
  if (script_.initialize_failure) return *script_.initialize_failure;
  std::lock_guard lock(mutex_);
  format_ = format;
  packets_ready_ = std::move(packets_ready);
  if (script_.endless_packet_frames) {
    endless_samples_.assign(std::size_t{*script_.endless_packet_frames} * std::max<std::uint16_t>(format.channels, 1), 0.25f);
  }
  return {};
}

SoundResult<std::uint32_t> SimStream::buffer_frames() {
  if (script_.buffer_frames_failure) return *script_.buffer_frames_failure;
  return script_.buffer_frames;
}

SoundResult<void> SimStream::start() {
  if (script_.start_failure) return *script_.start_failure;
  std::lock_guard lock(mutex_);
  started_ = true;
  return {};
}

SoundResult<void> SimStream::stop() {
  std::lock_guard lock(mutex_);
  ++stop_calls_;
  if (script_.stop_failure) return *script_.stop_failure;
  stopped_ = true;
  return {};
}

SoundResult<std::uint32_t> SimStream::next_packet_frames() {
  std::lock_guard lock(mutex_);
  ++next_packet_calls_;
  if (packet_failure_) return *packet_failure_;
  if (script_.endless_packet_frames) return *script_.endless_packet_frames;
  if (packets_.empty()) return 0u;
  // A packet without frames is announced as one frame, as by a layer whose packet shrank between
  // the two calls: 0 here would mean that nothing is waiting.
  return std::max<std::uint32_t>(packets_.front().frames, 1);
}

SoundResult<SoundPacket> SimStream::read_packet() {
  if (script_.on_read_packet) script_.on_read_packet();
  std::lock_guard lock(mutex_);
  if (packet_failure_) return *packet_failure_;
  if (script_.endless_packet_frames) {
    ++packets_read_;
    return SoundPacket{endless_samples_.data(), *script_.endless_packet_frames, false};
  }
  if (packets_.empty()) return SoundPacket{};
  ++packets_read_;
  const Packet& packet = packets_.front();
  return SoundPacket{packet.has_data ? packet.samples.data() : nullptr, packet.frames, packet.silent};
}

SoundResult<void> SimStream::release_packet(std::uint32_t) {
  std::lock_guard lock(mutex_);
  if (!packets_.empty()) packets_.pop_front();
  if (script_.release_failure) return *script_.release_failure;
  return {};
}

void SimStream::mark_handed_out() {
  std::lock_guard lock(mutex_);
  handed_out_ = true;
}

void SimStream::mark_released() {
  std::lock_guard lock(mutex_);
  released_ = true;
}

SimSoundCapture::~SimSoundCapture() {
  for (auto& thread : completers_) thread.join();
}

void SimSoundCapture::script_activation(SimActivationScript script) {
  std::lock_guard lock(mutex_);
  scripts_.push_back(std::move(script));
}

void SimSoundCapture::set_devices(SimDevicesScript script) {
  std::lock_guard lock(mutex_);
  devices_ = std::move(script);
}

std::size_t SimSoundCapture::complete_held_activations() {
  std::vector<std::shared_ptr<ActivationCompletion>> held;
  {
    std::lock_guard lock(mutex_);
    held.swap(held_);
  }
  for (auto& completion : held) completion->activation_completed();
  return held.size();
}

bool SimSoundCapture::wait_for_activations(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return activations_.size() >= count; });
}

std::vector<SimActivationRecord> SimSoundCapture::activations() const {
  std::lock_guard lock(mutex_);
  return activations_;
}

std::vector<std::shared_ptr<SimStream>> SimSoundCapture::device_streams() const {
  std::lock_guard lock(mutex_);
  return device_streams_;
}

std::size_t SimSoundCapture::device_lists_opened() const {
  std::lock_guard lock(mutex_);
  return device_lists_opened_;
}

void SimSoundCapture::record_device_stream(std::shared_ptr<SimStream> stream) {
  std::lock_guard lock(mutex_);
  device_streams_.push_back(std::move(stream));
}

std::unique_ptr<SoundThreadScope> SimSoundCapture::enter_thread() {
  ++threads_entered_;
  return std::make_unique<SimThreadScope>(threads_left_);
}

SoundResult<std::unique_ptr<PendingActivation>> SimSoundCapture::activate_process_loopback(
    std::uint32_t pid, LoopbackMode mode, std::shared_ptr<ActivationCompletion> completion) {
  SimActivationScript script;
  std::shared_ptr<SimStream> stream;
  {
    std::lock_guard lock(mutex_);
    if (!scripts_.empty()) {
      script = std::move(scripts_.front());
      scripts_.pop_front();
    }
    if (!script.call_failure && !script.no_operation) stream = std::make_shared<SimStream>(script.stream);
    activations_.push_back(SimActivationRecord{pid, mode, stream});
  }
  changed_.notify_all();
  if (script.call_failure) return *script.call_failure;
  if (script.no_operation) return std::unique_ptr<PendingActivation>();

  auto completed = std::make_shared<std::atomic<bool>>(false);
  auto notice = std::make_shared<CompletionNotice>(completed, std::move(completion));
  auto completion_mode = script.completion;
  auto pending = std::make_unique<SimPendingActivation>(std::move(script), std::move(stream), completed);
  switch (completion_mode) {
    case SimActivationScript::Completion::Inline:
      notice->activation_completed();
      break;
    case SimActivationScript::Completion::Thread: {
      std::lock_guard lock(mutex_);
      completers_.emplace_back([notice] { notice->activation_completed(); });
      break;
    }
    case SimActivationScript::Completion::Held: {
      std::lock_guard lock(mutex_);
      held_.push_back(notice);
      break;
    }
    case SimActivationScript::Completion::Never:
      break;
  }
  return std::unique_ptr<PendingActivation>(std::move(pending));
}

SoundResult<std::unique_ptr<RenderDevices>> SimSoundCapture::open_render_devices() {
  std::lock_guard lock(mutex_);
  ++device_lists_opened_;
  if (devices_.open_failure) return *devices_.open_failure;
  if (devices_.opens_nothing) return std::unique_ptr<RenderDevices>();
  return std::unique_ptr<RenderDevices>(std::make_unique<SimRenderDevices>(*this, devices_));
}

}  // namespace platform::sim
