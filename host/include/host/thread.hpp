#pragma once
// Named threads with a chosen stack size. An exception that escapes the thread body is caught and
// reported by join() as "panicked", never carried across threads. The thread owns its share of
// what it uses: a handle dropped without join() detaches the thread, which runs on to its end.
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "host/result.hpp"
#include "host/unique_function.hpp"

namespace host {

namespace detail {
struct ThreadState;
Result<std::shared_ptr<ThreadState>> start_thread(const std::string& name, std::size_t stack_size,
                                                  Task body);
Result<void> join_thread(const std::shared_ptr<ThreadState>& state);
}  // namespace detail

template <typename T>
class JoinHandle {
 public:
  JoinHandle(std::shared_ptr<detail::ThreadState> state, std::shared_ptr<std::optional<T>> slot)
      : state_(std::move(state)), slot_(std::move(slot)) {}
  JoinHandle(JoinHandle&&) noexcept = default;
  JoinHandle& operator=(JoinHandle&&) noexcept = default;
  // The thread's value, or "panicked: <what>" when its body threw. The value is handed over once.
  Result<T> join() {
    auto joined = detail::join_thread(state_);
    if (!joined) return joined.error();
    if (!slot_ || !slot_->has_value()) return Error{"the thread's value was already taken"};
    auto value = std::move(**slot_);
    slot_->reset();
    return value;
  }

 private:
  std::shared_ptr<detail::ThreadState> state_;
  std::shared_ptr<std::optional<T>> slot_;
};

template <>
class JoinHandle<void> {
 public:
  explicit JoinHandle(std::shared_ptr<detail::ThreadState> state) : state_(std::move(state)) {}
  JoinHandle(JoinHandle&&) noexcept = default;
  JoinHandle& operator=(JoinHandle&&) noexcept = default;
  Result<void> join() { return detail::join_thread(state_); }

 private:
  std::shared_ptr<detail::ThreadState> state_;
};

// Fails with the system's error text when the thread cannot be created.
template <typename F>
auto spawn_thread(const std::string& name, std::size_t stack_size, F body)
    -> Result<JoinHandle<std::invoke_result_t<F>>> {
  using T = std::invoke_result_t<F>;
  if constexpr (std::is_void_v<T>) {
    auto started = detail::start_thread(name, stack_size, Task(std::move(body)));
    if (!started) return started.error();
    return JoinHandle<void>(std::move(*started));
  } else {
    auto slot = std::make_shared<std::optional<T>>();
    auto started = detail::start_thread(name, stack_size, [slot, body = std::move(body)]() mutable {
      slot->emplace(body());
    });
    if (!started) return started.error();
    return JoinHandle<T>(std::move(*started), std::move(slot));
  }
}

// Linux limits thread names to 15 bytes; callers keep full names and this shortens them.
void set_current_thread_name(const std::string& name);

}  // namespace host
