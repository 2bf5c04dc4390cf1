#pragma once
// Runs the rows of a frame in blocks on the worker threads of the current TBB task arena, and
// gives each running block a slot of its own, so that the row code can keep per-thread buffers
// without locking.
//
// Thread-sanitizer builds fan the blocks out to plain threads instead: libtbb is not built for the
// sanitizer, and its recycled task objects read as races; the row code itself still runs in
// parallel there and stays checked.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#if defined(__SANITIZE_THREAD__)
#include <thread>
#include <vector>
#else
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>
#endif

namespace pelora::desktop_capture {

#if defined(__SANITIZE_THREAD__)

inline constexpr std::size_t kSanitizerThreads = 3;

inline std::size_t parallel_row_slots() { return kSanitizerThreads; }

// body(begin, end, slot) for non-empty blocks of at least `grain` rows covering [0, count).
template <typename Body>
void parallel_rows(std::uint32_t count, std::uint32_t grain, const Body& body) {
  if (count == 0) return;
  const std::uint32_t blocks =
      std::max<std::uint32_t>(1, std::min<std::uint32_t>(kSanitizerThreads, count / std::max<std::uint32_t>(grain, 1)));
  const std::uint32_t per_block = (count + blocks - 1) / blocks;
  std::vector<std::thread> threads;
  // Rounding up the block length can leave fewer blocks than planned; none is empty.
  for (std::uint32_t b = 1; b * per_block < count; ++b) {
    threads.emplace_back([&, b] { body(b * per_block, std::min(count, (b + 1) * per_block), std::size_t{b}); });
  }
  body(0, std::min(count, per_block), std::size_t{0});
  for (auto& thread : threads) thread.join();
}

#else

inline std::size_t parallel_row_slots() {
  return static_cast<std::size_t>(std::max(1, tbb::this_task_arena::max_concurrency()));
}

// body(begin, end, slot) for blocks of at least `grain` rows covering [0, count). A slot is the
// arena index of the thread running the block: below parallel_row_slots(), and never shared by
// two blocks at once.
template <typename Body>
void parallel_rows(std::uint32_t count, std::uint32_t grain, const Body& body) {
  tbb::parallel_for(tbb::blocked_range<std::uint32_t>(0, count, std::max<std::uint32_t>(grain, 1)),
                    [&](const tbb::blocked_range<std::uint32_t>& rows) {
                      const int slot = tbb::this_task_arena::current_thread_index();
                      body(rows.begin(), rows.end(), static_cast<std::size_t>(std::max(slot, 0)));
                    });
}

#endif

}  // namespace pelora::desktop_capture
