// A second launch's message comes from another process: the running instance must read any bytes
// without harm, and a message it accepts must be the one the sender would have written.
#include <algorithm>
#include <cstdint>
#include <span>

#include "check.hpp"
#include "platform/single_instance.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto launch = platform::launch_message::decode(std::span<const std::uint8_t>(data, size));
  if (!launch) return 0;
  FUZZ_CHECK(launch->args.size() <= platform::launch_message::max_args);
  auto again = platform::launch_message::encode(*launch);
  FUZZ_CHECK(again.ok());
  FUZZ_CHECK(again->size() == size && std::equal(again->begin(), again->end(), data));
  return 0;
}
