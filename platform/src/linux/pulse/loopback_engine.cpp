#include "loopback_engine.hpp"

#include <pulse/rtclock.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string_view>

#include "process_tree.hpp"

namespace platform::linux_forms::pulse {

namespace {

constexpr std::uint32_t PERIODS_PER_SECOND = 50;          // 20 ms packets
constexpr std::uint32_t LAG_PERIODS = 10;                 // 200 ms a stream may lag behind
constexpr std::uint32_t QUEUED_PERIODS = 100;             // 2 s of packets for a reader that is late
constexpr std::uint32_t MAX_CATCH_UP_PERIODS = 10;        // after a stall, then the clock starts anew
constexpr int MAX_ATTACH_FAILURES = 3;                    // per stream, so a broken one cannot spin us

std::optional<pid_t> pid_property(pa_proplist* properties, const char* key) {
  if (properties == nullptr) return std::nullopt;
  const char* text = pa_proplist_gets(properties, key);
  if (text == nullptr) return std::nullopt;
  char* end = nullptr;
  const long pid = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || pid <= 0) return std::nullopt;
  return static_cast<pid_t>(pid);
}

// Nothing may throw out of a libpulse callback; a failure inside one loses that one update, and
// the next event or tick starts afresh.
template <typename Body>
void guarded(Body body) noexcept {
  try {
    body();
  } catch (...) {
  }
}

}  // namespace

// One recorded stream: its monitor and the frames that wait for the mixer.
struct LoopbackEngine::Tap {
  LoopbackEngine* engine = nullptr;
  std::uint32_t sink_input = PA_INVALID_INDEX;  // none when the whole sink is recorded
  std::uint32_t sink = PA_INVALID_INDEX;
  pa_stream* stream = nullptr;
  bool alive = true;
  std::vector<float> fifo;  // LAG_PERIODS × period frames, circular
  std::size_t fifo_start = 0;
  std::size_t fifo_samples = 0;
  unsigned char partial[PA_CHANNELS_MAX * sizeof(float)] = {};
  std::size_t partial_bytes = 0;  // a frame cut in two by the server's chunks

  void push_sample(float sample) {
    if (fifo_samples == fifo.size()) {
      // More lag than the buffer holds: the oldest sound goes, so the stream stays in time.
      fifo_start = (fifo_start + 1) % fifo.size();
      --fifo_samples;
    }
    fifo[(fifo_start + fifo_samples) % fifo.size()] = sample;
    ++fifo_samples;
  }

  void push_bytes(const unsigned char* data, std::size_t bytes, std::size_t frame_bytes) {
    while (bytes > 0) {
      const std::size_t take = std::min(bytes, frame_bytes - partial_bytes);
      std::memcpy(partial + partial_bytes, data, take);
      partial_bytes += take;
      data += take;
      bytes -= take;
      if (partial_bytes < frame_bytes) break;
      for (std::size_t offset = 0; offset < frame_bytes; offset += sizeof(float)) {
        float sample;
        std::memcpy(&sample, partial + offset, sizeof sample);
        push_sample(std::isfinite(sample) ? sample : 0.0f);
      }
      partial_bytes = 0;
    }
  }

  void push_silence(std::size_t bytes, std::size_t frame_bytes) {
    partial_bytes = 0;
    for (std::size_t samples = bytes / frame_bytes * (frame_bytes / sizeof(float)); samples > 0; --samples) {
      push_sample(0.0f);
    }
  }

  // Adds up to `samples` waiting samples to `mix`; returns how many there were.
  std::size_t mix_into(float* mix, std::size_t samples) {
    const std::size_t n = std::min(samples, fifo_samples);
    for (std::size_t i = 0; i < n; ++i) mix[i] += fifo[(fifo_start + i) % fifo.size()];
    fifo_start = (fifo_start + n) % fifo.size();
    fifo_samples -= n;
    return n;
  }

  static void on_read(pa_stream* stream, std::size_t, void* self) {
    guarded([&] {
      auto* tap = static_cast<Tap*>(self);
      const std::size_t frame_bytes = std::size_t{tap->engine->channels_} * sizeof(float);
      for (;;) {
        const void* data = nullptr;
        std::size_t bytes = 0;
        if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0) break;
        if (tap->alive) {
          // A hole in the server's buffer is silence.
          if (data == nullptr) {
            tap->push_silence(bytes, frame_bytes);
          } else {
            tap->push_bytes(static_cast<const unsigned char*>(data), bytes, frame_bytes);
          }
        }
        pa_stream_drop(stream);
      }
    });
  }

  static void on_state(pa_stream* stream, void* self) {
    guarded([&] {
      auto* tap = static_cast<Tap*>(self);
      const pa_stream_state_t state = pa_stream_get_state(stream);
      if (state != PA_STREAM_FAILED && state != PA_STREAM_TERMINATED) return;
      // "Entity killed": the stream ended, or moved to another sink. Whether it still plays
      // somewhere is for the next look at the server to say.
      tap->alive = false;
      ++tap->engine->failed_attachments_[tap->sink_input];
      tap->engine->request_refresh();
    });
  }
};

LoopbackEngine::LoopbackEngine(std::unique_ptr<Connection> connection, LoopbackTarget target, std::uint32_t rate,
                               std::uint16_t channels, std::optional<pa_channel_map> channel_map)
    : connection_(std::move(connection)),
      target_(std::move(target)),
      rate_(rate),
      channels_(channels),
      channel_map_(channel_map),
      period_frames_(std::max<std::uint32_t>(rate / PERIODS_PER_SECOND, 1)) {
  const std::size_t period_samples = std::size_t{period_frames_} * channels_;
  slots_.assign(QUEUED_PERIODS, std::vector<float>(period_samples, 0.0f));
  slot_silent_.assign(QUEUED_PERIODS, false);
  mix_.assign(period_samples, 0.0f);
}

LoopbackEngine::~LoopbackEngine() {
  // With the event thread gone nothing calls back any more, and no lock is needed.
  connection_->halt();
  for (auto& tap : taps_) {
    if (tap->stream == nullptr) continue;
    pa_stream_set_read_callback(tap->stream, nullptr, nullptr);
    pa_stream_set_state_callback(tap->stream, nullptr, nullptr);
    pa_stream_disconnect(tap->stream);
    pa_stream_unref(tap->stream);
  }
  if (timer_ != nullptr) pa_threaded_mainloop_get_api(connection_->loop())->time_free(timer_);
  pa_context_set_subscribe_callback(connection_->context(), nullptr, nullptr);
}

SoundResult<std::optional<SoundFormat>> LoopbackEngine::mix_format() {
  // The server converts whatever the sink mixes in into the float samples recorded here.
  return std::optional<SoundFormat>(SoundFormat::float32(rate_, channels_));
}

SoundResult<void> LoopbackEngine::initialize(const SoundFormat& format, std::function<void()> packets_ready) {
  const bool recorded_format = format.format_tag == SoundFormat::tag_ieee_float && format.bits_per_sample == 32 &&
                               format.sample_rate == rate_ && format.channels == channels_;
  if (!recorded_format) {
    return SoundFailure{SoundFailureKind::Other, PA_ERR_NOTSUPPORTED,
                        "this recording delivers 32-bit float at " + std::to_string(rate_) + " Hz with " +
                            std::to_string(channels_) + " channels only"};
  }
  if (initialized_) return SoundFailure{SoundFailureKind::Other, PA_ERR_BADSTATE, "the recording is set up already"};
  packets_ready_ = std::move(packets_ready);
  initialized_ = true;
  return {};
}

SoundResult<std::uint32_t> LoopbackEngine::buffer_frames() { return period_frames_; }

SoundResult<void> LoopbackEngine::start() {
  if (!initialized_) return SoundFailure{SoundFailureKind::Other, PA_ERR_BADSTATE, "the recording is not set up"};
  LoopLock lock(*connection_);
  if (connection_->state() != Connection::State::Ready) return connection_->failure();
  if (started_) return {};
  pa_context* context = connection_->context();
  pa_context_set_subscribe_callback(context, &LoopbackEngine::on_subscription, this);
  const auto mask = static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SINK_INPUT | PA_SUBSCRIPTION_MASK_SINK |
                                                        PA_SUBSCRIPTION_MASK_SERVER);
  if (pa_operation* subscribing = pa_context_subscribe(context, mask, nullptr, nullptr)) {
    pa_operation_unref(subscribing);
  } else {
    return failure_from_errno(pa_context_errno(context), "following the server's streams");
  }
  next_tick_us_ = pa_rtclock_now() + 1'000'000 / PERIODS_PER_SECOND;
  timer_ = pa_context_rttime_new(context, next_tick_us_, &LoopbackEngine::on_timer, this);
  if (timer_ == nullptr) return failure_from_errno(PA_ERR_INTERNAL, "starting the mixer's clock");
  started_ = true;
  request_refresh();
  return {};
}

SoundResult<void> LoopbackEngine::stop() {
  LoopLock lock(*connection_);
  if (!started_) return {};
  started_ = false;
  pa_context_set_subscribe_callback(connection_->context(), nullptr, nullptr);
  if (timer_ != nullptr) {
    pa_threaded_mainloop_get_api(connection_->loop())->time_free(timer_);
    timer_ = nullptr;
  }
  for (auto& tap : taps_) detach(*tap);
  sweep_dead_taps();
  return {};
}

SoundResult<std::uint32_t> LoopbackEngine::next_packet_frames() {
  // A server that went away ends the recording; the caller goes on with silence.
  if (connection_->state() == Connection::State::Failed) return connection_->failure();
  std::lock_guard lock(queue_mutex_);
  return count_ == 0 ? 0u : period_frames_;
}

SoundResult<SoundPacket> LoopbackEngine::read_packet() {
  std::lock_guard lock(queue_mutex_);
  if (count_ == 0) return SoundFailure{SoundFailureKind::Other, PA_ERR_NODATA, "no packet is ready"};
  return SoundPacket{slots_[head_].data(), period_frames_, slot_silent_[head_]};
}

SoundResult<void> LoopbackEngine::release_packet(std::uint32_t) {
  std::lock_guard lock(queue_mutex_);
  if (count_ == 0) return SoundFailure{SoundFailureKind::Other, PA_ERR_BADSTATE, "no packet is being read"};
  head_ = (head_ + 1) % slots_.size();
  --count_;
  return {};
}

void LoopbackEngine::on_subscription(pa_context*, pa_subscription_event_type_t type, std::uint32_t, void* self) {
  guarded([&] {
    auto* engine = static_cast<LoopbackEngine*>(self);
    const auto facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
    const bool relevant =
        facility == PA_SUBSCRIPTION_EVENT_SINK ||
        (facility == PA_SUBSCRIPTION_EVENT_SINK_INPUT && engine->target_.kind == LoopbackTarget::Kind::ProcessTree) ||
        (facility == PA_SUBSCRIPTION_EVENT_SERVER && engine->target_.follow_default);
    if (relevant) engine->request_refresh();
  });
}

void LoopbackEngine::request_refresh() {
  if (!started_) return;
  if (refreshing_) {
    refresh_again_ = true;
    return;
  }
  begin_refresh();
}

// One look at the server: its sinks, and for a process tree its clients and playback streams, or
// for the default sink which that is. The answers arrive in order; the last one reconciles.
void LoopbackEngine::begin_refresh() {
  pa_context* context = connection_->context();
  refreshing_ = true;
  refresh_again_ = false;
  clients_.clear();
  inputs_.clear();
  sinks_.clear();
  default_sink_.clear();
  pending_queries_ = 0;
  auto launched = [&](pa_operation* operation) {
    if (operation == nullptr) return false;
    pa_operation_unref(operation);
    ++pending_queries_;
    return true;
  };
  bool ok = launched(pa_context_get_sink_info_list(
      context,
      [](pa_context*, const pa_sink_info* info, int eol, void* self) {
        guarded([&] {
          auto* engine = static_cast<LoopbackEngine*>(self);
          if (eol != 0) return engine->query_finished();
          if (info != nullptr) engine->sinks_.push_back(describe_sink(*info));
        });
      },
      this));
  if (target_.kind == LoopbackTarget::Kind::ProcessTree) {
    ok = ok && launched(pa_context_get_client_info_list(
                   context,
                   [](pa_context*, const pa_client_info* info, int eol, void* self) {
                     guarded([&] {
                       auto* engine = static_cast<LoopbackEngine*>(self);
                       if (eol != 0) return engine->query_finished();
                       if (info == nullptr) return;
                       ClientInfo client;
                       client.kernel_pid = pid_property(info->proplist, "pipewire.sec.pid");
                       client.claimed_pid = pid_property(info->proplist, PA_PROP_APPLICATION_PROCESS_ID);
                       const char* api = pa_proplist_gets(info->proplist, "client.api");
                       client.through_pipewire_pulse = api != nullptr && std::string_view(api) == "pipewire-pulse";
                       engine->clients_[info->index] = client;
                     });
                   },
                   this));
    ok = ok && launched(pa_context_get_sink_input_info_list(
                   context,
                   [](pa_context*, const pa_sink_input_info* info, int eol, void* self) {
                     guarded([&] {
                       auto* engine = static_cast<LoopbackEngine*>(self);
                       if (eol != 0) return engine->query_finished();
                       if (info == nullptr) return;
                       engine->inputs_.push_back(InputInfo{info->index, info->client, info->sink,
                                                           pid_property(info->proplist, PA_PROP_APPLICATION_PROCESS_ID)});
                     });
                   },
                   this));
  } else if (target_.follow_default) {
    ok = ok && launched(pa_context_get_server_info(
                   context,
                   [](pa_context*, const pa_server_info* info, void* self) {
                     guarded([&] {
                       auto* engine = static_cast<LoopbackEngine*>(self);
                       if (info != nullptr && info->default_sink_name != nullptr) {
                         engine->default_sink_ = info->default_sink_name;
                       }
                       engine->query_finished();
                     });
                   },
                   this));
  }
  // A connection that is failing launches nothing more; the reader learns of it from the state.
  if (!ok && pending_queries_ == 0) refreshing_ = false;
}

void LoopbackEngine::query_finished() {
  if (--pending_queries_ > 0) return;
  refreshing_ = false;
  if (started_) reconcile();
  if (refresh_again_) request_refresh();
}

void LoopbackEngine::reconcile() {
  sweep_dead_taps();
  if (target_.kind == LoopbackTarget::Kind::ProcessTree) {
    reconcile_process_tree();
  } else {
    reconcile_sink();
  }
}

// application.process.id is written by the client itself and can lie: a client in a pid
// namespace reports 1. A native PipeWire client carries the kernel's word, pipewire.sec.pid, on
// its client object, so that one comes first. A client that speaks the pulse protocol to
// pipewire-pulse carries pipewire-pulse's own pid there, and PulseAudio keeps no such property at
// all; for those the client's claim is the best there is.
std::optional<pid_t> LoopbackEngine::stream_pid(const InputInfo& input) const {
  const auto client = clients_.find(input.client);
  if (client != clients_.end() && client->second.kernel_pid && !client->second.through_pipewire_pulse) {
    return client->second.kernel_pid;
  }
  if (input.claimed_pid) return input.claimed_pid;
  if (client != clients_.end()) return client->second.claimed_pid;
  return std::nullopt;
}

void LoopbackEngine::reconcile_process_tree() {
  const auto tree = process_tree(target_.pid);
  const bool include = target_.mode == LoopbackMode::IncludeTargetProcessTree;
  std::map<std::uint32_t, const InputInfo*> wanted;
  for (const InputInfo& input : inputs_) {
    const std::optional<pid_t> pid = stream_pid(input);
    const bool in_tree = pid && tree.count(*pid) != 0;
    if (in_tree == include) wanted[input.index] = &input;
  }
  for (auto& tap : taps_) {
    const auto found = wanted.find(tap->sink_input);
    // A stream that moved to another sink is recorded from that sink's monitor from now on.
    if (found == wanted.end() || found->second->sink != tap->sink) {
      detach(*tap);
    } else {
      wanted.erase(found);
    }
  }
  sweep_dead_taps();
  for (const auto& [index, input] : wanted) {
    const auto sink = std::find_if(sinks_.begin(), sinks_.end(), [&](const auto& s) { return s.index == input->sink; });
    if (sink != sinks_.end()) attach(index, *sink);
  }
  // Streams that are gone need no count of failures any more.
  std::erase_if(failed_attachments_, [&](const auto& entry) {
    return std::none_of(inputs_.begin(), inputs_.end(), [&](const auto& input) { return input.index == entry.first; });
  });
}

void LoopbackEngine::reconcile_sink() {
  const std::string& name = target_.follow_default ? default_sink_ : target_.sink_name;
  const auto sink = std::find_if(sinks_.begin(), sinks_.end(), [&](const auto& s) { return s.name == name; });
  for (auto& tap : taps_) {
    if (sink == sinks_.end() || tap->sink != sink->index) detach(*tap);
  }
  sweep_dead_taps();
  if (sink != sinks_.end() && taps_.empty()) attach(PA_INVALID_INDEX, *sink);
}

void LoopbackEngine::attach(std::uint32_t sink_input, const SinkDescription& sink) {
  if (failed_attachments_[sink_input] >= MAX_ATTACH_FAILURES) return;
  pa_context* context = connection_->context();
  const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, rate_, static_cast<std::uint8_t>(channels_)};
  pa_stream* stream = pa_stream_new(context, "Pelora loopback", &spec, channel_map_ ? &*channel_map_ : nullptr);
  if (stream == nullptr) {
    ++failed_attachments_[sink_input];
    return;
  }
  auto tap = std::make_unique<Tap>();
  tap->engine = this;
  tap->sink_input = sink_input;
  tap->sink = sink.index;
  tap->stream = stream;
  tap->fifo.assign(std::size_t{period_frames_} * LAG_PERIODS * channels_, 0.0f);
  if (sink_input != PA_INVALID_INDEX) pa_stream_set_monitor_stream(stream, sink_input);
  pa_stream_set_read_callback(stream, &Tap::on_read, tap.get());
  pa_stream_set_state_callback(stream, &Tap::on_state, tap.get());
  // A long queue on the server side and 20 ms fragments: pipewire-pulse loses a third of the
  // sound of several monitors with the usual 200 ms. Not moving with the stream: a monitor that
  // dies with a move is attached anew on the new sink.
  const std::uint32_t frame_bytes = std::uint32_t{channels_} * sizeof(float);
  pa_buffer_attr attributes{};
  attributes.maxlength = rate_ * frame_bytes * 2;
  attributes.tlength = static_cast<std::uint32_t>(-1);
  attributes.prebuf = static_cast<std::uint32_t>(-1);
  attributes.minreq = static_cast<std::uint32_t>(-1);
  attributes.fragsize = period_frames_ * frame_bytes;
  const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_DONT_MOVE | PA_STREAM_ADJUST_LATENCY);
  if (pa_stream_connect_record(stream, sink.monitor_source.c_str(), &attributes, flags) < 0) {
    ++failed_attachments_[sink_input];
    tap->alive = false;
  }
  taps_.push_back(std::move(tap));
}

void LoopbackEngine::detach(Tap& tap) {
  if (!tap.alive && tap.stream == nullptr) return;
  tap.alive = false;
}

void LoopbackEngine::sweep_dead_taps() {
  std::erase_if(taps_, [](const std::unique_ptr<Tap>& tap) {
    if (tap->alive) return false;
    if (tap->stream != nullptr) {
      pa_stream_set_read_callback(tap->stream, nullptr, nullptr);
      pa_stream_set_state_callback(tap->stream, nullptr, nullptr);
      if (pa_stream_get_state(tap->stream) != PA_STREAM_FAILED && pa_stream_get_state(tap->stream) != PA_STREAM_TERMINATED) {
        pa_stream_disconnect(tap->stream);
      }
      pa_stream_unref(tap->stream);
    }
    return true;
  });
}

void LoopbackEngine::on_timer(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* self) {
  guarded([&] { static_cast<LoopbackEngine*>(self)->tick(); });
}

// Packets go out on the mixer's own schedule; after a stall of the event thread the missed ones
// follow at once, up to 200 ms, and then the schedule starts again from now.
void LoopbackEngine::tick() {
  if (!started_) return;
  const std::uint64_t period_us = 1'000'000 / PERIODS_PER_SECOND;
  const std::uint64_t now = pa_rtclock_now();
  std::uint32_t emitted = 0;
  while (next_tick_us_ <= now && emitted < MAX_CATCH_UP_PERIODS) {
    emit_packet();
    next_tick_us_ += period_us;
    ++emitted;
  }
  if (next_tick_us_ <= now) next_tick_us_ = now + period_us;
  pa_context_rttime_restart(connection_->context(), timer_, next_tick_us_);
  // Dead monitors are let go here, outside their own callbacks.
  if (std::any_of(taps_.begin(), taps_.end(), [](const auto& tap) { return !tap->alive; }) && !refreshing_) {
    sweep_dead_taps();
  }
}

void LoopbackEngine::emit_packet() {
  std::fill(mix_.begin(), mix_.end(), 0.0f);
  bool heard = false;
  for (auto& tap : taps_) {
    if (tap->alive && tap->mix_into(mix_.data(), mix_.size()) != 0) heard = true;
  }
  std::size_t slot = 0;
  {
    std::lock_guard lock(queue_mutex_);
    // A reader 2 s behind loses the newest packet, as a full ring does.
    if (count_ == slots_.size()) return;
    slot = (head_ + count_) % slots_.size();
  }
  // The reader never touches a slot before it is counted, so it is filled without the lock.
  std::copy(mix_.begin(), mix_.end(), slots_[slot].begin());
  {
    std::lock_guard lock(queue_mutex_);
    slot_silent_[slot] = !heard;
    ++count_;
  }
  if (packets_ready_) packets_ready_();
}

}  // namespace platform::linux_forms::pulse
