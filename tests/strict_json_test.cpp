/*
 * Tests the strict JSON parser, which refuses input that nlohmann::json alone would take. This
 * covers NUL bytes, a byte-order mark, repeated keys, nesting past MAX_DEPTH and trailing text.
 * Its errors must name a place and never echo the input. Numbers outside the double or integer
 * range are refused under the default mode. Under Numbers::any_literal they are kept: wide
 * integers as exact literals and reals as infinity or zero. The Refused error carries a fault kind
 * and a byte offset that the tests compare.
 */
#include "common/strict_json.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace sj = vaxo::common::strict_json;

namespace {

// Depth n gives n openers then n closers, for example nested(3) is "[[[]]]".
std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

}  // namespace

TEST(StrictJson, RefusesWhatTheLibraryAloneWouldAccept) {
  // Each case pairs an input with a phrase the refusal message must contain. The first case uses
  // the length-taking string constructor, because a plain literal would stop at the embedded NUL.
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
      // Reached only if parse returned, so an accepted input fails the test; only its first 20
      // characters are printed.
      ADD_FAILURE() << "accepted: " << text.substr(0, 20);
    } catch (const sj::Refused& e) {
      EXPECT_NE(std::string(e.what()).find(reason), std::string::npos) << e.what();
    }
  }
}

TEST(StrictJson, AcceptsTheDeepestAllowedNestingAndKeepsKeyOrder) {
  // Exactly MAX_DEPTH levels are accepted, while one more is refused above.
  EXPECT_NO_THROW(sj::parse(nested(sj::MAX_DEPTH)));
  const auto v = sj::parse(" {\"b\": 1, \"a\": [true, null, \"x\"]}\n");
  // The dump keeps "b" before "a", so object keys stay in input order and are not sorted.
  EXPECT_EQ(v.dump(), "{\"b\":1,\"a\":[true,null,\"x\"]}");
  // With keep_last a repeated key is accepted and the later value wins.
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
      // Every refusal message must start with "invalid JSON", whether the input was cut short,
      // held a bad literal or had an overflowing number.
      EXPECT_EQ(what.rfind("invalid JSON", 0), 0u) << what;
    }
  }
}

TEST(StrictJson, NumbersAreNeverRoundedSilently) {
  const std::string wide = "123456789012345678901234567890";
  const std::string huge = "1" + std::string(400, '0');
  // Within range: a wider integer is refused like a real past the double range, never rounded.
  for (const std::string& text : {"[" + wide + "]", "[" + huge + "]", std::string("[1e400]")}) {
    try {
      sj::parse(text);
      ADD_FAILURE() << "accepted " << text.substr(0, 40);
    } catch (const sj::Refused& e) {
      // Under the default mode, a 30-digit integer, a 401-digit integer and 1e400 all fail with
      // number_out_of_range instead of being rounded.
      EXPECT_EQ(e.fault(), sj::Fault::number_out_of_range) << e.what();
    }
  }
  // Any literal: integers of any width exact, reals past the range infinite or zero, the rest as usual.
  const auto v = sj::parse("[" + wide + ", -" + huge + ", 1e400, -1e400, 1e-400, 9223372036854775807, 1.5]",
                           sj::Duplicates::refuse, sj::Numbers::any_literal);
  EXPECT_TRUE(sj::is_wide_integer(v[0]));
  EXPECT_EQ(sj::integer_literal(v[0]), wide);
  EXPECT_EQ(sj::integer_literal(v[1]), "-" + huge);
  EXPECT_EQ(v[2].get<double>(), std::numeric_limits<double>::infinity());
  EXPECT_EQ(v[3].get<double>(), -std::numeric_limits<double>::infinity());
  EXPECT_EQ(v[4].get<double>(), 0.0);
  // This is the largest value an int64 holds, so it is not wide, yet integer_literal still gives
  // back its text.
  EXPECT_EQ(sj::integer_literal(v[5]), "9223372036854775807");
  EXPECT_FALSE(sj::is_wide_integer(v[5]));
  // A real such as 1.5 and a non-number such as true have no integer literal.
  EXPECT_FALSE(sj::integer_literal(v[6]).has_value());
  EXPECT_FALSE(sj::integer_literal(nlohmann::ordered_json(true)).has_value());
  // The text read again after an out-of-range literal keeps every offset and every other refusal:
  // the error names the byte it names with an ordinary number in that place.
  auto refusal = [](const std::string& text) {
    try {
      sj::parse(text, sj::Duplicates::refuse, sj::Numbers::any_literal);
    } catch (const sj::Refused& e) {
      return std::make_pair(e.byte(), e.fault());
    }
    // If nothing is refused, this pair is returned and will not match a real refusal.
    return std::make_pair(sj::Refused::UNKNOWN_BYTE, sj::Fault::nul_byte);
  };
  // 1e000 has the same length as 1e400 but is in range. Equal pairs show that re-reading after an
  // out-of-range literal keeps byte offsets and reports the later fault unchanged.
  EXPECT_EQ(refusal("[1e400, x]"), refusal("[1e000, x]"));
  // The "1e400" inside quotes is a string and is left alone; only the bare -1e400 is swapped, and
  // the missing comma after it is still reported at the same byte.
  EXPECT_EQ(refusal("[\"1e400\", -1e400 1]"), refusal("[\"1e400\", -1e000 1]"));
  EXPECT_EQ(refusal("[1e400, x]").second, sj::Fault::syntax);
}
