/*
 * Tests the zone enumerations from the constant utilities. members<E>() gives the declared members
 * in order, name_table<E>() pairs every declared name with its member (aliases included), and
 * value, name, from_value and from_name convert between a member, its id or label, and its
 * declared name. TencentZoneTypes members carry string labels and VideoZoneTypes members carry
 * integer ids. VLOG is an alias of GAME_MUGEN, so it appears in the name table but never in the
 * member list. Unknown values throw std::invalid_argument and unknown names throw vaxo::KeyError;
 * the video zone description text is checked for its layout and for one line per declared name.
 */
#include "utils/constant.hpp"

#include <gtest/gtest.h>

#include <set>
#include <stdexcept>
#include <string>
#include <type_traits>

#include "errors.hpp"

using namespace vaxo::utils::constant;

TEST(ZoneEnumerations, TencentMembersInDeclarationOrder) {
  const auto& all = members<TencentZoneTypes>();
  // ASSERT rather than EXPECT, so front() and back() are never read from a list of the wrong size.
  ASSERT_EQ(all.size(), 24u);
  EXPECT_EQ(all.front(), TencentZoneTypes::LIFESTYLE);
  EXPECT_EQ(all.back(), TencentZoneTypes::TECHNOLOGY);
  EXPECT_EQ(name_table<TencentZoneTypes>().size(), 24u);
  std::string labels;
  // Joining every label with "|" checks order and content in one comparison: a missing, extra or
  // reordered label changes the single string.
  for (auto zone : all) labels.append(value(zone)).append("|");
  EXPECT_EQ(labels,
            "生活|萌娃|音乐|知识|情感|旅行风景|时尚|美食|生活技巧|舞蹈|影视综艺|运动|搞笑|明星名人|新闻资讯|游戏|车|"
            "二次元|才艺|萌宠|机械|动物|育儿|科技|");
  std::string names;
  // Each entry pairs the declared spelling with its member, and name(zone) must give that same
  // spelling back. This holds for every entry here because this enumeration declares no alias.
  for (const auto& [declared, zone] : name_table<TencentZoneTypes>()) {
    EXPECT_EQ(name(zone), declared);
    names.append(declared).append(" ");
  }
  EXPECT_EQ(names,
            "LIFESTYLE CUTE_KIDS MUSIC KNOWLEDGE EMOTION TRAVEL_SCENERY FASHION FOOD LIFE_HACKS DANCE MOVIES_TV_SHOWS "
            "SPORTS FUNNY CELEBRITIES NEWS_INFO GAMING AUTOMOTIVE ANIME TALENT CUTE_PETS "
            "INDUSTRY_MACHINERY_CONSTRUCTION ANIMALS PARENTING TECHNOLOGY ");
}

TEST(ZoneEnumerations, VideoMembersSkipTheAliasAndTheNameTableKeepsIt) {
  const auto& all = members<VideoZoneTypes>();
  ASSERT_EQ(all.size(), 125u);
  EXPECT_EQ(all.front(), VideoZoneTypes::MAINPAGE);
  EXPECT_EQ(all.back(), VideoZoneTypes::ANIMAL_COMPOSITE);
  std::set<std::string_view> listed;
  // A set of the names shows that the 125 members have 125 distinct names and that name() never
  // returns the alias spelling.
  for (auto zone : all) listed.insert(name(zone));
  EXPECT_EQ(listed.size(), 125u);
  EXPECT_EQ(listed.count("VLOG"), 0u);

  const auto& names = name_table<VideoZoneTypes>();
  // The alias entry comes last in the name table, after ANIMAL_COMPOSITE, and maps to GAME_MUGEN.
  ASSERT_EQ(names.size(), 126u);
  EXPECT_EQ(names.back().first, "VLOG");
  EXPECT_EQ(names.back().second, VideoZoneTypes::GAME_MUGEN);
  // Fixed indexes pin members in the middle of the table, so a reordering is caught. Spellings
  // such as ANIME_OFFICAL are kept exactly as declared.
  EXPECT_EQ(names[31].first, "GAME_MUGEN");
  EXPECT_EQ(names[56].first, "CINEPHILE_CINECISM");
  EXPECT_EQ(names[5].first, "ANIME_OFFICAL");
}

TEST(ZoneEnumerations, LookupsByValueAndByName) {
  struct VideoCase {
    int id;
    VideoZoneTypes member;
    const char* name;
  };
  // Each row is checked four ways: id to member, member to name, member to id, and name to member.
  // The ids are not contiguous; 253 sits beside 0 and 19.
  const VideoCase video_cases[] = {
      {0, VideoZoneTypes::MAINPAGE, "MAINPAGE"},          {19, VideoZoneTypes::GAME_MUGEN, "GAME_MUGEN"},
      {253, VideoZoneTypes::DOUGA_ACGNTALKS, "DOUGA_ACGNTALKS"}, {13, VideoZoneTypes::ANIME, "ANIME"},
      {4, VideoZoneTypes::GAME, "GAME"},                  {75, VideoZoneTypes::ANIMAL_COMPOSITE, "ANIMAL_COMPOSITE"},
      {33, VideoZoneTypes::ANIME_SERIAL, "ANIME_SERIAL"},  {17, VideoZoneTypes::GAME_STAND_ALONE, "GAME_STAND_ALONE"},
  };
  for (const auto& c : video_cases) {
    EXPECT_EQ(from_value<VideoZoneTypes>(c.id), c.member) << c.id;
    EXPECT_EQ(name(c.member), c.name);
    EXPECT_EQ(value(c.member), c.id);
    EXPECT_EQ(from_name<VideoZoneTypes>(c.name), c.member);
  }
  const std::pair<const char*, TencentZoneTypes> tencent_cases[] = {
      {"生活", TencentZoneTypes::LIFESTYLE},   {"生活技巧", TencentZoneTypes::LIFE_HACKS},
      {"二次元", TencentZoneTypes::ANIME},     {"机械", TencentZoneTypes::INDUSTRY_MACHINERY_CONSTRUCTION},
      {"科技", TencentZoneTypes::TECHNOLOGY},
  };
  // For the label enumeration, from_value takes the label string, and the name round trip goes
  // through name(member).
  for (const auto& [label, member] : tencent_cases) {
    EXPECT_EQ(from_value<TencentZoneTypes>(label), member) << label;
    EXPECT_EQ(value(member), label);
    EXPECT_EQ(from_name<TencentZoneTypes>(name(member)), member);
  }
}

TEST(ZoneEnumerations, VlogIsAnAliasOfGameMugen) {
  // Compile-time equality shows that the alias is the same enumerator, not a separate member that
  // happens to share an id.
  static_assert(VideoZoneTypes::VLOG == VideoZoneTypes::GAME_MUGEN);
  EXPECT_EQ(from_name<VideoZoneTypes>("VLOG"), VideoZoneTypes::GAME_MUGEN);
  // The alias has no name of its own: name() returns the first declared spelling.
  EXPECT_EQ(name(VideoZoneTypes::VLOG), "GAME_MUGEN");
  EXPECT_EQ(value(VideoZoneTypes::VLOG), 19);
}

TEST(ZoneEnumerations, MembersAreNotTheirBareValuesNorEachOther) {
  // A member never converts to its id: comparing GAME with 4 does not compile.
  static_assert(!std::is_convertible_v<VideoZoneTypes, int>);
  // These compile-time checks keep the types apart: no implicit conversion to the value type, and
  // the two enumerations are distinct types.
  static_assert(!std::is_convertible_v<TencentZoneTypes, std::string_view>);
  static_assert(!std::is_same_v<TencentZoneTypes, VideoZoneTypes>);
  EXPECT_EQ(value(VideoZoneTypes::GAME), 4);
  // The seven names both enumerations declare are different members with their own values.
  EXPECT_EQ(value(TencentZoneTypes::ANIME), "二次元");
  EXPECT_EQ(value(VideoZoneTypes::ANIME), 13);
  // Each shared name is looked up in both enumerations and must round-trip in each one
  // independently.
  for (const char* shared : {"ANIME", "MUSIC", "KNOWLEDGE", "FASHION", "FOOD", "DANCE", "SPORTS"}) {
    EXPECT_EQ(name(from_name<TencentZoneTypes>(shared)), shared);
    EXPECT_EQ(name(from_name<VideoZoneTypes>(shared)), shared);
  }
}

TEST(ZoneEnumerations, UnknownValuesAndNamesFail) {
  // Ids that are not declared, including a negative one and one far out of range, must be
  // rejected.
  for (int id : {2, 254, -1, 1000}) {
    EXPECT_THROW(from_value<VideoZoneTypes>(id), std::invalid_argument) << id;
  }
  // This pins the exact message format "<id> is not a valid VideoZoneTypes". FAIL() is reached
  // only if no exception is thrown.
  try {
    from_value<VideoZoneTypes>(2);
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "2 is not a valid VideoZoneTypes");
  }
  // Labels must match exactly. A prefix, a leading or trailing space, or the declared name in
  // place of the label all fail.
  for (const char* label : {"生", "", " 生活", "生活 ", "LIFESTYLE"}) {
    EXPECT_THROW(from_value<TencentZoneTypes>(label), std::invalid_argument) << label;
  }
  // Name lookup is exact and case-sensitive, so the lower-case alias spelling and a name with a
  // trailing space also fail.
  for (const char* unknown : {"vlog", "Game", "", "LIFESTYLE ", "TECH_"}) {
    EXPECT_THROW(from_name<VideoZoneTypes>(unknown), vaxo::KeyError) << unknown;
  }
  // A name declared only in the other enumeration is unknown here.
  EXPECT_THROW(from_name<TencentZoneTypes>("GAME"), vaxo::KeyError);
  EXPECT_THROW(from_name<TencentZoneTypes>("lifestyle"), vaxo::KeyError);
}

TEST(ZoneEnumerations, VideoZoneDescriptionText) {
  // The text opens with a newline and a header, lists top zones under a four-space indent and
  // sub-zones under an eight-space indent, and ends with four spaces.
  const std::string& doc = video_zone_types_doc();
  const std::string head =
      "\n    所有分区枚举\n\n"
      "    - MAINPAGE: 主页\n"
      "    - ANIME: 番剧\n"
      "        - ANIME_SERIAL: 连载中番剧\n"
      "        - ANIME_FINISH: 已完结番剧\n"
      "        - ANIME_INFORMATION: 资讯\n"
      "        - ANIME_OFFICAL: 官方延伸\n"
      "    - MOVIE: 电影\n"
      "    - GUOCHUANG: 国创\n"
      "        - GUOCHUANG_CHINESE: 国产动画\n";
  EXPECT_EQ(doc.substr(0, head.size()), head);
  const std::string tail =
      "        - ANIMAL_REPTILES: 爬宠\n"
      "        - ANIMAL_COMPOSITE: 动物综合\n"
      "    - VLOG: VLOG\n"
      "    ";
  // Guards the unsigned subtraction on the next line from wrapping when doc is shorter than tail.
  ASSERT_GE(doc.size(), tail.size());
  EXPECT_EQ(doc.substr(doc.size() - tail.size()), tail);
  EXPECT_NE(doc.find("\n        - GUOCHUANG_MOTIONCOMIC: 动态漫·广播剧\n"), std::string::npos);
  EXPECT_NE(doc.find("\n        - KNOWLEDGE_SOCIAL_SCIENCE: 社科·法律·心理\n"), std::string::npos);

  // Every declared name in declaration order, indented by its kind.
  size_t at = 0;
  for (const auto& [declared, zone] : name_table<VideoZoneTypes>()) {
    // A name with no '_' is expected as a top zone, and any other name as a sub-zone. For example,
    // ANIME gets "\n    - " and ANIME_SERIAL gets "\n        - ".
    const bool top_zone = declared.find('_') == std::string_view::npos;
    const std::string line = std::string(top_zone ? "\n    - " : "\n        - ") + std::string(declared) + ": ";
    // Searching from `at` forces the lines to appear in name-table order. found + 1 moves past the
    // start of the match, so the next search cannot find the same line again.
    const size_t found = doc.find(line, at);
    ASSERT_NE(found, std::string::npos) << declared;
    at = found + 1;
  }

  // One line per declared name; 23 top zones (VLOG among them) and 103 sub-zones.
  size_t top = 0, sub = 0;
  // An eight-space line never matches the four-space prefix, because its fifth character is a
  // space rather than '-'. Together the two counts must add up to the 126 declared names.
  for (size_t pos = 0; (pos = doc.find('\n', pos)) != std::string::npos; ++pos) {
    if (doc.compare(pos + 1, 6, "    - ") == 0) ++top;
    if (doc.compare(pos + 1, 10, "        - ") == 0) ++sub;
  }
  EXPECT_EQ(top, 23u);
  EXPECT_EQ(sub, 103u);
}
