#include "common/output_json.hpp"

#include <gtest/gtest.h>

using vaxo::common::output_json::dump_line;
using vaxo::common::output_json::escape_broken_bytes;

TEST(OutputJson, BrokenBytesBecomeEscapeTextAndValidTextStays) {
  const std::pair<std::string, std::string> cases[] = {
      {"/x/\xff.png", "/x/\\xFF.png"},
      {"视频 ok \\x41", "视频 ok \\x41"},                // valid text, backslashes included, untouched
      {"\xe4\xb8", "\\xE4\\xB8"},                         // a cut sequence: each byte on its own
      {"\xe4\xb8\xe4\xb8\xad", "\\xE4\\xB8中"},           // a valid sequence right after a broken one
      {"\xed\xa0\x80", "\\xED\\xA0\\x80"},                // an encoded surrogate is not UTF-8
      {"\xc0\xaf", "\\xC0\\xAF"},                         // nor an overlong form
      {std::string("a\0b", 3), std::string("a\0b", 3)},   // NUL is valid UTF-8; the dump escapes it
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(escape_broken_bytes(in), out) << in;
}

TEST(OutputJson, DumpIsOneValidLineWhateverTheTexts) {
  nlohmann::ordered_json record;
  record["message"] = "cannot read /tmp/acc\xff: Is a directory";
  record["items"] = {{{"\xfe" "key", {"\x80", 1, nullptr}}}};
  const std::string line = dump_line(record);
  EXPECT_EQ(line, R"({"message":"cannot read /tmp/acc\\xFF: Is a directory","items":[{"\\xFEkey":["\\x80",1,null]}]})");
  EXPECT_EQ(nlohmann::ordered_json::parse(line)["message"], "cannot read /tmp/acc\\xFF: Is a directory");
}
