// The browser client against the real driver, real Chromium and pages served from 127.0.0.1.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>

#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <boost/asio.hpp>
#include <gtest/gtest.h>

#include "browser/api.hpp"
#include "browser/connection.hpp"
#include "browser/playwright_driver.hpp"
#include "browser/private_file.hpp"
#include "browser/remote_objects.hpp"
#include "browser/serialized_value.hpp"
#include "support/fake_browser.hpp"
#include "support/local_site.hpp"
#include "support/real_browser.hpp"
#include "support/temp_home.hpp"
#include "support/wait_until.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using vaxo::aio::awaitable;
using vaxo::browser::Error;
using vaxo::browser::GotoOptions;
using vaxo::browser::Json;
using vaxo::browser::Page;
using vaxo::testing::LocalSite;
using vaxo::testing::RealBrowser;
using Clock = std::chrono::steady_clock;

// Runs one test body on a fresh event loop and rethrows its failure.
void run(const std::function<awaitable<void>()>& body) { vaxo::aio::run(body()); }

// How a task ended: "finished", "cancelled" or the name of its browser error.
awaitable<std::string> outcome_of(vaxo::aio::Task<void> task) {
  // The task is awaited through vaxo::aio::shield and its exception is only recorded here, so a
  // cancelled task or a browser error comes back as a string that a test can compare, instead of
  // ending the calling coroutine.
  std::exception_ptr error;
  try {
    co_await vaxo::aio::shield(task);
  } catch (...) {
    error = std::current_exception();
  }
  // Cancellation is checked before any rethrow, so a cancelled task reads "cancelled" whatever
  // exception type carried the cancellation.
  if (!error) co_return "finished";
  if (vaxo::aio::is_cancellation(error)) co_return "cancelled";
  // The stored exception is rethrown only to sort it by type: a browser Error yields its name,
  // such as "TargetClosedError" or "TimeoutError". Any other std::exception gets an "other: "
  // prefix, so an equality check against an error name fails and shows the message.
  try {
    std::rethrow_exception(error);
  } catch (const Error& e) {
    co_return e.name();
  } catch (const std::exception& e) {
    co_return std::string("other: ") + e.what();
  }
}

// Catches the browser error of `call`; fails the test when there is none.
template <class F>
awaitable<Error> expect_error(const F& call) {
  // The caught Error is copied out of the catch block so it can be returned after the try.
  // Exceptions of any other type pass through unchanged and fail the test through run().
  std::optional<Error> error;
  try {
    co_await call();
  } catch (const Error& e) {
    error = e;
  }
  // Reaching here means the call succeeded. The runtime_error ends the test body, and run()
  // rethrows it as a test failure.
  if (!error) throw std::runtime_error("expected a browser error");
  co_return *error;
}

// Polls the page's address (navigation events may follow the call that caused them).
awaitable<std::string> url_when(Page& page, const std::string& expected) {
  for (int i = 0; i < 100 && page.url() != expected; ++i) co_await page.wait_for_timeout(20);
  co_return page.url().value_or("<none>");
}

// A 60000 ms limit that waits for "domcontentloaded". It is shared by the navigations that are not
// testing a timeout.
const GotoOptions LOAD{60000, "domcontentloaded"};

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// --- pieces that need no browser ----------------------------------------------------------------

TEST(SerializedValue, RoundTripsPlainJson) {
  // Covers nesting, true, null, a string, a float and an empty object; serializing and then
  // parsing must give back an equal value.
  nlohmann::json value = {{"a", 1}, {"b", {true, nullptr, "x", 2.5}}, {"c", nlohmann::json::object()}};
  EXPECT_EQ(vaxo::browser::parse_serialized_value(vaxo::browser::serialize_value(value)), value);
  // A JSON null is written in the protocol's tagged form, under "v" with the text "null".
  EXPECT_EQ(vaxo::browser::serialize_value(nullptr), (nlohmann::ordered_json{{"v", "null"}}));
  // Both "undefined" and "NaN" have no JSON form, so each is expected to parse as null.
  EXPECT_EQ(vaxo::browser::parse_serialized_value({{"v", "undefined"}}), nullptr);
  EXPECT_EQ(vaxo::browser::parse_serialized_value({{"v", "NaN"}}), nullptr);
  // A value tagged "d" (a date) comes back as its ISO text unchanged.
  EXPECT_EQ(vaxo::browser::parse_serialized_value({{"d", "2026-12-15T00:00:00.000Z"}}), "2026-12-15T00:00:00.000Z");
}

TEST(LaunchCall, MapsLibraryKeywordsToProtocolNames) {
  // Library keywords in snake_case are expected as protocol names in camelCase: executable_path
  // becomes executablePath and handle_sigint becomes handleSIGINT. The null "channel" is dropped,
  // and "timeout" leaves the params to become the call's own timeout_ms.
  auto call = vaxo::browser::launch_call({{"headless", false},
                                          {"executable_path", "/usr/bin/chromium"},
                                          {"channel", nullptr},
                                          {"args", {"--lang=zh-CN"}},
                                          {"handle_sigint", false},
                                          {"timeout", 5000}});
  EXPECT_EQ(call.params, (nlohmann::ordered_json{{"args", {"--lang=zh-CN"}},
                                                  {"executablePath", "/usr/bin/chromium"},
                                                  {"handleSIGINT", false},
                                                  {"headless", false}}));
  EXPECT_EQ(call.timeout_ms, 5000);
  // With no options at all the launch call still gets a 180000 ms timeout.
  EXPECT_EQ(vaxo::browser::launch_call(nlohmann::json::object()).timeout_ms, 180000);
}

TEST(PrivateFile, ReplacesThroughATemporaryFileWithMode0600) {
  vaxo::testing::TempDir dir;
  const auto path = (dir.path() / "account.json").string();
  // The old file starts at mode 0644, so the 0600 checked below must come from the write itself
  // and not from the file already there.
  vaxo::testing::write_file(path, "old");
  ::chmod(path.c_str(), 0644);
  vaxo::browser::write_private_file(path, "new");
  EXPECT_EQ(vaxo::testing::read_file(path), "new");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Exactly one entry in the folder means that no temporary file used for the replacement is left
  // behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
  // A path whose parent folder does not exist is expected to fail with std::system_error rather
  // than create the folder.
  EXPECT_THROW(vaxo::browser::write_private_file((dir.path() / "missing" / "a.json").string(), "x"), std::system_error);
}

// An account file holds live cookies: a broken one is refused with its name and the byte, never
// with the text the parser last read.
TEST(StorageStateFile, RefusesBrokenFilesWithoutQuotingThem) {
  vaxo::testing::TempDir dir;
  const std::string secret = "SECRET-COOKIE-VALUE";
  // A well-formed account file with the secret as a cookie value. Each broken variant below is
  // derived from this shape.
  const std::string good = R"({"cookies":[{"name":"sessionid","value":")" + secret + R"("}],"origins":[]})";
  // "cut" ends right after the secret, so the parser stops inside the string. "nul" has a NUL byte
  // and junk after valid JSON. "deep" nests 100000 arrays, past any depth limit. In each case the
  // secret is in the text the parser has read.
  const std::pair<std::string, std::string> broken[] = {
      {"cut.json", good.substr(0, good.find(secret) + secret.size())},
      {"nul.json", good + std::string("\0junk", 5)},
      {"deep.json", R"({"value":")" + secret + R"(","x":)" + std::string(100000, '[') + std::string(100000, ']') + "}"},
  };
  for (const auto& [name, text] : broken) {
    const std::string path = (dir.path() / name).string();
    vaxo::testing::write_file(path, text);
    try {
      vaxo::browser::read_storage_state(path);
      ADD_FAILURE() << name << " accepted";
    } catch (const std::invalid_argument& e) {
      const std::string what = e.what();
      // The message must name the file and say "invalid JSON", but must not contain the secret,
      // whichever way the parse failed.
      EXPECT_TRUE(contains(what, path) && contains(what, "invalid JSON")) << what;
      EXPECT_FALSE(contains(what, "SECRET")) << what;
    }
  }
  const std::string path = (dir.path() / "good.json").string();
  // The key "cookies" appears twice: first empty, then with one cookie. The reader is expected to
  // keep the last value.
  vaxo::testing::write_file(path, R"({"cookies":[],"cookies":[{"name":"a"}]})");
  EXPECT_EQ(vaxo::browser::read_storage_state(path)["cookies"][0]["name"], "a");  // the last, as the driver reads it
  const std::string fifo = (dir.path() / "fifo.json").string();
  // A FIFO with no writer would block a plain open for reading. The test expects a
  // std::system_error instead, so a hang here means the reader opened it.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_THROW(vaxo::browser::read_storage_state(fifo), std::system_error);
}

TEST(Connection, LeadingCallIdOfAReplyFrame) {
  using vaxo::browser::leading_call_id;
  // leading_call_id reads only an "id" that is the first key, with no spaces, as an unsigned
  // integer ending in ',' or '}'. The rest of the frame may be cut off, as in the first case.
  EXPECT_EQ(leading_call_id(R"({"id":17,"result":{)"), 17u);
  EXPECT_EQ(leading_call_id(R"({"id":3})"), 3u);
  // Nineteen nines fit in a 64-bit unsigned integer, whose maximum is 18446744073709551615. The
  // twenty-nine case below does not fit and must give nullopt.
  EXPECT_EQ(leading_call_id("{\"id\":9999999999999999999,"), 9999999999999999999u);
  // Rejected cases: a different first key, a string id, no terminator after the digits, a
  // fraction, a space before the key, an overflow, and an empty frame.
  for (const char* frame : {R"({"guid":"x","id":1})", R"({"id":"1",)", R"({"id":12)", R"({"id":1.5,)", R"({ "id":1,)",
                            "{\"id\":99999999999999999999,", ""}) {
    EXPECT_EQ(leading_call_id(frame), std::nullopt) << frame;
  }
}

// A reply the client cannot read (here nested past the depth limit) ends its call with an error
// instead of leaving it waiting, and the connection goes on.
TEST(Connection, AnUnreadableReplyFailsItsCallWithoutQuotingIt) {
  // The connection writes requests into to_driver[1] and reads replies from from_driver[0]. The
  // test works the other two ends by hand.
  int to_driver[2];
  int from_driver[2];
  ASSERT_EQ(::pipe(to_driver), 0);
  ASSERT_EQ(::pipe(from_driver), 0);
  auto send = [&](const std::string& body) {
    // Each frame is a four-byte little-endian length followed by the body. For example, a 33-byte
    // body gets the prefix bytes 33, 0, 0, 0.
    std::string frame(4, '\0');
    for (int i = 0; i < 4; ++i) frame[i] = static_cast<char>((body.size() >> (8 * i)) & 0xff);
    frame += body;
    ASSERT_EQ(::write(from_driver[1], frame.data(), frame.size()), static_cast<ssize_t>(frame.size()));
  };
  auto requests_waiting = [&] {
    int n = 0;
    // FIONREAD gives the number of unread bytes in the request pipe. Any bytes there mean the
    // connection has written a request.
    return ::ioctl(to_driver[0], FIONREAD, &n) == 0 && n > 0;
  };
  auto drain_requests = [&] {
    // Empties the pipe, so that the later wait for the second request is not satisfied by bytes
    // from the first.
    char buf[4096];
    while (requests_waiting()) (void)!::read(to_driver[0], buf, sizeof buf);
  };
  run([&]() -> awaitable<void> {
    const vaxo::aio::Executor executor = co_await asio::this_coro::executor;
    // The factory makes a plain RemoteObject for every object the connection is told about. That
    // is enough here, because the replies below create no objects.
    auto connection = std::make_shared<vaxo::browser::Connection>(
        executor.inner(), to_driver[1], from_driver[0],
        [](const auto& c, const std::string& type, const std::string& guid, const auto& init, const auto&) {
          return std::make_shared<vaxo::browser::RemoteObject>(c, type, guid, init);
        });
    connection->start([] {});
    // Built apart from the co_await: GCC 12 may destroy temporaries inside one twice.
    auto first_call = connection->call("", "evaluate", Json::object(), "Page.evaluate");
    // The call runs as its own task, so this coroutine can feed it a reply while the call waits.
    auto first = co_await vaxo::aio::spawn(std::move(first_call));
    // The reply is sent only after the request is in the pipe. Otherwise id 1 could arrive before
    // any call is waiting for it.
    co_await vaxo::testing::wait_until(requests_waiting);
    drain_requests();
    // The body nests 600 arrays so the whole reply cannot be parsed. It still begins with {"id":1,
    // which leading_call_id can read, so the failure can be tied to the first call.
    send(R"({"id":1,"result":{"value":"SECRET",)" + std::string(600, '[') + std::string(600, ']') + "}}");
    Error error = co_await expect_error([&]() -> awaitable<void> { co_await vaxo::aio::wait(first); });
    // The message starts with the label passed as the call's fourth argument, "Page.evaluate".
    EXPECT_TRUE(contains(error.what(), "Page.evaluate: unreadable reply from the browser driver (invalid JSON"))
        << error.what();
    EXPECT_FALSE(contains(error.what(), "SECRET")) << error.what();

    // A second call is expected to get id 2 and a normal reply. This shows that the bad frame did
    // not stop the connection from reading.
    auto second_call = connection->call("", "evaluate", Json::object(), "Page.evaluate");
    auto second = co_await vaxo::aio::spawn(std::move(second_call));
    co_await vaxo::testing::wait_until(requests_waiting);
    send(R"({"id":2,"result":{"value":"ok"}})");
    const vaxo::browser::Reply reply = co_await vaxo::aio::wait(second);
    EXPECT_EQ(reply.result["value"], "ok");
    // The connection is shut down inside the loop. After run returns, the test closes the pipe
    // ends it worked by hand.
    connection->shutdown();
  });
  ::close(to_driver[0]);
  ::close(from_driver[1]);
}

TEST(FakeBrowser, ScriptsLaunchFailuresAndClosesThatFailOrNeverFinish) {
  auto world = std::make_shared<vaxo::testing::FakeWorld>();
  // The scripted world fails the first launch, fails the browser close, and never finishes a
  // context close.
  world->launch_failures = 1;
  world->browser_close = vaxo::testing::FakeClose::fail;
  world->context_close = vaxo::testing::FakeClose::hang;
  run([&]() -> awaitable<void> {
    vaxo::testing::FakeDriver driver(world);
    auto playwright = co_await driver.start();
    const nlohmann::json options = {{"headless", true}};
    // The first launch uses up the single scripted failure, which is expected with the plain name
    // "Error". The next launch succeeds.
    Error failed = co_await expect_error([&]() -> awaitable<void> { co_await playwright->chromium().launch(options); });
    EXPECT_EQ(failed.name(), "Error");
    auto browser = co_await playwright->chromium().launch(options);
    // The storage-state path given here is recorded in world->contexts and checked after the run.
    auto context = co_await browser->new_context(std::string("/tmp/account.json"));
    auto page = co_await context->new_page();
    co_await page->goto_("https://example.test/upload", LOAD);
    EXPECT_EQ(page->url(), "https://example.test/upload");

    auto closing = co_await vaxo::aio::spawn(context->close());
    bool timed_out = false;
    try {
      // The context close never finishes, so the 50 ms wait must end in TimeoutError. The task
      // must still be running afterwards, and only the explicit cancel ends it.
      co_await vaxo::aio::wait_for(closing, 50ms);
    } catch (const vaxo::TimeoutError&) {
      timed_out = true;
    }
    EXPECT_TRUE(timed_out);
    EXPECT_FALSE(closing.done());
    closing.cancel();
    EXPECT_EQ(co_await outcome_of(closing), "cancelled");

    // The scripted browser close fails with a message containing "has been closed". It is still
    // counted as one close in browser_closes.
    Error close_failed = co_await expect_error([&]() -> awaitable<void> { co_await browser->close(); });
    EXPECT_TRUE(contains(close_failed.what(), "has been closed"));
    co_await driver.stop();
  });
  // Two launches are counted, the failed one included.
  EXPECT_EQ(world->launches.size(), 2u);
  EXPECT_EQ(world->contexts, (std::vector<std::optional<std::string>>{"/tmp/account.json"}));
  EXPECT_EQ(world->browser_closes, 1);
  EXPECT_EQ(world->driver_stops, 1);
}

// --- the real browser ------------------------------------------------------------------------------

class BrowserTest : public ::testing::Test {
 protected:
  // The driver and Chromium put their profiles and artifacts under TMPDIR; a killed driver or a
  // failed launch leaves them behind, so each test gives them a folder of its own.
  void SetUp() override {
    // The pointer from getenv may be invalidated by the setenv below, so the old value is copied
    // into a string first.
    const char* old = std::getenv("TMPDIR");
    old_tmpdir_ = old ? std::optional<std::string>(old) : std::nullopt;
    ::setenv("TMPDIR", driver_tmp_.path().c_str(), 1);
  }
  void TearDown() override {
    // TMPDIR goes back to exactly what it was: restored if it had a value, removed if it had none.
    if (old_tmpdir_) {
      ::setenv("TMPDIR", old_tmpdir_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }

  // Each test adds its own routes to this local HTTP server. Its URLs point to 127.0.0.1.
  LocalSite site;
  vaxo::testing::TempDir dir;

 private:
  // Named with its own prefix, so leftovers of the driver and Chromium are easy to tell apart from
  // the test's own files in dir.
  vaxo::testing::TempDir driver_tmp_{"vaxo-driver-tmp-"};
  std::optional<std::string> old_tmpdir_;
};

TEST_F(BrowserTest, GotoFollowsTheAddressThroughRedirectsHashesAndPushState) {
  site.route("/", LocalSite::Reply::html("<title>home</title><p>home</p>"));
  site.route("/old", LocalSite::Reply::redirect("/new"));
  site.route("/new", LocalSite::Reply::html("<p>new</p>"));
  run([&]() -> awaitable<void> {
    RealBrowser real = co_await vaxo::testing::launch_real_browser();
    EXPECT_TRUE(real.browser->is_connected());
    auto context = co_await real.browser->new_context(std::nullopt);
    auto page = co_await context->new_page();
    // A new page starts at about:blank, and it reports the context that created it.
    EXPECT_EQ(page->url(), "about:blank");
    EXPECT_EQ(page->context(), context);
    co_await page->goto_(site.url("/"), LOAD);
    EXPECT_EQ(page->url(), site.url("/"));
    co_await page->goto_(site.url("/old"), LOAD);
    // The redirect from /old to /new is followed, and the page ends up at /new. url_when waits
    // because the address may be updated by an event after goto_ returns.
    EXPECT_EQ(co_await url_when(*page, site.url("/new")), site.url("/new"));
    // The third argument false runs the script in the page's own world. The hash change must then
    // show up in page->url().
    co_await page->evaluate("() => { location.hash = 'part'; }", nullptr, false);
    EXPECT_EQ(co_await url_when(*page, site.url("/new#part")), site.url("/new#part"));
    // The second argument of evaluate is passed to the function as p. pushState changes the
    // address without a navigation.
    co_await page->evaluate("(p) => history.pushState({}, '', p)", "/pushed?x=1", false);
    EXPECT_EQ(co_await url_when(*page, site.url("/pushed?x=1")), site.url("/pushed?x=1"));
    co_await real.stop();
  });
}

TEST_F(BrowserTest, LocatorCountsMatchesAndTellsWhetherTheFirstIsVisible) {
  // The first .item is hidden with display:none. So count() sees three elements, but first() is
  // not visible.
  site.route("/", LocalSite::Reply::html(
                      "<div class=item style='display:none'>a</div><div class=item>b</div><div class=item>c</div>"
                      "<span class=shown>s</span>"));
  run([&]() -> awaitable<void> {
    RealBrowser real = co_await vaxo::testing::launch_real_browser();
    auto page = co_await (co_await real.browser->new_context(std::nullopt))->new_page();
    co_await page->goto_(site.url("/"), LOAD);
    EXPECT_EQ(co_await page->locator(".item")->count(), 3);
    EXPECT_EQ(co_await page->locator(".item")->first()->count(), 1);
    EXPECT_FALSE(co_await page->locator(".item")->first()->is_visible());
    EXPECT_TRUE(co_await page->locator(".shown")->first()->is_visible());
    // A selector with no match counts 0, and is_visible() on it gives false rather than an error.
    EXPECT_EQ(co_await page->locator(".missing")->count(), 0);
    EXPECT_FALSE(co_await page->locator(".missing")->first()->is_visible());
    // is_visible() on a locator matching three elements, without first(), is expected to fail as a
    // strict mode violation.
    Error strict = co_await expect_error([&]() -> awaitable<void> { co_await page->locator(".item")->is_visible(); });
    EXPECT_TRUE(contains(strict.what(), "strict mode violation")) << strict.what();
    co_await real.stop();
  });
}

TEST_F(BrowserTest, ResponseListenersSeeFetchRepliesWithTheirBodiesUntilRemoved) {
  site.route("/", LocalSite::Reply::html("<p>page</p>"));
  // The reply echoes the request method, so the test can tell the GET and the POST responses
  // apart.
  site.route("/api/me", [](const LocalSite::Request& r) {
    return LocalSite::Reply::json(R"({"user":"u1","method":")" + r.method + "\"}");
  });
  site.route("/api/missing", LocalSite::Reply{404, "{}", "application/json"});
  site.route("/text", LocalSite::Reply{200, "not json", "text/plain"});
  run([&]() -> awaitable<void> {
    RealBrowser real = co_await vaxo::testing::launch_real_browser();
    auto page = co_await (co_await real.browser->new_context(std::nullopt))->new_page();
    std::vector<std::shared_ptr<vaxo::browser::Response>> seen;
    std::vector<std::string> bodies;  // read by tasks that the listener starts, as the account reader does
    auto read_body = [&](std::shared_ptr<vaxo::browser::Response> r) -> awaitable<void> {
      bodies.push_back(co_await r->body());
    };
    // The listener is a plain callback, not a coroutine. Reading a body needs an awaited call, so
    // it starts a task on the current executor for each /api/me response.
    auto id = page->on_response([&](std::shared_ptr<vaxo::browser::Response> r) {
      seen.push_back(r);
      if (r->url() == site.url("/api/me")) vaxo::aio::spawn(vaxo::aio::current_executor(), read_body(r));
    });
    co_await page->goto_(site.url("/"), LOAD);
    co_await page->evaluate(
        "async () => { await fetch('/api/me'); await fetch('/api/me', {method: 'POST', body: 'x'});"
        " await fetch('/api/missing'); await fetch('/text'); }",
        nullptr, true);
    // Waits at most 50 times 20 ms for five responses: the page itself plus the four fetches, in
    // the order they were made.
    for (int i = 0; i < 50 && seen.size() < 5; ++i) co_await page->wait_for_timeout(20);
    EXPECT_EQ(seen.size(), 5u);
    // The checks index up to seen[4], so they run only when all five responses arrived. The EXPECT
    // above already reports a wrong count.
    if (seen.size() == 5) {
      EXPECT_EQ(seen[0]->url(), site.url("/"));
      EXPECT_EQ(seen[1]->url(), site.url("/api/me"));
      EXPECT_EQ(seen[1]->request().method(), "GET");
      EXPECT_TRUE(seen[1]->ok());
      EXPECT_EQ(seen[1]->status(), 200);
      const nlohmann::json me = {{"user", "u1"}, {"method", "GET"}};
      EXPECT_EQ(co_await seen[1]->json(), me);
      EXPECT_EQ(seen[2]->request().method(), "POST");
      EXPECT_EQ((co_await seen[2]->json())["method"], "POST");
      // A 404 is still reported as a response, with ok() false.
      EXPECT_EQ(seen[3]->status(), 404);
      EXPECT_FALSE(seen[3]->ok());
      EXPECT_EQ(co_await seen[4]->body(), "not json");
      // The text/plain body "not json" is readable with body(), but json() refuses it with
      // std::invalid_argument.
      bool refused = false;
      try {
        co_await seen[4]->json();
      } catch (const std::invalid_argument&) {
        refused = true;
      }
      EXPECT_TRUE(refused);
    }
    // Two bodies: the listener's tasks read the GET and the POST replies of /api/me.
    EXPECT_EQ(bodies.size(), 2u);
    // After the listener is removed, another fetch within the 200 ms wait must not add to seen.
    page->remove_response_listener(id);
    co_await page->evaluate("async () => { await fetch('/api/me'); }", nullptr, true);
    co_await page->wait_for_timeout(200);
    EXPECT_EQ(seen.size(), 5u);
    co_await real.stop();
  });
}

TEST_F(BrowserTest, EvaluateTakesAnArgumentAndAnIsolatedWorldIgnoresPageScriptsAndInitScripts) {
  // The page's own script replaces window.fetch with one that always answers {"faked":true}. This
  // shows which world a script runs in.
  site.route("/", LocalSite::Reply::html(
                      "<script>window.fetch = async () => new Response('{\"faked\":true}');</script><p>page</p>"));
  site.route("/api/real", LocalSite::Reply::json(R"({"real":true})"));
  run([&]() -> awaitable<void> {
    RealBrowser real = co_await vaxo::testing::launch_real_browser();
    auto context = co_await real.browser->new_context(std::nullopt);
    co_await context->add_init_script("window.__fromInit = 'init';");
    auto page = co_await context->new_page();
    co_await page->goto_(site.url("/"), LOAD);
    const std::string fetch_json = "async (u) => (await fetch(u)).json()";
    const nlohmann::json real_reply = {{"real", true}};
    const nlohmann::json faked_reply = {{"faked", true}};
    // With true the script runs in an isolated world, gets the real fetch, and sees the server's
    // {"real":true}. With false it runs in the page's world and gets the replaced fetch.
    EXPECT_EQ(co_await page->evaluate(fetch_json, site.url("/api/real"), true), real_reply);
    EXPECT_EQ(co_await page->evaluate(fetch_json, site.url("/api/real"), false), faked_reply);
    // The context's init script runs only in the page's world. In the isolated world
    // window.__fromInit is undefined, which comes back as null.
    EXPECT_EQ(co_await page->evaluate("() => window.__fromInit", nullptr, false), "init");
    EXPECT_EQ(co_await page->evaluate("() => window.__fromInit", nullptr, true), nullptr);
    const nlohmann::json arg = {{"n", 2}, {"list", {1, "two", nullptr}}};
    const nlohmann::json result = {{"twice", 4}, {"list", {1, "two", nullptr}}, {"none", nullptr}};
    // The argument keeps its nested list and null on the way in. The result keeps its null on the
    // way out.
    EXPECT_EQ(co_await page->evaluate("(a) => ({twice: a.n * 2, list: a.list, none: null})", arg, true), result);
    // A script that throws is expected to fail the call with the thrown message in its text.
    Error thrown = co_await expect_error(
        [&]() -> awaitable<void> { co_await page->evaluate("() => { throw new Error('boom'); }", nullptr, true); });
    EXPECT_TRUE(contains(thrown.what(), "boom")) << thrown.what();
    co_await real.stop();
  });
}

TEST_F(BrowserTest, StorageStateRoundTripsCookiesAndLocalStorageThroughTheAccountFile) {
  // The login page sets an HttpOnly cookie and writes a localStorage token. Both must end up in
  // the saved state.
  site.route("/login", [](const LocalSite::Request&) {
    auto reply = LocalSite::Reply::html("<script>localStorage.setItem('token', 'tok-123');</script>");
    reply.headers.emplace_back("Set-Cookie", "sid=abc123; Path=/; HttpOnly");
    return reply;
  });
  site.route("/home", LocalSite::Reply::html("<p>home</p>"));
  const auto account = (dir.path() / "account.json").string();
  // The account file already holds text, so the test shows that storage_state replaces it and
  // leaves it at mode 0600.
  vaxo::testing::write_file(account, "previous login");
  run([&]() -> awaitable<void> {
    RealBrowser real = co_await vaxo::testing::launch_real_browser();
    auto context = co_await real.browser->new_context(std::nullopt);
    auto page = co_await context->new_page();
    co_await page->goto_(site.url("/login"), LOAD);
    nlohmann::json state = co_await context->storage_state(account);
    EXPECT_EQ(state["cookies"][0]["name"], "sid");
    EXPECT_EQ(state["origins"][0]["origin"], site.origin());
    // The file on disk must parse to the same JSON that storage_state returned.
    EXPECT_EQ(nlohmann::json::parse(vaxo::testing::read_file(account)), state);
    co_await context->close();

    // A new context loaded from the account file must send the saved cookie to the site and have
    // the token in localStorage.
    auto restored = co_await real.browser->new_context(account);
    auto again = co_await restored->new_page();
    co_await again->goto_(site.url("/home"), LOAD);
    // The site's thread records each request under its lock; a variable written by a handler
    // would be read here without one.
    const auto seen = site.requests();
    std::string cookie_seen;
    for (const LocalSite::Request& r : seen) {
      if (r.path == "/home") cookie_seen = r.header("Cookie");
    }
    EXPECT_EQ(cookie_seen, "sid=abc123");
    EXPECT_EQ(co_await again->evaluate("() => localStorage.getItem('token')", nullptr, true), "tok-123");

    // A missing account file is refused with std::system_error. A file that is not JSON is refused
    // with std::invalid_argument, matching the read_storage_state test above.
    const std::optional<std::string> missing = (dir.path() / "missing.json").string();
    bool refused = false;
    try {
      co_await real.browser->new_context(missing);
    } catch (const std::system_error&) {
      refused = true;
    }
    EXPECT_TRUE(refused);
    const std::optional<std::string> broken = (dir.path() / "broken.json").string();
    vaxo::testing::write_file(*broken, "{not json");
    refused = false;
    try {
      co_await real.browser->new_context(broken);
    } catch (const std::invalid_argument&) {
      refused = true;
    }
    EXPECT_TRUE(refused);
    // The broken file is removed so that only account.json remains for the folder check after the
    // run.
    std::filesystem::remove(*broken);
    co_await real.stop();
  });
  struct stat st {};
  // Checked after the run: the account file keeps mode 0600, and the folder holds only that file.
  ASSERT_EQ(::stat(account.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);  // no temporary left
}

TEST_F(BrowserTest, AFailedStorageStateWriteKeepsThePreviousFile) {
  site.route("/", [](const LocalSite::Request&) {
    auto reply = LocalSite::Reply::html("<p>x</p>");
    // A 200-character cookie makes the saved state far larger than the 16-byte file size limit set
    // below.
    reply.headers.emplace_back("Set-Cookie", "sid=" + std::string(200, 'v') + "; Path=/");
    return reply;
  });
  const auto account = (dir.path() / "account.json").string();
  vaxo::testing::write_file(account, "previous login");
  run([&]() -> awaitable<void> {
    RealBrowser real = co_await vaxo::testing::launch_real_browser();
    auto context = co_await real.browser->new_context(std::nullopt);
    co_await (co_await context->new_page())->goto_(site.url("/"), LOAD);
    // Files this process writes may not grow beyond 16 bytes: the write of the state fails.
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit old{};
    ::getrlimit(RLIMIT_FSIZE, &old);
    // The hard limit stays at its old value, so the soft limit can be raised again afterwards.
    // Lowering the hard limit could not be undone.
    rlimit limit{16, old.rlim_max};  // the soft limit only, so it can be lifted again
    ::setrlimit(RLIMIT_FSIZE, &limit);
    bool failed = false;
    try {
      co_await context->storage_state(account);
    } catch (const std::system_error&) {
      failed = true;
    }
    // The limit is lifted before the EXPECT and before the browser is stopped, so later file
    // writes of this process are not cut short.
    limit.rlim_cur = old.rlim_cur;
    ::setrlimit(RLIMIT_FSIZE, &limit);
    EXPECT_TRUE(failed);
    co_await real.stop();
  });
  // The failed write must leave the old contents in place and no temporary file beside it.
  EXPECT_EQ(vaxo::testing::read_file(account), "previous login");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

TEST_F(BrowserTest, CallsOnClosedTargetsFailWithTheTargetClosedText) {
  site.route("/", LocalSite::Reply::html("<p>x</p>"));
  run([&]() -> awaitable<void> {
    RealBrowser real = co_await vaxo::testing::launch_real_browser();
    auto context = co_await real.browser->new_context(std::nullopt);
    auto page = co_await context->new_page();
    co_await page->close();
    EXPECT_TRUE(page->is_closed());
    // A closed page fails a navigation with the name TargetClosedError and the standard
    // closed-target text.
    Error on_page = co_await expect_error([&]() -> awaitable<void> { co_await page->goto_(site.url("/"), LOAD); });
    EXPECT_EQ(on_page.name(), "TargetClosedError");
    EXPECT_TRUE(contains(on_page.what(), "Target page, context or browser has been closed")) << on_page.what();
    co_await context->close();
    // The same text is expected from a closed context and, below, from a closed browser. After its
    // close, the browser also reports that it is not connected.
    Error on_context = co_await expect_error([&]() -> awaitable<void> { co_await context->new_page(); });
    EXPECT_TRUE(contains(on_context.what(), "Target page, context or browser has been closed")) << on_context.what();
    co_await real.browser->close();
    EXPECT_FALSE(real.browser->is_connected());
    Error on_browser =
        co_await expect_error([&]() -> awaitable<void> { co_await real.browser->new_context(std::nullopt); });
    EXPECT_TRUE(contains(on_browser.what(), "Target page, context or browser has been closed")) << on_browser.what();
    co_await real.stop();
  });
}

TEST_F(BrowserTest, EveryFailureOfACrashedPageSaysTheTargetIsGone) {
  run([&]() -> awaitable<void> {
    RealBrowser real = co_await vaxo::testing::launch_real_browser();
    auto page = co_await (co_await real.browser->new_context(std::nullopt))->new_page();
    // A 5 s limit keeps the crash navigation short. Any error from it is accepted, so its result
    // is discarded.
    const GotoOptions quick{5000, "domcontentloaded"};
    co_await expect_error([&]() -> awaitable<void> { co_await page->goto_("chrome://crash", quick); });
    // The pause lets the crash take effect before the calls below are made on the crashed page.
    co_await vaxo::aio::sleep(200ms);
    // Case is ignored, and either the "page crashed" text or the closed-target text counts as a
    // report that the page is gone.
    auto gone = [](const Error& e) {
      std::string text = e.what();
      std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
      return contains(text, "page crashed") || contains(text, "target page, context or browser has been closed");
    };
    Error on_wait = co_await expect_error([&]() -> awaitable<void> { co_await page->wait_for_timeout(100); });
    EXPECT_TRUE(gone(on_wait)) << on_wait.what();
    Error on_count = co_await expect_error([&]() -> awaitable<void> { co_await page->locator("p")->count(); });
    EXPECT_TRUE(gone(on_count)) << on_count.what();
    Error on_visible = co_await expect_error([&]() -> awaitable<void> { co_await page->locator("p")->is_visible(); });
    EXPECT_TRUE(gone(on_visible)) << on_visible.what();
    co_await real.stop();
  });
}

TEST_F(BrowserTest, GotoTimesOutAndWaitForTimeoutFailsWhenThePageCloses) {
  // The reply is delayed by 5 s. A 500 ms navigation limit must therefore end first, with the name
  // TimeoutError and the limit in its text.
  site.route("/slow", LocalSite::Reply{200, "<p>late</p>", "text/html", {}, 5s});
  run([&]() -> awaitable<void> {
    RealBrowser real = co_await vaxo::testing::launch_real_browser();
    auto page = co_await (co_await real.browser->new_context(std::nullopt))->new_page();
    const GotoOptions short_limit{500, "domcontentloaded"};
    Error timeout =
        co_await expect_error([&]() -> awaitable<void> { co_await page->goto_(site.url("/slow"), short_limit); });
    EXPECT_EQ(timeout.name(), "TimeoutError");
    EXPECT_TRUE(contains(timeout.what(), "Timeout 500ms exceeded")) << timeout.what();

    auto started = Clock::now();
    // A 20 s wait is started and the page is closed after 100 ms. The wait must end with
    // TargetClosedError well under 5 s, not after the full 20 s.
    auto waiting = co_await vaxo::aio::spawn(page->wait_for_timeout(20000));
    co_await page->wait_for_timeout(100);
    co_await page->close();
    EXPECT_EQ(co_await outcome_of(waiting), "TargetClosedError");
    EXPECT_LT(Clock::now() - started, 5s);

    // A navigation cut off by the close of its page says that the target has gone.
    auto other = co_await (co_await real.browser->new_context(std::nullopt))->new_page();
    std::optional<Error> cut_off;
    // The navigation runs as its own task and keeps any error in cut_off, so the test can close
    // the page while the navigation is in flight.
    auto navigating = co_await vaxo::aio::spawn([&]() -> awaitable<void> {
      try {
        co_await other->goto_(site.url("/slow"), LOAD);
      } catch (const Error& e) {
        cut_off = e;
      }
    }());
    // 300 ms lets the navigation start. The 5 s reply delay means the close always comes before
    // the page loads.
    co_await vaxo::aio::sleep(300ms);
    co_await other->close();
    co_await vaxo::aio::wait_all(navigating);
    EXPECT_TRUE(cut_off && contains(cut_off->what(), "Target page, context or browser has been closed"))
        << (cut_off ? cut_off->what() : "no error");
    co_await real.stop();
  });
}

TEST_F(BrowserTest, ALaunchOfAMissingExecutableFails) {
  run([&]() -> awaitable<void> {
    // Started directly, without launch_real_browser, so the launch options, including the bad
    // executable path, are set here.
    auto driver = vaxo::browser::async_playwright();
    auto playwright = co_await driver->start();
    Error error = co_await expect_error([&]() -> awaitable<void> {
      const nlohmann::json options = {{"headless", true}, {"executable_path", "/nope/chromium"}};
      co_await playwright->chromium().launch(options);
    });
    // The driver's text is expected to name the path it could not find.
    EXPECT_TRUE(contains(error.what(), "Failed to launch chromium because executable doesn't exist at /nope/chromium"))
        << error.what();
    co_await driver->stop();
  });
}

TEST_F(BrowserTest, StoppingTheDriverEndsTheBrowserAndFailsPendingCalls) {
  run([&]() -> awaitable<void> {
    RealBrowser real = co_await vaxo::testing::launch_real_browser();
    auto page = co_await (co_await real.browser->new_context(std::nullopt))->new_page();
    const pid_t driver = real.driver_pid;
    // The browser processes are listed while the driver is still running. The EXPECT makes sure
    // the later check that they are gone is not empty.
    auto browser_processes = vaxo::testing::descendants_of(driver);
    EXPECT_FALSE(browser_processes.empty());
    // The 50 ms sleep gives the 20 s wait time to be sent before the driver is stopped.
    auto waiting = co_await vaxo::aio::spawn(page->wait_for_timeout(20000));
    co_await vaxo::aio::sleep(50ms);
    co_await real.stop();
    EXPECT_EQ(co_await outcome_of(waiting), "TargetClosedError");
    // After stop, neither the driver nor any of the browser processes recorded before may still
    // run.
    EXPECT_FALSE(vaxo::testing::process_running(driver));
    for (pid_t pid : browser_processes) EXPECT_FALSE(vaxo::testing::process_running(pid)) << pid;
    // Calls made after the stop fail with the closed-target text.
    Error after = co_await expect_error([&]() -> awaitable<void> { co_await page->goto_("about:blank", LOAD); });
    EXPECT_TRUE(contains(after.what(), "Target page, context or browser has been closed")) << after.what();
  });
}

TEST_F(BrowserTest, ADriverThatDiesFailsPendingCallsAtOnce) {
  run([&]() -> awaitable<void> {
    RealBrowser real = co_await vaxo::testing::launch_real_browser();
    auto page = co_await (co_await real.browser->new_context(std::nullopt))->new_page();
    auto browser_processes = vaxo::testing::descendants_of(real.driver_pid);
    auto started = Clock::now();
    ::kill(real.driver_pid, SIGKILL);
    Error error = co_await expect_error([&]() -> awaitable<void> { co_await page->wait_for_timeout(20000); });
    EXPECT_EQ(error.name(), "TargetClosedError");
    EXPECT_LT(Clock::now() - started, 5s);
    // stop() is still called after the kill, and the browser then reports that it is not
    // connected.
    co_await real.stop();
    EXPECT_FALSE(real.browser->is_connected());
    // The browser processes end on their own after the driver dies, so the test polls until none
    // of those recorded is running.
    co_await vaxo::testing::wait_until([&] {
      for (pid_t pid : browser_processes) {
        if (vaxo::testing::process_running(pid)) return false;
      }
      return true;
    });
  });
}

TEST_F(BrowserTest, CancellingAWaitAbandonsOnlyThatReply) {
  site.route("/", LocalSite::Reply::html("<p>x</p>"));
  run([&]() -> awaitable<void> {
    RealBrowser real = co_await vaxo::testing::launch_real_browser();
    auto page = co_await (co_await real.browser->new_context(std::nullopt))->new_page();
    auto started = Clock::now();
    // Cancelling this one task must end it as "cancelled" well before its 20 s. The navigation
    // that follows shows that the connection and the page keep working.
    auto waiting = co_await vaxo::aio::spawn(page->wait_for_timeout(20000));
    co_await page->wait_for_timeout(50);
    waiting.cancel();
    EXPECT_EQ(co_await outcome_of(waiting), "cancelled");
    EXPECT_LT(Clock::now() - started, 5s);
    co_await page->goto_(site.url("/"), LOAD);  // the connection goes on
    EXPECT_EQ(page->url(), site.url("/"));
    co_await real.stop();
  });
}

TEST_F(BrowserTest, AVisibleBrowserRunsUnderTheDisplay) {
  // Skipped when there is no X display to show the browser on.
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display";
  site.route("/", LocalSite::Reply::html("<p id=x>visible</p>"));
  run([&]() -> awaitable<void> {
    // Unlike every other test here, the browser is launched with false as its argument. The
    // element must still be visible.
    RealBrowser real = co_await vaxo::testing::launch_real_browser(false);
    auto page = co_await (co_await real.browser->new_context(std::nullopt))->new_page();
    co_await page->goto_(site.url("/"), LOAD);
    EXPECT_TRUE(co_await page->locator("#x")->is_visible());
    co_await real.stop();
  });
}

}  // namespace
