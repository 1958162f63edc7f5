#pragma once
// A small asyncio-like layer over Boost.Asio coroutines: tasks with done-callbacks and an outcome that
// is read once, cancellation, shielded waits, waits with a time limit that give up only the wait,
// sleeping, and task-local values that a spawned task copies from the task that started it.
//
// Every coroutine of vaxo is an aio::awaitable<T>; one io_context drives a run (aio::run).
// Cancellation surfaces as boost::system::system_error with boost::asio::error::operation_aborted;
// every "catch any error" must let it pass: ask is_cancellation().
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>

#include <boost/asio.hpp>

#include "errors.hpp"

namespace vaxo::aio {

namespace asio = boost::asio;

// The executor every vaxo coroutine runs on. It carries the running task's task-local context.
using Executor = asio::any_io_executor;  // may become an adaptor; always spell it aio::Executor
template <class T = void>
using awaitable = asio::awaitable<T, Executor>;
inline constexpr asio::use_awaitable_t<Executor> use_awaitable{};

// --- cancellation -----------------------------------------------------------------------------
bool is_cancellation(const std::exception_ptr& error);
bool is_cancellation(const std::exception& error);
[[noreturn]] void throw_cancelled();

// --- running ----------------------------------------------------------------------------------
// Runs `main` on a fresh io_context until it finishes and returns its value or rethrows its error
// (like asyncio.run). Tasks still running afterwards are cancelled and drained.
template <class T>
T run(awaitable<T> main);

// --- tasks ------------------------------------------------------------------------------------
template <class T>
class Task {
 public:
  Task() = default;
  bool valid() const;
  bool done() const;
  bool cancelled() const;  // finished by cancellation
  // Asks the task to stop: the wait it is in (or its next one) ends with a cancellation.
  // Returns false when the task has already finished.
  bool cancel();
  // `callback` runs on the event loop once the task has finished (soon, if it already has).
  void add_done_callback(std::function<void(Task&)> callback);
  // The outcome of a finished task: the value, or its error rethrown (a cancellation for a cancelled
  // task). Reading it (or exception()) marks the outcome as retrieved.
  T result();
  // The error of a finished task, or null; throws a cancellation for a cancelled task.
  std::exception_ptr exception();
  // Whether an error outcome was never read (tests use it to prove a late outcome was consumed).
  bool outcome_unread() const;

  struct State;
  explicit Task(std::shared_ptr<State> state) : state_(std::move(state)) {}
  const std::shared_ptr<State>& state() const { return state_; }

 private:
  std::shared_ptr<State> state_;
};

// Schedules `body` as a task on the current executor. The new task starts with a copy of the
// current task-local context.
template <class T>
awaitable<Task<T>> spawn(awaitable<T> body);
template <class T>
Task<T> spawn(const Executor& executor, awaitable<T> body);

// Waits for the task's outcome, as `await task`: a cancellation of the waiter cancels the task too.
template <class T>
awaitable<T> wait(Task<T> task);
// Waits for the task's outcome; a cancellation of the waiter ends only the wait (raised in the
// waiter), the task goes on.
template <class T>
awaitable<T> shield(Task<T> task);
// A shielded wait bounded by `limit`: when the limit passes, only the wait is given up and
// TimeoutError is raised; the task goes on. A cancellation of the waiter passes through.
template <class T>
awaitable<T> wait_for(Task<T> task, std::chrono::steady_clock::duration limit);

// Suspends for `delay` (cancellable).
awaitable<void> sleep(std::chrono::steady_clock::duration delay);

// --- task-local values -------------------------------------------------------------------------
// A value that each task holds on its own, like a context variable: set() in one task never
// reaches another; a task spawned later starts with a copy of its starter's values.
template <class T>
class ContextVar {
 public:
  class Token;
  explicit ContextVar(std::optional<T> fallback = std::nullopt);
  std::optional<T> get() const;  // the current task's value, else the fallback
  Token set(T value);
  void reset(Token token);  // restores the value that held before `token`'s set
};

}  // namespace vaxo::aio
