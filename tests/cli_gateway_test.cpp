// The entry facade: lazy resolution observed through the module loader, caching, the listing,
// the attribute-lookup error text and running the command line's main.
#include "cli_gateway.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "host/module_loader.hpp"
#include "host/publish/cli.hpp"
#include "support/temp_home.hpp"

namespace {

namespace gw = vaxo::cli_gateway;
namespace loader = vaxo::loader;

// Both resets run before every case, so the loaded-module list and the namespace start from what
// building the facade does by itself. The facade is dropped again afterwards so that no cached
// name carries into the next case. TempHome gives each case its own home folder for as long as it
// lives.
class FacadeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    loader::testing::forget_all();
    gw::testing::forget_facade();
  }
  void TearDown() override { gw::testing::forget_facade(); }
  vaxo::testing::TempHome home;
};

TEST_F(FacadeTest, LoadingBindsOnlyTheCommandLine) {
  // Building the facade loads only the command-line module and already places build_parser and
  // main in the namespace. Fetching them afterwards therefore goes through no hook, and the hook
  // count stays at zero.
  gw::Facade& f = gw::facade();
  EXPECT_EQ(loader::loaded_modules(), std::vector<std::string>{"publish.cli"});
  EXPECT_TRUE(f.in_namespace("build_parser"));
  EXPECT_TRUE(f.in_namespace("main"));
  f.attr("build_parser");
  f.attr("main");
  EXPECT_EQ(f.hook_calls(), 0u);
  EXPECT_EQ(loader::search_path().front().empty(), false);
}

TEST_F(FacadeTest, FirstRequestLoadsTheOwningModuleAndCaches) {
  gw::Facade& f = gw::facade();
  // The first request for a name loads only the module that owns it: publish.content is loaded and
  // publish.dispatch is not. The sample is 21 characters, three bytes each in UTF-8, and the
  // result keeps the first 20, so the limit is counted in characters.
  const auto& truncate = f.get<std::function<std::string(const std::string&, const std::string&)>>("truncate_title");
  EXPECT_TRUE(loader::is_loaded("publish.content"));
  EXPECT_FALSE(loader::is_loaded("publish.dispatch"));
  EXPECT_EQ(truncate("一二三四五六七八九十一二三四五六七八九十超", "xiaohongshu"), "一二三四五六七八九十一二三四五六七八九十");
  EXPECT_EQ(f.hook_calls(), 1u);
  // Later requests come from the namespace: no hook, no loader (even a broken one).
  loader::testing::fail_loading("publish.content", std::make_exception_ptr(std::runtime_error("broken")));
  // Equal addresses show that both lookups return the one stored object, and the hook count does
  // not move past one.
  EXPECT_EQ(&f.attr("truncate_title"), &f.attr("truncate_title"));
  EXPECT_EQ(f.hook_calls(), 1u);
  // Clearing the failure leaves the loader as it was found.
  loader::testing::clear_failure("publish.content");
}

TEST_F(FacadeTest, EveryPublicNameResolves) {
  gw::Facade& f = gw::facade();
  // Each public name must map to an attribute of the same name and must resolve without throwing.
  for (const auto& [name, row] : gw::PUBLIC_IMPORTS()) {
    EXPECT_EQ(name, row.attribute);
    EXPECT_NO_THROW(f.attr(name)) << name;
  }
  // ALL holds two more names than PUBLIC_IMPORTS, and its order is fixed: the first, third and
  // last entries are pinned.
  EXPECT_EQ(gw::PUBLIC_IMPORTS().size(), 35u);
  EXPECT_EQ(gw::ALL().size(), 37u);
  EXPECT_EQ(gw::ALL()[0], "build_parser");
  EXPECT_EQ(gw::ALL()[2], "PublishOverrides");
  EXPECT_EQ(gw::ALL()[36], "sync_python_dependencies");
}

TEST_F(FacadeTest, UnknownNameRaisesTheAttributeErrorAndStoresNothing) {
  gw::Facade& f = gw::facade();
  try {
    // An unknown name throws AttributeError, whose text shows the name in quoted() form; the
    // failed lookup stores nothing in the namespace.
    f.attr("xyz");
    ADD_FAILURE() << "no error";
  } catch (const loader::AttributeError& e) {
    EXPECT_STREQ(e.what(), "module 'cli_gateway' has no attribute 'xyz'");
  }
  EXPECT_FALSE(f.in_namespace("xyz"));
  try {
    // A name that holds a single quote is shown in double quotes, following the quoted() rules
    // below.
    f.attr("it's");
  } catch (const loader::AttributeError& e) {
    EXPECT_STREQ(e.what(), "module 'cli_gateway' has no attribute \"it's\"");
  }
}

TEST_F(FacadeTest, AFailedModuleLoadIsRetriedLater) {
  gw::Facade& f = gw::facade();
  // A failed load lets the loader's own exception through and stores nothing, so once the failure
  // is cleared the same name loads and is cached.
  loader::testing::fail_loading("publish.reporter", std::make_exception_ptr(std::runtime_error("reporter broken")));
  EXPECT_THROW(f.attr("print_header"), std::runtime_error);
  EXPECT_FALSE(f.in_namespace("print_header"));
  loader::testing::clear_failure("publish.reporter");
  EXPECT_NO_THROW(f.attr("print_header"));
  EXPECT_TRUE(f.in_namespace("print_header"));
}

TEST_F(FacadeTest, ListingHoldsEveryExportOnceInCodePointOrder) {
  gw::Facade& f = gw::facade();
  const auto before = f.dir();
  EXPECT_TRUE(std::is_sorted(before.begin(), before.end()));
  for (const auto& name : gw::ALL()) EXPECT_EQ(std::count(before.begin(), before.end(), name), 1) << name;
  for (const char* name : {"os", "subprocess", "sys", "datetime", "import_module", "Path", "_PUBLIC_IMPORTS", "__all__",
                           "__getattr__", "__dir__", "__doc__", "__name__"})
    EXPECT_EQ(std::count(before.begin(), before.end(), name), 1) << name;
  // Upper case, then the underscore, then lower case.
  auto at = [&](const std::string& n) { return std::find(before.begin(), before.end(), n) - before.begin(); };
  // In byte values, 'T' is 0x54 and '_' is 0x5F, and 'b' of build_parser is 0x62.
  EXPECT_LT(at("TITLE_LIMITS"), at("__all__"));
  EXPECT_LT(at("_PUBLIC_IMPORTS"), at("build_parser"));
  // Resolving a name after listing leaves dir() unchanged, since every export is listed whether or
  // not it has been loaded yet.
  f.attr("resolve_path");
  EXPECT_EQ(f.dir(), before);
}

TEST(FacadeQuotedForm, QuotesAndEscapes) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"xyz", "'xyz'"},
      {"it's", "\"it's\""},
      {"it's \"x\"", "'it\\'s \"x\"'"},
      {"a\\b", "'a\\\\b'"},
      {"a\nb\t", "'a\\nb\\t'"},
      {"发布", "'发布'"},
      {std::string("\x07", 1), "'\\x07'"},
      {"a\u200bb", "'a\\u200bb'"},
      {"\xff", "'\\xff'"},
  };
  for (const auto& [text, shown] : cases) EXPECT_EQ(gw::quoted(text), shown) << shown;
}

TEST_F(FacadeTest, RunningTheProgramCallsMainWithTheArguments) {
  char arg0[] = "vaxo";
  char arg1[] = "--help";
  char* argv[] = {arg0, arg1};
  testing::internal::CaptureStdout();
  // run_as_program hands main the arguments after argv[0] and returns its status. --help prints a
  // usage text that lists --platforms and yields 0.
  EXPECT_EQ(gw::run_as_program(2, argv), 0);
  EXPECT_NE(testing::internal::GetCapturedStdout().find("--platforms"), std::string::npos);
  EXPECT_EQ(vaxo::publish::cli::program_arguments(), std::vector<std::string>{"--help"});
}

}  // namespace
