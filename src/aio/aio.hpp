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
template <class F>
struct Resumption;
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
  // Constrained by a requires-clause, not a trailing decltype: the class is still incomplete there,
  // and clang rejects naming it in a return type it must evaluate.
  template <class Property>
    requires requires(const asio::any_io_executor& inner, const Property& property) {
      asio::require(inner, property);
    }
  Executor require(const Property& property) const {
    return Executor(asio::any_io_executor(asio::require(inner_, property)), task_);
  }
  template <class Property>
    requires requires(const asio::any_io_executor& inner, const Property& property) {
      asio::prefer(inner, property);
    }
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

}  // namespace vaxo::aio

#include "aio/aio_detail.hpp"
