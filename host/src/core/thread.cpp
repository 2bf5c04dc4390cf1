#include "host/thread.hpp"

#include <pthread.h>

#include <cstring>
#include <exception>

namespace host {

namespace detail {

struct ThreadState {
  pthread_t thread{};
  bool joined = false;
  std::string name;
  std::function<void()> body;
  std::optional<std::string> panic;
};

namespace {
void* thread_main(void* arg) {
  auto* state = static_cast<ThreadState*>(arg);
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

Result<std::shared_ptr<ThreadState>> start_thread(const std::string& name, std::size_t stack_size,
                                                  std::function<void()> body) {
  auto state = std::make_shared<ThreadState>();
  state->name = name;
  state->body = std::move(body);
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  if (stack_size != 0) {
    if (int rc = pthread_attr_setstacksize(&attr, stack_size); rc != 0) {
      pthread_attr_destroy(&attr);
      return Error{std::strerror(rc)};
    }
  }
  int rc = pthread_create(&state->thread, &attr, thread_main, state.get());
  pthread_attr_destroy(&attr);
  if (rc != 0) return Error{std::strerror(rc)};
  return state;
}

Result<void> join_thread(const std::shared_ptr<ThreadState>& state) {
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
