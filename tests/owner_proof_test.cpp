/*
 * Checks the owner-proof module, which turns a platform name and an account id into a versioned
 * SHA-256 identity digest. Ids are first normalised per platform by detail::owner, and
 * detail::unique merges several candidate ids into one digest only when all of them agree.
 * identity_from_state and identity_from_file apply this to saved login state read as JSON, with
 * parse_json_exact as the strict parser. The tests rebuild expected digests independently with
 * OpenSSL and check the exact result record the error type yields. Helpers in the unnamed
 * namespaces build minimal login-state shapes so that each case varies one field.
 */
#include "publish/owner_proof.hpp"

#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "support/temp_home.hpp"

namespace op = vaxo::publish::owner_proof;
using nlohmann::json;
using std::nullopt;
using std::optional;
using std::string;

namespace {

// The digest as documented, built here byte by byte with a different OpenSSL entry point.
string expected_digest(const string& platform, const string& normalised_owner) {
  // The hashed input is the fixed tag, a NUL, the platform, a NUL, then the normalised owner, with
  // no trailing NUL. For douyin and 42 that is 17 + 1 + 6 + 1 + 2 = 27 bytes.
  std::vector<unsigned char> bytes;
  for (char c : string("vaxo.publisher.v1")) bytes.push_back(static_cast<unsigned char>(c));
  bytes.push_back(0);
  for (char c : platform) bytes.push_back(static_cast<unsigned char>(c));
  bytes.push_back(0);
  for (char c : normalised_owner) bytes.push_back(static_cast<unsigned char>(c));
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(bytes.data(), bytes.size(), md);
  string hex = "sha256-v1:";
  char buf[3];
  for (unsigned char b : md) {
    // %02x keeps the leading zero of small bytes, so each of the 32 digest bytes adds exactly two
    // lowercase hex characters. buf holds those two characters plus the terminator.
    std::snprintf(buf, sizeof buf, "%02x", b);
    hex += buf;
  }
  return hex;
}

// Goes through parse_json_exact so wide integers keep their digits. It throws instead of returning
// empty, so a malformed fixture fails loudly rather than reading as an absent owner.
json parsed(const string& text) {
  auto value = op::parse_json_exact(text);
  if (!value) throw std::runtime_error("test JSON does not parse: " + text);
  return *value;
}

}  // namespace

TEST(IdentityDigest, MatchesTheDocumentedByteLayout) {
  // Pinned from an outside SHA-256 tool over the 27 bytes "vaxo.publisher.v1\0douyin\042".
  EXPECT_EQ(op::identity_digest("douyin", "42"),
            "sha256-v1:564dcd2ae7d4c2164c85a3b663be04bb5e00fd2aeaedd31bc181b138476e3627");
  EXPECT_EQ(op::identity_digest("douyin", "42"), expected_digest("douyin", "42"));
  // Leading zeros are stripped before hashing, so "0042" gives the same digest as "42". The next
  // line checks that the JSON integer 42 matches the string form.
  EXPECT_EQ(op::identity_digest("douyin", "0042"), expected_digest("douyin", "42"));
  EXPECT_EQ(op::identity_digest("douyin", 42), expected_digest("douyin", "42"));
  EXPECT_EQ(op::identity_digest("weibo", "42"), expected_digest("weibo", "42"));
  // The platform is part of the hashed bytes, so the same id on two platforms gets two different
  // digests.
  EXPECT_NE(op::identity_digest("weibo", "42"), op::identity_digest("douyin", "42"));
  // For tencent the owner keeps its letter case and its punctuation characters unchanged.
  EXPECT_EQ(op::identity_digest("tencent", "Ab_.@-9"), expected_digest("tencent", "Ab_.@-9"));
  const auto digest = op::identity_digest("xiaohongshu", "00");
  ASSERT_TRUE(digest);
  // 74 characters is the 10-character prefix plus 64 hex digits. The string "00" still yields a
  // digest on this platform, unlike douyin, where an all-zero id means no owner.
  EXPECT_EQ(digest->size(), 74u);
  EXPECT_EQ(digest->rfind("sha256-v1:", 0), 0u);
  EXPECT_EQ(digest->find_first_not_of("0123456789abcdef", 10), string::npos);
}

// An unknown platform, a platform name in the wrong case, a zero id and a null id each give
// nullopt rather than an error.
TEST(IdentityDigest, AbsentExactlyWhenThereIsNoOwner) {
  EXPECT_EQ(op::identity_digest("tk", "42"), nullopt);
  EXPECT_EQ(op::identity_digest("Douyin", "42"), nullopt);
  EXPECT_EQ(op::identity_digest("douyin", "0"), nullopt);
  EXPECT_EQ(op::identity_digest("douyin", json()), nullopt);
}

// Each row names a platform, an input and the expected normalised owner, with nullopt meaning no
// owner. Numeric platforms accept only plain ASCII digits or positive JSON integers, strip leading
// zeros and reject an all-zero id; the 40-digit limit is measured before stripping. Booleans,
// floats even when whole, arrays, objects and null are refused. tencent takes up to 256 letters,
// digits or the characters _ . @ -, keeps leading zeros, yet rejects a bare "0".
TEST(Owner, NormalisationTable) {
  const string forty(40, '9');
  // 250 letters plus six allowed characters make exactly 256, the longest tencent owner accepted.
  // The case that appends "x" has 257 characters and is refused.
  const string allowed256 = string(250, 'a') + "Z9_.@-";
  struct Case {
    string platform;
    json value;
    optional<string> owner;
  };
  const std::vector<Case> cases = {
      {"douyin", "007", "7"},
      {"douyin", "0", nullopt},
      {"douyin", "000", nullopt},
      {"douyin", "", nullopt},
      {"douyin", " 42", nullopt},
      {"douyin", "42 ", nullopt},
      {"douyin", "+42", nullopt},
      {"douyin", "-42", nullopt},
      {"douyin", "4.2", nullopt},
      {"douyin", "42\n", nullopt},
      {"douyin", "\xd9\xa4\xd9\xa2", nullopt},  // Arabic-Indic digits
      {"douyin", "\xef\xbc\x94\xef\xbc\x92", nullopt},  // full-width digits
      {"douyin", forty, forty},
      {"douyin", "0" + forty, nullopt},  // 41 characters, even with a leading zero
      {"douyin", forty + "9", nullopt},
      {"kuaishou", 42, "42"},
      {"kuaishou", 0, nullopt},
      {"kuaishou", -5, nullopt},
      {"kuaishou", true, nullopt},
      {"kuaishou", false, nullopt},
      {"kuaishou", 42.0, nullopt},
      {"kuaishou", json::array({42}), nullopt},
      {"kuaishou", json::object({{"id", 42}}), nullopt},
      {"kuaishou", json(), nullopt},
      {"baijiahao", json(18446744073709551615ull), "18446744073709551615"},
      {"tencent", "0", nullopt},
      {"tencent", "00", "00"},
      {"tencent", "aB3_.@-Zz", "aB3_.@-Zz"},
      {"tencent", allowed256, allowed256},
      {"tencent", allowed256 + "x", nullopt},
      {"tencent", "", nullopt},
      {"tencent", "a b", nullopt},
      {"tencent", "caf\xc3\xa9", nullopt},
      {"tencent", "a+b", nullopt},
      {"xiaohongshu", 7, "7"},
      {"xiaohongshu", 0, nullopt},
      {"tk", "abc", nullopt},
      {"tk", 42, nullopt},
      {"Tencent", "abc", nullopt},
      {"", "1", nullopt},
  };
  for (const auto& c : cases) {
    // The input's dump is streamed so that a failing row names its own platform and value.
    EXPECT_EQ(op::detail::owner(c.platform, c.value), c.owner) << c.platform << " " << c.value.dump();
  }
  // The comparison is case-sensitive, so owners that differ only in letter case stay distinct.
  EXPECT_NE(op::detail::owner("tencent", "Abc"), op::detail::owner("tencent", "abc"));
}

TEST(Owner, WideIntegersKeepTheirExactDigits) {
  const string forty = "1234567890123456789012345678901234567890";
  // Read from JSON text the number would otherwise have become floating point.
  const auto value = parsed(R"({"uid": )" + forty + "}")["uid"];
  EXPECT_EQ(op::wide_integer_text(value), forty);
  EXPECT_EQ(op::detail::owner("douyin", value), forty);
  EXPECT_EQ(op::identity_digest("douyin", value), expected_digest("douyin", forty));
  // A wide integer and the same digits given as a string must collapse to one digest.
  EXPECT_EQ(op::identity_digest("douyin", value), op::identity_digest("douyin", forty));
  // One digit more than 40, a negative number, and a true floating-point number have no owner.
  EXPECT_EQ(op::identity_digest("douyin", parsed(forty + "1")), nullopt);
  EXPECT_EQ(op::identity_digest("douyin", parsed("-" + forty)), nullopt);
  EXPECT_EQ(op::identity_digest("douyin", parsed("1e25")), nullopt);
  EXPECT_EQ(op::identity_digest("douyin", parsed("12345678901234567890123.0")), nullopt);
  // A 64-bit value stays a native integer.
  EXPECT_EQ(op::identity_digest("douyin", parsed("18446744073709551615")),
            expected_digest("douyin", "18446744073709551615"));
  // 18446744073709551615 is the largest unsigned 64-bit value. The next one, 18446744073709551616,
  // no longer fits, yet its digits still reach the digest unchanged.
  EXPECT_EQ(op::identity_digest("douyin", parsed("18446744073709551616")),
            expected_digest("douyin", "18446744073709551616"));
}

TEST(ExactJson, RefusesWhatIsNotOneStrictDocument) {
  // Each input here is refused: empty or whitespace-only text, a leading byte-order mark, two
  // documents, a trailing comma, single quotes, malformed UTF-8 inside strings, NaN, and a raw
  // newline inside a string.
  for (const string text : {"", " ", "\xEF\xBB\xBF{}", "{} {}", "{\"a\":1,}", "{'a':1}", "[\"\xC0\xAF\"]",
                            "[\"\xED\xA0\x80\"]", "[\"\xFF\"]", "NaN", "{\"a\":\"x\ny\"}"}) {
    EXPECT_EQ(op::parse_json_exact(text), nullopt) << text;
  }
  // The library alone would stop at the NUL, and would recurse once a level when copying.
  EXPECT_EQ(op::parse_json_exact(string("{}\0junk", 7)), nullopt);
  // Arrays nested 100000 levels deep must be refused rather than parsed.
  EXPECT_EQ(op::parse_json_exact("{\"a\":" + string(100000, '[') + string(100000, ']') + "}"), nullopt);
  // Duplicate keys are accepted, and the last value wins.
  EXPECT_EQ(op::parse_json_exact(R"({"a":1,"a":2})"), json({{"a", 2}}));
  // Surrounding whitespace is allowed, and a multibyte UTF-8 character passes through unchanged,
  // matching the library's own parse.
  EXPECT_EQ(op::parse_json_exact(" [1, \"\xe4\xb8\xad\", null, {\"b\": [true]}] "),
            json::parse(R"([1, "中", null, {"b": [true]}])"));
}

// unique normalises every candidate. An empty list, any candidate with no owner, or two owners
// that differ all give nullopt. Spellings that normalise alike, such as 123, "123" and "0123",
// merge into one digest.
TEST(Unique, OneDigestOnlyWhenEveryCandidateAgrees) {
  const auto d123 = expected_digest("bilibili", "123");
  EXPECT_EQ(op::detail::unique("bilibili", {}), nullopt);
  EXPECT_EQ(op::detail::unique("bilibili", {"123", "0123"}), d123);
  EXPECT_EQ(op::detail::unique("bilibili", {123, "123"}), d123);
  EXPECT_EQ(op::detail::unique("bilibili", {"123", "124"}), nullopt);
  EXPECT_EQ(op::detail::unique("bilibili", {"123", json()}), nullopt);
  // The absent candidate spoils the result whether it comes first or last, so unique cannot stop
  // at the first good value.
  EXPECT_EQ(op::detail::unique("bilibili", {json(), "123"}), nullopt);
  // Repeating an agreeing value does not outweigh one invalid candidate.
  EXPECT_EQ(op::detail::unique("bilibili", {"123", "123", "x"}), nullopt);
}

TEST(OwnerProofError, ResultRecordKeysInOrder) {
  // The constructor flag only chooses the message; every other field of the record is the same for
  // both values.
  for (bool mismatch : {true, false}) {
    op::OwnerProofError error(mismatch);
    const auto result = error.to_result();
    std::vector<string> order;
    for (const auto& item : result.items()) order.push_back(item.key());
    // This key order is not alphabetical, so the check fails unless the result keeps its keys in
    // insertion order.
    EXPECT_EQ(order, (std::vector<string>{"success", "message", "account_issue", "issue_type", "error_code",
                                          "action", "safe_to_retry"}));
    EXPECT_EQ(result["success"], false);
    // message is taken from the what() text, so the two stay in step.
    EXPECT_EQ(result["message"], error.what());
    EXPECT_EQ(result["account_issue"], true);
    EXPECT_EQ(result["issue_type"], "owner_proof");
    EXPECT_EQ(result["error_code"], "AUTH-003");
    EXPECT_EQ(result["action"], "恢复原账号的登录状态后使用同一个 --resume；不要为此重新投稿");
    EXPECT_EQ(result["safe_to_retry"], true);
  }
  EXPECT_STREQ(op::OwnerProofError(true).what(), "当前登录账号与原任务不同，已在上传前阻止");
  EXPECT_STREQ(op::OwnerProofError().what(), "无法核验当前账号身份，已在上传前阻止");

  // The record is read from the error's fields each time, and it is what the login-error base gives.
  op::OwnerProofError changed;
  changed.kind = "other";
  changed.error_code = "AUTH-999";
  const vaxo::publish::auth::LoginCheckError& as_base = changed;
  EXPECT_EQ(as_base.to_result()["issue_type"], "other");
  EXPECT_EQ(as_base.to_result()["error_code"], "AUTH-999");
}

// --- identities from a saved login state ---------------------------------------------------------

namespace {

// Builds a login state with an empty cookies array and one origin holding one localStorage item.
// Passing a discarded json stands for a missing value, and the item then has no value key.
json storage_state(const string& origin, const string& name, const json& value) {
  json item = {{"name", name}};
  if (!value.is_discarded()) item["value"] = value;
  return {{"cookies", json::array()},
          {"origins", json::array({{{"origin", origin}, {"localStorage", json::array({item})}}})}};
}

// token_info is left out when discarded, while cookie_info.cookies is always written, so each case
// chooses which identity sources exist.
json bilibili_state(const json& token_info, const json& cookies) {
  json state = json::object();
  if (!token_info.is_discarded()) state["token_info"] = token_info;
  state["cookie_info"] = {{"cookies", cookies}};
  return state;
}

json dede(const string& value) { return {{"name", "DedeUserID"}, {"value", value}}; }

// Adds a domain key only when the domain is not discarded, so a case can drop it or give it a
// non-string type.
json kuaishou_cookie(const json& domain, const string& value) {
  json cookie = {{"name", "userId"}, {"value", value}};
  if (!domain.is_discarded()) cookie["domain"] = domain;
  return cookie;
}

}  // namespace

// Both the token's mid and the DedeUserID cookies feed the candidate list, so either source alone
// is enough. A disagreement, a null mid or two different cookies leave no identity.
TEST(IdentityFromState, Bilibili) {
  const auto d = expected_digest("bilibili", "12345");
  const json discarded = json(json::value_t::discarded);
  EXPECT_EQ(op::identity_from_state("bilibili", bilibili_state({{"mid", 12345}}, json::array({dede("12345")}))), d);
  EXPECT_EQ(op::identity_from_state("bilibili", bilibili_state({{"mid", 12345}}, json::array())), d);
  EXPECT_EQ(op::identity_from_state("bilibili", bilibili_state(discarded, json::array({dede("12345")}))), d);
  EXPECT_EQ(op::identity_from_state("bilibili", bilibili_state(discarded, json::array())), nullopt);
  EXPECT_EQ(op::identity_from_state("bilibili", bilibili_state({{"mid", nullptr}}, json::array({dede("12345")}))), nullopt);
  EXPECT_EQ(op::identity_from_state("bilibili", bilibili_state({{"mid", 12345}}, json::array({dede("54321")}))), nullopt);
  EXPECT_EQ(op::identity_from_state("bilibili", bilibili_state(discarded, json::array({dede("1"), dede("2")}))), nullopt);
  // A token_info that is a string rather than an object contributes nothing, and the cookie alone
  // decides.
  EXPECT_EQ(op::identity_from_state("bilibili", bilibili_state("12345", json::array({dede("12345")}))), d);
  // A state with no cookie_info key at all is read from the token alone. A cookie_info that is
  // null or an array spoils the whole state.
  EXPECT_EQ(op::identity_from_state("bilibili", json({{"token_info", {{"mid", 12345}}}})), d);
  for (const json& bad_cookie_info : {json(), json::array()}) {
    EXPECT_EQ(op::identity_from_state("bilibili", json({{"token_info", {{"mid", 12345}}}, {"cookie_info", bad_cookie_info}})),
              nullopt);
  }
  // `cookies` as text contributes nothing; as null or a number it spoils the state.
  EXPECT_EQ(op::identity_from_state("bilibili", bilibili_state({{"mid", 12345}}, "abc")), d);
  EXPECT_EQ(op::identity_from_state("bilibili", bilibili_state({{"mid", 12345}}, json())), nullopt);
  EXPECT_EQ(op::identity_from_state("bilibili", bilibili_state({{"mid", 12345}}, 3)), nullopt);
}

TEST(IdentityFromState, Kuaishou) {
  const json none = json(json::value_t::discarded);
  auto state = [](const json& cookies) { return json({{"cookies", cookies}}); };
  // Both cookies sit on accepted domains, and "042" normalises to "42", so they agree.
  EXPECT_EQ(op::identity_from_state("kuaishou", state({kuaishou_cookie(".kuaishou.com", "42"),
                                                       kuaishou_cookie("cp.kuaishou.com", "042")})),
            expected_digest("kuaishou", "42"));
  // Two accepted domains carrying different ids conflict and give no identity.
  EXPECT_EQ(op::identity_from_state("kuaishou", state({kuaishou_cookie("kuaishou.com", "42"),
                                                       kuaishou_cookie(".kuaishou.com", "43")})),
            nullopt);
  // Cookies of other domains, or without a domain, are not read.
  EXPECT_EQ(op::identity_from_state("kuaishou", state({kuaishou_cookie("kuaishou.com", "42"),
                                                       kuaishou_cookie(".evil.com", "43"),
                                                       kuaishou_cookie("www.kuaishou.com", "43"),
                                                       kuaishou_cookie(none, "43"), kuaishou_cookie(7, "43")})),
            expected_digest("kuaishou", "42"));
  // A cookie on an unread domain leaves no candidate at all. A zero id, an empty array, null or a
  // non-array cookies value likewise give nothing.
  EXPECT_EQ(op::identity_from_state("kuaishou", state(json::array({kuaishou_cookie(".evil.com", "42")}))), nullopt);
  EXPECT_EQ(op::identity_from_state("kuaishou", state(json::array({kuaishou_cookie("kuaishou.com", "0")}))), nullopt);
  EXPECT_EQ(op::identity_from_state("kuaishou", state(json::array())), nullopt);
  EXPECT_EQ(op::identity_from_state("kuaishou", state(json())), nullopt);
  EXPECT_EQ(op::identity_from_state("kuaishou", state(false)), nullopt);
}

TEST(IdentityFromState, TencentReadsTheChannelsOrigin) {
  const auto d = expected_digest("tencent", "v2_abc@finder");
  // The value under finder_username is used as the tencent owner as it stands, including its @ and
  // underscore.
  EXPECT_EQ(op::identity_from_state("tencent", storage_state("https://channels.weixin.qq.com", "finder_username",
                                                             "v2_abc@finder")),
            d);
  // The origin must match exactly: a trailing slash, a different scheme or an uppercase letter
  // each leave no match.
  for (const string origin : {"https://channels.weixin.qq.com/", "http://channels.weixin.qq.com",
                              "https://Channels.weixin.qq.com"}) {
    EXPECT_EQ(op::identity_from_state("tencent", storage_state(origin, "finder_username", "v2_abc@finder")), nullopt)
        << origin;
  }
  auto twice = storage_state("https://channels.weixin.qq.com", "finder_username", "v2_abc@finder");
  // A second origin entry with the same value agrees with the first. Changing its value makes the
  // candidates conflict.
  twice["origins"].push_back(twice["origins"][0]);
  EXPECT_EQ(op::identity_from_state("tencent", twice), d);
  twice["origins"][1]["localStorage"][0]["value"] = "other";
  EXPECT_EQ(op::identity_from_state("tencent", twice), nullopt);
  // An item without value, and walls that cannot be walked.
  EXPECT_EQ(op::identity_from_state("tencent", storage_state("https://channels.weixin.qq.com", "finder_username",
                                                             json(json::value_t::discarded))),
            nullopt);
  // A null origins list or a non-array localStorage gives nullopt instead of throwing.
  EXPECT_EQ(op::identity_from_state("tencent", json({{"origins", nullptr}})), nullopt);
  EXPECT_EQ(op::identity_from_state("tencent",
                                    json({{"origins", {{{"origin", "https://channels.weixin.qq.com"},
                                                        {"localStorage", 5}}}}})),
            nullopt);
}

TEST(IdentityFromState, JsonInLocalStorage) {
  const string douyin = "https://www.douyin.com";
  const auto d7 = expected_digest("douyin", "7");
  auto both = storage_state(douyin, "user_info", R"({"uid": 7, "nickname": "x"})");
  // Two user_info items under one name give uid as a number and as a string. Both normalise to 7,
  // so they merge.
  both["origins"][0]["localStorage"].push_back({{"name", "user_info"}, {"value", R"({"uid": "7"})"}});
  EXPECT_EQ(op::identity_from_state("douyin", both), d7);
  // The stored value must be a string holding a JSON object with a uid key. Plain text, an array,
  // an object lacking uid, a missing value and any non-string value each yield nothing.
  for (const json& bad : {json("not json"), json("[7]"), json(R"({"id": 7})"), json(json::value_t::discarded),
                         json(7), json(), json::object({{"uid", 7}})}) {
    EXPECT_EQ(op::identity_from_state("douyin", storage_state(douyin, "user_info", bad)), nullopt) << bad.dump();
  }
  // The creator-centre origin is not where the main site keeps its user.
  EXPECT_EQ(op::identity_from_state("douyin", storage_state("https://creator.douyin.com", "user_info", R"({"uid": 7})")),
            nullopt);
  // A wide uid keeps its digits through the stored JSON text.
  const string wide = "98765432109876543210987";
  EXPECT_EQ(op::identity_from_state("douyin", storage_state(douyin, "user_info", R"({"uid": )" + wide + "}")),
            expected_digest("douyin", wide));

  // For weibo the item name is itself JSON text, matched byte for byte. The 22-byte compact form
  // works, and the spaced form with the same meaning does not.
  const string menu = R"({"url":"/native/menu"})";
  ASSERT_EQ(menu.size(), 22u);
  EXPECT_EQ(op::identity_from_state("weibo", storage_state("https://me.weibo.com", menu, R"({"uid": 5511})")),
            expected_digest("weibo", "5511"));
  EXPECT_EQ(op::identity_from_state("weibo", storage_state("https://me.weibo.com", R"({"url": "/native/menu"})",
                                                           R"({"uid": 5511})")),
            nullopt);
  // xiaohongshu reads userId from USER_INFO_FOR_BIZ on its creator origin, and a mixed-case
  // alphanumeric id is kept as it is.
  EXPECT_EQ(op::identity_from_state("xiaohongshu", storage_state("https://creator.xiaohongshu.com", "USER_INFO_FOR_BIZ",
                                                                 R"({"userId": "5f0a9B"})")),
            expected_digest("xiaohongshu", "5f0a9B"));
}

TEST(IdentityFromState, NoIdentityForOtherPlatformsOrShapes) {
  const auto full = storage_state("https://www.douyin.com", "user_info", R"({"uid": 7})");
  // baijiahao normalises owners yet yields nothing from a state. Unknown or miscased names also
  // get nothing from a state that works for douyin.
  for (const string platform : {"baijiahao", "tk", "Douyin", ""}) {
    EXPECT_EQ(op::identity_from_state(platform, full), nullopt) << platform;
  }
  // A state that is not a JSON object yields nothing on every platform that does read state.
  for (const json& state : {json::array(), json("text"), json(), json(3)}) {
    for (const string platform : {"bilibili", "kuaishou", "tencent", "douyin", "weibo", "xiaohongshu"}) {
      EXPECT_EQ(op::identity_from_state(platform, state), nullopt);
    }
  }
}

TEST(IdentityFromFile, ReadsOrGivesNothing) {
  vaxo::testing::TempDir dir;
  const auto good = dir.path() / "douyin.json";
  const string content = storage_state("https://www.douyin.com", "user_info", R"({"uid": 7})").dump();
  vaxo::testing::write_file(good, content);
  EXPECT_EQ(op::identity_from_file("douyin", good.string()), expected_digest("douyin", "7"));

  // The file must hold exactly one strict JSON document. Each fixture breaks one rule: empty
  // content, a leading byte-order mark, invalid UTF-8, truncated syntax, or NUL bytes after a
  // complete document.
  const std::vector<std::pair<string, string>> bad = {
      {"empty.json", ""},
      {"bom.json", "\xEF\xBB\xBF" + content},
      {"utf8.json", R"({"cookies": [], "x": ")" + string("\xff\xfe") + R"("})"},
      {"syntax.json", content.substr(0, content.size() - 1)},
      {"nul.json", content + string("\0junk", 5)},
  };
  for (const auto& [name, bytes] : bad) {
    vaxo::testing::write_file(dir.path() / name, bytes);
    EXPECT_EQ(op::identity_from_file("douyin", (dir.path() / name).string()), nullopt) << name;
  }
  // A missing path and a directory both give nullopt rather than an error.
  EXPECT_EQ(op::identity_from_file("douyin", (dir.path() / "missing.json").string()), nullopt);
  EXPECT_EQ(op::identity_from_file("douyin", dir.path().string()), nullopt);
  const auto fifo = dir.path() / "fifo.json";  // no writer: a blocking open would never return
  // The FIFO case only means something if mkfifo succeeds, so a failure here stops the test
  // instead of passing vacuously.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(op::identity_from_file("douyin", fifo.string()), nullopt);
  // A path with an embedded NUL byte gives nothing.
  EXPECT_EQ(op::identity_from_file("douyin", string("a\0b", 3)), nullopt);
  if (::geteuid() != 0) {  // root reads anything
    ::chmod(good.c_str(), 0);
    EXPECT_EQ(op::identity_from_file("douyin", good.string()), nullopt);
  }
}
