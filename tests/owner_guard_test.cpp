/*
 * Tests the per-task account guard and the checks that run under it. A guard marks one platform as
 * guarded for the current coroutine task; verify and verify_file_account then pass an identity
 * digest to that guard's verifier or refuse. identity_from_response pulls an identity out of a
 * platform's self-info reply, and an AccountReader attached to a page either captures those
 * replies or fetches one itself. FakePage and FakeResponse drive the reader without a browser by
 * calling its response listeners directly, while the last test runs it in real Chromium against a
 * local TLS server. Several tests change the process-wide drain_limit and history-module hook.
 */
#include "publish/owner_guard.hpp"

#ifndef CPPHTTPLIB_OPENSSL_SUPPORT  // Debian's package may already ask for it
#define CPPHTTPLIB_OPENSSL_SUPPORT
#endif
#include <httplib.h>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <chrono>
#include <atomic>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "publish/owner_proof.hpp"
#include "support/real_browser.hpp"

namespace og = vaxo::publish::owner_guard;
namespace aio = vaxo::aio;
namespace browser = vaxo::browser;
using nlohmann::json;
using std::nullopt;
using std::optional;
using std::string;
using vaxo::publish::ledger_faults::HistoryError;
using vaxo::publish::owner_proof::identity_digest;
using vaxo::publish::owner_proof::OwnerProofError;
using namespace std::chrono_literals;

namespace {

// A verifier that records every identity it is handed.
struct Recorder {
  // Each verification appends one entry in call order; a nullopt entry means the verifier was
  // handed no identity.
  std::vector<optional<string>> seen;
  // The lambda captures this, so the Recorder must outlive every guard built from it.
  og::AccountVerifier verifier() {
    return [this](const optional<string>& identity) { seen.push_back(identity); };
  }
};

// Accepts every identity by returning normally; the verifiers below refuse by throwing.
const og::AccountVerifier refuse_nothing = [](const optional<string>&) {};

}  // namespace

// --- the guard ---------------------------------------------------------------------------------------

TEST(AccountGuard, NestsAndRestoresOnEveryExit) {
  // Before any guard no platform reads as guarded, and the empty name is not guarded either.
  EXPECT_FALSE(og::guard_active("douyin"));
  EXPECT_FALSE(og::guard_active(""));
  {
    // The returned guard's lifetime bounds the guarded scope; the capitalised name below shows the
    // platform match is case-sensitive.
    auto outer = og::account_guard("douyin", refuse_nothing);
    EXPECT_TRUE(og::guard_active("douyin"));
    EXPECT_FALSE(og::guard_active("kuaishou"));
    EXPECT_FALSE(og::guard_active("Douyin"));
    {
      // While the nested guard lives, only its own platform reads as guarded, not the outer one.
      og::AccountGuard inner("kuaishou", refuse_nothing);
      EXPECT_TRUE(og::guard_active("kuaishou"));
      EXPECT_FALSE(og::guard_active("douyin"));
    }
    // Leaving the inner scope restores the outer guard.
    EXPECT_TRUE(og::guard_active("douyin"));
    try {
      // This guard is unwound by an exception, which must restore the outer guard just as a normal
      // exit does and pass through unchanged.
      og::AccountGuard failing("weibo", refuse_nothing);
      throw std::out_of_range("from the guarded block");
    } catch (const std::out_of_range& e) {
      EXPECT_STREQ(e.what(), "from the guarded block");
    }
    EXPECT_TRUE(og::guard_active("douyin"));
    EXPECT_FALSE(og::guard_active("weibo"));
  }
  EXPECT_FALSE(og::guard_active("douyin"));
}

namespace {

// Keeps, per task name, the whole sequence of guard_active results, so IsTaskLocal can compare
// complete sequences rather than single values.
struct TaskLog {
  std::map<string, std::vector<bool>> sights;  // task name -> guard_active(its platform) at each look
};

// Sleeps 1ms between looks so other tasks run in between and guards can open or close meanwhile.
aio::awaitable<void> look(TaskLog* log, string name, string platform, int times) {
  for (int i = 0; i < times; ++i) {
    log->sights[name].push_back(og::guard_active(platform));
    co_await aio::sleep(1ms);
  }
}

// Opens its own guard, then keeps looking for it and for the other task's platform.
aio::awaitable<void> guarded_worker(TaskLog* log, string own, string other) {
  // The guard lives for the whole loop, so all five looks at `own` happen while it is open;
  // interleaving with the other worker checks that one task's guard never shows in the other.
  auto guard = og::account_guard(own, refuse_nothing);
  for (int i = 0; i < 5; ++i) {
    log->sights[own].push_back(og::guard_active(own));
    log->sights[own + " sees " + other].push_back(og::guard_active(other));
    co_await aio::sleep(1ms);
  }
}

// Spawn order is the point here: `before` is spawned before the guard opens, `inside` and
// `outlives` while it is open, and each is expected to keep the guard state it was spawned with.
aio::awaitable<void> task_rules(TaskLog* log) {
  // Started before the guard opens: never sees it, even while it is open.
  auto before = co_await aio::spawn(look(log, "before", "douyin", 5));
  {
    auto guard = og::account_guard("douyin", refuse_nothing);
    // Waited on while the guard is still open, so all three of its looks are true.
    auto inside = co_await aio::spawn(look(log, "inside", "douyin", 3));
    co_await aio::wait(inside);
    // Started inside and still running after the guard closed: keeps its copy.
    auto outlives = co_await aio::spawn(look(log, "outlives", "douyin", 3));
    // A zero sleep lets the new task start and take its first look before the guard scope can end.
    co_await aio::sleep(0ms);
    std::vector<aio::AnyTask> earlier;
    // Waiting for `before` keeps the guard open during the rest of its five looks, all of which
    // must still be false.
    earlier.push_back(before);
    co_await aio::wait_all(earlier);
    (void)outlives;
  }
  // Once the scope ends the starter itself has no guard, though `outlives` may still be looking
  // with its own copy.
  log->sights["starter after"].push_back(og::guard_active("douyin"));
  // 10ms outlasts the three 1ms looks of `outlives`, so it has finished before the workers start.
  co_await aio::sleep(10ms);

  // Two concurrent tasks with their own guards on one loop, interleaving.
  auto a = co_await aio::spawn(guarded_worker(log, "douyin", "kuaishou"));
  // Both workers are spawned before either is awaited, so their sleeps interleave on the one loop.
  auto b = co_await aio::spawn(guarded_worker(log, "kuaishou", "douyin"));
  co_await aio::wait(a);
  co_await aio::wait(b);
  // Neither worker's guard leaks back into the starter, so this single value must be false.
  log->sights["starter at end"].push_back(og::guard_active("douyin") || og::guard_active("kuaishou"));
}

}  // namespace

// The expected lengths follow the loop counts above: 5 looks for `before` and for each worker, 3
// for `inside` and `outlives`.
TEST(AccountGuard, IsTaskLocal) {
  TaskLog log;
  aio::run(task_rules(&log));
  EXPECT_EQ(log.sights["before"], std::vector<bool>(5, false));
  EXPECT_EQ(log.sights["inside"], std::vector<bool>(3, true));
  EXPECT_EQ(log.sights["outlives"], std::vector<bool>(3, true));
  EXPECT_EQ(log.sights["starter after"], std::vector<bool>{false});
  EXPECT_EQ(log.sights["douyin"], std::vector<bool>(5, true));
  EXPECT_EQ(log.sights["kuaishou"], std::vector<bool>(5, true));
  EXPECT_EQ(log.sights["douyin sees kuaishou"], std::vector<bool>(5, false));
  EXPECT_EQ(log.sights["kuaishou sees douyin"], std::vector<bool>(5, false));
  EXPECT_EQ(log.sights["starter at end"], std::vector<bool>{false});
}

// --- verification --------------------------------------------------------------------------------------

namespace {
// Puts the history writer's hook back to nothing when a test ends.
struct HistoryHook {
  // The hook is a process-wide slot returned by reference; resetting it stops a hook that captured
  // a test's locals from outliving them.
  ~HistoryHook() { og::detail::history_module_initialiser() = nullptr; }
};
}  // namespace

TEST(Verify, WithoutAGuardNothingIsCalled) {
  HistoryHook restore;
  bool initialised = false;
  // The flag shows whether verification tried to load the history writer.
  og::detail::history_module_initialiser() = [&] { initialised = true; };
  // With no guard open these calls return without throwing, and the verifier-free file check does
  // the same.
  og::detail::verify("douyin", nullopt);
  og::detail::verify("douyin", "sha256-v1:x");
  og::verify_file_account("douyin", json::object());
  EXPECT_FALSE(initialised);  // the history writer is not needed without a guard
}

TEST(Verify, HandsTheIdentityToTheGuardOfTheSamePlatform) {
  Recorder recorder;
  auto guard = og::account_guard("douyin", recorder.verifier());
  og::detail::verify("douyin", nullopt);
  og::detail::verify("douyin", "sha256-v1:abc");
  // The verifier sees identities exactly as passed, nullopt included, in call order.
  EXPECT_EQ(recorder.seen, (std::vector<optional<string>>{nullopt, "sha256-v1:abc"}));

  // Another platform is refused without asking the verifier.
  try {
    // Only douyin is guarded here, so this throws OwnerProofError; seen staying at 2 shows the
    // verifier was not asked.
    og::detail::verify("kuaishou", "sha256-v1:abc");
    FAIL() << "no refusal";
  } catch (const OwnerProofError& e) {
    EXPECT_STREQ(e.what(), "无法核验当前账号身份，已在上传前阻止");
  }
  EXPECT_EQ(recorder.seen.size(), 2u);

  // The account file's identity goes through the same road.
  const json state = {{"origins", json::array({{{"origin", "https://www.douyin.com"},
                                               {"localStorage", json::array({{{"name", "user_info"},
                                                                              {"value", R"({"uid": 42})"}}})}}})}};
  // The state holds a localStorage entry under the platform's origin whose JSON value carries uid
  // 42, so the verifier is expected to get the digest of "42" for douyin.
  og::verify_file_account("douyin", state);
  // A state of the wrong shape still reaches the verifier, as a nullopt identity.
  og::verify_file_account("douyin", json::array());
  ASSERT_EQ(recorder.seen.size(), 4u);
  EXPECT_EQ(recorder.seen[2], identity_digest("douyin", "42"));
  EXPECT_EQ(recorder.seen[3], nullopt);
}

TEST(Verify, VerifierRefusalsTravelAsTheyShould) {
  // A verifier's own OwnerProofError leaves unchanged: the very object.
  auto refusal = std::make_exception_ptr(OwnerProofError(true));
  // The exception is thrown once here and its address noted, so later checks can compare the very
  // object that comes back rather than a copy.
  const void* refusal_object = nullptr;
  try {
    std::rethrow_exception(refusal);
  } catch (const OwnerProofError& e) {
    refusal_object = &e;
  }
  {
    // The verifier rethrows the stored object; verify must let it through without wrapping or
    // copying it.
    auto guard = og::account_guard("weibo", [&](const optional<string>&) { std::rethrow_exception(refusal); });
    try {
      og::detail::verify("weibo", nullopt);
      FAIL();
    } catch (const OwnerProofError& e) {
      EXPECT_EQ(&e, refusal_object);
      EXPECT_STREQ(e.what(), "当前登录账号与原任务不同，已在上传前阻止");
    }
  }
  // Any other error leaves unchanged too.
  {
    auto guard = og::account_guard("weibo", [](const optional<string>&) { throw std::invalid_argument("bad"); });
    EXPECT_THROW(og::detail::verify("weibo", nullopt), std::invalid_argument);
  }
  // A history failure becomes IdentityStorageError, whose to_result rethrows that same object.
  auto history = std::make_exception_ptr(HistoryError("RUN-004", "发布记录写入失败", "检查磁盘"));
  const void* history_object = nullptr;
  try {
    std::rethrow_exception(history);
  } catch (const HistoryError& e) {
    history_object = &e;
  }
  // This guard has no inner scope, so it stays open until the test returns.
  auto guard = og::account_guard("weibo", [&](const optional<string>&) { std::rethrow_exception(history); });
  try {
    og::detail::verify("weibo", "sha256-v1:abc");
    FAIL();
  } catch (const vaxo::publish::auth::LoginCheckError& login_error) {
    // The wrapper is caught through its LoginCheckError base and identified by dynamic_cast; its
    // what() is the HistoryError's message, and error() refers to the stored HistoryError itself.
    const auto* storage = dynamic_cast<const og::detail::IdentityStorageError*>(&login_error);
    ASSERT_NE(storage, nullptr);
    EXPECT_STREQ(storage->what(), "发布记录写入失败");
    EXPECT_EQ(&storage->error(), history_object);
    try {
      (void)login_error.to_result();
      FAIL() << "to_result gave a record";
    } catch (const HistoryError& rethrown) {
      EXPECT_EQ(&rethrown, history_object);
      EXPECT_EQ(rethrown.code, "RUN-004");
    }
  }
}

// Needs a process of its own (as ctest runs it): the history writer loads once per process.
TEST(Verify, HistoryModuleLoadsAtTheFirstGuardedVerification) {
  HistoryHook restore;
  int loads = 0;
  bool fail = true;
  // Counts calls and throws while `fail` is true, acting as a history writer that cannot load yet.
  og::detail::history_module_initialiser() = [&] {
    ++loads;
    if (fail) throw std::runtime_error("history writer unavailable");
  };
  Recorder recorder;
  auto guard = og::account_guard("kuaishou", recorder.verifier());
  // Opening the guard does not load the history writer: loads is still 0 until the first verify.
  EXPECT_TRUE(og::guard_active("kuaishou"));
  // The load failure comes before the platform test, and is tried again next time.
  for (int attempt = 1; attempt <= 2; ++attempt) {
    try {
      // douyin is not the guarded platform, so a platform check would throw OwnerProofError;
      // getting the runtime_error proves the load came first. A failed load is not remembered, so
      // loads reaches 1, then 2.
      og::detail::verify("douyin", nullopt);
      FAIL();
    } catch (const OwnerProofError&) {
      FAIL() << "platform tested before the history writer loaded";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "history writer unavailable");
    }
    EXPECT_EQ(loads, attempt);
  }
  fail = false;
  // The third load succeeds; the next call finds it loaded, so loads ends at 3 and both calls
  // reach the verifier.
  og::detail::verify("kuaishou", nullopt);
  og::detail::verify("kuaishou", nullopt);
  EXPECT_EQ(loads, 3);  // loaded once, then never again
  EXPECT_EQ(recorder.seen.size(), 2u);
}

// --- self-info replies ------------------------------------------------------------------------------

TEST(IdentityFromResponse, ReadsOnlySuccessfulWellFormedReplies) {
  const auto d123 = identity_digest("douyin", "123");
  // The checks below compare against these digests, so the digest must exist.
  ASSERT_TRUE(d123);
  struct Case {
    string platform;
    string payload;
    optional<string> identity;
  };
  // Status fields must be the exact success value and type: douyin's status_code must be the
  // integer 0, not false, 0.0 or "0", and weibo's ok must be 1, not true. Ids may be numbers or
  // strings but not null or arrays, leading zeros drop ("0123" matches 123), an id of "0" gives
  // nothing, and a success field refuses only when it is literally false. Ids wider than 64 bits
  // keep every digit, and bilibili and tk yield nothing.
  const std::vector<Case> cases = {
      {"douyin", R"({"status_code": 0, "uid": 123})", d123},
      {"douyin", R"({"status_code": 0, "uid": "123"})", d123},
      {"douyin", R"({"status_code": 0, "uid": "0123"})", d123},
      {"douyin", R"({"status_code": false, "uid": 123})", nullopt},
      {"douyin", R"({"status_code": 0.0, "uid": 123})", nullopt},
      {"douyin", R"({"status_code": "0", "uid": 123})", nullopt},
      {"douyin", R"({"status_code": 1, "uid": 123})", nullopt},
      {"douyin", R"({"uid": 123})", nullopt},
      {"douyin", R"({"status_code": 0})", nullopt},
      {"douyin", R"({"status_code": 0, "uid": null})", nullopt},
      {"douyin", R"({"status_code": 0, "uid": [123]})", nullopt},
      {"douyin", R"({"status_code": 0, "uid": 123, "success": false})", nullopt},
      {"douyin", R"({"status_code": 0, "uid": 123, "success": 0})", d123},
      {"douyin", R"({"status_code": 0, "uid": 123, "success": null})", d123},
      {"douyin", R"({"status_code": 0, "uid": 123, "success": true})", d123},
      {"douyin", R"({"status_code": 0, "uid": 12345678901234567890123456789})",
       identity_digest("douyin", "12345678901234567890123456789")},
      {"weibo", R"({"ok": true, "data": {"uid": 55}})", nullopt},
      {"weibo", R"({"ok": 1, "data": {"uid": 55}})", identity_digest("weibo", "55")},
      {"kuaishou", R"({"result": 0, "data": {"coreUserInfo": {"userId": 9}}})", nullopt},
      {"kuaishou", R"({"result": 1, "data": {"coreUserInfo": {"userId": 9}}})", identity_digest("kuaishou", "9")},
      {"kuaishou", R"({"result": 1, "data": [{"coreUserInfo": {"userId": 9}}]})", nullopt},
      {"kuaishou", R"({"result": 1, "data": {"coreUserInfo": null}})", nullopt},
      {"xiaohongshu", R"({"code": 0, "data": {"userId": "5f0aB"}})", identity_digest("xiaohongshu", "5f0aB")},
      {"xiaohongshu", R"({"code": 0, "data": {"userId": "0"}})", nullopt},
      {"tencent", R"({"errCode": 0, "data": {"finderUser": {"finderUsername": "v2_x@finder"}}})",
       identity_digest("tencent", "v2_x@finder")},
      {"tencent", R"({"errCode": 0, "data": {"finderUser": {"finderUsername": "0"}}})", nullopt},
      {"baijiahao", R"({"errno": 0, "data": {"user": {"id": 77}}})", identity_digest("baijiahao", "77")},
      {"bilibili", R"({"code": 0, "data": {"mid": 1}})", nullopt},
      {"tk", R"({"status_code": 0, "uid": 123})", nullopt},
  };
  for (const auto& c : cases) {
    // Parsing with parse_json_exact keeps the 29-digit uid case meaningful, since its expected
    // digest is over the full digit string.
    const auto payload = vaxo::publish::owner_proof::parse_json_exact(c.payload);
    ASSERT_TRUE(payload) << c.payload;
    EXPECT_EQ(og::identity_from_response(c.platform, *payload), c.identity) << c.platform << " " << c.payload;
  }
  // Payloads that are not objects (null, an array, a string, a number) give no identity on any
  // listed platform.
  for (const string platform : {"douyin", "kuaishou", "xiaohongshu", "tencent", "baijiahao", "weibo", "tk"}) {
    for (const json& payload : {json(), json::array({1}), json("text"), json(0)}) {
      EXPECT_EQ(og::identity_from_response(platform, payload), nullopt);
    }
  }
}

// --- the reader, on a page of our own ----------------------------------------------------------------

namespace {

// Carries only a method and a URL, the two things these tests vary.
class FakeRequest : public browser::Request {
 public:
  FakeRequest(string method, string url) : method_(std::move(method)), url_(std::move(url)) {}
  string method() const override { return method_; }
  string url() const override { return url_; }

 private:
  string method_, url_;
};

// A reply whose body is given, or never arrives (`hang`).
class FakeResponse : public browser::Response {
 public:
  // The request is given the same URL as the response, so a filter that looks at either sees one
  // address.
  FakeResponse(string url, string method, int status, string body, bool hang = false)
      : url_(url), status_(status), body_(std::move(body)), hang_(hang), request_(std::move(method), url) {}
  string url() const override { return url_; }
  int status() const override { return status_; }
  const browser::Request& request() const override { return request_; }
  aio::awaitable<string> body() override {
    // An hour is longer than any test here runs, so a hanging capture keeps running until it is
    // cancelled.
    if (hang_) co_await aio::sleep(1h);
    co_return body_;
  }
  // Throws on a body that is not JSON, as in the HTML reply of
  // CaptureKeepsOnlySuccessfulIdentities.
  aio::awaitable<nlohmann::json> json() override { co_return nlohmann::json::parse(co_await body()); }

 private:
  string url_;
  int status_;
  string body_;
  bool hang_;
  FakeRequest request_;
};

// A page that delivers the responses a test hands it, and answers evaluate with a set reply.
class FakePage : public browser::Page {
 public:
  // One record per evaluate call, so tests can check the script, its argument and whether it ran
  // isolated.
  struct Evaluation {
    string script;
    json arg;
    bool isolated;
  };

  explicit FakePage(string url) : url_(std::move(url)) {}

  void deliver(const std::shared_ptr<browser::Response>& response) {
    // Listeners are copied first, so a listener that removes itself or another during delivery
    // does not invalidate the loop.
    auto listeners = listeners_;
    for (auto& [id, listener] : listeners) listener(response);
  }
  std::size_t listener_count() const { return listeners_.size(); }

  // Navigation only changes the URL; no responses are produced by it.
  aio::awaitable<void> goto_(const string& url, browser::GotoOptions) override {
    url_ = url;
    co_return;
  }
  aio::awaitable<void> wait_for_timeout(double) override { co_return; }
  optional<string> url() const override { return url_; }
  // Members the reader tests do not use return null.
  std::shared_ptr<browser::BrowserContext> context() const override { return nullptr; }
  std::shared_ptr<browser::Locator> locator(const string&) override { return nullptr; }
  bool is_closed() const override { return false; }
  ListenerId on_response(ResponseListener listener) override {
    // Ids start at 1 and only grow, so a removed id is never handed out again.
    listeners_[++next_id_] = std::move(listener);
    return next_id_;
  }
  void remove_response_listener(ListenerId id) override { listeners_.erase(id); }
  aio::awaitable<json> evaluate(const string& script, const json& arg, bool isolated) override {
    evaluations.push_back({script, arg, isolated});
    // The page sees the reply of its own request, like any other.
    if (reply_seen_by_page) deliver(reply_seen_by_page);
    if (evaluate_fails) throw browser::Error("Error", "fetch failed");
    co_return evaluate_result;
  }
  aio::awaitable<void> close() override { co_return; }

  std::vector<Evaluation> evaluations;
  json evaluate_result;
  bool evaluate_fails = false;
  std::shared_ptr<browser::Response> reply_seen_by_page;

 private:
  string url_;
  std::map<ListenerId, ResponseListener> listeners_;
  ListenerId next_id_ = 0;
};

// The self-info endpoint the douyin reader listens for, and an upload page on the same host.
const string DOUYIN_API = "https://creator.douyin.com/aweme/v1/creator/pc/user/info/";
const string DOUYIN_PAGE = "https://creator.douyin.com/creator-micro/content/upload";

// douyin_body(42) gives {"status_code": 0, "uid": 42}, a successful reply.
string douyin_body(int uid) { return R"({"status_code": 0, "uid": )" + std::to_string(uid) + "}"; }

std::shared_ptr<browser::Response> reply(const string& url, const string& body = douyin_body(42),
                                         const string& method = "GET", int status = 200, bool hang = false) {
  // With the defaults this is a 200 GET reply carrying uid 42 that arrives at once.
  return std::make_shared<FakeResponse>(url, method, status, body, hang);
}

// Runs `body` on a fresh loop with a page, its reader for `platform` and a guard for it.
template <class Body>
void with_reader(const string& platform, const string& page_url, Body body) {
  // Inputs are coroutine parameters, copied into the coroutine frame, so they stay valid for the
  // whole run.
  aio::run([](string platform, string page_url, Body body) -> aio::awaitable<void> {
    // The guard opens before begin_owner_guard, which returns null without one, as browser_checks
    // shows.
    auto guard = og::account_guard(platform, refuse_nothing);
    auto page = std::make_shared<FakePage>(page_url);
    auto reader = og::begin_owner_guard(page, platform);
    if (!reader) throw std::logic_error("no reader");
    co_await body(page, reader);
  }(platform, page_url, std::move(body)));
}

using PagePtr = std::shared_ptr<FakePage>;
using ReaderPtr = std::shared_ptr<og::detail::AccountReader>;

}  // namespace

// Each case delivers one reply, checks at once whether a capture started, drains, then clears so
// cases do not add up. The scheme may differ in case but the host may not; any port, userinfo,
// path change, fragment text, non-GET method, or query parameter naming a user with a value (uid,
// userid in any case, user_id, username, percent-encoded too) rejects the reply.
TEST(AccountReader, FilterTakesOnlyTheExactSelfInfoReply) {
  struct Case {
    string url;
    string method;
    bool taken;
  };
  const std::vector<Case> cases = {
      {DOUYIN_API, "GET", true},
      {"HTTPS://creator.douyin.com/aweme/v1/creator/pc/user/info/", "GET", true},
      {DOUYIN_API + "?aid=2906&device_platform=webapp", "GET", true},
      {DOUYIN_API + "#", "GET", true},
      {DOUYIN_API + "?uid", "GET", true},
      {DOUYIN_API + "?uid=", "GET", true},
      {DOUYIN_API + "?&&uid=&x=1", "GET", true},
      {DOUYIN_API + "?name=uid", "GET", true},
      {DOUYIN_API + "?uidx=1", "GET", true},
      {DOUYIN_API + "?uid=1", "GET", false},
      {DOUYIN_API + "?a=1&USERID=7", "GET", false},
      {DOUYIN_API + "?UserId=7", "GET", false},
      {DOUYIN_API + "?user_id=7", "GET", false},
      {DOUYIN_API + "?username=bob", "GET", false},
      {DOUYIN_API + "?user%5Fid=7", "GET", false},
      {DOUYIN_API + "?u%69d=7", "GET", false},
      {DOUYIN_API + "?uid=+", "GET", false},       // a blank is a value
      {DOUYIN_API + "?user+id=7", "GET", true},    // "user id" names no user
      {DOUYIN_API + "?uid%FF=7", "GET", true},
      {DOUYIN_API + "#top", "GET", false},
      {"https://creator.douyin.com:443/aweme/v1/creator/pc/user/info/", "GET", false},
      {"https://me@creator.douyin.com/aweme/v1/creator/pc/user/info/", "GET", false},
      {"https://Creator.douyin.com/aweme/v1/creator/pc/user/info/", "GET", false},
      {"https://creator.douyin.com/aweme/v1/creator/pc/user/info", "GET", false},
      {"https://creator.douyin.com/aweme/v1/creator/pc/user/info//", "GET", false},
      {"https://creator.douyin.com/aweme/v1/creator/pc/user/%69nfo/", "GET", false},
      {"http://creator.douyin.com/aweme/v1/creator/pc/user/info/", "GET", false},
      {"https://www.douyin.com/aweme/v1/creator/pc/user/info/", "GET", false},
      {DOUYIN_API, "POST", false},
      {DOUYIN_API, "get", false},
      {"https://[::1/aweme/v1/creator/pc/user/info/", "GET", false},
      {"", "GET", false},
      {"not a url", "GET", false},
  };
  with_reader("douyin", DOUYIN_PAGE, [&cases](PagePtr page, ReaderPtr reader) -> aio::awaitable<void> {
    for (const auto& c : cases) {
      page->deliver(reply(c.url, douyin_body(42), c.method));
      // Read before any await, so the listener must start its capture synchronously inside
      // deliver.
      EXPECT_EQ(reader->running_captures(), c.taken ? 1u : 0u) << c.url << " " << c.method;
      co_await reader->drain();
      EXPECT_EQ(reader->identities().size(), c.taken ? 1u : 0u) << c.url << " " << c.method;
      co_await reader->clear();
    }
  });
}

TEST(AccountReader, PostEndpointsAndOtherHosts) {
  with_reader("kuaishou", "https://cp.kuaishou.com/article/publish/video",
              [](PagePtr page, ReaderPtr reader) -> aio::awaitable<void> {
                // For this platform the endpoint only counts as a POST reply; the GET delivered
                // first is ignored.
                const string api = "https://cp.kuaishou.com/rest/cp/creator/pc/home/userInfo";
                const string body = R"({"result": 1, "data": {"coreUserInfo": {"userId": 31}}})";
                page->deliver(reply(api, body, "GET"));
                co_await reader->drain();
                EXPECT_TRUE(reader->identities().empty());
                // Nothing captured on a POST endpoint: the reader never sends it itself.
                EXPECT_EQ(co_await reader->get(), nullopt);
                EXPECT_TRUE(page->evaluations.empty());
                // A POST reply the page made itself is captured, and get then answers from it.
                page->deliver(reply(api, body, "POST"));
                EXPECT_EQ(co_await reader->get(), identity_digest("kuaishou", "31"));
              });
}

TEST(AccountReader, CaptureKeepsOnlySuccessfulIdentities) {
  with_reader("douyin", DOUYIN_PAGE, [](PagePtr page, ReaderPtr reader) -> aio::awaitable<void> {
    // A 500 status, a body that is not JSON and an unsuccessful status_code each end their capture
    // with nothing kept.
    page->deliver(reply(DOUYIN_API, douyin_body(42), "GET", 500));
    page->deliver(reply(DOUYIN_API, "<html>not json</html>"));
    page->deliver(reply(DOUYIN_API, R"({"status_code": 8, "uid": 42})"));
    co_await reader->drain();
    EXPECT_TRUE(reader->identities().empty());
    EXPECT_EQ(reader->running_captures(), 0u);

    page->deliver(reply(DOUYIN_API, douyin_body(42)));
    // "042" digests the same as 42, so the set still holds a single identity.
    page->deliver(reply(DOUYIN_API, R"({"status_code": 0, "uid": "042"})"));
    co_await reader->drain();
    EXPECT_EQ(reader->identities(), std::set<string>{*identity_digest("douyin", "42")});
    EXPECT_EQ(co_await reader->get(), identity_digest("douyin", "42"));
    EXPECT_TRUE(page->evaluations.empty());  // answered from what the page showed

    // A second account makes the answer ambiguous, and the reader does not fetch to settle it.
    page->deliver(reply(DOUYIN_API, douyin_body(43)));
    EXPECT_EQ(co_await reader->get(), nullopt);  // two accounts: cannot tell
    EXPECT_TRUE(page->evaluations.empty());
  });
}

TEST(AccountReader, GetFetchesInTheIsolatedWorldWhenNothingWasSeen) {
  with_reader("douyin", DOUYIN_PAGE, [](PagePtr page, ReaderPtr reader) -> aio::awaitable<void> {
    // evaluate answers with an object whose body field holds the reply text, which the reader
    // reads like a captured reply.
    page->evaluate_result = {{"body", douyin_body(42)}};
    // Delivered during evaluate, so the reader also captures that reply and the next get needs no
    // request.
    page->reply_seen_by_page = reply(DOUYIN_API, douyin_body(42));
    EXPECT_EQ(co_await reader->get(), identity_digest("douyin", "42"));
    EXPECT_EQ(page->evaluations.size(), 1u);
    if (!page->evaluations.empty()) {
      EXPECT_EQ(page->evaluations[0].arg, DOUYIN_API);
      EXPECT_TRUE(page->evaluations[0].isolated);
      EXPECT_EQ(page->evaluations[0].script, og::detail::SELF_INFO_FETCH_SCRIPT);
    }
    // The page saw the reply of that request, so the next answer needs no request.
    EXPECT_EQ(co_await reader->get(), identity_digest("douyin", "42"));
    EXPECT_EQ(page->evaluations.size(), 1u);

    co_await reader->clear();
    page->reply_seen_by_page = nullptr;
    // Null, an empty body object, a body that is not JSON, an unsuccessful reply and a bare string
    // all give nullopt, as does a throwing evaluate below.
    for (const json& result : {json(), json::object({{"body", "{}"}}), json::object({{"body", "not json"}}),
                               json::object({{"body", R"({"status_code": 1, "uid": 42})"}}), json("x")}) {
      page->evaluate_result = result;
      EXPECT_EQ(co_await reader->get(), nullopt) << result.dump();
    }
    page->evaluate_fails = true;
    EXPECT_EQ(co_await reader->get(), nullopt);
  });
}

TEST(AccountReader, GetAnswersAtOnceOffThePlatformsHost) {
  auto saved = og::detail::drain_limit;
  // With a one-hour limit, a drain of the hanging capture would stall the test, so returning
  // quickly proves get did not wait.
  og::detail::drain_limit = 1h;  // any wait would show
  // About:blank, another host, plain http, an explicit port and an empty URL are all off the
  // platform's https host.
  for (const string url : {"about:blank", "https://www.douyin.com/", "http://creator.douyin.com/x",
                           "https://creator.douyin.com:8443/x", ""}) {
    with_reader("douyin", url, [](PagePtr page, ReaderPtr reader) -> aio::awaitable<void> {
      page->deliver(reply(DOUYIN_API, douyin_body(42), "GET", 200, /*hang=*/true));
      EXPECT_EQ(co_await reader->get(), nullopt);
      // The hanging capture is still running, so it is closed explicitly before the loop ends.
      EXPECT_EQ(reader->running_captures(), 1u);
      EXPECT_TRUE(page->evaluations.empty());
      co_await reader->close();
    });
  }
  og::detail::drain_limit = saved;
}

TEST(AccountReader, NoRowMeansNoIdentity) {
  // These platforms still get a reader, since with_reader throws on null, but it captures nothing
  // and never fetches.
  for (const string platform : {"bilibili", "tk"}) {
    with_reader(platform, "https://member.bilibili.com/platform/upload/video/frame",
                [](PagePtr page, ReaderPtr reader) -> aio::awaitable<void> {
                  page->deliver(reply(DOUYIN_API));
                  page->deliver(reply("https://api.bilibili.com/x/web-interface/nav", R"({"code":0})"));
                  EXPECT_EQ(reader->running_captures(), 0u);
                  EXPECT_EQ(co_await reader->get(), nullopt);
                  EXPECT_TRUE(page->evaluations.empty());
                });
  }
}

TEST(AccountReader, DrainGivesUpOnAHangingCaptureAfterItsLimit) {
  // Sets the process-wide limit to 50ms and does not restore it.
  og::detail::drain_limit = 50ms;
  with_reader("douyin", DOUYIN_PAGE, [](PagePtr page, ReaderPtr reader) -> aio::awaitable<void> {
    page->deliver(reply(DOUYIN_API, douyin_body(1), "GET", 200, /*hang=*/true));
    page->deliver(reply(DOUYIN_API, douyin_body(42)));
    // If get fetched it would see uid 7; answering 42 shows it used the finished capture instead.
    page->evaluate_result = {{"body", douyin_body(7)}};
    const auto started = aio::Clock::now();
    // The hanging capture is cancelled and gone; the one that finished counts.
    EXPECT_EQ(co_await reader->get(), identity_digest("douyin", "42"));
    // The drain waits out the full limit before cancelling the hanging capture.
    EXPECT_GE(aio::Clock::now() - started, 50ms);
    EXPECT_EQ(reader->running_captures(), 0u);
    EXPECT_TRUE(page->evaluations.empty());
  });
}

TEST(AccountReader, ClearCancelsRunningCapturesAndForgets) {
  og::detail::drain_limit = 1h;
  with_reader("douyin", DOUYIN_PAGE, [](PagePtr page, ReaderPtr reader) -> aio::awaitable<void> {
    page->deliver(reply(DOUYIN_API, douyin_body(42)));
    // Draining first makes uid 42 a kept identity, so clear is seen to forget finished results as
    // well as cancel the running one.
    co_await reader->drain();
    page->deliver(reply(DOUYIN_API, douyin_body(43), "GET", 200, /*hang=*/true));
    EXPECT_EQ(reader->running_captures(), 1u);
    co_await reader->clear();
    EXPECT_EQ(reader->running_captures(), 0u);
    EXPECT_TRUE(reader->identities().empty());
    // Still listening afterwards.
    page->deliver(reply(DOUYIN_API, douyin_body(44)));
    co_await reader->drain();
    EXPECT_EQ(reader->identities(), std::set<string>{*identity_digest("douyin", "44")});
  });
}

namespace {
// Running drain in a task of its own lets the test cancel it from outside.
aio::awaitable<void> drain_in_task(ReaderPtr reader) { co_await reader->drain(); }
}  // namespace

// Cancelling a task waiting in drain must also cancel the hanging capture it waited on; the extra
// 5ms after wait_all gives that cancellation time to finish.
TEST(AccountReader, CancellingADrainCancelsItsCaptures) {
  og::detail::drain_limit = 1h;
  with_reader("douyin", DOUYIN_PAGE, [](PagePtr page, ReaderPtr reader) -> aio::awaitable<void> {
    page->deliver(reply(DOUYIN_API, douyin_body(43), "GET", 200, /*hang=*/true));
    auto drainer = co_await aio::spawn(drain_in_task(reader));
    co_await aio::sleep(5ms);
    EXPECT_FALSE(drainer.done());
    drainer.cancel();
    std::vector<aio::AnyTask> drainers;
    drainers.push_back(drainer);
    co_await aio::wait_all(drainers);
    EXPECT_TRUE(drainer.cancelled());
    co_await aio::sleep(5ms);
    EXPECT_EQ(reader->running_captures(), 0u);
  });
}

TEST(AccountReader, CloseStopsListening) {
  with_reader("douyin", DOUYIN_PAGE, [](PagePtr page, ReaderPtr reader) -> aio::awaitable<void> {
    page->deliver(reply(DOUYIN_API, douyin_body(42)));
    co_await reader->drain();
    page->deliver(reply(DOUYIN_API, douyin_body(43), "GET", 200, /*hang=*/true));
    // Ending the reader removes its listener and cancels the running capture, but keeps identities
    // captured earlier.
    co_await og::end_owner_guard(reader);
    EXPECT_EQ(page->listener_count(), 0u);
    EXPECT_EQ(reader->running_captures(), 0u);
    page->deliver(reply(DOUYIN_API, douyin_body(44)));
    EXPECT_EQ(reader->running_captures(), 0u);
    EXPECT_EQ(reader->identities(), std::set<string>{*identity_digest("douyin", "42")});
    // page_reader still returns the closed reader afterwards.
    EXPECT_EQ(og::page_reader(*page), reader);  // the page keeps its closed reader
  });
}

// --- browser account checks ------------------------------------------------------------------------------

namespace {

// Walks through one sequence: no guard, a page with no reader, a page of an unguarded platform, a
// reader that answers, then a second reader replacing the first.
aio::awaitable<void> browser_checks(Recorder* recorder) {
  auto page = std::make_shared<FakePage>(DOUYIN_PAGE);
  // No guard: nothing happens.
  EXPECT_EQ(og::begin_owner_guard(page, "douyin"), nullptr);
  // Without a guard nothing is stored on the page under READER_ATTRIBUTE either.
  EXPECT_FALSE(page->has_attribute(og::READER_ATTRIBUTE));
  EXPECT_EQ(og::page_reader(*page), nullptr);
  co_await og::verify_browser_account(page, "douyin");
  co_await og::end_owner_guard(nullptr);

  auto guard = og::account_guard("douyin", recorder->verifier());
  // A page that never got a reader hands null to the verifier.
  co_await og::verify_browser_account(page, "douyin");
  EXPECT_EQ(recorder->seen, (std::vector<optional<string>>{nullopt}));

  // A page of another platform under this guard: no reader, and refused without the verifier.
  auto other = std::make_shared<FakePage>("https://cp.kuaishou.com/article/publish/video");
  // Only douyin is guarded, so kuaishou gets no reader and its check throws before the verifier is
  // reached.
  EXPECT_EQ(og::begin_owner_guard(other, "kuaishou"), nullptr);
  bool refused = false;
  try {
    co_await og::verify_browser_account(other, "kuaishou");
  } catch (const OwnerProofError& e) {
    refused = string(e.what()) == "无法核验当前账号身份，已在上传前阻止";
  }
  EXPECT_TRUE(refused);
  EXPECT_EQ(recorder->seen.size(), 1u);

  // The page's reader answers.
  auto reader = og::begin_owner_guard(page, "douyin");
  EXPECT_NE(reader, nullptr);
  EXPECT_EQ(og::page_reader(*page), reader);
  page->deliver(reply(DOUYIN_API, douyin_body(42)));
  co_await og::verify_browser_account(page, "douyin");
  EXPECT_EQ(recorder->seen.back(), identity_digest("douyin", "42"));

  // A second begin replaces the page's reader.
  auto second = og::begin_owner_guard(page, "douyin");
  EXPECT_EQ(og::page_reader(*page), second);
  // Ending the replaced reader leaves the page's current reader in place.
  co_await og::end_owner_guard(reader);
  co_await og::end_owner_guard(second);
  EXPECT_EQ(og::page_reader(*page), second);
}

aio::awaitable<void> tk_checks(Recorder* recorder) {
  auto guard = og::account_guard("tk", recorder->verifier());
  auto page = std::make_shared<FakePage>("https://www.tiktok.com/tiktokstudio/upload");
  auto reader = og::begin_owner_guard(page, "tk");
  EXPECT_NE(reader, nullptr);
  // This reply carries a status but no user id, so the verifier is expected to receive nullopt.
  page->deliver(reply("https://www.tiktok.com/api/user/detail/", R"({"statusCode":0})"));
  co_await og::verify_browser_account(page, "tk");
  co_await og::end_owner_guard(reader);
}

}  // namespace

TEST(BrowserAccountChecks, FollowTheGuard) {
  Recorder recorder;
  aio::run(browser_checks(&recorder));
  Recorder tk;
  aio::run(tk_checks(&tk));
  EXPECT_EQ(tk.seen, (std::vector<optional<string>>{nullopt}));
}

// --- the reader on real Chromium ---------------------------------------------------------------------
// The platform's own https host is served from 127.0.0.1: Chromium resolves it to a local TLS server
// with a throw-away certificate, so the reader sees exactly the addresses it sees in production.

namespace {

// A throw-away self-signed certificate for `host`.
struct TestCertificate {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  // Makes a P-256 key and a version-3 certificate (X509 counts versions from 0) with serial 1,
  // valid from an hour ago for a day, whose subject CN is `host` and whose issuer equals its
  // subject, then self-signs it with SHA-256.
  explicit TestCertificate(const string& host) {
    key = EVP_EC_gen("P-256");
    cert = X509_new();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(host.c_str()), -1,
                               -1, 0);
    X509_set_issuer_name(cert, name);
    X509_sign(cert, key, EVP_sha256());
  }
  ~TestCertificate() {
    X509_free(cert);
    EVP_PKEY_free(key);
  }
};

// An https server on a free port of 127.0.0.1, on its own thread.
class LocalTlsSite {
 public:
  // certificate_ is declared before server_, so it is built first and its key and certificate
  // exist when the server takes them.
  explicit LocalTlsSite(const string& host) : certificate_(host), server_(certificate_.cert, certificate_.key) {
    // bind_to_any_port picks a free port and returns it, so Chromium can be pointed at it.
    port_ = server_.bind_to_any_port("127.0.0.1");  // listening from here on
  }
  ~LocalTlsSite() {
    // stop makes listen_after_bind return on the server thread, so the join below does not block.
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }
  // Serves on its own thread; set every route before.
  void start() {
    // The thread uses this, so the site must not be moved or destroyed while it serves; the
    // destructor joins it.
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  httplib::SSLServer& server() { return server_; }
  int port() const { return port_; }

 private:
  TestCertificate certificate_;
  httplib::SSLServer server_;
  int port_ = 0;
  std::thread thread_;
};

struct SelfInfoRequest {
  // The headers of one self-info request, recorded on the server thread.
  string cookie, requested_with, accept;
};

// The upload page sets the account's cookie and, as a hostile page might, replaces fetch with one that
// answers for another account.
const char* const UPLOAD_PAGE = R"(<!doctype html><title>upload</title><script>
  window.fetch = async () => new Response(JSON.stringify({status_code: 0, uid: 666}));
</script>)";

aio::awaitable<void> real_reader_run(int port, std::vector<optional<string>>* seen, std::atomic<bool>* redirect) {
  auto driver = browser::async_playwright();
  auto playwright = co_await driver->start();
  auto options = vaxo::testing::chromium_launch_options(true);
  // The resolver rule sends the real host name to the local port, and ignoring certificate errors
  // lets Chromium accept the self-signed certificate.
  options["args"] = json::array({"--host-resolver-rules=MAP creator.douyin.com 127.0.0.1:" + std::to_string(port),
                                 "--ignore-certificate-errors"});
  // The failure is kept and rethrown after the catch, because co_await may not appear inside a
  // handler and driver->stop must still run.
  std::exception_ptr failure;
  try {
    auto real = co_await playwright->chromium().launch(options);
    auto context = co_await real->new_context(nullopt);
    auto page = co_await context->new_page();
    {
      auto guard = og::account_guard("douyin", [seen](const optional<string>& identity) { seen->push_back(identity); });
      auto reader = og::begin_owner_guard(page, "douyin");
      const browser::GotoOptions load;
      // The upload page sets the session cookie but never calls the endpoint itself, so the reader
      // has nothing captured at the first check.
      co_await page->goto_("https://creator.douyin.com/creator-micro/content/upload", load);
      co_await og::verify_browser_account(page, "douyin");  // requests the endpoint in the page
      co_await og::verify_browser_account(page, "douyin");  // answers from the captured reply
      co_await og::end_owner_guard(reader);
    }
    {
      // A fresh page whose endpoint now answers with a redirect: the request refuses to follow it.
      *redirect = true;
      auto second = co_await context->new_page();
      auto guard = og::account_guard("douyin", [seen](const optional<string>& identity) { seen->push_back(identity); });
      auto reader = og::begin_owner_guard(second, "douyin");
      const browser::GotoOptions load;
      co_await second->goto_("https://creator.douyin.com/creator-micro/content/upload", load);
      // The redirected request yields no identity, so the verifier gets nullopt.
      co_await og::verify_browser_account(second, "douyin");
      co_await og::end_owner_guard(reader);
    }
    co_await context->close();
    co_await real->close();
  } catch (...) {
    failure = std::current_exception();
  }
  co_await driver->stop();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace

TEST(AccountReaderInChromium, FetchesInTheIsolatedWorldWithThePagesCookies) {
  LocalTlsSite site("creator.douyin.com");
  std::mutex lock;
  std::vector<string> paths;
  std::vector<SelfInfoRequest> self_info;
  std::atomic<bool> redirect{false};
  // Each handler runs on the server thread, so every shared vector is touched only under `lock`.
  site.server().Get("/creator-micro/content/upload", [&](const httplib::Request& request, httplib::Response& reply) {
    std::lock_guard<std::mutex> hold(lock);
    paths.push_back(request.path);
    reply.set_header("Set-Cookie", "sessionid=s3cr3t; Path=/; Secure");
    reply.set_content(UPLOAD_PAGE, "text/html; charset=utf-8");
  });
  site.server().Get("/aweme/v1/creator/pc/user/info/", [&](const httplib::Request& request, httplib::Response& reply) {
    std::lock_guard<std::mutex> hold(lock);
    paths.push_back(request.path);
    self_info.push_back({request.get_header_value("Cookie"), request.get_header_value("X-Requested-With"),
                         request.get_header_value("Accept")});
    if (redirect) {
      reply.set_redirect("https://creator.douyin.com/elsewhere");
      return;
    }
    // Only a request carrying the page's cookie gets the identity, so a successful answer shows
    // the fetch sent the page's cookies.
    const bool logged_in = request.get_header_value("Cookie").find("sessionid=s3cr3t") != string::npos;
    // A uid wider than any JavaScript or 64-bit integer: its digits must survive.
    reply.set_content(logged_in ? R"({"status_code": 0, "uid": 123456789012345678901234567890})"
                                : R"({"status_code": 8, "status_msg": "not logged in"})",
                      "application/json");
  });
  // Records paths no route serves, so a followed redirect to /elsewhere would show up in the path
  // check at the end.
  site.server().set_error_handler([&](const httplib::Request& request, httplib::Response&) {
    std::lock_guard<std::mutex> hold(lock);
    paths.push_back(request.path);
  });

  // Every route is set above, before the server thread starts.
  site.start();

  std::vector<optional<string>> seen;
  aio::run(real_reader_run(site.port(), &seen, &redirect));

  const auto expected = identity_digest("douyin", "123456789012345678901234567890");
  // Two checks on the first page give the same digest; the redirected page gives nullopt.
  EXPECT_EQ(seen, (std::vector<optional<string>>{expected, expected, nullopt}));
  std::lock_guard<std::mutex> hold(lock);
  ASSERT_EQ(self_info.size(), 2u);  // the second check needed no request; the redirected page asked once
  // Only the first request's headers are checked: the page's cookie, an XMLHttpRequest marker and
  // a JSON Accept header.
  EXPECT_NE(self_info[0].cookie.find("sessionid=s3cr3t"), string::npos);
  EXPECT_EQ(self_info[0].requested_with, "XMLHttpRequest");
  EXPECT_EQ(self_info[0].accept, "application/json");
  // Any path other than the page, the endpoint or a favicon request fails, which catches a
  // followed redirect.
  for (const auto& path : paths) {
    EXPECT_TRUE(path == "/creator-micro/content/upload" || path == "/aweme/v1/creator/pc/user/info/" ||
                path == "/favicon.ico")
        << path;
  }
}
