#pragma once
// The implementation behind aio.hpp: task state, the resumption wrapper of the executor, the wait
// machinery and the template definitions of the public operations. aio.hpp includes it at its end;
// include aio.hpp, never this header.
#include <map>

#include "aio/aio.hpp"

namespace vaxo::aio {

namespace detail {

// Marks `task` as the one running on this thread for the life of the object; on leaving, restores
// the previous one and hands over a cancellation that arrived while `task` was running.
class ResumeScope {
 public:
  explicit ResumeScope(const std::shared_ptr<TaskCore>& task) noexcept;
  ~ResumeScope();
  ResumeScope(const ResumeScope&) = delete;
  ResumeScope& operator=(const ResumeScope&) = delete;

 private:
  TaskCore* task_;
  TaskCore* previous_;
};
template <class F>
struct Resumption {
  std::shared_ptr<TaskCore> task;
  F f;
  void operator()() {
    ResumeScope scope(task);
    std::move(f)();
  }
};

using ContextValues = std::map<std::uint64_t, std::shared_ptr<const void>>;

// The task-local values of the running code: the task's, or this thread's outside any task.
const std::shared_ptr<const ContextValues>& current_values();
const void* current_values_owner();
// Sets (or, with null, removes) one value in the current context; returns the value it replaced.
std::shared_ptr<const void> assign_current_value(std::uint64_t id, std::shared_ptr<const void> value);
std::uint64_t new_context_var_id();

// Keeps the stored cancellation state of a task empty: asio would otherwise make a cancellation
// sticky (every later co_await throws), while a task must be able to catch one and go on.
struct KeepNoCancellation {
  asio::cancellation_type_t operator()(asio::cancellation_type_t) const noexcept {
    return asio::cancellation_type::none;
  }
};
// Passes every cancellation on to the operation the task is suspended in as a terminal one.
struct RelayAsTerminal {
  asio::cancellation_type_t operator()(asio::cancellation_type_t) const noexcept {
    return asio::cancellation_type::terminal;
  }
};

class TaskCore : public std::enable_shared_from_this<TaskCore> {
 public:
  // What runs behind the task: a coroutine, a worker thread (cannot be cancelled), or nothing (a
  // promise, finished by hand; cancelling it finishes it at once).
  enum class Kind { coroutine, thread, promise };
  TaskCore(asio::any_io_executor loop, std::shared_ptr<const ContextValues> values, Kind kind);
  virtual ~TaskCore();
  TaskCore(const TaskCore&) = delete;
  TaskCore& operator=(const TaskCore&) = delete;

  const asio::any_io_executor& loop() const { return loop_; }
  bool done() const { return done_; }
  bool cancelled() const { return cancelled_; }
  bool request_cancel();
  // Takes a cancellation that has not reached the task yet, if any.
  bool take_pending_cancel();
  // Keeps a cancellation for the task's next wait.
  void keep_pending_cancel();
  // Delivers a kept cancellation to the operation the task is suspended in, if it is suspended.
  void deliver_pending_cancel();

  // Called by the task's own coroutine.
  void attach(asio::cancellation_state state);
  void finish(std::exception_ptr error);

  std::exception_ptr read_error();  // throws std::logic_error while running; marks retrieved
  bool outcome_unread() const { return done_ && !cancelled_ && error_ && !retrieved_; }
  void mark_retrieved() { retrieved_ = true; }

  void add_done_callback(std::function<void()> callback);
  // Internal waiters: run synchronously when the task finishes, before the done-callbacks are posted.
  std::uint64_t add_waiter(std::function<void()> on_done);
  void remove_waiter(std::uint64_t id);

  asio::cancellation_signal& signal() { return signal_; }
  std::shared_ptr<const ContextValues> values;
  void register_live();  // in the loop's table of running tasks (for aio::run)
  const std::shared_ptr<LiveTasks>& live() const { return live_; }

 private:
  asio::any_io_executor loop_;
  asio::cancellation_signal signal_;
  asio::cancellation_state state_;
  bool attached_ = false;
  Kind kind_;
  bool pending_cancel_ = false;
  bool done_ = false;
  bool cancelled_ = false;
  bool retrieved_ = false;
  std::exception_ptr error_;
  std::vector<std::function<void()>> callbacks_;
  std::vector<std::pair<std::uint64_t, std::function<void()>>> waiters_;
  std::uint64_t next_waiter_ = 0;
  std::shared_ptr<LiveTasks> live_;
};

template <class T>
class TaskState : public TaskCore {
 public:
  using TaskCore::TaskCore;
  std::optional<T> value;
};
template <>
class TaskState<void> : public TaskCore {
 public:
  using TaskCore::TaskCore;
};

std::shared_ptr<const ContextValues> values_for_new_task();

enum class WaitEnd { finished, cancelled, timed_out };
struct WaitRequest {
  std::vector<std::shared_ptr<TaskCore>> targets;  // empty: a plain sleep
  bool propagate_cancel = false;                   // wait(): a cancelled waiter cancels the target
  std::optional<Duration> limit;
  bool limit_is_timeout = true;  // false: reaching the limit is the normal end (sleep)
};
// Suspends the running task until the request ends; never throws for the way it ended.
awaitable<WaitEnd> wait_on(WaitRequest request);

// The completion of a task's coroutine. It has no associated executor on purpose: then co_spawn
// relays a cancel() straight to the coroutine, and keeps no executor (which holds the task) inside
// the task's own signal.
struct TaskCompletion {
  using cancellation_slot_type = asio::cancellation_slot;
  asio::cancellation_slot slot;
  cancellation_slot_type get_cancellation_slot() const noexcept { return slot; }
  void operator()(std::exception_ptr error) const {
    if (error) std::rethrow_exception(error);  // the task's runner catches everything; a fault of aio
  }
};

template <class T>
awaitable<void> run_task(std::shared_ptr<TaskState<T>> state, awaitable<T> body) {
  co_await asio::this_coro::reset_cancellation_state(KeepNoCancellation{}, RelayAsTerminal{});
  state->attach(co_await asio::this_coro::cancellation_state);
  // A task starts soon, never inside the spawn() call (co_spawn would start it inline).
  Executor executor = co_await asio::this_coro::executor;
  co_await asio::post(executor, use_awaitable);
  std::exception_ptr error;
  if (state->take_pending_cancel()) {
    error = make_cancellation();
  } else {
    try {
      if constexpr (std::is_void_v<T>) {
        co_await std::move(body);
      } else {
        state->value.emplace(co_await std::move(body));
      }
    } catch (...) {
      error = std::current_exception();
    }
  }
  state->finish(error);
}

template <class T>
T read_result(TaskState<T>& state) {
  std::exception_ptr error = state.read_error();
  if (state.cancelled()) throw_cancelled();
  if (error) std::rethrow_exception(error);
  if constexpr (!std::is_void_v<T>) {
    if constexpr (std::is_copy_constructible_v<T>) {
      return *state.value;
    } else {
      return std::move(*state.value);
    }
  }
}

void drive(asio::io_context& context, TaskCore& main);
// A worker thread starts using the loop of `task` / has stopped using it (aio::run waits for that).
std::shared_ptr<LiveTasks> enter_worker(TaskCore& task);
void leave_worker(LiveTasks& live);
asio::thread_pool& worker_pool();

}  // namespace detail

// --- Task ---------------------------------------------------------------------------------------
template <class T>
Task<T>::Task(std::shared_ptr<State> state) : AnyTask(std::move(state)) {}

template <class T>
std::shared_ptr<typename Task<T>::State> Task<T>::state() const {
  return std::static_pointer_cast<State>(core_);
}

template <class T>
void Task<T>::add_done_callback(std::function<void(Task&)> callback) {
  Task self = *this;
  AnyTask::add_done_callback([self, callback = std::move(callback)](AnyTask&) mutable { callback(self); });
}

template <class T>
T Task<T>::result() {
  return detail::read_result(*state());
}

// --- spawning -----------------------------------------------------------------------------------
template <class T>
Task<T> spawn(const Executor& executor, awaitable<T> body) {
  auto state = std::make_shared<detail::TaskState<T>>(executor.inner(), detail::values_for_new_task(),
                                                      detail::TaskCore::Kind::coroutine);
  state->register_live();
  Executor task_executor(executor.inner(), state);
  asio::co_spawn(task_executor, detail::run_task(state, std::move(body)),
                 detail::TaskCompletion{state->signal().slot()});
  return Task<T>(std::move(state));
}

template <class T>
awaitable<Task<T>> spawn(awaitable<T> body) {
  Executor executor = co_await asio::this_coro::executor;
  co_return spawn(executor, std::move(body));
}

// --- waiting ------------------------------------------------------------------------------------
namespace detail {
template <class T>
awaitable<T> wait_task(Task<T> task, bool propagate, std::optional<Duration> limit) {
  if (!task.valid()) throw std::invalid_argument("aio: waiting on an empty task handle");
  WaitRequest request;
  request.targets.push_back(task.core());
  request.propagate_cancel = propagate;
  request.limit = limit;
  WaitEnd end = co_await wait_on(std::move(request));
  if (end == WaitEnd::cancelled) throw_cancelled();
  if (end == WaitEnd::timed_out) throw TimeoutError();
  co_return task.result();
}
}  // namespace detail

template <class T>
awaitable<T> wait(Task<T> task) {
  return detail::wait_task(std::move(task), true, std::nullopt);
}
template <class T>
awaitable<T> shield(Task<T> task) {
  return detail::wait_task(std::move(task), false, std::nullopt);
}
template <class T>
awaitable<T> wait_for(Task<T> task, Duration limit) {
  return detail::wait_task(std::move(task), false, limit);
}

// --- blocking work ------------------------------------------------------------------------------
namespace detail {
// One blocking call on a worker thread. Its last touches of the loop happen in a fixed order, so that
// the loop (and its io_context) can never be gone while the thread still uses it: post the outcome,
// release the loop's work, then tell aio::run that the thread has let go.
template <class R, class F>
struct ThreadJob {
  std::shared_ptr<TaskState<R>> state;
  asio::any_io_executor back;  // tracked: the loop does not run out of work while the thread runs
  std::shared_ptr<LiveTasks> live;
  F work;

  void operator()() {
    std::exception_ptr error;
    std::optional<std::conditional_t<std::is_void_v<R>, char, R>> value;
    try {
      if constexpr (std::is_void_v<R>) {
        work();
      } else {
        value.emplace(work());
      }
    } catch (...) {
      error = std::current_exception();
    }
    // The state moves on: it is only ever touched, and released, on the loop's thread.
    asio::post(back, [state = std::move(state), error, value = std::move(value)]() mutable {
      if constexpr (!std::is_void_v<R>) {
        if (value) state->value.emplace(std::move(*value));
      }
      state->finish(error);
    });
    back = asio::any_io_executor();
    leave_worker(*live);
  }
};
}  // namespace detail

template <class F>
auto run_in_thread(const Executor& loop, F work) -> Task<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  auto state = std::make_shared<detail::TaskState<R>>(loop.inner(), detail::values_for_new_task(),
                                                      detail::TaskCore::Kind::thread);
  state->register_live();
  std::shared_ptr<detail::LiveTasks> live = detail::enter_worker(*state);
  asio::any_io_executor back = asio::prefer(loop.inner(), asio::execution::outstanding_work.tracked);
  asio::post(detail::worker_pool(),
             detail::ThreadJob<R, F>{state, std::move(back), std::move(live), std::move(work)});
  return Task<R>(std::move(state));
}

template <class F>
auto run_in_thread(F work) -> awaitable<Task<std::invoke_result_t<F&>>> {
  Executor executor = co_await asio::this_coro::executor;
  co_return run_in_thread(executor, std::move(work));
}

// --- promises -----------------------------------------------------------------------------------
template <class T>
Promise<T>::Promise(const Executor& loop)
    : task_(std::make_shared<detail::TaskState<T>>(loop.inner(), detail::values_for_new_task(),
                                                   detail::TaskCore::Kind::promise)) {}

template <class T>
template <class V>
  requires(!std::is_void_v<T> && std::is_constructible_v<T, V &&>)
bool Promise<T>::set_value(V&& value) {
  auto state = task_.state();
  if (state->done()) return false;
  state->value.emplace(std::forward<V>(value));
  state->finish(nullptr);
  return true;
}

template <class T>
bool Promise<T>::set_value()
  requires std::is_void_v<T>
{
  auto state = task_.state();
  if (state->done()) return false;
  state->finish(nullptr);
  return true;
}

template <class T>
bool Promise<T>::set_exception(std::exception_ptr error) {
  if (!error) throw std::invalid_argument("aio::Promise::set_exception: null error");
  auto state = task_.state();
  if (state->done()) return false;
  state->finish(std::move(error));
  return true;
}

// --- running ------------------------------------------------------------------------------------
template <class T>
T run(awaitable<T> main) {
  asio::io_context context;
  Task<T> task = spawn(Executor(context.get_executor()), std::move(main));
  detail::drive(context, *task.core());
  return task.result();
}

// --- ContextVar ---------------------------------------------------------------------------------
template <class T>
ContextVar<T>::ContextVar(std::optional<T> fallback)
    : id_(detail::new_context_var_id()), fallback_(std::move(fallback)) {}

template <class T>
std::optional<T> ContextVar<T>::get() const {
  const auto& values = detail::current_values();
  if (values) {
    auto it = values->find(id_);
    if (it != values->end()) return *static_cast<const T*>(it->second.get());
  }
  return fallback_;
}

template <class T>
typename ContextVar<T>::Token ContextVar<T>::set(T value) {
  Token token;
  token.owner_ = detail::current_values_owner();
  token.previous_ = detail::assign_current_value(id_, std::make_shared<const T>(std::move(value)));
  return token;
}

template <class T>
void ContextVar<T>::reset(Token token) {
  if (token.owner_ != detail::current_values_owner()) {
    throw std::invalid_argument("aio::ContextVar: the token was made in another task");
  }
  detail::assign_current_value(id_, std::move(token.previous_));
}

}  // namespace vaxo::aio
