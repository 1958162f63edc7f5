#pragma once
// A small asyncio-like layer over Boost.Asio coroutines: tasks with done-callbacks and an outcome that
// is read once, cancellation, shielded waits, waits with a time limit that give up only the wait,
// sleeping, task-local values that a spawned task copies from the code that started it, and blocking
// work on worker threads.
//
// Every coroutine of vaxo is an aio::awaitable<T>; one io_context drives a run (aio::run).
// Cancellation surfaces as boost::system::system_error with boost::asio::error::operation_aborted;
// every "catch any error" must let it pass: ask is_cancellation().
//
// The cancellation model is asyncio's:
// - task.cancel() asks once: the wait the task is suspended in (or, when it is running or about to
//   resume, its next wait) ends with a cancellation. It is delivered once: after catching it, the
//   task may wait again normally (clean-up code relies on this). Two cancel() calls before the task
//   gets to see the first one are delivered as one.
// - A task whose body ends with a cancellation error has the outcome "cancelled".
// - A task cancelled before it ever ran does not run its body at all.
// - "Waits" are every co_await of an asynchronous operation (aio's own, or a Boost.Asio operation that
//   supports per-operation cancellation: timers, sockets, ...). aio's own waits also never lose a
//   cancellation that arrives in the same turn in which the wait completed: it is kept for the next one.
// - Never reset a task's cancellation state yourself (asio::this_coro::reset_cancellation_state).
// - With asio::as_tuple(aio::use_awaitable) or redirect_error, a cancellation arrives as the error
//   code operation_aborted instead of an exception: turn it into throw_cancelled().
//
// GCC 12 coroutine faults to steer clear of (each seen to crash or miscompile here):
// - a braced list inside a co_await expression ("array used as initializer"): build it before;
// - a temporary whose destructor matters (a lambda capturing a std::string or a stop_token, ...)
//   created inside a co_await expression can be destroyed twice: name it in a statement of its own,
//   then pass std::move(name);
// - co_await inside the branches of ?: yields wrong results: use if/else.
//
// Executors: inside a coroutine, `co_await asio::this_coro::executor` is the running task's
// aio::Executor; Asio I/O objects and timers accept it. Start tasks with aio::spawn, not
// asio::co_spawn (a raw co_spawn shares its starter's task: its values and its cancellation).
//
// Recipes (tests/aio_test.cpp holds each one, tested):
// - Drain a clean-up to its end, then pass on the owner's cancellation once:
//     Task<void> task = co_await spawn(std::move(cleanup));
//     bool interrupted = false;
//     while (!task.done()) {
//       std::exception_ptr error;
//       try { co_await shield(task); } catch (...) { error = std::current_exception(); }
//       if (error && !is_cancellation(error)) std::rethrow_exception(error);  // the clean-up failed
//       if (error) interrupted = true;
//     }
//     ... read task.result() into an exception_ptr; if (interrupted) throw_cancelled(); ...
// - Bounded close whose late outcome is consumed: spawn the close, then
//     close_task.add_done_callback([](Task<void>& t) { if (!t.cancelled()) t.exception(); });
//     then co_await wait_for(close_task, limit), swallowing every error except a cancellation.
// - Start a task from a synchronous listener running on the loop: spawn(current_executor(), body).
// - Wait for a snapshot of tasks at most N seconds: co_await wait_all(snapshot, limit) (false on
//   time-out; nothing is cancelled); then cancel() what still runs and co_await wait_all(snapshot).
// - Blocking driver on a worker thread: Task<R> work = co_await run_in_thread(std::move(fn));
//   shield-wait it; on any error, ask it to stop (std::stop_source) and shield-wait until done.
//
// Errors inside callbacks and handlers that nobody can receive (a done-callback that throws) leave
// io_context::run, and so aio::run: nothing fails silently. A task whose error was never read when
// its last handle goes away writes one warning line to standard error (as asyncio does).
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio.hpp>

#include "errors.hpp"

namespace vaxo::aio {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;  // the monotonic clock of every deadline and time limit
using Duration = Clock::duration;

namespace detail {
class TaskCore;
class LiveTasks;
template <class T>
class TaskState;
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
}  // namespace detail

// The executor every vaxo coroutine runs on: an adaptor over an io_context's executor that carries the
// task it belongs to, and installs that task (its task-local values, its cancellation) around every
// piece of work it runs. Build one from an io_context's executor to spawn the first task; inside a
// coroutine, `co_await asio::this_coro::executor` gives the running task's executor.
class Executor {
 public:
  Executor() = default;
  template <class Inner>
    requires(!std::is_same_v<std::decay_t<Inner>, Executor> &&
             std::is_constructible_v<asio::any_io_executor, Inner>)
  Executor(Inner inner) : inner_(std::move(inner)) {}  // NOLINT: an io_context's executor converts
  Executor(asio::any_io_executor inner, std::shared_ptr<detail::TaskCore> task)
      : inner_(std::move(inner)), task_(std::move(task)) {}

  const asio::any_io_executor& inner() const noexcept { return inner_; }
  const std::shared_ptr<detail::TaskCore>& task() const noexcept { return task_; }

  template <class Property>
  auto query(const Property& property) const
      -> decltype(asio::query(std::declval<const asio::any_io_executor&>(), property)) {
    return asio::query(inner_, property);
  }
  // Constrained by a requires-clause: clang refuses naming the still incomplete Executor in a
  // trailing decltype.
  template <class Property>
    requires requires(const asio::any_io_executor& e, const Property& p) { asio::require(e, p); }
  Executor require(const Property& property) const {
    return Executor(asio::any_io_executor(asio::require(inner_, property)), task_);
  }
  template <class Property>
    requires requires(const asio::any_io_executor& e, const Property& p) { asio::prefer(e, p); }
  Executor prefer(const Property& property) const {
    return Executor(asio::any_io_executor(asio::prefer(inner_, property)), task_);
  }
  template <class F>
  void execute(F&& f) const {
    inner_.execute(detail::Resumption<std::decay_t<F>>{task_, std::forward<F>(f)});
  }
  friend bool operator==(const Executor& a, const Executor& b) noexcept {
    return a.inner_ == b.inner_ && a.task_ == b.task_;
  }
  friend bool operator!=(const Executor& a, const Executor& b) noexcept { return !(a == b); }

 private:
  asio::any_io_executor inner_;
  std::shared_ptr<detail::TaskCore> task_;
};

template <class T = void>
using awaitable = asio::awaitable<T, Executor>;
inline constexpr asio::use_awaitable_t<Executor> use_awaitable{};

// --- cancellation -----------------------------------------------------------------------------
bool is_cancellation(const std::exception_ptr& error);
bool is_cancellation(const std::exception& error);
std::exception_ptr make_cancellation();
[[noreturn]] void throw_cancelled();

// The executor of the task whose code runs on this thread right now (also inside synchronous code
// called from that task, such as an event listener). Throws std::logic_error outside any task.
Executor current_executor();

// --- tasks ------------------------------------------------------------------------------------
// A handle to a task of any result type; copies share the task.
class AnyTask {
 public:
  AnyTask() = default;
  explicit AnyTask(std::shared_ptr<detail::TaskCore> core) : core_(std::move(core)) {}
  bool valid() const { return core_ != nullptr; }
  bool done() const;
  bool cancelled() const;  // finished by cancellation
  // Asks the task to stop: the wait it is in (or its next one) ends with a cancellation.
  // Returns false when the task has already finished, or cannot be cancelled (run_in_thread).
  // A promise's task finishes at once as cancelled.
  bool cancel();
  // `callback` runs on the event loop, outside any task, once the task has finished (soon, if it
  // already has). Callbacks run in the order they were added.
  void add_done_callback(std::function<void(AnyTask&)> callback);
  // The error of a finished task, or null; throws a cancellation for a cancelled task.
  // Marks the outcome as retrieved. Throws std::logic_error while the task runs.
  std::exception_ptr exception();
  // Reads and drops the outcome of a finished task, whatever it is (no-op while it runs).
  void discard_outcome();
  // Whether an error outcome was never read (tests use it to prove a late outcome was consumed).
  bool outcome_unread() const;

  const std::shared_ptr<detail::TaskCore>& core() const { return core_; }
  friend bool operator==(const AnyTask& a, const AnyTask& b) { return a.core_ == b.core_; }

 protected:
  std::shared_ptr<detail::TaskCore> core_;
};

template <class T>
class Task : public AnyTask {
 public:
  using State = detail::TaskState<T>;
  Task() = default;
  explicit Task(std::shared_ptr<State> state);
  std::shared_ptr<State> state() const;
  void add_done_callback(std::function<void(Task&)> callback);
  // The outcome of a finished task: the value, or its error rethrown (a cancellation for a cancelled
  // task). Marks the outcome as retrieved; may be read again (a move-only value is moved out by the
  // first read). Throws std::logic_error while it runs.
  T result();
};

// Schedules `body` as a task on the current executor; it starts running soon, not inside this call.
// The new task starts with a copy of the current task-local values.
template <class T>
awaitable<Task<T>> spawn(awaitable<T> body);
// The same from anywhere on the loop thread, also from synchronous code (an event listener): the new
// task copies the task-local values of the task whose code is running (none outside any task).
template <class T>
Task<T> spawn(const Executor& executor, awaitable<T> body);

// Waits for the task's outcome, as `await task`: a cancellation of the waiter cancels the task and
// goes on waiting for its outcome (normally that cancellation). If the task cannot be cancelled any
// more, the waiter ends with a cancellation.
template <class T>
awaitable<T> wait(Task<T> task);
// Waits for the task's outcome; a cancellation of the waiter ends only the wait (raised in the
// waiter), the task goes on.
template <class T>
awaitable<T> shield(Task<T> task);
// A shielded wait bounded by `limit`: when the limit passes, only the wait is given up and
// TimeoutError is raised; the task goes on. A cancellation of the waiter passes through.
template <class T>
awaitable<T> wait_for(Task<T> task, Duration limit);
// Waits until every task of `tasks` has finished, or until `limit` (if given) has passed, and reads no
// outcome. Gives up only the wait: no task is cancelled, not even when the waiter is (its cancellation
// passes through). Returns true when all have finished, false when the limit passed first.
awaitable<bool> wait_all(std::vector<AnyTask> tasks, std::optional<Duration> limit = std::nullopt);
// Waits, without a limit, until all the given tasks have finished: co_await aio::wait_all(a, b).
// (GCC 12 miscompiles a braced list inside a co_await expression; this form avoids writing one.)
template <class... Tasks>
  requires(sizeof...(Tasks) > 0 && (std::is_base_of_v<AnyTask, Tasks> && ...))
awaitable<bool> wait_all(const Tasks&... tasks) {
  return wait_all(std::vector<AnyTask>{AnyTask(tasks)...});
}

// Suspends for `delay` (cancellable); a zero or negative delay still gives other tasks a turn.
awaitable<void> sleep(Duration delay);

// --- blocking work ----------------------------------------------------------------------------
// Runs the blocking callable `work` on a worker thread of a shared pool and returns, as a task on the
// loop of `loop`, its outcome. A thread cannot be interrupted, so the task refuses cancel() (returns
// false) and `wait` on it ends the waiter with a cancellation while the thread runs on: await it with
// `shield`, and to stop the work early signal it through something it polls (a std::stop_source, an
// atomic flag), then shield-wait again until it is done. The loop does not run out of work while the
// thread runs (aio::run waits for it).
template <class F>
auto run_in_thread(const Executor& loop, F work) -> Task<std::invoke_result_t<F&>>;
template <class F>
auto run_in_thread(F work) -> awaitable<Task<std::invoke_result_t<F&>>>;

// --- promises ---------------------------------------------------------------------------------
// A task whose outcome is set by hand (asyncio's Future), for replies that arrive through callbacks:
// it is awaited, shielded, bounded and given done-callbacks like any task. cancel() on its task
// finishes it at once as cancelled. Use it on the loop thread (from another thread, post to the loop).
template <class T = void>
class Promise {
 public:
  explicit Promise(const Executor& loop);
  Task<T> task() const { return task_; }
  bool done() const { return task_.done(); }
  // Each returns false, changing nothing, when the task has already finished.
  template <class V = T>
    requires(!std::is_void_v<T> && std::is_constructible_v<T, V &&>)
  bool set_value(V&& value);
  bool set_value()
    requires std::is_void_v<T>;
  bool set_exception(std::exception_ptr error);

 private:
  Task<T> task_;
};

// --- running ----------------------------------------------------------------------------------
// Runs `main` as a task on a fresh io_context until it finishes and returns its value or rethrows its
// error (like asyncio.run). Tasks still running afterwards are cancelled and the loop runs until they
// have ended (worker threads included). As with asyncio, a run whose tasks wait for each other
// forever does not return.
template <class T>
T run(awaitable<T> main);

// --- task-local values -------------------------------------------------------------------------
// A value that each task holds on its own, like a context variable: set() in one task never
// reaches another; a task spawned later starts with a copy of its starter's values. Code running
// outside any task uses the values of its thread.
template <class T>
class ContextVar {
 public:
  // Restores, through reset(), the value that held before the set() that made it.
  class Token {
   public:
    Token() = default;

   private:
    friend class ContextVar;
    const void* owner_ = nullptr;  // the context it was made in
    std::shared_ptr<const void> previous_;  // null: the variable had no value
  };
  explicit ContextVar(std::optional<T> fallback = std::nullopt);
  std::optional<T> get() const;  // the current task's value, else the fallback
  Token set(T value);
  // Restores the value that held before `token`'s set. Throws std::invalid_argument for a token made
  // in another task.
  void reset(Token token);

 private:
  std::uint64_t id_;
  std::optional<T> fallback_;
};

// ==============================================================================================
// Implementation details below; read the declarations above.
// ==============================================================================================
namespace detail {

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
