// Plays a sine tone on a sound server until it is killed: the program whose sound the loopback
// tests record.
//   tone_player <server> <frequency Hz> [--detach]
// With --detach it leaves its parent's process tree first (the middle process exits, so the
// player's parent becomes init) and prints the player's pid on standard output.
#include <pulse/error.h>
#include <pulse/simple.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: tone_player <server> <frequency> [--detach]\n");
    return 2;
  }
  const char* server = argv[1];
  const double frequency = std::atof(argv[2]);
  if (argc > 3 && std::strcmp(argv[3], "--detach") == 0) {
    const pid_t middle = fork();
    if (middle < 0) return 1;
    if (middle > 0) return 0;
    setsid();
    const pid_t player = fork();
    if (player < 0) _exit(1);
    if (player > 0) _exit(0);
    std::printf("%d\n", static_cast<int>(getpid()));
    std::fflush(stdout);
  }
  const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, 48000, 2};
  pa_buffer_attr attributes{};
  attributes.maxlength = static_cast<std::uint32_t>(-1);
  attributes.tlength = 48000 * 8 / 4;  // 250 ms: no underruns on a busy machine
  attributes.prebuf = static_cast<std::uint32_t>(-1);
  attributes.minreq = static_cast<std::uint32_t>(-1);
  attributes.fragsize = static_cast<std::uint32_t>(-1);
  int error = 0;
  pa_simple* stream = pa_simple_new(server, "tone_player", PA_STREAM_PLAYBACK, nullptr, "tone", &spec, nullptr,
                                    &attributes, &error);
  if (stream == nullptr) {
    std::fprintf(stderr, "tone_player: %s\n", pa_strerror(error));
    return 1;
  }
  std::vector<float> block(2 * 480);
  double phase = 0;
  const double step = 2 * M_PI * frequency / 48000;
  for (;;) {
    for (std::size_t i = 0; i < block.size(); i += 2) {
      block[i] = block[i + 1] = static_cast<float>(0.5 * std::sin(phase));
      phase += step;
      if (phase > 2 * M_PI) phase -= 2 * M_PI;
    }
    if (pa_simple_write(stream, block.data(), block.size() * sizeof(float), &error) < 0) {
      std::fprintf(stderr, "tone_player: %s\n", pa_strerror(error));
      return 1;
    }
  }
}
