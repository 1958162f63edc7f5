#include "publish/owner_guard.hpp"

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include "errors.hpp"

namespace vaxo::publish::owner_guard {

using nlohmann::json;
using owner_proof::OwnerProofError;

// --- the task-local guard ------------------------------------------------------------------------

namespace detail {

aio::ContextVar<Guard>& guard_var() {
  static aio::ContextVar<Guard> guard;  // "vaxo_account_guard", no guard by default
  return guard;
}

}  // namespace detail

AccountGuard::AccountGuard(std::string platform, AccountVerifier verifier)
    : token_(detail::guard_var().set(detail::Guard{std::move(platform), std::move(verifier)})) {}

AccountGuard::~AccountGuard() {
  try {
    detail::guard_var().reset(std::move(token_));
  } catch (const std::exception&) {
    // Left in another task than it was entered in: that task's guard is not ours to change, and a
    // destructor must not throw.
  }
}

AccountGuard account_guard(std::string platform, AccountVerifier verifier) {
  return AccountGuard(std::move(platform), std::move(verifier));
}

bool guard_active(const std::string& platform) {
  const auto guard = detail::guard_var().get();
  return guard && guard->platform == platform;
}

namespace detail {

namespace {

const ledger_faults::HistoryError* history_error_in(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const ledger_faults::HistoryError& history_error) {
    // The exception object lives as long as an exception_ptr refers to it.
    return &history_error;
  } catch (...) {
  }
  throw std::invalid_argument("IdentityStorageError needs a HistoryError");
}

}  // namespace

IdentityStorageError::IdentityStorageError(std::exception_ptr error)
    : IdentityStorageError(error, history_error_in(error)) {}

IdentityStorageError::IdentityStorageError(std::exception_ptr error,
                                           const ledger_faults::HistoryError* history_error)
    : auth::LoginCheckError(history_error->what()), error_(std::move(error)), history_error_(history_error) {}

nlohmann::ordered_json IdentityStorageError::to_result() const { std::rethrow_exception(error_); }

std::function<void()>& history_module_initialiser() {
  static std::function<void()> initialiser;
  return initialiser;
}

namespace {

// A function-local static whose initialiser throws is tried again at the next call, just as a module
// that failed to load is loaded afresh the next time it is needed.
void load_history_module() {
  static const bool loaded = [] {
    if (const auto& initialise = history_module_initialiser()) initialise();
    return true;
  }();
  (void)loaded;
}

}  // namespace

void verify(const std::string& platform, const std::optional<std::string>& identity) {
  const auto guard = guard_var().get();
  if (!guard) return;
  load_history_module();
  if (guard->platform != platform) throw OwnerProofError(false);
  try {
    guard->verifier(identity);
  } catch (const ledger_faults::HistoryError&) {
    throw IdentityStorageError(std::current_exception());
  }
}

}  // namespace detail

void verify_file_account(const std::string& platform, const json& state) {
  detail::verify(platform, owner_proof::identity_from_state(platform, state));
}

// --- self-info endpoints ---------------------------------------------------------------------------

namespace detail {

const std::map<std::string, SelfApi>& SELF_APIS() {
  static const std::map<std::string, SelfApi> table = {
      {"douyin", {"creator.douyin.com", "/aweme/v1/creator/pc/user/info/", "GET", "status_code", 0, {"uid"}}},
      {"kuaishou",
       {"cp.kuaishou.com", "/rest/cp/creator/pc/home/userInfo", "POST", "result", 1,
        {"data", "coreUserInfo", "userId"}}},
      {"xiaohongshu", {"creator.xiaohongshu.com", "/api/galaxy/user/info", "GET", "code", 0, {"data", "userId"}}},
      {"tencent",
       {"channels.weixin.qq.com", "/micro/content/cgi-bin/mmfinderassistant-bin/auth/auth_data", "POST", "errCode", 0,
        {"data", "finderUser", "finderUsername"}}},
      {"baijiahao", {"baijiahao.baidu.com", "/builder/app/appinfo", "GET", "errno", 0, {"data", "user", "id"}}},
      {"weibo", {"weibo.com", "/ajax/getSpaConfig", "GET", "ok", 1, {"data", "uid"}}},
  };
  return table;
}

const SelfApi* self_api(const std::string& platform) {
  const auto& table = SELF_APIS();
  const auto it = table.find(platform);
  return it == table.end() ? nullptr : &it->second;
}

UrlParts split_url(std::string_view url) {
  UrlParts parts;
  // scheme ":" when a ":" comes before any of "/?#" and something precedes it
  const auto scheme_end = url.find_first_of(":/?#");
  if (scheme_end != std::string_view::npos && scheme_end > 0 && url[scheme_end] == ':') {
    parts.scheme = std::string(url.substr(0, scheme_end));
    std::transform(parts.scheme.begin(), parts.scheme.end(), parts.scheme.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    url.remove_prefix(scheme_end + 1);
  }
  if (url.substr(0, 2) == "//") {
    url.remove_prefix(2);
    const auto end = std::min(url.find_first_of("/?#"), url.size());
    parts.netloc = std::string(url.substr(0, end));
    url.remove_prefix(end);
  }
  const auto hash = url.find('#');
  if (hash != std::string_view::npos) {
    parts.fragment = std::string(url.substr(hash + 1));
    url = url.substr(0, hash);
  }
  const auto question = url.find('?');
  if (question != std::string_view::npos) {
    parts.query = std::string(url.substr(question + 1));
    url = url.substr(0, question);
  }
  parts.path = std::string(url);
  return parts;
}

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Length of the valid UTF-8 sequence at the start of `s`, or 0 when it is not one.
std::size_t utf8_sequence_length(std::string_view s) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char lead = b(0);
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (s.size() < length) return 0;
  if (b(1) < low || b(1) > high) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if (b(i) < 0x80 || b(i) > 0xBF) return 0;
  }
  return length;
}

// Percent escapes decoded and the bytes read as UTF-8, each invalid byte replaced by U+FFFD.
std::string form_decode(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      bytes.push_back(' ');
    } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
               hex_value(text[i + 2]) >= 0) {
      bytes.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      bytes.push_back(c);
    }
  }
  std::string decoded;
  decoded.reserve(bytes.size());
  std::string_view rest = bytes;
  while (!rest.empty()) {
    const auto length = utf8_sequence_length(rest);
    if (length == 0) {
      decoded += "\xEF\xBF\xBD";
      rest.remove_prefix(1);
    } else {
      decoded.append(rest.substr(0, length));
      rest.remove_prefix(length);
    }
  }
  return decoded;
}

// Only ASCII letters can lower-case into these names (no other character folds to plain ASCII
// "a", "d", "e", "i", "m", "n", "r", "s" or "u"), so ASCII folding decides them exactly.
bool names_user(std::string name) {
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) {
    return c < 0x80 ? static_cast<char>(std::tolower(c)) : static_cast<char>(c);
  });
  return name == "uid" || name == "userid" || name == "user_id" || name == "username";
}

}  // namespace

bool query_names_user(std::string_view query) {
  while (true) {
    const auto amp = query.find('&');
    const auto piece = query.substr(0, amp);
    const auto equals = piece.find('=');
    // Pieces without "=" or with an empty value part are dropped before anything is decoded.
    if (equals != std::string_view::npos && equals + 1 < piece.size() &&
        names_user(form_decode(piece.substr(0, equals)))) {
      return true;
    }
    if (amp == std::string_view::npos) return false;
    query.remove_prefix(amp + 1);
  }
}

bool is_self_info_reply(const SelfApi& api, std::string_view url, std::string_view method) {
  const auto parts = split_url(url);
  return parts.scheme == "https" && parts.netloc == api.host && parts.path == api.path && parts.fragment.empty() &&
         method == api.method && !query_names_user(parts.query);
}

}  // namespace detail

std::optional<std::string> identity_from_response(const std::string& platform, const json& payload) {
  const auto* api = detail::self_api(platform);
  if (!api || !payload.is_object()) return std::nullopt;
  // The status must be a JSON integer: no boolean, no number with a fraction or exponent, no text.
  const auto status = payload.find(api->status);
  if (status == payload.end() || !status->is_number_integer()) return std::nullopt;
  if (status->is_number_unsigned() ? api->success < 0 ||
                                         status->get<std::uint64_t>() != static_cast<std::uint64_t>(api->success)
                                   : status->get<std::int64_t>() != api->success) {
    return std::nullopt;
  }
  const auto success = payload.find("success");
  if (success != payload.end() && success->is_boolean() && !success->get<bool>()) return std::nullopt;
  const json* current = &payload;
  static const json null_value;
  for (const auto& name : api->owner_path) {
    if (!current->is_object()) return std::nullopt;
    const auto member = current->find(name);
    current = member == current->end() ? &null_value : &*member;
  }
  return owner_proof::identity_digest(platform, *current);
}

// --- the per-page account reader ---------------------------------------------------------------------

namespace detail {

std::chrono::steady_clock::duration drain_limit = std::chrono::seconds(10);

// Runs in the page's isolated world, so page scripts cannot replace fetch or see the reply. The body
// comes back as text once it has proven to be JSON: the reply is read again on our side, where wide
// integers keep their digits (JavaScript numbers would round them).
const char* const SELF_INFO_FETCH_SCRIPT = R"JS(async (address) => {
  const controller = new AbortController();
  const timer = setTimeout(() => controller.abort(), 10000);
  try {
    const reply = await fetch(address, {
      credentials: "include",
      cache: "no-store",
      redirect: "error",
      signal: controller.signal,
      headers: { "X-Requested-With": "XMLHttpRequest", "Accept": "application/json" },
    });
    if (!reply.ok) return null;
    const text = await reply.text();
    JSON.parse(text);
    return { body: text };
  } finally {
    clearTimeout(timer);
  }
})JS";

AccountReader::AccountReader(const std::shared_ptr<browser::Page>& page, std::string platform)
    : page_(page), platform_(std::move(platform)) {
  try {
    // The loop only: holding the creating task itself would keep it alive with the reader.
    executor_ = aio::Executor(aio::current_executor().inner());
  } catch (const std::logic_error&) {
    // Made outside any task: captures start on the loop of the task that delivers the response.
  }
}

std::shared_ptr<AccountReader> AccountReader::create(const std::shared_ptr<browser::Page>& page,
                                                     std::string platform) {
  std::shared_ptr<AccountReader> reader(new AccountReader(page, std::move(platform)));
  std::weak_ptr<AccountReader> weak = reader;
  reader->listener_ = page->on_response([weak](std::shared_ptr<browser::Response> response) {
    if (const auto self = weak.lock()) self->on_response(response);
  });
  return reader;
}

void AccountReader::on_response(const std::shared_ptr<browser::Response>& response) {
  const auto* api = self_api(platform_);
  if (!api) return;
  try {
    if (!response || !is_self_info_reply(*api, response->url(), response->request().method())) return;
  } catch (const std::invalid_argument&) {
    return;  // an address or reply we cannot read is not a self-info reply
  } catch (const TypeError&) {
    return;
  }
  const auto executor = executor_ ? *executor_ : aio::current_executor();
  aio::AnyTask task = aio::spawn(executor, run_capture(shared_from_this(), response));
  tasks_.push_back(task);
  task.add_done_callback([weak = weak_from_this()](aio::AnyTask& done) {
    done.discard_outcome();  // captures swallow their failures; a cancellation is all that is left
    if (const auto self = weak.lock()) self->forget_task(done);
  });
}

aio::awaitable<void> AccountReader::run_capture(std::shared_ptr<AccountReader> self,
                                                std::shared_ptr<browser::Response> response) {
  co_await self->capture(std::move(response));
}

void AccountReader::forget_task(const aio::AnyTask& task) {
  tasks_.erase(std::remove(tasks_.begin(), tasks_.end(), task), tasks_.end());
}

aio::awaitable<void> AccountReader::capture(std::shared_ptr<browser::Response> response) {
  std::exception_ptr failure;
  try {
    if (!response->ok()) co_return;
    // Parsed on our side rather than through json(), so wide account ids keep their digits.
    const std::string body = co_await response->body();
    if (const auto payload = owner_proof::parse_json_exact(body)) {
      if (auto identity = identity_from_response(platform_, *payload)) identities_.insert(std::move(*identity));
    }
  } catch (...) {
    failure = std::current_exception();
  }
  // A reply that cannot be read proves nothing; only a cancellation ends the task otherwise.
  if (failure && aio::is_cancellation(failure)) std::rethrow_exception(failure);
}

aio::awaitable<void> AccountReader::clear() {
  co_await drain(true);
  identities_.clear();
}

aio::awaitable<void> AccountReader::drain(bool cancel) {
  const std::vector<aio::AnyTask> snapshot = tasks_;
  if (cancel) {
    for (auto task : snapshot) task.cancel();
  }
  if (snapshot.empty()) co_return;
  std::exception_ptr cancelled;
  bool finished = false;
  try {
    finished = co_await aio::wait_all(snapshot, drain_limit);
  } catch (...) {
    cancelled = std::current_exception();  // only our own cancellation leaves wait_all
  }
  if (!finished) {
    for (auto task : snapshot) task.cancel();
    if (cancelled) std::rethrow_exception(cancelled);
    co_await aio::wait_all(snapshot);  // the cancelled captures end at their next wait
  }
  // Their done-callbacks may not have run yet; whoever drained must not see them as running.
  for (const auto& task : snapshot) {
    if (task.done()) forget_task(task);
  }
}

aio::awaitable<std::optional<std::string>> AccountReader::get() {
  const auto* api = self_api(platform_);
  const auto page = page_.lock();
  if (!page) throw browser::Error("TargetClosedError", "the page of this account reader is gone");
  const auto location = split_url(page->url().value_or(""));
  if (!api || location.scheme != "https" || location.netloc != api->host) co_return std::nullopt;

  co_await drain(false);
  if (identities_.size() == 1) co_return *identities_.begin();
  if (identities_.size() > 1) co_return std::nullopt;  // the page has shown more than one account
  if (api->method != "GET") co_return std::nullopt;     // never sent by us: only the page's own request counts

  std::optional<std::string> identity;
  std::exception_ptr failure;
  try {
    const json reply = co_await page->evaluate(SELF_INFO_FETCH_SCRIPT, "https://" + api->host + api->path, true);
    json payload;  // null: no successful reply
    if (reply.is_object() && reply.contains("body") && reply["body"].is_string()) {
      if (auto parsed = owner_proof::parse_json_exact(reply["body"].get_ref<const std::string&>())) {
        payload = std::move(*parsed);
      }
    }
    identity = identity_from_response(platform_, payload);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure && aio::is_cancellation(failure)) std::rethrow_exception(failure);
  co_return identity;  // a failed or timed-out request tells nothing
}

aio::awaitable<void> AccountReader::close() {
  if (listener_) {
    if (const auto page = page_.lock()) page->remove_response_listener(*listener_);
    listener_.reset();
  }
  co_await drain(true);
}

}  // namespace detail

std::shared_ptr<detail::AccountReader> page_reader(const browser::Page& page) {
  return std::static_pointer_cast<detail::AccountReader>(page.attribute(READER_ATTRIBUTE));
}

// --- browser account checks ----------------------------------------------------------------------------

std::shared_ptr<detail::AccountReader> begin_owner_guard(const std::shared_ptr<browser::Page>& page,
                                                         const std::string& platform) {
  if (!guard_active(platform)) return nullptr;
  if (!page) throw std::invalid_argument("begin_owner_guard needs a page");
  auto reader = detail::AccountReader::create(page, platform);
  page->set_attribute(READER_ATTRIBUTE, reader);
  return reader;
}

aio::awaitable<void> end_owner_guard(std::shared_ptr<detail::AccountReader> reader) {
  if (!reader) co_return;
  co_await reader->close();
}

aio::awaitable<void> verify_browser_account(const std::shared_ptr<browser::Page>& page, const std::string& platform) {
  if (!detail::guard_var().get()) co_return;  // some guard, for any platform
  const std::shared_ptr<browser::Page> target = page;
  const std::string key = platform;
  std::optional<std::string> identity;
  // No page is a page without a reader: its account cannot be told, and the verifier decides.
  if (const auto reader = target ? page_reader(*target) : nullptr) identity = co_await reader->get();
  detail::verify(key, identity);
}

}  // namespace vaxo::publish::owner_guard
