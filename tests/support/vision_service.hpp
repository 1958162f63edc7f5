#pragma once
// A local HTTP server that plays the vision-model service's chat-completions address and records
// every request it receives (a GET of any address too, with an empty body).
#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace vaxo::testing {

class FakeVisionService {
 public:
  struct Request {
    std::string path;
    std::string authorization;
    std::string content_type;
    std::string body;
  };

  FakeVisionService();
  ~FakeVisionService();
  FakeVisionService(const FakeVisionService&) = delete;
  FakeVisionService& operator=(const FakeVisionService&) = delete;

  // "http://127.0.0.1:<port>".
  std::string origin() const;
  // The base address to hand to the captioner (without "/chat/completions").
  std::string base_url() const;
  // Points the captioner at this server for the life of the object (ZHIPUAI_BASE_URL).
  void install() const;

  // A 200 chat completion whose first choice's message content is `content`.
  void reply_with_content(const std::string& content);
  // Any status and body.
  void reply_raw(int status, const std::string& body);
  // Waits this long before answering.
  void delay(std::chrono::milliseconds wait);

  std::vector<Request> requests() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace vaxo::testing
