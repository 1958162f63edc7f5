// The vision-model client engine: libcurl behind the vision_request table.
#include "engines/vision_request.hpp"

#include <curl/curl.h>

#include <memory>
#include <stdexcept>

namespace vaxo::engines::vision_request {

namespace {

void init_curl_once() {
  // Static initialisation runs curl_global_init once; a failing code stays stored, so every later
  // call throws again.
  static const CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (rc != CURLE_OK) throw std::runtime_error(std::string("libcurl: ") + curl_easy_strerror(rc));
}

bool is_loopback_host(const char* host) {
  // Compared case-insensitively; both the bracketed and the bare IPv6 loopback forms are accepted.
  for (const char* name : {"127.0.0.1", "localhost", "[::1]", "::1"}) {
    if (curl_strequal(host, name)) return true;
  }
  return false;
}

// The key must not travel in the clear: https everywhere, plain http only to this machine.
void check_service_address(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> handle(curl_url(), curl_url_cleanup);
  // A failed handle allocation and an unparsable URL give the same error.
  if (!handle || curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
    throw std::runtime_error("服务地址无效: " + url);
  }
  char* scheme = nullptr;
  char* host = nullptr;
  // The results are not checked: a part that cannot be read leaves its pointer null, which the
  // tests below treat as not allowed.
  curl_url_get(handle.get(), CURLUPART_SCHEME, &scheme, 0);
  curl_url_get(handle.get(), CURLUPART_HOST, &host, 0);
  const bool https = scheme != nullptr && curl_strequal(scheme, "https");
  const bool local_http = scheme != nullptr && curl_strequal(scheme, "http") && host != nullptr && is_loopback_host(host);
  // Both strings are freed before the decision, so neither exit path keeps them.
  curl_free(scheme);
  curl_free(host);
  if (https || local_http) return;
  throw std::runtime_error("服务地址必须使用 https: " + url);
}

constexpr std::size_t MAX_RESPONSE_BYTES = 16 * 1024 * 1024;

std::size_t collect_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* body = static_cast<std::string*>(user);
  const std::size_t n = size * count;
  // Returning less than n makes curl stop the transfer with a write error, which post_json reports
  // as 请求失败. For example, with 16 MiB minus 10 bytes already held, a 100-byte chunk ends the
  // transfer.
  if (body->size() + n > MAX_RESPONSE_BYTES) return 0;  // ends the transfer with a write error
  body->append(data, n);
  return n;
}

HttpReply post_json(const std::string& url, const std::string& body, const std::string& api_key, long connect_ms,
                    long total_ms) {
  init_curl_once();
  // Checked before any connection handle exists, so a refused address never opens one.
  check_service_address(url);
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) throw std::runtime_error("libcurl 初始化失败");
  curl_slist* raw_headers = nullptr;
  raw_headers = curl_slist_append(raw_headers, "Content-Type: application/json");
  raw_headers = curl_slist_append(raw_headers, "Accept: application/json");
  raw_headers = curl_slist_append(raw_headers, ("Authorization: Bearer " + api_key).c_str());
  // An empty Expect header keeps curl from sending 100-continue and waiting for the reply to it
  // before sending the body.
  raw_headers = curl_slist_append(raw_headers, "Expect:");
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(raw_headers, curl_slist_free_all);

  HttpReply reply;
  char error_buffer[CURL_ERROR_SIZE] = {0};
  CURL* h = curl.get();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);  // a redirect must not carry the key elsewhere
  // Timeouts work without signals, as needed when several threads use curl.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, connect_ms);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, total_ms);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
  // The size is given, so the body is sent in full even if it holds a zero byte. Curl reads the
  // body in place, and the body reference keeps it valid until perform returns.
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &reply.body);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);
  const CURLcode rc = curl_easy_perform(h);
  if (rc != CURLE_OK) {
    const std::string detail = error_buffer[0] != '\0' ? error_buffer : curl_easy_strerror(rc);
    throw std::runtime_error("请求失败: " + detail);
  }
  // Any HTTP status, including 4xx and 5xx, counts as success here and goes to the caller with the
  // body.
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &reply.status);
  return reply;
}

const Api engine{{common::engine_module::ENGINE_ABI, ENGINE}, &post_json};

}  // namespace

}  // namespace vaxo::engines::vision_request

extern "C" const vaxo::common::engine_module::EngineHeader* vaxo_engine_api() {
  return &vaxo::engines::vision_request::engine.header;
}
