/*
 * Implements the non-template core of the aio layer: a per-io_context table of live tasks, kept by
 * an asio service and counting worker threads, and the TaskCore state machine. TaskCore turns
 * cancel requests into an immediate terminal signal or a pending flag, and on finish runs internal
 * waiters synchronously before it posts done-callbacks. One WaitOp type serves every wait: on
 * tasks, a timer, or both, and it completes exactly once. drive() runs the loop for aio::run,
 * cancels leftovers, and drains them. Task-local values live in copy-on-write maps, keyed per task
 * or per thread.
 */
#include "aio/aio.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <iostream>
#include <thread>
#include <unordered_map>

namespace vaxo::aio {

namespace {

// The task whose code runs on this thread right now; null outside any task.
thread_local detail::TaskCore* current_task = nullptr;
// Task-local values of code that runs outside any task.
thread_local std::shared_ptr<const detail::ContextValues> thread_values;

}  // namespace

// The running (not yet finished) tasks of one io_context, so that aio::run can cancel what is left.
class detail::LiveTasks {
 public:
  // Keyed by the raw pointer so that ~TaskCore can still remove itself, when its weak_ptr can no
  // longer be locked.
  void add(detail::TaskCore* task, std::weak_ptr<detail::TaskCore> handle) { tasks_[task] = std::move(handle); }
  void remove(detail::TaskCore* task) { tasks_.erase(task); }
  // drive() stops draining the loop once this turns true.
  bool empty() const { return tasks_.empty(); }
  // Worker threads that may still touch the loop; the only members used off the loop's thread.
  void enter_worker() {
    std::lock_guard lock(workers_mutex_);
    ++workers_;
  }
  void leave_worker() {
    std::lock_guard lock(workers_mutex_);
    // Only the last worker to leave wakes wait_for_workers.
    if (--workers_ == 0) workers_done_.notify_all();
  }
  void wait_for_workers() {
    std::unique_lock lock(workers_mutex_);
    workers_done_.wait(lock, [this] { return workers_ == 0; });
  }
  // Returns strong references, skipping tasks already being destroyed. The caller can then call
  // request_cancel, which for a promise finishes the task and erases it from tasks_, without
  // invalidating this iteration.
  std::vector<std::shared_ptr<detail::TaskCore>> snapshot() const {
    std::vector<std::shared_ptr<detail::TaskCore>> out;
    for (const auto& [raw, handle] : tasks_) {
      if (auto task = handle.lock()) out.push_back(std::move(task));
    }
    return out;
  }

 private:
  std::unordered_map<detail::TaskCore*, std::weak_ptr<detail::TaskCore>> tasks_;
  std::mutex workers_mutex_;
  std::condition_variable workers_done_;
  int workers_ = 0;
};

namespace {
using detail::LiveTasks;

// Owns the table of an io_context; tasks hold it too, so one that outlives its io_context is safe.
class LiveTasksService : public asio::execution_context::service {
 public:
  using key_type = LiveTasksService;
  // The static id and key_type let asio::use_service find one LiveTasksService per execution
  // context.
  static inline asio::execution_context::id id;
  explicit LiveTasksService(asio::execution_context& context)
      : asio::execution_context::service(context), table(std::make_shared<LiveTasks>()) {}
  // Nothing to tear down: tasks share ownership of the table, so it lives on past the io_context.
  void shutdown() override {}
  std::shared_ptr<LiveTasks> table;
};

// use_service creates the service the first time it is asked for, so every executor of one
// io_context reaches the same table.
std::shared_ptr<LiveTasks> live_tasks_of(const asio::any_io_executor& loop) {
  asio::execution_context& context = asio::query(loop, asio::execution::context);
  return asio::use_service<LiveTasksService>(context).table;
}

// Rethrows to read the message for the unread-error warning; only called with a non-null error.
std::string describe(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "an error that is not a std::exception";
  }
}

}  // namespace

// --- cancellation -------------------------------------------------------------------------------
bool is_cancellation(const std::exception& error) {
  // Only a boost system_error whose code equals operation_aborted counts; the same code in another
  // exception type does not.
  const auto* system_error = dynamic_cast<const boost::system::system_error*>(&error);
  return system_error != nullptr && system_error->code() == asio::error::operation_aborted;
}

bool is_cancellation(const std::exception_ptr& error) {
  // A null error is a normal finish, not a cancellation.
  if (!error) return false;
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return is_cancellation(e);
  } catch (...) {
    return false;
  }
}

std::exception_ptr make_cancellation() {
  return std::make_exception_ptr(boost::system::system_error(asio::error::operation_aborted));
}

void throw_cancelled() { throw boost::system::system_error(asio::error::operation_aborted); }

Executor current_executor() {
  // The executor carries a strong reference to the running task, so code spawned through it copies
  // that task's values.
  if (current_task == nullptr) throw std::logic_error("aio::current_executor: no task is running on this thread");
  return Executor(current_task->loop(), current_task->shared_from_this());
}

// --- tasks --------------------------------------------------------------------------------------
namespace {
// A default-constructed handle has no core; each AnyTask query goes through this check.
detail::TaskCore& checked(const std::shared_ptr<detail::TaskCore>& core) {
  if (!core) throw std::logic_error("aio: empty task handle");
  return *core;
}
}  // namespace

bool AnyTask::done() const { return checked(core_).done(); }
bool AnyTask::cancelled() const { return checked(core_).cancelled(); }
bool AnyTask::cancel() { return checked(core_).request_cancel(); }

void AnyTask::add_done_callback(std::function<void(AnyTask&)> callback) {
  // The copy keeps the task alive until the posted callback runs, even if this handle is gone by
  // then.
  AnyTask self = *this;
  checked(core_).add_done_callback([self, callback = std::move(callback)]() mutable { callback(self); });
}

std::exception_ptr AnyTask::exception() {
  // read_error runs before the cancelled check: it throws while the task runs, and it marks even a
  // cancelled outcome as read.
  std::exception_ptr error = checked(core_).read_error();
  if (core_->cancelled()) throw_cancelled();
  return error;
}

void AnyTask::discard_outcome() {
  // Marking retrieved silences the destructor's unread-error warning; while running nothing
  // changes.
  if (checked(core_).done()) core_->mark_retrieved();
}

bool AnyTask::outcome_unread() const { return checked(core_).outcome_unread(); }

namespace detail {

// --- resumption scope ---------------------------------------------------------------------------
ResumeScope::ResumeScope(const std::shared_ptr<TaskCore>& task) noexcept
    : task_(task.get()), previous_(current_task) {
  // previous_ is kept so nested resumptions restore the outer task on exit.
  current_task = task_;
}

ResumeScope::~ResumeScope() {
  current_task = previous_;
  // A cancel() that came while the task was running reaches the wait it has just started.
  if (task_ != nullptr) task_->deliver_pending_cancel();
}

// --- task-local values --------------------------------------------------------------------------
const std::shared_ptr<const ContextValues>& current_values() {
  return current_task != nullptr ? current_task->values : thread_values;
}

const void* current_values_owner() {
  // Tokens compare this address: the task's pointer, or the thread's slot outside any task, so a
  // reset in another context is rejected.
  return current_task != nullptr ? static_cast<const void*>(current_task) : static_cast<const void*>(&thread_values);
}

std::shared_ptr<const void> assign_current_value(std::uint64_t id, std::shared_ptr<const void> value) {
  std::shared_ptr<const ContextValues>& slot = current_task != nullptr ? current_task->values : thread_values;
  // Copy on write: a spawned task shares its starter's map until either of them sets a value.
  auto next = slot ? std::make_shared<ContextValues>(*slot) : std::make_shared<ContextValues>();
  // The old value is erased, then the new one is re-inserted unless null. Example: with {3: u},
  // assigning v to id 3 returns u and leaves {3: v}; assigning null leaves {}.
  std::shared_ptr<const void> previous;
  auto it = next->find(id);
  if (it != next->end()) {
    previous = std::move(it->second);
    next->erase(it);
  }
  if (value) next->emplace(id, std::move(value));
  // Swapping the pointer leaves any map already shared with another task unchanged.
  slot = std::move(next);
  return previous;
}

std::uint64_t new_context_var_id() {
  // Atomic and starting at 1, so variables created on any thread get distinct ids.
  static std::atomic<std::uint64_t> next{1};
  return next.fetch_add(1);
}

std::shared_ptr<const ContextValues> values_for_new_task() { return current_values(); }

// --- task core ----------------------------------------------------------------------------------
TaskCore::TaskCore(asio::any_io_executor loop, std::shared_ptr<const ContextValues> initial, Kind kind)
    : values(std::move(initial)), loop_(std::move(loop)), kind_(kind) {}

TaskCore::~TaskCore() {
  // If done, finish() has already removed the task; otherwise it is removed here by raw pointer.
  if (live_ && !done_) live_->remove(this);
  if (outcome_unread()) {
    // Only an error outcome that is not a cancellation and was never read gets reported.
    std::cerr << "aio: a task ended with an error that was never read: " << describe(error_) << std::endl;
  }
}

void TaskCore::register_live() {
  live_ = live_tasks_of(loop_);
  // Needs weak_from_this, so it must run after the shared_ptr owning the task exists, never in the
  // constructor.
  live_->add(this, weak_from_this());
}

bool TaskCore::request_cancel() {
  // Thread tasks refuse, since the thread cannot be stopped; an already finished task refuses as
  // well.
  if (done_ || kind_ == Kind::thread) return false;
  if (kind_ == Kind::promise) {
    finish(make_cancellation());
    return true;
  }
  // A handler in the slot means the coroutine is suspended in a cancellable operation, so it is
  // signalled now. Otherwise the flag waits for run_task, the next WaitOp::start, or the
  // ResumeScope exit. A second request before delivery only sets the same flag again.
  if (attached_ && state_.slot().has_handler()) {
    signal_.emit(asio::cancellation_type::terminal);
  } else {
    pending_cancel_ = true;
  }
  return true;
}

// exchange clears the flag, so a cancellation is delivered once.
bool TaskCore::take_pending_cancel() { return std::exchange(pending_cancel_, false); }

void TaskCore::keep_pending_cancel() {
  if (!done_ && kind_ == Kind::coroutine) pending_cancel_ = true;
}

void TaskCore::deliver_pending_cancel() {
  if (pending_cancel_ && !done_ && attached_ && state_.slot().has_handler()) {
    pending_cancel_ = false;
    signal_.emit(asio::cancellation_type::terminal);
  }
}

void TaskCore::attach(asio::cancellation_state state) {
  state_ = state;
  attached_ = true;
}

// The waiters are moved out before they run: a WaitOp completing here calls remove_waiter on this
// task, and then finds an empty vector rather than one being iterated. Waiters run synchronously;
// callbacks are posted, so they run later, in order, outside any task.
void TaskCore::finish(std::exception_ptr error) {
  done_ = true;
  attached_ = false;
  pending_cancel_ = false;
  cancelled_ = is_cancellation(error);
  error_ = std::move(error);
  if (live_) live_->remove(this);
  auto waiters = std::move(waiters_);
  waiters_.clear();
  for (auto& [id, on_done] : waiters) on_done();
  auto callbacks = std::move(callbacks_);
  callbacks_.clear();
  for (auto& callback : callbacks) asio::post(loop_, std::move(callback));
}

std::exception_ptr TaskCore::read_error() {
  if (!done_) throw std::logic_error("aio: the task has not finished yet");
  retrieved_ = true;
  return error_;
}

void TaskCore::add_done_callback(std::function<void()> callback) {
  if (done_) {
    // Posted even when already done, so a callback never runs inside the caller.
    asio::post(loop_, std::move(callback));
  } else {
    callbacks_.push_back(std::move(callback));
  }
}

std::uint64_t TaskCore::add_waiter(std::function<void()> on_done) {
  // Ids increase from 0 per task; remove_waiter uses them and does nothing for an id that has
  // already fired.
  std::uint64_t id = next_waiter_++;
  waiters_.emplace_back(id, std::move(on_done));
  return id;
}

void TaskCore::remove_waiter(std::uint64_t id) {
  std::erase_if(waiters_, [id](const auto& waiter) { return waiter.first == id; });
}

// --- waiting ------------------------------------------------------------------------------------
namespace {

// The completion handler of a wait, type-erased (move-only).
class WaitCompletion {
 public:
  virtual ~WaitCompletion() = default;
  virtual void complete(WaitEnd end) = 0;
};
template <class Handler>
class WaitCompletionOf : public WaitCompletion {
 public:
  explicit WaitCompletionOf(Handler handler) : handler_(std::move(handler)) {}
  // The handler is moved out; complete() guarantees this runs at most once.
  void complete(WaitEnd end) override { std::move(handler_)(end); }

 private:
  Handler handler_;
};

// One suspended wait of a task: on tasks finishing, on a timer, or both; ends once.
class WaitOp : public std::enable_shared_from_this<WaitOp> {
 public:
  WaitOp(WaitRequest request, Executor executor) : request_(std::move(request)), executor_(std::move(executor)) {}

  void start(asio::cancellation_slot slot, std::unique_ptr<WaitCompletion> handler) {
    handler_ = std::move(handler);
    waiter_ = executor_.task();
    // A cancellation that arrived before this wait ends it at once, without registering on any
    // target.
    if (waiter_ && waiter_->take_pending_cancel()) return complete(WaitEnd::cancelled);
    auto self = shared_from_this();
    for (const auto& target : request_.targets) {
      // Already finished targets are skipped. If every target is finished, the wait ends as
      // finished; with no targets at all (sleep), only the timer can end it.
      if (target->done()) continue;
      ++remaining_;
      // The waiter captures self, keeping the operation alive while it is registered.
      registrations_.emplace_back(target, target->add_waiter([self] { self->target_done(); }));
    }
    if (!request_.targets.empty() && remaining_ == 0) return complete(WaitEnd::finished);
    if (request_.limit) {
      timer_.emplace(executor_.inner());
      timer_->expires_after(*request_.limit);
      // An error here is the cancel() from complete() and is ignored. A zero or negative limit
      // still fires through the loop, so other work gets a turn first.
      timer_->async_wait([self](boost::system::error_code ec) {
        if (!ec) self->complete(self->request_.limit_is_timeout ? WaitEnd::timed_out : WaitEnd::finished);
      });
    }
    if (slot.is_connected()) {
      // The slot comes from the task's cancellation state, which relays every cancellation as
      // terminal.
      slot.assign([self](asio::cancellation_type_t) { self->on_cancel(); });
    }
  }

 private:
  void target_done() {
    if (--remaining_ == 0) complete(WaitEnd::finished);
  }

  void on_cancel() {
    if (completed_) {
      // The wait ended in this very turn, before the task could resume: the cancellation is kept
      // for its next wait instead of being lost.
      if (end_ != WaitEnd::cancelled && waiter_) waiter_->keep_pending_cancel();
      return;
    }
    if (request_.propagate_cancel) {
      bool cancelled_any = false;
      // The loop asks every target, not just until the first one accepts. If none accepts (thread
      // tasks, or targets already finished), the wait ends as cancelled itself.
      for (const auto& target : request_.targets) cancelled_any = target->request_cancel() || cancelled_any;
      if (cancelled_any) return;  // the targets' outcome (normally their cancellation) ends the wait
    }
    complete(WaitEnd::cancelled);
  }

  void complete(WaitEnd end) {
    if (completed_) return;
    completed_ = true;
    end_ = end;
    // Removing registrations drops the waiter lambdas that hold self; without this reference the
    // operation could be freed in the middle of this function.
    auto keep_alive = shared_from_this();
    for (auto& [target, id] : registrations_) target->remove_waiter(id);
    registrations_.clear();
    if (timer_) timer_->cancel();
    // Posted rather than called, so the task resumes in a later turn, under its Executor's
    // ResumeScope, not inside finish() or a cancellation emit.
    asio::post(executor_, [handler = std::move(handler_), end]() mutable { handler->complete(end); });
  }

  WaitRequest request_;
  Executor executor_;
  std::shared_ptr<TaskCore> waiter_;
  std::unique_ptr<WaitCompletion> handler_;
  std::vector<std::pair<std::shared_ptr<TaskCore>, std::uint64_t>> registrations_;
  // Count of targets still running when the wait began; reaching 0 ends the wait.
  std::size_t remaining_ = 0;
  std::optional<asio::steady_timer> timer_;
  bool completed_ = false;
  // Read by on_cancel to tell whether the ended wait already was a cancellation.
  WaitEnd end_ = WaitEnd::finished;
};

}  // namespace

awaitable<WaitEnd> wait_on(WaitRequest request) {
  // The task's own Executor, so the posted completion reinstalls the task when it resumes.
  Executor executor = co_await asio::this_coro::executor;
  auto op = std::make_shared<WaitOp>(std::move(request), executor);
  auto initiation = [op](auto handler) {
    asio::cancellation_slot slot = asio::get_associated_cancellation_slot(handler);
    op->start(slot, std::make_unique<WaitCompletionOf<decltype(handler)>>(std::move(handler)));
  };
  op.reset();  // the initiation holds it
  // Named objects only: GCC 12 destroys some temporaries of a co_await expression twice.
  auto operation = asio::async_initiate<const asio::use_awaitable_t<Executor>&, void(WaitEnd)>(initiation, use_awaitable);
  WaitEnd end = co_await std::move(operation);
  co_return end;
}

// --- running ------------------------------------------------------------------------------------
std::shared_ptr<LiveTasks> enter_worker(TaskCore& task) {
  // Counted on the loop thread before the job is posted, so drive's final wait cannot miss a
  // worker that has not started yet.
  task.live()->enter_worker();
  return task.live();
}

void leave_worker(LiveTasks& live) { live.leave_worker(); }

void drive(asio::io_context& context, TaskCore& main) {
  auto live = live_tasks_of(main.loop());
  // However the run ends, the io_context goes only after every worker thread has let go of it.
  struct WorkersGone {
    LiveTasks& live;
    ~WorkersGone() { live.wait_for_workers(); }
  } workers_gone{*live};
  while (!main.done()) {
    // run_one returns 0 only when the loop has no work left, which means nothing could ever finish
    // main.
    if (context.run_one() == 0) throw std::logic_error("aio::run: the loop stopped before the main task finished");
  }
  // Whatever is still live after main is asked to stop.
  for (const auto& task : live->snapshot()) task->request_cancel();
  for (;;) {
    // An earlier run_one returning 0 leaves the context stopped; restart lets poll and run_one
    // work again.
    if (context.stopped()) context.restart();
    context.poll();
    if (live->empty()) break;
    // Ends when no work remains, even if the table is not empty.
    if (context.run_one() == 0) break;
  }
}

asio::thread_pool& worker_pool() {
  // hardware_concurrency may return 0, so at least 4 threads. The static pool is created on first
  // use and shared by every run.
  static asio::thread_pool pool(std::max(4u, std::thread::hardware_concurrency()));
  return pool;
}

}  // namespace detail

// --- waits that are not templates ---------------------------------------------------------------
awaitable<bool> wait_all(std::vector<AnyTask> tasks, std::optional<Duration> limit) {
  // Returns true at once, without suspending, since there is nothing to wait for.
  if (tasks.empty()) co_return true;
  detail::WaitRequest request;
  for (const auto& task : tasks) request.targets.push_back(task.core());
  request.limit = limit;
  detail::WaitEnd end = co_await detail::wait_on(std::move(request));
  if (end == detail::WaitEnd::cancelled) throw_cancelled();
  // A cancelled wait throws instead; finished gives true and timed_out gives false.
  co_return end == detail::WaitEnd::finished;
}

awaitable<void> sleep(Duration delay) {
  detail::WaitRequest request;
  request.limit = delay;
  // With this false, reaching the delay counts as a normal end rather than a time-out.
  request.limit_is_timeout = false;
  detail::WaitEnd end = co_await detail::wait_on(std::move(request));
  // A cancellation during the sleep is thrown; any other end returns normally.
  if (end == detail::WaitEnd::cancelled) throw_cancelled();
}

}  // namespace vaxo::aio
