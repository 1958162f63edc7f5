#pragma once
// The vision-model client engine (vaxo_vision_client.so, libcurl): one JSON POST to the service.
#include <string>

#include "common/engine_module.hpp"

namespace vaxo::engines::vision_request {

inline constexpr const char* ENGINE = "vaxo_vision_client";

struct HttpReply {
  long status = 0;
  std::string body;
};

struct Api {
  common::engine_module::EngineHeader header;
  // POSTs `body` as JSON to `url` with the key as a bearer token, within the time limits (ms), and
  // gives the status and the body (at most 16 MiB). Refuses an address that is not https, except
  // plain http to this machine; never follows a redirect. Throws std::runtime_error ("服务地址无效:
  // ...", "服务地址必须使用 https: ...", "请求失败: <curl's reason>").
  HttpReply (*post_json)(const std::string& url, const std::string& body, const std::string& api_key,
                         long connect_ms, long total_ms);
};

// The engine, opened at the first call.
inline const Api& api() {
  static const Api& engine = common::engine_module::load<Api>(ENGINE);
  return engine;
}

}  // namespace vaxo::engines::vision_request
