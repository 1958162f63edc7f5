/*
 * Checks the publish parameter types. Params keeps keys in insertion order and tells an absent key
 * from one mapped to none. Value reports truthiness and kind, and DateTime compares aware values
 * as instants and naive values by their wall fields.
 */
#include "publish/params.hpp"

#include <gtest/gtest.h>

#include "errors.hpp"

using vaxo::publish::Date;
using vaxo::publish::DateTime;
using vaxo::publish::List;
using vaxo::publish::Params;
using vaxo::publish::Value;

TEST(Params, AbsentAndNoneStayDistinct) {
  Params p{{"start_from", nullptr}, {"title", "t"}};
  // The key is present, so get returns the stored none rather than the fallback; only the absent
  // key yields the fallback 1.
  EXPECT_TRUE(p.get("start_from", 1).is_none());
  EXPECT_EQ(p.get("missing", 1).as_int(), 1);
  try {
    (void)p.at("tags");
    FAIL();
  } catch (const vaxo::KeyError& e) {
    EXPECT_STREQ(e.what(), "'tags'");
  }
}

TEST(Params, SetKeepsPositionAndCopiesAreIndependent) {
  Params p{{"a", 1}, {"b", 2}};
  Params copy = p;
  // Setting an existing key keeps its position at index 0, and a new key goes to the end at index
  // 2; the original p keeps its two entries.
  copy.set("a", "x");
  copy.set("c", 3);
  EXPECT_EQ(p.at("a").as_int(), 1);
  EXPECT_EQ(p.size(), 2u);
  EXPECT_EQ(copy.entries()[0].first, "a");
  EXPECT_EQ(copy.entries()[0].second.as_text(), "x");
  EXPECT_EQ(copy.entries()[2].first, "c");
}

TEST(Params, TruthAndKinds) {
  struct Case {
    Value v;
    bool truthy;
  };
  const Case cases[] = {{Value(), false},     {Value(false), false}, {Value(0), false}, {Value(0.0), false},
                        {Value(""), false},   {Value(List{}), false}, {Value(true), true}, {Value(2), true},
                        {Value("x"), true},   {Value(List{Value(1)}), true}, {Value(Date{2026, 1, 1}), true}};
  for (const auto& c : cases) EXPECT_EQ(c.v.truthy(), c.truthy) << c.v.str();
  EXPECT_FALSE(Value(true).is_int());  // a flag is not an integer
  EXPECT_TRUE(Value(false).equals_zero());
  EXPECT_EQ(Value(5.0).str(), "5.0");
}

TEST(DateTime, ComparesInstantsOrWallFields) {
  DateTime east{2026, 12, 16, 0, 0, 0, 0, 8 * 3600};
  DateTime utc{2026, 12, 15, 16, 0, 0, 1, 0};
  // east is 00:00 at +08:00, the same instant as 16:00:00 UTC the day before, which is one
  // microsecond before utc, so it compares as smaller.
  EXPECT_EQ(vaxo::datetime::compare(east, utc), -1);
  DateTime naive{2026, 12, 15, 16, 0, 0, 0, std::nullopt};
  EXPECT_EQ(vaxo::datetime::compare(naive, naive.plus(std::chrono::microseconds(1))), -1);
  EXPECT_EQ(vaxo::datetime::compare(naive, naive), 0);
  EXPECT_THROW(vaxo::datetime::compare(naive, utc), vaxo::TypeError);
  EXPECT_EQ(Value(east).str(), "2026-12-16 00:00:00+08:00");
}
