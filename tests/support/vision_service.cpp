/*
 * Runs an httplib server on a loopback port in a background thread. It answers chat-completion
 * POSTs with a configurable status, body and delay, and logs every request. All settings and the
 * log live in State behind one mutex, which the test thread and the handler threads share. The
 * handlers capture a raw State pointer, which stays valid because the destructor stops and joins
 * the server before state_ is freed. A test typically calls install, sets a reply or a delay, runs
 * the code under test, then reads requests().
 */
#include "support/vision_service.hpp"

#include <httplib.h>

#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

namespace vaxo::testing {

struct FakeVisionService::State {
  httplib::Server server;
  std::thread thread;
  int port = 0;
  mutable std::mutex mutex;
  std::vector<Request> requests;
  // Until a reply is set, a POST gets 200 with an empty JSON object, with no delay.
  int status = 200;
  std::string body = "{}";
  std::chrono::milliseconds wait{0};
};

FakeVisionService::FakeVisionService() : state_(std::make_unique<State>()) {
  State* s = state_.get();
  s->server.Post("/api/paas/v4/chat/completions", [s](const httplib::Request& req, httplib::Response& res) {
    std::chrono::milliseconds wait;
    {
      std::lock_guard lock(s->mutex);
      s->requests.push_back({req.path, req.get_header_value("Authorization"),
                             req.get_header_value("Content-Type"), req.body});
      wait = s->wait;
    }
    // The lock is released during the wait, so requests(), reply_raw and delay can still be
    // called. The status and body are read after the sleep, so a reply changed during the wait is
    // the one that is sent.
    if (wait.count() > 0) std::this_thread::sleep_for(wait);
    std::lock_guard lock(s->mutex);
    res.status = s->status;
    res.set_content(s->body, "application/json");
  });
  // Every GET is logged with an empty content type and body, and answered 404.
  s->server.Get(".*", [s](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(s->mutex);
    s->requests.push_back({req.path, req.get_header_value("Authorization"), "", ""});
    res.status = 404;
  });
  // Binding before the thread starts fixes the port, so origin() is valid as soon as the
  // constructor returns.
  s->port = s->server.bind_to_any_port("127.0.0.1");
  s->thread = std::thread([s] { s->server.listen_after_bind(); });
  while (!s->server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeVisionService::~FakeVisionService() {
  // The server is stopped and joined here, so no handler is still using the captured pointer when
  // state_ is freed.
  state_->server.stop();
  if (state_->thread.joinable()) state_->thread.join();
  ::unsetenv("ZHIPUAI_BASE_URL");
}

std::string FakeVisionService::origin() const { return "http://127.0.0.1:" + std::to_string(state_->port); }

std::string FakeVisionService::base_url() const { return origin() + "/api/paas/v4"; }

// Overwrites any existing value. The destructor unsets the variable whether or not install was
// called.
void FakeVisionService::install() const { ::setenv("ZHIPUAI_BASE_URL", base_url().c_str(), 1); }

void FakeVisionService::reply_with_content(const std::string& content) {
  // ordered_json keeps the keys in insertion order, so the dump begins
  // {"id":"test","choices":[...]}.
  nlohmann::ordered_json body = {
      {"id", "test"},
      {"choices", {{{"index", 0}, {"finish_reason", "stop"}, {"message", {{"role", "assistant"}, {"content", content}}}}}}};
  reply_raw(200, body.dump());
}

void FakeVisionService::reply_raw(int status, const std::string& body) {
  std::lock_guard lock(state_->mutex);
  state_->status = status;
  state_->body = body;
}

void FakeVisionService::delay(std::chrono::milliseconds wait) {
  std::lock_guard lock(state_->mutex);
  state_->wait = wait;
}

std::vector<FakeVisionService::Request> FakeVisionService::requests() const {
  std::lock_guard lock(state_->mutex);
  // Returns a copy taken under the lock, so the caller can read it while the server keeps
  // appending.
  return state_->requests;
}

}  // namespace vaxo::testing
