/*
 * Tests FrameReader, which turns a byte stream of length-prefixed frames back into the bodies that
 * went in. Each frame is a 4-byte little-endian length followed by that many body bytes, as
 * encode_frame writes them. The helpers build one stream from the bodies, cut it at chosen offsets
 * and feed the pieces to append. After each piece they drain next, so a test only compares the
 * bodies that come out with those that went in. The cases cover lengths and bodies split across
 * reads, empty bodies, NUL bytes and a body longer than 64 KiB.
 */
#include "browser/frame_reader.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using vaxo::browser::encode_frame;
using vaxo::browser::FrameReader;

// Feeds `chunks` in order and collects every frame the reader hands out.
std::vector<std::string> frames_of(const std::vector<std::string>& chunks) {
  FrameReader reader;
  std::vector<std::string> out;
  // next is called until it gives nothing after every append, so frames finished by one chunk are
  // collected before the next chunk arrives.
  for (const auto& chunk : chunks) {
    reader.append(chunk);
    while (auto frame = reader.next()) out.emplace_back(*frame);
  }
  return out;
}

// With an 8-byte body such as {"id":1}, each encoded frame is 12 bytes. Offset 4 in the cases then
// falls between a length and its body, 7 falls inside the first body, and 14 falls two bytes into
// the second length.
std::string stream_of(const std::vector<std::string>& bodies) {
  std::string stream;
  for (const auto& body : bodies) stream += encode_frame(body);
  return stream;
}

// The stream cut at the given offsets.
std::vector<std::string> cut(const std::string& stream, const std::vector<std::size_t>& offsets) {
  std::vector<std::string> chunks;
  std::size_t from = 0;
  // Offsets are expected in ascending order. An offset of 0, or one equal to the one before,
  // yields an empty chunk, which the reader must accept.
  for (std::size_t at : offsets) {
    chunks.push_back(stream.substr(from, at - from));
    from = at;
  }
  chunks.push_back(stream.substr(from));
  return chunks;
}

// The explicit length keeps the embedded NUL bytes, which a C-string constructor would stop at.
const std::string ZEROS_IN_BODY("{\"a\":\"\0\0\"}", 11);

struct Case {
  const char* name;
  std::vector<std::string> bodies;
  std::vector<std::size_t> cuts;  // offsets into the encoded stream
};

TEST(FrameReader, SplitAndJoinedFramesComeOutWholeAndInOrder) {
  // In "an empty body" the stream is 4 + 12 + 4 bytes. Cuts at 2 and 4 split the first zero
  // length, and the second chunk completes it. The 70000-byte body cut at 65536 ends a read deep
  // inside one frame.
  const std::vector<Case> cases = {
      {"one frame in one read", {R"({"id":1})"}, {}},
      {"three frames in one read", {R"({"id":1})", R"({"id":2})", R"({"id":3})"}, {}},
      {"length and body read apart", {R"({"id":1})"}, {4}},
      {"length itself split", {R"({"id":1})"}, {1, 3}},
      {"a read ends inside the body", {R"({"id":1})", R"({"id":2})"}, {7}},
      {"a read ends inside the second length", {R"({"id":1})", R"({"id":2})"}, {14}},
      {"an empty body", {"", R"({"id":2})", ""}, {2, 4}},
      {"bytes the JSON reader would stop at", {ZEROS_IN_BODY, "x"}, {6}},
      {"a body longer than one read", {std::string(70000, 'x'), "y"}, {65536}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(frames_of(cut(stream_of(c.bodies), c.cuts)), c.bodies) << c.name;
  }
}

TEST(FrameReader, EveryCutOfAStreamGivesTheSameFrames) {
  const std::vector<std::string> bodies = {R"({"guid":"a"})", "", ZEROS_IN_BODY, std::string(300, 'z')};
  const std::string stream = stream_of(bodies);
  // Every single cut point is tried, including those that leave an empty first or last chunk.
  // After that the stream is fed one byte per chunk.
  for (std::size_t at = 0; at <= stream.size(); ++at) EXPECT_EQ(frames_of(cut(stream, {at})), bodies) << at;
  std::vector<std::string> bytes;
  for (char c : stream) bytes.emplace_back(1, c);
  EXPECT_EQ(frames_of(bytes), bodies);
}

TEST(FrameReader, TheLengthIsLittleEndian) {
  // 0x010203 bytes: every byte of the length counts, lowest first.
  const std::string body(0x010203, 'b');
  // 0x010203 is 66051 bytes, so the length bytes read 03 02 01 00, lowest byte first.
  EXPECT_EQ(encode_frame(body).substr(0, 4), std::string("\x03\x02\x01\x00", 4));
  EXPECT_EQ(frames_of({std::string("\x03\x02\x01\x00", 4) + body}), std::vector<std::string>{body});
  EXPECT_EQ(frames_of({std::string("\x02\x00\x00\x00hi", 6)}), std::vector<std::string>{"hi"});
}

TEST(FrameReader, AnUnfinishedFrameWaitsForItsBytes) {
  FrameReader reader;
  // A length far larger than what came: nothing is handed out, nothing is read past the end.
  reader.append(std::string("\xff\xff\xff\x7f{\"id\"", 9));
  EXPECT_FALSE(reader.next());
  // An empty append must not make the reader hand out the partial frame.
  reader.append("");
  EXPECT_FALSE(reader.next());

  FrameReader other;
  // The length says 3 but only 2 body bytes arrive. The third byte completes the frame, after
  // which nothing is left to hand out.
  other.append(std::string("\x03\x00\x00\x00", 4) + "ab");
  EXPECT_FALSE(other.next());
  other.append("c");
  auto frame = other.next();
  ASSERT_TRUE(frame);
  EXPECT_EQ(*frame, "abc");
  EXPECT_FALSE(other.next());
}

}  // namespace
