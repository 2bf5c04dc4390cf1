// The sound-capture interface on the sound server, through libpulse: PulseAudio itself, or
// PipeWire's pulse server. Process loopback records the playback streams of a process tree (or of
// everything outside it) from their sinks' monitors; device loopback records a sink's monitor.
#include <unistd.h>

#include <utility>

#include "loopback_engine.hpp"
#include "platform/linux/linux_forms.hpp"
#include "process_tree.hpp"
#include "pulse_connection.hpp"

namespace platform::linux_forms {

namespace {

using pulse::Connection;
using pulse::LoopbackEngine;
using pulse::LoopbackTarget;
using pulse::SinkDescription;

constexpr std::uint32_t PROCESS_LOOPBACK_RATE = 48000;
constexpr std::uint16_t PROCESS_LOOPBACK_CHANNELS = 2;

// The activation is the connection: it completes when the server has let us in (or refused).
class PulseActivation final : public PendingActivation {
 public:
  explicit PulseActivation(std::unique_ptr<LoopbackEngine> engine, Connection& connection)
      : engine_(std::move(engine)), connection_(connection) {}

  SoundResult<ActivationResult> result() override {
    if (!engine_) return SoundFailure{SoundFailureKind::Other, PA_ERR_BADSTATE, "the result was taken already"};
    switch (connection_.state()) {
      case Connection::State::Ready: return ActivationResult{std::nullopt, std::move(engine_)};
      case Connection::State::Failed: return ActivationResult{connection_.failure(), nullptr};
      case Connection::State::Connecting: break;
    }
    return SoundFailure{SoundFailureKind::Other, PA_ERR_BADSTATE, "the activation has not completed"};
  }

 private:
  std::unique_ptr<LoopbackEngine> engine_;
  Connection& connection_;  // owned by the engine
};

class PulseRenderDevice final : public RenderDevice {
 public:
  PulseRenderDevice(std::optional<std::string> server, SinkDescription sink, bool is_default)
      : server_(std::move(server)), sink_(std::move(sink)), is_default_(is_default) {}

  std::optional<std::string> friendly_name() override {
    if (sink_.description.empty()) return std::nullopt;
    return sink_.description;
  }

  SoundResult<std::unique_ptr<LoopbackStream>> open_loopback() override {
    auto connection = Connection::open(server_);
    if (!connection) return std::move(connection).error();
    LoopbackTarget target;
    target.kind = LoopbackTarget::Kind::Sink;
    target.sink_name = sink_.name;
    // The default output is followed when the user picks another one; a named one is kept.
    target.follow_default = is_default_;
    return std::unique_ptr<LoopbackStream>(std::make_unique<LoopbackEngine>(
        std::move(*connection), std::move(target), sink_.spec.rate, sink_.spec.channels, sink_.channel_map));
  }

 private:
  std::optional<std::string> server_;
  SinkDescription sink_;
  bool is_default_;
};

class PulseRenderDevices final : public RenderDevices {
 public:
  PulseRenderDevices(std::optional<std::string> server, std::unique_ptr<Connection> connection)
      : server_(std::move(server)), connection_(std::move(connection)) {}

  SoundResult<std::unique_ptr<RenderDevice>> default_output() override {
    auto name = pulse::query_default_sink_name(*connection_);
    if (!name) return std::move(name).error();
    auto sinks = pulse::query_sinks(*connection_);
    if (!sinks) return std::move(sinks).error();
    for (auto& sink : *sinks) {
      if (sink.name == *name) {
        return std::unique_ptr<RenderDevice>(std::make_unique<PulseRenderDevice>(server_, std::move(sink), true));
      }
    }
    return SoundFailure{SoundFailureKind::NotFound, PA_ERR_NOENTITY, "the sound server has no default output"};
  }

  SoundResult<std::vector<std::unique_ptr<RenderDevice>>> active_outputs() override {
    auto sinks = pulse::query_sinks(*connection_);
    if (!sinks) return std::move(sinks).error();
    std::vector<std::unique_ptr<RenderDevice>> devices;
    for (auto& sink : *sinks) devices.push_back(std::make_unique<PulseRenderDevice>(server_, std::move(sink), false));
    return devices;
  }

 private:
  std::optional<std::string> server_;
  std::unique_ptr<Connection> connection_;
};

class PulseSoundCapture final : public SoundCapture {
 public:
  explicit PulseSoundCapture(std::optional<std::string> server) : server_(std::move(server)) {}

  std::unique_ptr<SoundThreadScope> enter_thread() override { return nullptr; }

  std::uint32_t own_process_id() const override { return static_cast<std::uint32_t>(::getpid()); }

  SoundResult<std::unique_ptr<PendingActivation>> activate_process_loopback(
      std::uint32_t pid, LoopbackMode mode, std::shared_ptr<ActivationCompletion> completion) override {
    // A tree needs a root: pid 0 and pids that do not run name no process.
    if (pid > 0x7FFFFFFFu || !pulse::process_exists(static_cast<pid_t>(pid))) {
      return SoundFailure{SoundFailureKind::Other, PA_ERR_NOENTITY, "no process has the id " + std::to_string(pid)};
    }
    auto connection = Connection::start(server_, [completion = std::move(completion)] {
      if (completion) completion->activation_completed();
    });
    if (!connection) return std::move(connection).error();
    Connection& connection_ref = **connection;
    LoopbackTarget target;
    target.kind = LoopbackTarget::Kind::ProcessTree;
    target.pid = static_cast<pid_t>(pid);
    target.mode = mode;
    auto engine = std::make_unique<LoopbackEngine>(std::move(*connection), std::move(target), PROCESS_LOOPBACK_RATE,
                                                   PROCESS_LOOPBACK_CHANNELS, std::nullopt);
    return std::unique_ptr<PendingActivation>(std::make_unique<PulseActivation>(std::move(engine), connection_ref));
  }

  SoundResult<std::unique_ptr<RenderDevices>> open_render_devices() override {
    auto connection = Connection::open(server_);
    if (!connection) return std::move(connection).error();
    return std::unique_ptr<RenderDevices>(std::make_unique<PulseRenderDevices>(server_, std::move(*connection)));
  }

 private:
  std::optional<std::string> server_;
};

}  // namespace

std::shared_ptr<SoundCapture> pulse_sound_capture(std::optional<std::string> server) {
  return std::make_shared<PulseSoundCapture>(std::move(server));
}

bool pulse_server_usable(std::optional<std::string> server) {
  // A server that answers now is the one the captures will use; a stopped one is given up on
  // within the connection's own bound.
  return Connection::open(server).ok();
}

}  // namespace platform::linux_forms
