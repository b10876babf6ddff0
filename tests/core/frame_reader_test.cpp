/*
 * Checks FrameReader, which decodes a byte stream one byte at a time, by feeding hex streams
 * through feed_all and comparing the non-zero results against expected lists. For frames it
 * accepts, the list also holds the command and data. The cases cover hunting for the F1 start
 * byte, restarts on a second F1, CRC failures, malformed and escaped frames, the kMaxFrameBytes
 * bound and fifty frames sent back to back. Every test builds its own reader, so no decoder state
 * carries from one case to the next.
 */
#include <gtest/gtest.h>

#include <vector>

#include "bytes.h"
#include "frame_reader.h"

namespace norbeck {
namespace {

using testing::hex;

// Feeds a stream and returns every non-zero result with the command byte of
// accepted frames (result 1) or 0.
struct Outcome {
  // The raw feed() value; the expected tables write accepted frames as 1, which is what feed_all
  // compares against kFrameOk.
  int result;
  int cmd;
  std::vector<std::uint8_t> data;
  // Needed so EXPECT_EQ can compare whole vectors of outcomes, field by field.
  bool operator==(const Outcome& o) const {
    return result == o.result && cmd == o.cmd && data == o.data;
  }
};

// The frame's bytes are copied right after the feed that returned kFrameOk, before the next byte
// goes in.
std::vector<Outcome> feed_all(FrameReader& r, const std::vector<std::uint8_t>& bytes) {
  std::vector<Outcome> out;
  for (std::uint8_t b : bytes) {
    const int res = r.feed(b);
    // Zero means the byte was taken without completing or rejecting anything, so it leaves no
    // trace in the list.
    if (res == 0) continue;
    if (res == kFrameOk)
      out.push_back({res, r.frame().cmd, {r.frame().data, r.frame().data + r.frame().data_len}});
    else
      out.push_back({res, 0, {}});
  }
  return out;
}

TEST(FrameReader, HuntsRestartsAndReportsEachFrame) {
  struct Case {
    const char* name;
    const char* stream;
    std::vector<Outcome> expected;
  };
  // The bad-CRC case differs from the good frame only in its CRC byte (33 for 32), and the reader
  // still decodes the frame that follows it.
  const Case cases[] = {
      {"garbage before the start byte", "55 AA F1 00 02 01 05 32 F2", {{1, 0x01, {0x05}}}},
      {"second start byte restarts", "F1 00 02 F1 00 02 01 05 32 F2", {{1, 0x01, {0x05}}}},
      {"end byte while hunting is ignored", "F2 F2 F1 00 02 01 05 32 F2", {{1, 0x01, {0x05}}}},
      {"bad CRC then a good frame",
       "F1 00 02 01 05 33 F2 F1 00 02 01 05 32 F2",
       {{kFrameBadCrc, 0, {}}, {1, 0x01, {0x05}}}},
      {"empty frame", "F1 F2", {{kFrameMalformed, 0, {}}}},
      {"bytes between frames are dropped",
       "F1 00 02 01 05 32 F2 13 11 0D 0A F1 00 02 01 05 32 F2",
       {{1, 0x01, {0x05}}, {1, 0x01, {0x05}}}},
      {"escaped start byte is data", "F1 00 03 11 F0 00 7A F2", {{1, 0x11, {0xF0}}}},
      {"trailing escape", "F1 00 02 01 F0 F2", {{kFrameMalformed, 0, {}}}},
  };
  // A fresh reader per case, so a half-read frame cannot leak into the next case.
  for (const auto& c : cases) {
    FrameReader r;
    EXPECT_EQ(feed_all(r, hex(c.stream)), c.expected) << c.name;
  }
}

TEST(FrameReader, OverlongFrameIsDroppedAndTheNextFrameStillArrives) {
  // 1024 sits at the bound and must still decode, while 1025 and 5000 go past it.
  for (const std::size_t body : {std::size_t{1024}, std::size_t{1025}, std::size_t{5000}}) {
    FrameReader r;
    std::vector<std::uint8_t> stream = {0xF1};
    stream.insert(stream.end(), body, 0x55);
    stream.push_back(0xF2);
    const auto good = hex("F1 00 02 01 05 32 F2");
    stream.insert(stream.end(), good.begin(), good.end());
    const auto out = feed_all(r, stream);
    ASSERT_FALSE(out.empty());
    if (body <= kMaxFrameBytes) {
      // 1024 bytes fit: the frame is decoded (and fails its CRC).
      EXPECT_EQ(out.front().result, kFrameBadCrc) << body;
    } else {
      EXPECT_EQ(out.front().result, kFrameOverlong) << body;
    }
    EXPECT_EQ(out.back(), (Outcome{1, 0x01, {0x05}})) << body;
    // Two results: the long frame is reported once, however far it runs past the bound, and then
    // the good frame arrives.
    EXPECT_EQ(out.size(), 2u) << body;
  }
}

TEST(FrameReader, AFrameOfExactly1024BytesIsAccepted) {
  // Payload: 00 02 01, 1020 data bytes, CRC: 1024 bytes between delimiters.
  std::vector<std::uint8_t> payload = {0x00, 0x02, 0x01};
  payload.insert(payload.end(), 1020, 0x07);
  payload.push_back(frame_crc(payload.data(), payload.size()));
  // The CRC must stay below F0, where the framing bytes F0, F1 and F2 sit, so that no escape adds
  // to the 1024 bytes between the delimiters.
  ASSERT_LT(payload.back(), 0xF0);
  std::vector<std::uint8_t> stream = {0xF1};
  stream.insert(stream.end(), payload.begin(), payload.end());
  stream.push_back(0xF2);
  FrameReader r;
  const auto out = feed_all(r, stream);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].result, 1);
  EXPECT_EQ(out[0].data.size(), 1020u);
}

TEST(FrameReader, DecodesBackToBackFrames) {
  FrameReader a;
  std::vector<std::uint8_t> stream;
  // i * 7 passes 255 from i = 37 on, so the cast wraps it the same way on both sides; for example
  // 49 * 7 = 343 becomes 87.
  for (int i = 0; i < 50; ++i) {
    const auto f =
        testing::frame(0x02, static_cast<std::uint8_t>(i), {static_cast<std::uint8_t>(i * 7)});
    stream.insert(stream.end(), f.begin(), f.end());
  }
  const auto out = feed_all(a, stream);
  // Exactly fifty results, so no frame was lost or merged with its neighbour.
  ASSERT_EQ(out.size(), 50u);
  for (int i = 0; i < 50; ++i)
    EXPECT_EQ(out[static_cast<std::size_t>(i)],
              (Outcome{1, i, {static_cast<std::uint8_t>(i * 7)}}));
}

}  // namespace
}  // namespace norbeck
