#include "common/strict_json.hpp"

#include <gtest/gtest.h>

#include <string>

namespace sj = vaxo::common::strict_json;

namespace {

std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

}  // namespace

TEST(StrictJson, RefusesWhatTheLibraryAloneWouldAccept) {
  const std::pair<std::string, const char*> cases[] = {
      {std::string("{\"a\":1}\0junk", 12), "NUL byte"},
      {"\xEF\xBB\xBF{}", "byte-order mark"},
      {"{\"a\":1,\"a\":2}", "repeated key"},
      {nested(sj::MAX_DEPTH + 1), "nested deeper"},
      {"{} {}", "syntax error"},
      {"", "syntax error"},
  };
  for (const auto& [text, reason] : cases) {
    try {
      sj::parse(text);
      ADD_FAILURE() << "accepted: " << text.substr(0, 20);
    } catch (const sj::Refused& e) {
      EXPECT_NE(std::string(e.what()).find(reason), std::string::npos) << e.what();
    }
  }
}

TEST(StrictJson, AcceptsTheDeepestAllowedNestingAndKeepsKeyOrder) {
  EXPECT_NO_THROW(sj::parse(nested(sj::MAX_DEPTH)));
  const auto v = sj::parse(" {\"b\": 1, \"a\": [true, null, \"x\"]}\n");
  EXPECT_EQ(v.dump(), "{\"b\":1,\"a\":[true,null,\"x\"]}");
  EXPECT_EQ(sj::parse("{\"a\":1,\"a\":2}", sj::Duplicates::keep_last)["a"], 2);
}

TEST(StrictJson, ErrorNamesThePlaceNeverTheText) {
  const std::string cut = R"({"cookies":[{"name":"sessionid","value":"SECRET-COOKIE-VALUE)";
  const std::string bad_literal = R"({"cookies":[{"name":"sessionid","value":SECRETWORD}]})";
  const std::string overflow = R"({"token":1e400})";
  for (const std::string& text : {cut, bad_literal, overflow}) {
    try {
      sj::parse(text);
      ADD_FAILURE() << "accepted";
    } catch (const sj::Refused& e) {
      const std::string what = e.what();
      EXPECT_EQ(what.find("SECRET"), std::string::npos) << what;
      EXPECT_EQ(what.find("1e400"), std::string::npos) << what;
      EXPECT_EQ(what.rfind("invalid JSON", 0), 0u) << what;
    }
  }
}
