/*
 * Checks the QUIC variable-length integer codec against a table of values and their shortest byte
 * forms. Each row must decode from its bytes, consuming exactly that many bytes, and must encode
 * back to exactly those bytes through encoded_size, append and write. Further tests cover a longer
 * form that still decodes, write_sized forcing a length, and the failure cases: empty or cut-off
 * input, values above kMax, buffers too small and lengths not allowed.
 */
#include "protocol/varint.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace vi = velk::protocol::varint;

namespace {

struct Case {
  std::vector<std::uint8_t> bytes;
  std::uint64_t value;
};

// Examples of RFC 9000 appendix A.1 plus the boundaries of each length.
const std::vector<Case> kCases = {
    {{0xC2, 0x19, 0x7C, 0x5E, 0xFF, 0x14, 0xE8, 0x8C}, 151288809941952652ull},
    {{0x9D, 0x7F, 0x3E, 0x7D}, 494878333},
    {{0x7B, 0xBD}, 15293},
    {{0x25}, 37},
    {{0x00}, 0},
    {{0x3F}, 63},
    {{0x40, 0x40}, 64},
    {{0x7F, 0xFF}, 16383},
    {{0x80, 0x00, 0x40, 0x00}, 16384},
    {{0xBF, 0xFF, 0xFF, 0xFF}, (1u << 30) - 1},
    {{0xC0, 0x00, 0x00, 0x00, 0x40, 0x00, 0x00, 0x00}, 1u << 30},
    {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, vi::kMax},
};

}  // namespace

TEST(Varint, ShortestFormsReadAndWrite) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.value);
    auto d = vi::read(c.bytes);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->value, c.value);
    EXPECT_EQ(d->size, c.bytes.size());
    EXPECT_EQ(vi::encoded_size(c.value), c.bytes.size());
    std::vector<std::uint8_t> out;
    ASSERT_TRUE(vi::append(c.value, out));
    EXPECT_EQ(out, c.bytes);
    // Eight bytes is the longest form, so write never runs short here; only the first size bytes
    // are compared.
    std::uint8_t slice[8] = {};
    ASSERT_EQ(vi::write(c.value, slice), c.bytes.size());
    EXPECT_TRUE(std::equal(c.bytes.begin(), c.bytes.end(), slice));
  }
}

TEST(Varint, LongerFormIsAccepted) {
  // RFC 9000 A.1: 0x40 0x25 also decodes to 37.
  std::vector<std::uint8_t> b{0x40, 0x25};
  auto d = vi::read(b);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->value, 37u);
  EXPECT_EQ(d->size, 2u);
  std::uint8_t slice[8];
  ASSERT_EQ(vi::write_sized(37, 8, slice), 8u);
  EXPECT_EQ(vi::read(std::span(slice, 8))->value, 37u);
}

TEST(Varint, IncompleteInputWaitsAndBadWritesFail) {
  EXPECT_FALSE(vi::read({}));
  std::vector<std::uint8_t> part{0xC2, 0x19, 0x7C};
  // The first byte announces an eight-byte form but only three bytes are there, so read gives no
  // value.
  EXPECT_FALSE(vi::read(part));

  std::vector<std::uint8_t> out;
  EXPECT_FALSE(vi::append(vi::kMax + 1, out));
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(vi::encoded_size(vi::kMax + 1), 0u);

  // The guard bytes let the test see that a refused write leaves the buffer untouched.
  std::uint8_t slice[8] = {0xAA, 0xAA};
  EXPECT_EQ(vi::write(16384, std::span(slice, 2)), 0u);  // needs 4 bytes
  EXPECT_EQ(slice[0], 0xAA);
  // The table shows that the one-byte form ends at 63.
  EXPECT_EQ(vi::write_sized(64, 1, slice), 0u);           // does not fit one byte
  EXPECT_EQ(vi::write_sized(1, 3, slice), 0u);            // not a valid length
}
