/*
 * Polls a predicate without blocking the event loop. It suspends on aio::sleep between checks
 * until the predicate holds or a steady-clock deadline passes.
 */
#include "support/wait_until.hpp"

namespace vaxo::testing {

aio::awaitable<bool> wait_until(std::function<bool()> done, std::chrono::milliseconds limit,
                                std::chrono::milliseconds step) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // The predicate is checked before the deadline, so one that already holds returns true even with
  // a zero limit.
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) co_return false;
    co_await aio::sleep(step);
  }
  co_return true;
}

}  // namespace vaxo::testing
