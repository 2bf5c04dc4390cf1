#include "desktop_audio/sound_pump.hpp"

#include <bit>
#include <utility>

#include "desktop_capture/shared_buffer_dispatch.hpp"
#include "host/json.hpp"

namespace pelora::desktop_audio {

std::string audio_chunk_header(const std::string& capture_session_id, const AudioFrame& frame) {
  host::Json header = host::Json::object();
  header["kind"] = AUDIO_CHUNK_KIND;
  header["captureSessionId"] = capture_session_id;
  header["sequence"] = frame.sequence;
  header["frames"] = frame.frames;
  header["channels"] = AUDIO_CHANNELS;
  header["sampleRate"] = AUDIO_SAMPLE_RATE;
  header["timestampUs"] = frame.timestamp_us;
  header["format"] = AUDIO_CHUNK_FORMAT;
  return desktop_capture::encode_payload_header(header);
}

host::Bytes audio_chunk_payload(const AudioFrame& frame) {
  host::Bytes payload;
  payload.reserve(frame.samples.size() * 4);
  for (const float sample : frame.samples) {
    const auto bits = std::bit_cast<std::uint32_t>(sample);
    payload.push_back(static_cast<std::uint8_t>(bits));
    payload.push_back(static_cast<std::uint8_t>(bits >> 8));
    payload.push_back(static_cast<std::uint8_t>(bits >> 16));
    payload.push_back(static_cast<std::uint8_t>(bits >> 24));
  }
  return payload;
}

host::Result<AudioFrame> run_audio_worker_blocking(std::shared_ptr<AudioCapture> audio) {
  auto frame = next_audio_frame(*audio);
  audio.reset();
  return frame;
}

void pump_audio_chunk(host::Runtime& runtime, std::shared_ptr<AudioCapture> audio, std::string capture_session_id,
                      SharedBufferDispatch dispatch,
                      host::UniqueFunction<void(host::Result<DesktopCaptureAudioChunkInfo>)> answered) {
  auto post = [id = std::move(capture_session_id), dispatch = std::move(dispatch),
               answered = std::move(answered)](host::Result<host::Result<AudioFrame>> waited) mutable {
    if (!waited) return answered(waited.error());
    host::Result<AudioFrame>& frame = *waited;
    if (!frame) return answered(frame.error());
    const DesktopCaptureAudioChunkInfo info{frame->sequence, frame->frames, AUDIO_CHANNELS, AUDIO_SAMPLE_RATE,
                                            frame->timestamp_us};
    std::string header = audio_chunk_header(id, *frame);
    host::Bytes payload = audio_chunk_payload(*frame);
    frame->samples = {};
    dispatch(std::move(header), std::move(payload), [info, answered = std::move(answered)](host::Result<void> posted) mutable {
      if (!posted) return answered(posted.error());
      answered(info);
    });
  };
  runtime.spawn_blocking_then(
      [audio = std::move(audio)]() mutable { return run_audio_worker_blocking(std::move(audio)); }, std::move(post));
}

}  // namespace pelora::desktop_audio
