#pragma once
// One 20 ms chunk of a capture's sound for the page: taken from the session's AudioCapture on the
// blocking pool, posted to the calling window's page as a shared buffer with its header, and only
// then answered with the chunk's metadata. A chunk whose post fails is lost; the next call takes
// the following one.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "desktop_audio/desktop_audio.hpp"
#include "desktop_capture/capture_records.hpp"
#include "host/result.hpp"
#include "host/runtime.hpp"
#include "host/types.hpp"
#include "host/unique_function.hpp"

namespace pelora::desktop_audio {

inline constexpr const char* AUDIO_CHUNK_KIND = "pelora.desktop-capture.audio-frame";
inline constexpr const char* AUDIO_CHUNK_FORMAT = "F32";

// The answer of desktop_capture_next_audio: the same values as the posted buffer's header.
using desktop_capture::DesktopCaptureAudioChunkInfo;

// The chunk's header: compact JSON, its eight members in ascending byte order of their keys.
std::string audio_chunk_header(const std::string& capture_session_id, const AudioFrame& frame);

// The samples in order, each as the 4 little-endian bytes of its IEEE 754 single.
host::Bytes audio_chunk_payload(const AudioFrame& frame);

// The blocking-pool task: one next_audio_frame; the capture is let go as soon as it has returned,
// so a stopped session's capture does not outlive its last wait.
host::Result<AudioFrame> run_audio_worker_blocking(std::shared_ptr<AudioCapture> audio);

// Learns the outcome of one post, once.
using ChunkDelivered = host::UniqueFunction<void(host::Result<void>)>;
// Posts one buffer with its header to the calling window's page; `delivered` hears how it went.
using SharedBufferDispatch = std::function<void(std::string header, host::Bytes payload, ChunkDelivered delivered)>;

// The pump's steps once the session's capture is in hand: the wait on the blocking pool, the
// header and payload, the post, the answer. Nothing waits for them; `answered` hears the record,
// or the error unchanged: the runtime's text for a task that did not complete,
// "audio_capture_ended", or the delivery's code.
void pump_audio_chunk(host::Runtime& runtime, std::shared_ptr<AudioCapture> audio, std::string capture_session_id,
                      SharedBufferDispatch dispatch,
                      host::UniqueFunction<void(host::Result<DesktopCaptureAudioChunkInfo>)> answered);

}  // namespace pelora::desktop_audio
