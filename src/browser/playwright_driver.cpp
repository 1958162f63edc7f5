#include "browser/playwright_driver.hpp"

#include <csignal>


#include "browser/connection.hpp"
#include "browser/remote_objects.hpp"

namespace vaxo::browser {

namespace {

// How long a driver gets to close its browsers and exit after its input closes (its own cap is
// 30 s) before it is killed.
constexpr auto EXIT_GRACE = std::chrono::seconds(35);

// Writing to a driver that died raises SIGPIPE, whose default action ends the whole program.
void ignore_sigpipe_by_default() {
  struct sigaction current {};
  if (::sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) {
    ::signal(SIGPIPE, SIG_IGN);
  }
}

}  // namespace

std::unique_ptr<Driver> async_playwright() { return std::make_unique<PlaywrightDriver>(); }

PlaywrightDriver::~PlaywrightDriver() {
  if (connection_) connection_->shutdown();
  // ~DriverProcess reaps the process (which sees its input closed and ends).
}

awaitable<std::shared_ptr<Playwright>> PlaywrightDriver::start() {
  if (connection_) throw Error("Error", "the automation driver has already been started");
  ignore_sigpipe_by_default();
  const aio::Executor executor = co_await boost::asio::this_coro::executor;
  process_ = DriverProcess::spawn();
  connection_ = std::make_shared<Connection>(executor.inner(), process_.release_input_fd(), process_.release_output_fd(),
                                             make_remote_object);
  connection_->start(nullptr);
  std::exception_ptr failure;
  std::shared_ptr<PlaywrightObject> playwright;
  try {
    Json params = {{"sdkLanguage", "python"}};
    Reply reply = co_await connection_->call("", "initialize", std::move(params), "Playwright.start");
    playwright = reply.object<PlaywrightObject>("playwright");
    if (!playwright) throw Error("Error", "Playwright.start: the driver named no Playwright object");
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    co_await stop();
    std::rethrow_exception(failure);
  }
  co_return playwright;
}

awaitable<void> PlaywrightDriver::stop() {
  if (!connection_ || stopped_) co_return;
  stopped_ = true;
  // A closed input is the driver's signal to close its browsers and exit.
  connection_->close_input();
  const auto deadline = std::chrono::steady_clock::now() + EXIT_GRACE;
  auto pause = std::chrono::milliseconds(2);
  bool killed = false;
  while (!process_.try_reap()) {
    if (!killed && std::chrono::steady_clock::now() >= deadline) {
      process_.kill_now();
      killed = true;
    }
    co_await aio::sleep(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(25));
  }
  connection_->shutdown();
}

}  // namespace vaxo::browser
