#pragma once
// Waiting on the event loop, without blocking it, for something another task or process does.
#include <chrono>
#include <functional>

#include "aio/aio.hpp"

namespace vaxo::testing {

// Checks `done` every `step` until it holds or `limit` has passed (real time); whether it held.
aio::awaitable<bool> wait_until(std::function<bool()> done, std::chrono::milliseconds limit = std::chrono::seconds(10),
                                std::chrono::milliseconds step = std::chrono::milliseconds(10));

}  // namespace vaxo::testing
