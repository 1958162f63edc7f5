// The async layer on its own: tasks, cancellation, shielded and bounded waits, task-local values,
// worker threads. Every time limit is a few milliseconds.
#include "aio/aio.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace vaxo::aio {
namespace {

using namespace std::chrono_literals;

// Runs `body` as a task with its own cancellation and returns whether its outcome was a cancellation.
template <class T>
bool ends_cancelled(Task<T>& task) {
  // The && checks done() first, so a task that is still running gives false whatever cancelled()
  // would report.
  return task.done() && task.cancelled();
}

// GCC 12 cannot keep a braced list inside a co_await expression: build task lists outside coroutines.
template <class... Tasks>
std::vector<AnyTask> tasks_of(const Tasks&... tasks) {
  // Each argument becomes one AnyTask, in the order passed, so mixed Task types can go into one
  // wait_all or drain call.
  return {tasks...};
}

// The text is taken by value, so it lives in the coroutine frame across the sleep; a reference
// could dangle by the time the throw runs.
awaitable<void> sleep_then_fail(Duration delay, std::string text) {
  co_await sleep(delay);
  throw std::runtime_error(text);
}

// Work that ends only when the test opens its gate: with `failure`, by failing with that text.
// Gates keep every "not finished yet" check independent of the machine's speed.
awaitable<void> until_opened(Task<void> gate, const char* failure = nullptr) {
  // shield lets a cancellation of this task end the wait without cancelling the gate, which other
  // tasks may share; see the second round of WaitAndShield.
  co_await shield(gate);
  if (failure != nullptr) throw std::runtime_error(failure);
}
awaitable<int> value_when_opened(Task<void> gate, int value) {
  co_await shield(gate);
  co_return value;
}
// A Promise needs the loop's executor, and this_coro::executor can only be read inside a
// coroutine, hence the awaitable wrapper.
awaitable<Promise<>> new_gate() {
  Executor loop = co_await asio::this_coro::executor;
  co_return Promise<>(loop);
}

// --- the clean-up drain of the uploader base, written against this API ---------------------------
// Runs `cleanup` to its end as a task of its own; cancellations of the owner meanwhile are noted and
// raised once afterwards; a failure of the clean-up during the wait wins.
awaitable<void> finish_cleanup(Task<void> task) {
  // However many cancellations arrive while the clean-up runs, this one flag turns them into a
  // single throw_cancelled at the end.
  bool interrupted = false;
  // The loop repeats after each cancellation because shield gives up only the wait: the clean-up
  // task keeps running until it is done.
  while (!task.done()) {
    std::exception_ptr error;
    try {
      // shield, not wait: wait would pass the owner's cancellation on and cancel the clean-up
      // itself, as the first round of WaitAndShield shows.
      co_await shield(task);
    } catch (...) {
      error = std::current_exception();
    }
    // shield rethrows the task's own failure, so a clean-up that fails after a noted cancellation
    // ends the drain here with that failure; this is how the failure wins.
    if (error && !is_cancellation(error)) std::rethrow_exception(error);
    // Only the flag is kept; the drain goes on waiting for the still running clean-up.
    if (error) interrupted = true;
  }
  std::exception_ptr failure;
  try {
    // result() rethrows a failure the loop never saw, e.g. for a task that was already finished,
    // and it leaves the outcome marked read (AlreadyFailedTaskIsReadAtOnce).
    task.result();
  } catch (...) {
    failure = std::current_exception();
  }
  // A noted cancellation is raised once, after the clean-up has ended, ahead of a failure read
  // only through result() above.
  if (interrupted) throw_cancelled();
  if (failure) std::rethrow_exception(failure);
}

awaitable<void> finish_cleanup(awaitable<void> cleanup) {
  // Spawned as a separate task so the owner's cancellation cannot reach the clean-up's body; the
  // drain then only waits for it.
  Task<void> task = co_await spawn(std::move(cleanup));
  co_await finish_cleanup(std::move(task));
}

// Closes without ever reporting a failure of the close; gives up waiting after `limit`.
awaitable<void> close_bounded(awaitable<void> close, Duration limit, Task<void>* started = nullptr) {
  // The close runs as its own task, so a wait that ran out leaves it going (BoundedClose checks
  // close_task is not done).
  Task<void> close_task = co_await spawn(std::move(close));
  // Only for callers who want to watch the close after this function has returned.
  if (started) *started = close_task;
  // The callback reads the error so it is never reported as unread. It skips a cancelled task,
  // because exception() on one throws system_error (see CancelledBeforeItRuns...).
  close_task.add_done_callback([](Task<void>& done_task) {
    if (!done_task.cancelled()) done_task.exception();
  });
  std::exception_ptr error;
  try {
    // wait_for throws TimeoutError when the limit passes but does not cancel close_task; WaitFor
    // checks the slow task is not done afterwards.
    co_await wait_for(close_task, limit);
  } catch (...) {
    error = std::current_exception();
  }
  // Only the caller's own cancellation gets out; a TimeoutError or the close's failure is dropped
  // here.
  if (is_cancellation(error)) std::rethrow_exception(error);
}

TEST(FinishCleanup, OwnerCancelledTwiceWhileCleanupRunsGetsOneCancellationAfterIt) {
  // Two runs: both cancel() calls in one loop turn, or split by a 1ms sleep; each must give the
  // owner exactly one cancellation.
  for (bool same_turn : {false, true}) {
    SCOPED_TRACE(same_turn ? "both cancellations in one turn" : "cancellations in two turns");
    run([same_turn]() -> awaitable<void> {
      Promise<> gate = co_await new_gate();
      bool cleanup_finished = false;
      int cancellations_seen = 0;
      // Capturing by reference holds because this coroutine waits for the owner before its locals
      // go away.
      auto cleanup = [&]() -> awaitable<void> {
        co_await shield(gate.task());
        cleanup_finished = true;
      };
      auto owner_body = [&]() -> awaitable<void> {
        std::exception_ptr error;
        try {
          co_await finish_cleanup(cleanup());
        } catch (...) {
          error = std::current_exception();
        }
        if (is_cancellation(error)) ++cancellations_seen;
        // The cancellation was delivered once: the owner can still wait normally afterwards.
        co_await sleep(0ms);
        if (error) std::rethrow_exception(error);
      };
      Task<void> owner = co_await spawn(owner_body());
      // The 1ms lets the owner start and reach the shielded wait on the gate before it is
      // cancelled.
      co_await sleep(1ms);
      EXPECT_TRUE(owner.cancel());
      if (!same_turn) co_await sleep(1ms);
      // cancel() returns true again for a task that is still running, so repeated requests are
      // accepted, not refused.
      EXPECT_TRUE(owner.cancel());
      co_await sleep(1ms);
      // Two cancellations and the owner is still waiting: the drain keeps it there until the gate
      // opens.
      EXPECT_FALSE(owner.done());
      EXPECT_FALSE(cleanup_finished);
      gate.set_value();
      // wait_all only waits for the owner to finish; it does not throw the owner's cancellation
      // here.
      co_await wait_all(owner);
      EXPECT_TRUE(cleanup_finished);
      EXPECT_EQ(cancellations_seen, 1);
      EXPECT_TRUE(owner.cancelled());
    }());
  }
}

TEST(FinishCleanup, CleanupFailingDuringTheWaitWinsOverAnEarlierCancellation) {
  run([]() -> awaitable<void> {
    Promise<> gate = co_await new_gate();
    // The order is: cancellation while the clean-up waits, then the clean-up fails with "close
    // failed". The failure must reach the owner through the shield rethrow.
    Task<void> owner = co_await spawn(finish_cleanup(until_opened(gate.task(), "close failed")));
    co_await sleep(1ms);
    owner.cancel();
    co_await sleep(1ms);
    gate.set_value();
    co_await wait_all(owner);
    // The owner ended with the failure, not as cancelled, although cancel() was called on it.
    EXPECT_FALSE(owner.cancelled());
    try {
      owner.result();
      ADD_FAILURE() << "the clean-up's failure should reach the owner";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "close failed");
      EXPECT_FALSE(is_cancellation(e));
    }
  }());
}

TEST(FinishCleanup, AlreadyFailedTaskIsReadAtOnce) {
  run([]() -> awaitable<void> {
    Task<void> failed = co_await spawn(sleep_then_fail(0ms, "early"));
    // The task has already failed, so finish_cleanup never enters its loop and goes straight to
    // result().
    co_await wait_all(failed);
    try {
      co_await finish_cleanup(failed);
      ADD_FAILURE() << "expected the early failure";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "early");
    }
    // Reading the failure through result() inside finish_cleanup marked the outcome as read.
    EXPECT_FALSE(failed.outcome_unread());
  }());
}

TEST(FinishCleanup, NestedDrainsRaiseOneCancellationAfterBoth) {
  run([]() -> awaitable<void> {
    Promise<> gate = co_await new_gate();
    bool inner_finished = false;
    auto inner = [&]() -> awaitable<void> {
      co_await shield(gate.task());
      inner_finished = true;
    };
    // A drain inside a drain: only the outermost owner is cancelled, and both levels shield their
    // clean-up.
    auto outer_cleanup = [&]() -> awaitable<void> { co_await finish_cleanup(inner()); };
    Task<void> owner = co_await spawn(finish_cleanup(outer_cleanup()));
    co_await sleep(1ms);
    owner.cancel();
    co_await sleep(1ms);
    EXPECT_FALSE(owner.done());
    gate.set_value();
    co_await wait_all(owner);
    EXPECT_TRUE(inner_finished);
    // The inner drain saw no cancellation, so only the outer one raises one, after inner finished.
    EXPECT_TRUE(owner.cancelled());
  }());
}

// --- bounded close -------------------------------------------------------------------------------
TEST(BoundedClose, AbandonedCloseFinishesLaterAndItsErrorIsConsumed) {
  run([]() -> awaitable<void> {
    Promise<> gate = co_await new_gate();
    Task<void> close_task;
    // The gate stays shut, so the 5ms limit runs out and close_bounded returns normally.
    co_await close_bounded(until_opened(gate.task(), "browser gone"), 5ms, &close_task);
    EXPECT_FALSE(close_task.done());  // only the wait was given up
    gate.set_value();
    co_await wait_all(close_task);
    co_await sleep(0ms);  // the done-callback runs soon after the task finished
    EXPECT_FALSE(close_task.cancelled());
    // The done-callback from close_bounded read "browser gone", so nothing is left unread.
    EXPECT_FALSE(close_task.outcome_unread());
  }());
}

TEST(BoundedClose, FailingCloseIsSwallowedAndCancellationPassesThrough) {
  run([]() -> awaitable<void> {
    // The close fails almost at once, well inside the 10s limit; its failure is swallowed and
    // nothing is thrown here.
    co_await close_bounded(sleep_then_fail(0ms, "close failed"), 10s);  // no error

    Promise<> gate = co_await new_gate();
    Task<void> close_task;
    Task<void> owner = co_await spawn(close_bounded(until_opened(gate.task(), "late"), 10s, &close_task));
    co_await sleep(1ms);
    owner.cancel();
    co_await wait_all(owner);
    // The owner's cancellation came out of close_bounded, while the close it started keeps
    // running.
    EXPECT_TRUE(owner.cancelled());
    EXPECT_FALSE(close_task.done());  // the close goes on
    gate.set_value();
    co_await wait_all(close_task);
    co_await sleep(0ms);
    EXPECT_FALSE(close_task.outcome_unread());
  }());
}

TEST(WaitFor, TimeoutRaisesTimeoutErrorAndValueArrivesWhenInTime) {
  run([]() -> awaitable<void> {
    Promise<> gate = co_await new_gate();
    Task<int> slow = co_await spawn(value_when_opened(gate.task(), 1));
    EXPECT_THROW(co_await wait_for(slow, 2ms), TimeoutError);
    // A 0ms limit on a task that is still running times out at once.
    EXPECT_THROW(co_await wait_for(slow, 0ms), TimeoutError);
    EXPECT_FALSE(slow.done());
    gate.set_value();
    EXPECT_EQ(co_await wait_for(slow, 10s), 1);
    EXPECT_EQ(co_await wait_for(slow, 0ms), 1);  // a finished task needs no time
  }());
}

// --- wait versus shield --------------------------------------------------------------------------
TEST(WaitAndShield, CancellingTheWaiterCancelsTheTaskOnlyThroughWait) {
  run([]() -> awaitable<void> {
    Promise<> gate = co_await new_gate();
    // One waiter for both cases, so the two rounds differ only in wait versus shield.
    auto waiter = [](Task<int> task, bool shielded) -> awaitable<int> {
      if (shielded) co_return co_await shield(task);
      co_return co_await wait(task);
    };

    Task<int> waited = co_await spawn(value_when_opened(gate.task(), 5));
    Task<int> waiting = co_await spawn(waiter(waited, false));
    co_await sleep(1ms);
    waiting.cancel();
    // Cancelling `waiting` reached `waited` through wait, so both finish as cancelled.
    co_await wait_all(waiting, waited);
    EXPECT_TRUE(waited.cancelled());
    EXPECT_TRUE(waiting.cancelled());

    Task<int> shielded = co_await spawn(value_when_opened(gate.task(), 5));
    Task<int> shielding = co_await spawn(waiter(shielded, true));
    co_await sleep(1ms);
    shielding.cancel();
    co_await wait_all(shielding);
    EXPECT_TRUE(shielding.cancelled());
    // The shield kept the cancellation from reaching `shielded`, which still waits on the gate.
    EXPECT_FALSE(shielded.done());
    gate.set_value();
    // `waited` was cancelled but the gate was not, because value_when_opened shields it; otherwise
    // this round could not finish.
    EXPECT_EQ(co_await wait(shielded), 5);
  }());
}

TEST(WaitAndShield, TaskThatSwallowsItsCancellationGivesItsValueToTheWaiter) {
  run([]() -> awaitable<void> {
    auto stubborn = []() -> awaitable<int> {
      try {
        // Cancellation surfaces here as a boost system_error from the sleep. Catching it lets the
        // task go on and return 9.
        co_await sleep(1s);
      } catch (const boost::system::system_error&) {
      }
      co_return 9;
    };
    auto waiter = [](Task<int> task) -> awaitable<int> { co_return co_await wait(task); };
    Task<int> inner = co_await spawn(stubborn());
    Task<int> outer = co_await spawn(waiter(inner));
    co_await sleep(2ms);
    // wait passes the cancel on to `inner`; inner returns 9 anyway, so outer's wait gives 9 and
    // outer ends with a value.
    outer.cancel();
    EXPECT_EQ(co_await shield(outer), 9);
  }());
}

// --- task basics ---------------------------------------------------------------------------------
TEST(TaskBasics, DoneCallbackOnFinishedTaskRunsSoonAndOutcomeIsReadOnce) {
  run([]() -> awaitable<void> {
    Task<void> failed = co_await spawn(sleep_then_fail(0ms, "boom"));
    co_await wait_all(failed);
    // wait_all does not read the outcome, so the failure still counts as unread.
    EXPECT_TRUE(failed.outcome_unread());
    int calls = 0;
    failed.add_done_callback([&](Task<void>& task) {
      ++calls;
      EXPECT_TRUE(task.exception() != nullptr);
    });
    EXPECT_EQ(calls, 0);  // not inside add_done_callback
    co_await sleep(0ms);
    EXPECT_EQ(calls, 1);
    // Calling exception() in the callback was enough to mark the outcome read.
    EXPECT_FALSE(failed.outcome_unread());
    EXPECT_THROW(failed.result(), std::runtime_error);  // may be read again
  }());
}

TEST(TaskBasics, AnErrorNobodyReadIsReportedOnceTheTaskIsGone) {
  // Builds a body that leaves one failed task behind; with `consume`, a callback reads its error
  // first.
  auto leave_error = [](bool consume) {
    return [consume]() -> awaitable<void> {
      Task<void> failed = co_await spawn(sleep_then_fail(0ms, "lost failure"));
      if (consume) failed.add_done_callback([](Task<void>& task) { task.exception(); });
      co_await wait_all(failed);
      // The extra turn lets the done-callback run before the body and the task handle go away.
      co_await sleep(0ms);
    };
  };
  ::testing::internal::CaptureStderr();
  run(leave_error(false)());
  std::string unread = ::testing::internal::GetCapturedStderr();
  // run reports the never-read failure on standard error, prefixed "never read: ".
  EXPECT_NE(unread.find("never read: lost failure"), std::string::npos) << unread;

  ::testing::internal::CaptureStderr();
  run(leave_error(true)());
  // The callback consumed the error, so nothing is printed.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST(TaskBasics, CallbacksRunInOrderAfterFinishing) {
  run([]() -> awaitable<void> {
    std::vector<int> order;
    Task<void> task = co_await spawn(sleep(1ms));
    task.add_done_callback([&](Task<void>&) { order.push_back(1); });
    task.add_done_callback([&](Task<void>&) { order.push_back(2); });
    // Both callbacks were registered before the task finished. The sleep(0ms) after the wait gives
    // them their turn.
    co_await wait(task);
    co_await sleep(0ms);
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
  }());
}

TEST(TaskBasics, CancelledBeforeItRunsNeverRunsAndReportsCancellation) {
  run([]() -> awaitable<void> {
    bool ran = false;
    auto body = [&]() -> awaitable<void> {
      ran = true;
      co_return;
    };
    // Cancelled straight after spawn, before the loop has run any of its body.
    Task<void> task = co_await spawn(body());
    EXPECT_TRUE(task.cancel());
    co_await wait_all(task);
    EXPECT_FALSE(ran);
    EXPECT_TRUE(task.cancelled());
    EXPECT_FALSE(task.cancel());  // already finished
    // For a cancelled task, exception() throws the cancellation as system_error rather than
    // returning it.
    EXPECT_THROW(task.exception(), boost::system::system_error);
    EXPECT_FALSE(task.outcome_unread());
  }());
}

TEST(TaskBasics, CancellationWhileRunningReachesTheNextWait) {
  run([]() -> awaitable<void> {
    int steps = 0;
    auto self_cancelling = [&]() -> awaitable<void> {
      Executor ex = co_await asio::this_coro::executor;
      // ex.task() names the running task; the cancel only becomes pending and takes effect at the
      // next wait.
      AnyTask(ex.task()).cancel();
      ++steps;  // still runs: nothing waits here
      co_await sleep(1s);
      ++steps;
    };
    Task<void> task = co_await spawn(self_cancelling());
    auto start = Clock::now();
    co_await wait_all(task);
    // 500ms is far below the 1s sleep, so a pass shows the sleep was cut short.
    EXPECT_LT(Clock::now() - start, 500ms);
    EXPECT_EQ(steps, 1);
    EXPECT_TRUE(task.cancelled());
  }());
}

TEST(TaskBasics, CancelReachesARawAsioTimer) {
  run([]() -> awaitable<void> {
    auto raw = []() -> awaitable<void> {
      // A plain asio timer, not the library's sleep, so this shows cancel reaches asio operations
      // too.
      asio::steady_timer timer(co_await asio::this_coro::executor, 1s);
      co_await timer.async_wait(use_awaitable);
    };
    Task<void> task = co_await spawn(raw());
    co_await sleep(2ms);
    task.cancel();
    auto start = Clock::now();
    co_await wait_all(task);
    EXPECT_LT(Clock::now() - start, 500ms);
    EXPECT_TRUE(task.cancelled());
  }());
}

TEST(TaskBasics, CancellationInTheTurnAWaitEndsIsKeptForTheNextWait) {
  run([]() -> awaitable<void> {
    bool passed_second_wait = false;
    auto body = [&](Task<void> first) -> awaitable<void> {
      co_await shield(first);
      co_await sleep(1s);
      passed_second_wait = true;
    };
    Task<void> first = co_await spawn(sleep(1ms));
    Task<void> waiter = co_await spawn(body(first));
    // When `first` finishes, its waiter is resumed in a later turn; cancel it from a done-callback
    // in between.
    first.add_done_callback([&](Task<void>&) { waiter.cancel(); });
    co_await wait_all(waiter);
    // The cancellation set between the end of the shield and the waiter's resume was kept and hit
    // the 1s sleep.
    EXPECT_FALSE(passed_second_wait);
    EXPECT_TRUE(waiter.cancelled());
  }());
}

TEST(Run, ReturnsTheValueRethrowsTheErrorAndCancelsLeftoverTasks) {
  // run returns the main coroutine's value and rethrows its failure.
  EXPECT_EQ(run([]() -> awaitable<int> { co_return 42; }()), 42);
  EXPECT_THROW(run(sleep_then_fail(0ms, "main failed")), std::runtime_error);

  Task<void> leftover;
  // The sleep is spawned but never awaited; run cancels it when main ends instead of blocking for
  // 10s.
  run([&]() -> awaitable<void> { leftover = co_await spawn(sleep(10s)); }());
  EXPECT_TRUE(leftover.done());
  EXPECT_TRUE(leftover.cancelled());
}

// --- wait_all (what a reader's drain needs) ------------------------------------------------------
// Waits for a snapshot of tasks at most `limit`, cancels what still runs then, and drops outcomes;
// its own cancellation cancels the snapshot's running tasks and passes through.
awaitable<void> drain(std::vector<AnyTask> snapshot, bool cancel, Duration limit) {
  if (cancel) {
    // With `cancel`, everything is cancelled up front, so the bounded wait below usually ends at
    // once.
    for (auto& task : snapshot) task.cancel();
  }
  // An empty snapshot has nothing to wait for, so it returns without calling wait_all.
  if (snapshot.empty()) co_return;
  std::exception_ptr error;
  bool all_done = false;
  try {
    // With a limit, wait_all returns false when it runs out and leaves the tasks running (see the
    // test below).
    all_done = co_await wait_all(snapshot, limit);
  } catch (...) {
    error = std::current_exception();
  }
  // On timeout or on the drainer's own cancellation, whatever still runs is cancelled and waited
  // for without a limit, so no task outlives the drain.
  if (error || !all_done) {
    for (auto& task : snapshot) task.cancel();
    co_await wait_all(snapshot);
  }
  // Dropping the outcomes keeps failures like "bad body" from being reported as never read.
  for (auto& task : snapshot) task.discard_outcome();
  if (error) std::rethrow_exception(error);
}

TEST(WaitAll, DrainCancelsWhatOutlivesTheLimitAndDropsOutcomes) {
  run([]() -> awaitable<void> {
    Task<void> quick_failure = co_await spawn(sleep_then_fail(0ms, "bad body"));
    Task<void> hanging = co_await spawn(sleep(10s));
    auto start = Clock::now();
    // `hanging` sleeps 10s, the limit is 50ms; the 5s bound shows drain cancelled it rather than
    // waiting.
    co_await drain(tasks_of(quick_failure, hanging), false, 50ms);
    EXPECT_LT(Clock::now() - start, 5s);
    EXPECT_TRUE(hanging.cancelled());
    EXPECT_FALSE(quick_failure.cancelled());
    EXPECT_FALSE(quick_failure.outcome_unread());

    Task<void> cleared = co_await spawn(sleep(10s));
    co_await drain(tasks_of(cleared), true, 10s);  // cancel first: no wait for the limit
    EXPECT_TRUE(cleared.cancelled());
  }());
}

TEST(WaitAll, LimitGivesUpOnlyTheWaitAndCancellationOfTheDrainerCancelsTheSnapshot) {
  run([]() -> awaitable<void> {
    Promise<> gate = co_await new_gate();
    Task<void> slow = co_await spawn(until_opened(gate.task()));
    // The limit runs out while the gate is shut; the result is false and `slow` is not cancelled.
    EXPECT_FALSE(co_await wait_all(tasks_of(slow), 1ms));
    EXPECT_FALSE(slow.done());
    gate.set_value();
    EXPECT_TRUE(co_await wait_all(tasks_of(slow), 10s));

    Task<void> hanging = co_await spawn(sleep(10s));
    Task<void> drainer = co_await spawn(drain(tasks_of(hanging), false, 10s));
    co_await sleep(1ms);
    // Cancelling the drainer during its 10s wait makes drain cancel and await `hanging`, then
    // rethrow.
    drainer.cancel();
    co_await wait_all(drainer);
    EXPECT_TRUE(drainer.cancelled());
    EXPECT_TRUE(hanging.cancelled());
  }());
}

// --- task-local values ---------------------------------------------------------------------------
ContextVar<std::string> guard_var;

TEST(ContextVar, ConcurrentTasksNeverSeeEachOthersValues) {
  run([]() -> awaitable<void> {
    auto worker = [](std::string name) -> awaitable<std::vector<std::string>> {
      std::vector<std::string> seen;
      // set returns a token; reset with it restores whatever value was there before.
      auto token = guard_var.set(name);
      for (int i = 0; i < 5; ++i) {
        co_await sleep(1ms);
        // value_or("none") stands for no value set in this task.
        seen.push_back(guard_var.get().value_or("none"));
      }
      guard_var.reset(token);
      seen.push_back(guard_var.get().value_or("none"));
      co_return seen;
    };
    Task<std::vector<std::string>> a = co_await spawn(worker("douyin"));
    Task<std::vector<std::string>> b = co_await spawn(worker("kuaishou"));
    auto seen_a = co_await wait(a);
    auto seen_b = co_await wait(b);
    EXPECT_EQ(seen_a, (std::vector<std::string>{"douyin", "douyin", "douyin", "douyin", "douyin", "none"}));
    EXPECT_EQ(seen_b,
              (std::vector<std::string>{"kuaishou", "kuaishou", "kuaishou", "kuaishou", "kuaishou", "none"}));
    // The workers' sets never reached this spawning task.
    EXPECT_FALSE(guard_var.get().has_value());
  }());
}

TEST(ContextVar, ChildSpawnedInsideASetValueSeesItOneSpawnedBeforeDoesNot) {
  run([]() -> awaitable<void> {
    auto observe = [](Duration delay) -> awaitable<std::string> {
      co_await sleep(delay);
      co_return guard_var.get().value_or("none");
    };
    // Spawned before the set, so it must see no value even though it reads after the set.
    Task<std::string> before = co_await spawn(observe(5ms));
    auto token = guard_var.set("douyin");
    Task<std::string> inside = co_await spawn(observe(5ms));
    // A child's own set stays in the child.
    auto setter = []() -> awaitable<void> {
      // Set without reset in the child; the parent's value must stay "douyin".
      guard_var.set("weibo");
      co_return;
    };
    co_await wait(co_await spawn(setter()));
    EXPECT_EQ(guard_var.get(), "douyin");
    guard_var.reset(token);
    EXPECT_EQ(co_await wait(before), "none");
    EXPECT_EQ(co_await wait(inside), "douyin");  // a copy taken at spawn, not a live view
  }());
}

TEST(ContextVar, SynchronousCodeOnTheLoopSpawnsWithTheRunningTasksValues) {
  run([]() -> awaitable<void> {
    std::vector<Task<std::string>> captured;
    // Plays an event listener called synchronously from inside a task.
    auto listener = [&] {
      // spawn with current_executor() from plain synchronous code takes the running task's values
      // at the moment of the call.
      captured.push_back(spawn(current_executor(), []() -> awaitable<std::string> {
        co_return guard_var.get().value_or("none");
      }()));
    };
    auto token = guard_var.set("tencent");
    listener();
    guard_var.reset(token);
    // Called after the reset, so this child sees no value.
    listener();
    EXPECT_EQ(co_await wait(captured[0]), "tencent");
    EXPECT_EQ(co_await wait(captured[1]), "none");
  }());
}

TEST(ContextVar, NestedSetsRestoreAndForeignTokensAreRefused) {
  run([]() -> awaitable<void> {
    // Built with a fallback of 0, which get() returns when nothing is set.
    ContextVar<int> var(0);
    EXPECT_EQ(var.get(), 0);
    auto outer = var.set(1);
    auto inner = var.set(2);
    EXPECT_EQ(var.get(), 2);
    var.reset(inner);
    EXPECT_EQ(var.get(), 1);
    auto foreign = [&]() -> awaitable<void> {
      // A token made in another task is refused with invalid_argument.
      EXPECT_THROW(var.reset(outer), std::invalid_argument);
      co_return;
    };
    co_await wait(co_await spawn(foreign()));
    var.reset(outer);
    // Resetting the outer token brings the fallback back, not an earlier set.
    EXPECT_EQ(var.get(), 0);  // back to the fallback
  }());
}

// --- promises ------------------------------------------------------------------------------------
TEST(Promise, SetByHandWakesWaitersAndCancellingAWaiterCancelsIt) {
  run([]() -> awaitable<void> {
    Executor loop = co_await asio::this_coro::executor;
    Promise<std::string> reply(loop);
    auto answer = [](Promise<std::string> promise) -> awaitable<void> {
      co_await sleep(2ms);
      // set_value returns true the first time and false once the promise is settled.
      EXPECT_TRUE(promise.set_value("pong"));
      EXPECT_FALSE(promise.set_value("late"));
    };
    Task<void> answering = co_await spawn(answer(reply));
    EXPECT_EQ(co_await wait(reply.task()), "pong");
    co_await wait(answering);

    Promise<> never(loop);
    auto waiter = [](Task<void> task) -> awaitable<void> { co_await wait(task); };
    Task<void> waiting = co_await spawn(waiter(never.task()));
    co_await sleep(1ms);
    // Cancelling the waiter reaches the promise's task through wait, so the promise can no longer
    // be set.
    waiting.cancel();
    co_await wait_all(waiting);
    EXPECT_TRUE(waiting.cancelled());
    EXPECT_TRUE(never.task().cancelled());
    EXPECT_FALSE(never.set_value());

    Promise<int> failing(loop);
    failing.set_exception(std::make_exception_ptr(std::runtime_error("no reply")));
    // set_exception makes the task fail, and shield rethrows that failure.
    EXPECT_THROW(co_await shield(failing.task()), std::runtime_error);
  }());
}

// --- worker threads ------------------------------------------------------------------------------
TEST(RunInThread, RunEndsOnlyAfterTheWorkerHasLetGoOfTheLoop) {
  // A worker finishing just as the run ends must not touch the io_context after it is gone.
  for (int i = 0; i < 300; ++i) {
    // 300 short runs make it likely that the worker finishes just as run ends at least once.
    int value = run([]() -> awaitable<int> {
      auto quick = [] { return 1; };
      Task<int> work = co_await run_in_thread(std::move(quick));
      // shield waits for the thread's result without passing a cancellation on to the worker.
      co_return co_await shield(work);
    }());
    ASSERT_EQ(value, 1);
  }
}

TEST(RunInThread, ResultComesBackAndCancellationNeedsAStopSignal) {
  run([]() -> awaitable<void> {
    Task<std::thread::id> same = co_await run_in_thread([] { return std::this_thread::get_id(); });
    // The callable ran on a thread other than the loop's.
    EXPECT_NE(co_await shield(same), std::this_thread::get_id());

    Task<int> failing = co_await run_in_thread([]() -> int { throw std::runtime_error("driver failed"); });
    EXPECT_THROW(co_await shield(failing), std::runtime_error);

    // A stoppable blocking driver under a coroutine: a cancellation sets the stop signal, and the
    // cancellation is raised only after the thread has finished.
    std::atomic<bool> thread_finished{false};
    auto driver = [&](std::stop_token stop) {
      while (!stop.stop_requested()) std::this_thread::sleep_for(1ms);
      thread_finished = true;
      return -9;
    };
    auto stoppable = [&]() -> awaitable<int> {
      std::stop_source stop;
      // The token is copied into the lambda. `driver` is captured by reference, which holds
      // because the loop below waits for the thread to finish.
      auto blocking_run = [&driver, token = stop.get_token()] { return driver(token); };
      Task<int> work = co_await run_in_thread(std::move(blocking_run));
      std::exception_ptr error;
      try {
        // A cancellation of the owner ends only this shielded wait; it is caught below while the
        // thread keeps running.
        co_return co_await shield(work);
      } catch (...) {
        error = std::current_exception();
      }
      // The stop is requested before waiting, so the driver's loop can end.
      stop.request_stop();
      EXPECT_FALSE(work.cancel());  // a thread cannot be interrupted
      // Waits until the thread has finished, absorbing any further cancellations; any other error
      // still goes out.
      while (!work.done()) {
        try {
          co_await shield(work);
        } catch (...) {
          if (!is_cancellation(std::current_exception())) throw;
        }
      }
      // Only now is the first cancellation raised again, so the owner never finishes before its
      // thread.
      std::rethrow_exception(error);
    };
    Task<int> owner = co_await spawn(stoppable());
    co_await sleep(5ms);
    owner.cancel();
    co_await wait_all(owner);
    EXPECT_TRUE(owner.cancelled());
    // thread_finished is already true when the owner is seen as cancelled.
    EXPECT_TRUE(thread_finished);
  }());
}

}  // namespace
}  // namespace vaxo::aio
