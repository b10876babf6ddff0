/*
 * Checks the frame codec: frame_crc against a bit-by-bit reference, encode_frame against worked
 * wire sequences and its escaping and buffer limit, and decode_frame against hand-made byte runs
 * and round trips. Wire strings read as start byte, lead 00, class, command, data, CRC, end byte.
 * An escaped byte appears as F0 followed by the byte minus F0. decode_frame is always given the
 * bytes between the start and end bytes.
 */
#include <gtest/gtest.h>

#include <random>

#include "bytes.h"
#include "frame_codec.h"

namespace norbeck {
namespace {

using testing::hex;
using testing::to_hex;

// Reference CRC: the polynomial shifted through bit by bit.
std::uint8_t bitwise_crc(const std::uint8_t* d, std::size_t n) {
  // Shifts out the top bit first from an initial 0, with no final XOR; the table-driven frame_crc
  // must agree with it on every input.
  std::uint8_t crc = 0;
  for (std::size_t i = 0; i < n; ++i) {
    crc ^= d[i];
    for (int b = 0; b < 8; ++b)
      crc = static_cast<std::uint8_t>((crc & 0x80) ? (crc << 1) ^ 0x5A : crc << 1);
  }
  return crc;
}

TEST(FrameCrc, CheckValuesAndEmpty) {
  const std::string check = "123456789";
  EXPECT_EQ(frame_crc(reinterpret_cast<const std::uint8_t*>(check.data()), check.size()), 0xC6);
  // Zero length with a null pointer is accepted and gives the initial value 0.
  EXPECT_EQ(frame_crc(nullptr, 0), 0x00);
}

TEST(FrameCrc, NibbleTableMatchesBitwiseRule) {
  // A fixed seed keeps the 2000 random buffers of 0 to 39 bytes the same on every run, so a
  // failure can be reproduced.
  std::mt19937 rng(12345);
  for (int round = 0; round < 2000; ++round) {
    std::vector<std::uint8_t> data(rng() % 40);
    for (auto& b : data) b = static_cast<std::uint8_t>(rng());
    ASSERT_EQ(frame_crc(data.data(), data.size()), bitwise_crc(data.data(), data.size()));
  }
  // Every single-byte input is checked as well, covering each table entry.
  for (int b = 0; b < 256; ++b) {
    const std::uint8_t one = static_cast<std::uint8_t>(b);
    ASSERT_EQ(frame_crc(&one, 1), bitwise_crc(&one, 1)) << b;
  }
}

struct EncodeCase {
  const char* name;
  std::uint8_t cls, cmd;
  std::vector<std::uint8_t> data;
  const char* wire;
};

// Cases include escaped data (F0 sent as "F0 00") and an escaped CRC (SetRTCTimer, whose CRC goes
// out as "F0 02").
TEST(EncodeFrame, WorkedExamples) {
  const EncodeCase cases[] = {
      {"GetMCUVersion request", 0x02, 0x01, {}, "F1 00 02 01 AC F2"},
      {"its reply, version 5", 0x02, 0x01, {0x05}, "F1 00 02 01 05 32 F2"},
      {"SetBootMode 1", 0x03, 0x02, {0x01}, "F1 00 03 02 01 66 F2"},
      {"SetBootMode 2", 0x03, 0x02, {0x02}, "F1 00 03 02 02 88 F2"},
      {"delay option F0 escaped", 0x03, 0x11, {0xF0}, "F1 00 03 11 F0 00 7A F2"},
      {"delay option 8A", 0x03, 0x11, {0x8A}, "F1 00 03 11 8A 66 F2"},
      {"SetRTCTimer 01:26:00, escaped CRC",
       0x03,
       0x09,
       {0x01, 0x1A, 0x00},
       "F1 00 03 09 01 1A 00 F0 02 F2"},
      {"SetFlashUpdate", 0x03, 0x20, {0x01}, "F1 00 03 20 01 48 F2"},
      {"shutdown event 1", 0x04, 0x02, {0x01}, "F1 00 04 02 01 EE F2"},
      {"WiFi enable", 0x03, 0x16, {0x01}, "F1 00 03 16 01 BC F2"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_hex(testing::frame(c.cls, c.cmd, c.data)), c.wire) << c.name;
  }
}

TEST(EncodeFrame, EscapesExactlyF0ToF3) {
  for (int v = 0; v < 256; ++v) {
    const std::vector<std::uint8_t> wire =
        testing::frame(0x03, 0x16, {static_cast<std::uint8_t>(v)});
    const bool escaped = v >= 0xF0 && v <= 0xF3;
    // Index 4 is the one data byte, after start, lead, class and command; when it is escaped,
    // index 5 holds v minus F0, e.g. F2 becomes "F0 02".
    ASSERT_EQ(wire[4], escaped ? 0xF0 : v) << v;
    if (escaped) {
      ASSERT_EQ(wire[5], v - 0xF0) << v;
    }
    // Delimiters appear only at the ends.
    for (std::size_t i = 1; i + 1 < wire.size(); ++i) {
      ASSERT_NE(wire[i], kFrameStart);
      ASSERT_NE(wire[i], kFrameEnd);
    }
  }
}

TEST(EncodeFrame, RejectsDataLargerThanTheSendBuffer) {
  std::uint8_t out[kSendBufferSize];
  std::vector<std::uint8_t> data(100, 0xF1);
  // A hundred F1 bytes each escape to two, which cannot fit, and encode_frame reports that by
  // returning 0.
  EXPECT_EQ(encode_frame(0x03, 0x01, data.data(), data.size(), out), 0u);
  // The largest that fits, all escaped, stays inside the buffer.
  data.resize(59);
  const std::size_t n = encode_frame(0x03, 0x01, data.data(), data.size(), out);
  // Fifty-nine escaped bytes alone take 118 wire bytes, so more than 2 * 59 shows every one was
  // escaped; out + 1 and n - 2 strip the delimiters.
  ASSERT_GT(n, 2u * 59);
  std::uint8_t payload[kMaxFrameBytes];
  DecodedFrame f;
  ASSERT_EQ(decode_frame(out + 1, n - 2, payload, f), kFrameOk);
  EXPECT_EQ(f.data_len, 59);
}

struct DecodeCase {
  const char* name;
  const char* between;  // bytes between start and end byte
  int result;
  int data_len;
};

TEST(DecodeFrame, ResultsAndFields) {
  // Fewer than three bytes is malformed even when the last is a valid CRC; an F0 must be followed
  // by 00 to 03, so F0 04, F0 F0 and a trailing lone F0 are malformed.
  const DecodeCase cases[] = {
      {"nothing between F1 F2", "", kFrameMalformed, 0},
      {"one byte", "00", kFrameMalformed, 0},
      {"two bytes, second is CRC of first", "00 00", kFrameMalformed, 0},
      {"two bytes, second is not CRC", "00 01", kFrameBadCrc, 0},
      {"three bytes, third is CRC: command, no data", "00 02 B4", kFrameOk, 0},
      {"query reply with one data byte", "00 02 01 05 32", kFrameOk, 1},
      {"supply voltage reply, two data bytes", "00 02 0B B0 04 D6", kFrameOk, 2},
      {"bad CRC", "00 02 01 05 33", kFrameBadCrc, 0},
      {"escape pair with 04", "00 02 01 F0 04 32", kFrameMalformed, 0},
      {"escape pair with F0", "00 F0 F0", kFrameMalformed, 0},
      {"trailing escape without partner", "00 02 01 05 F0", kFrameMalformed, 0},
      {"escaped data and CRC", "00 03 11 F0 00 7A", kFrameOk, 1},
      {"escaped CRC", "00 03 09 01 1A 00 F0 02", kFrameOk, 3},
  };
  for (const auto& c : cases) {
    const std::vector<std::uint8_t> wire = hex(c.between);
    std::uint8_t payload[kMaxFrameBytes];
    DecodedFrame f;
    const int r = decode_frame(wire.data(), wire.size(), payload, f);
    EXPECT_EQ(r, c.result) << c.name;
    if (r == kFrameOk) {
      EXPECT_EQ(f.data_len, c.data_len) << c.name;
    }
  }
}

TEST(DecodeFrame, RawF3IsAnOrdinaryByte) {
  // CRC computed over 00 02 01 F3, sent without escaping the F3.
  std::vector<std::uint8_t> payload = {0x00, 0x02, 0x01, 0xF3};
  std::vector<std::uint8_t> wire = payload;
  wire.push_back(frame_crc(payload.data(), payload.size()));
  // Makes sure the CRC needs no escaping, so only the raw F3 in the data is being tested.
  ASSERT_FALSE(wire.back() >= 0xF0 && wire.back() <= 0xF3);
  std::uint8_t buf[kMaxFrameBytes];
  DecodedFrame f;
  ASSERT_EQ(decode_frame(wire.data(), wire.size(), buf, f), kFrameOk);
  ASSERT_EQ(f.data_len, 1);
  EXPECT_EQ(f.data[0], 0xF3);
}

TEST(DecodeFrame, RoundTripsEveryByteValueInEveryPosition) {
  for (int v = 0; v < 256; ++v) {
    const std::uint8_t b = static_cast<std::uint8_t>(v);
    // Data and command byte take every value 0 to 255, including the four that need escaping, in
    // first, middle and last position.
    const std::vector<std::uint8_t> data = {b, static_cast<std::uint8_t>(255 - v), b};
    const std::vector<std::uint8_t> wire = testing::frame(0x02, b, data);
    std::uint8_t buf[kMaxFrameBytes];
    DecodedFrame f;
    ASSERT_EQ(decode_frame(wire.data() + 1, wire.size() - 2, buf, f), kFrameOk) << v;
    EXPECT_EQ(f.lead, 0);
    EXPECT_EQ(f.cls, 0x02);
    EXPECT_EQ(f.cmd, b);
    ASSERT_EQ(f.data_len, 3);
    EXPECT_EQ(std::vector<std::uint8_t>(f.data, f.data + 3), data);
  }
}

}  // namespace
}  // namespace norbeck
