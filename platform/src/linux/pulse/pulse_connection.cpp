#include "pulse_connection.hpp"

#include <utility>

namespace platform::linux_forms::pulse {

SoundFailure failure_from_errno(int pa_errno, std::string context) {
  SoundFailureKind kind = SoundFailureKind::Other;
  switch (pa_errno) {
    case PA_ERR_ACCESS: kind = SoundFailureKind::AccessDenied; break;
    case PA_ERR_NOENTITY: kind = SoundFailureKind::NotFound; break;
    case PA_ERR_BUSY: kind = SoundFailureKind::DeviceInUse; break;
    default: break;
  }
  std::string message = pa_strerror(pa_errno) ? pa_strerror(pa_errno) : "";
  if (!context.empty()) message = context + ": " + message;
  return SoundFailure{kind, static_cast<std::uint32_t>(pa_errno), std::move(message)};
}

SoundFailure timeout_failure(std::string_view what) {
  return SoundFailure{SoundFailureKind::Other, PA_ERR_TIMEOUT,
                      "the sound server did not answer " + std::string(what) + " within " +
                          std::to_string(SERVER_ANSWER_TIMEOUT.count()) + " ms"};
}

SoundResult<std::unique_ptr<Connection>> Connection::start(const std::optional<std::string>& server,
                                                           std::function<void()> settled) {
  std::unique_ptr<Connection> connection(new Connection());
  connection->settled_ = std::move(settled);
  connection->loop_ = pa_threaded_mainloop_new();
  if (connection->loop_ == nullptr) return failure_from_errno(PA_ERR_INTERNAL, "creating the event loop");
  pa_threaded_mainloop_set_name(connection->loop_, "pelora-pulse");
  connection->context_ = pa_context_new(pa_threaded_mainloop_get_api(connection->loop_), "Pelora");
  if (connection->context_ == nullptr) return failure_from_errno(PA_ERR_INTERNAL, "creating the connection");
  pa_context_set_state_callback(connection->context_, &Connection::on_state, connection.get());
  // Recording what plays must never start a sound server of its own.
  if (pa_context_connect(connection->context_, server ? server->c_str() : nullptr, PA_CONTEXT_NOAUTOSPAWN,
                         nullptr) < 0) {
    return failure_from_errno(pa_context_errno(connection->context_), "connecting to the sound server");
  }
  if (pa_threaded_mainloop_start(connection->loop_) < 0) {
    return failure_from_errno(PA_ERR_INTERNAL, "starting the event loop");
  }
  connection->running_ = true;
  return connection;
}

SoundResult<std::unique_ptr<Connection>> Connection::open(const std::optional<std::string>& server) {
  auto started = start(server);
  if (!started) return std::move(started).error();
  std::unique_ptr<Connection> connection = std::move(*started);
  connection->wait_until([&] { return connection->state() != State::Connecting; }, SERVER_ANSWER_TIMEOUT);
  switch (connection->state()) {
    case State::Ready: return connection;
    case State::Failed: return connection->failure();
    case State::Connecting: break;
  }
  return timeout_failure("the connection");
}

Connection::~Connection() {
  halt();
  if (context_ != nullptr) {
    pa_context_set_state_callback(context_, nullptr, nullptr);
    pa_context_disconnect(context_);
    pa_context_unref(context_);
  }
  if (loop_ != nullptr) pa_threaded_mainloop_free(loop_);
}

void Connection::halt() {
  if (!running_) return;
  running_ = false;
  pa_threaded_mainloop_stop(loop_);
}

void Connection::on_state(pa_context* context, void* self_pointer) {
  auto* self = static_cast<Connection*>(self_pointer);
  const pa_context_state_t state = pa_context_get_state(context);
  bool settled = false;
  {
    std::lock_guard lock(self->mutex_);
    if (state == PA_CONTEXT_READY && self->state_ == State::Connecting) {
      self->state_ = State::Ready;
      settled = true;
    } else if ((state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED) && self->state_ != State::Failed) {
      settled = self->state_ == State::Connecting;
      self->state_ = State::Failed;
      const int error = pa_context_errno(context);
      self->failure_ = failure_from_errno(error == PA_OK ? PA_ERR_CONNECTIONTERMINATED : error,
                                          settled ? "connecting to the sound server" : "the sound server");
    }
  }
  self->changed_.notify_all();
  if (settled && self->settled_) self->settled_();
}

Connection::State Connection::state() const {
  std::lock_guard lock(mutex_);
  return state_;
}

SoundFailure Connection::failure() const {
  std::lock_guard lock(mutex_);
  return failure_;
}

bool Connection::wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    lock.unlock();
    const bool finished = done();
    lock.lock();
    if (finished) return true;
    if (state_ == State::Failed) return false;
    if (changed_.wait_until(lock, deadline) == std::cv_status::timeout) {
      lock.unlock();
      const bool late = done();
      lock.lock();
      return late;
    }
  }
}

void Connection::notify() {
  { std::lock_guard lock(mutex_); }
  changed_.notify_all();
}

namespace {

// One query's end, reported by its callback on the event thread.
struct QueryProgress {
  explicit QueryProgress(Connection& owner) : connection(owner) {}
  void finish() {
    {
      std::lock_guard lock(mutex);
      finished = true;
    }
    connection.notify();
  }
  bool done() {
    std::lock_guard lock(mutex);
    return finished;
  }
  Connection& connection;
  std::mutex mutex;
  bool finished = false;
};

// Runs one query and waits for its end; cancels it on a time-out, so that no late callback
// reaches the caller's state once this returns.
template <typename Start>
SoundResult<void> run_query(Connection& connection, std::string_view what, QueryProgress& progress, Start start) {
  pa_operation* operation = nullptr;
  {
    LoopLock lock(connection);
    operation = start();
    if (operation == nullptr) return failure_from_errno(pa_context_errno(connection.context()), std::string(what));
  }
  const bool finished = connection.wait_until([&] { return progress.done(); }, SERVER_ANSWER_TIMEOUT);
  {
    LoopLock lock(connection);
    if (!finished) pa_operation_cancel(operation);
    pa_operation_unref(operation);
  }
  if (finished) return {};
  if (connection.state() == Connection::State::Failed) return connection.failure();
  return timeout_failure(what);
}

}  // namespace

SoundResult<std::string> query_default_sink_name(Connection& connection) {
  struct Call {
    QueryProgress progress;
    std::string name;
  } call{QueryProgress(connection), {}};
  auto done = run_query(connection, "the server query", call.progress, [&] {
    return pa_context_get_server_info(
        connection.context(),
        [](pa_context*, const pa_server_info* info, void* userdata) {
          auto* c = static_cast<Call*>(userdata);
          if (info != nullptr && info->default_sink_name != nullptr) c->name = info->default_sink_name;
          c->progress.finish();
        },
        &call);
  });
  if (!done) return std::move(done).error();
  return std::move(call.name);
}

SinkDescription describe_sink(const pa_sink_info& info) {
  SinkDescription sink;
  sink.index = info.index;
  sink.name = info.name ? info.name : "";
  sink.description = info.description ? info.description : "";
  sink.monitor_source = info.monitor_source_name ? info.monitor_source_name : "";
  sink.spec = info.sample_spec;
  sink.channel_map = info.channel_map;
  return sink;
}

SoundResult<std::vector<SinkDescription>> query_sinks(Connection& connection) {
  struct Call {
    QueryProgress progress;
    std::vector<SinkDescription> sinks;
  } call{QueryProgress(connection), {}};
  auto done = run_query(connection, "the list of outputs", call.progress, [&] {
    return pa_context_get_sink_info_list(
        connection.context(),
        [](pa_context*, const pa_sink_info* info, int eol, void* userdata) {
          auto* c = static_cast<Call*>(userdata);
          if (eol != 0) {
            c->progress.finish();
          } else if (info != nullptr) {
            c->sinks.push_back(describe_sink(*info));
          }
        },
        &call);
  });
  if (!done) return std::move(done).error();
  return std::move(call.sinks);
}

}  // namespace platform::linux_forms::pulse
