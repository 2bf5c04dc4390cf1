#include "host/thread.hpp"

#include <pthread.h>

#include <cstring>
#include <exception>
#include <mutex>

namespace host {

namespace detail {

struct ThreadState {
  pthread_t thread{};
  std::mutex mutex;  // guards `joined` between handles moved to other threads
  bool joined = false;
  std::string name;
  Task body;
  std::optional<std::string> panic;

  // The last owner to let go, handle or thread, releases a thread that nobody joined.
  ~ThreadState() {
    if (!joined) pthread_detach(thread);
  }
};

namespace {
void* thread_main(void* arg) {
  // The thread's own reference: its state lives as long as the thread, whatever the handle does.
  std::shared_ptr<ThreadState> state(std::move(*static_cast<std::shared_ptr<ThreadState>*>(arg)));
  delete static_cast<std::shared_ptr<ThreadState>*>(arg);
  set_current_thread_name(state->name);
  try {
    state->body();
  } catch (const std::exception& e) {
    state->panic = e.what();
  } catch (...) {
    state->panic = "unknown exception";
  }
  state->body = nullptr;
  return nullptr;
}
}  // namespace

Result<std::shared_ptr<ThreadState>> start_thread(const std::string& name, std::size_t stack_size, Task body) {
  auto state = std::make_shared<ThreadState>();
  state->name = name;
  state->body = std::move(body);
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  if (stack_size != 0) {
    if (int rc = pthread_attr_setstacksize(&attr, stack_size); rc != 0) {
      pthread_attr_destroy(&attr);
      state->joined = true;  // no thread to release
      return Error{std::strerror(rc)};
    }
  }
  auto* thread_share = new std::shared_ptr<ThreadState>(state);
  int rc = pthread_create(&state->thread, &attr, thread_main, thread_share);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete thread_share;
    state->joined = true;
    return Error{std::strerror(rc)};
  }
  return state;
}

Result<void> join_thread(const std::shared_ptr<ThreadState>& state) {
  if (!state) return Error{"no thread to join"};
  std::lock_guard lock(state->mutex);
  if (!state->joined) {
    pthread_join(state->thread, nullptr);
    state->joined = true;
  }
  if (state->panic) return Error{"panicked: " + *state->panic};
  return {};
}

}  // namespace detail

void set_current_thread_name(const std::string& name) {
  std::string shortened = name.substr(0, 15);
  pthread_setname_np(pthread_self(), shortened.c_str());
}

}  // namespace host
