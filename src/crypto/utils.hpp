// Byte-level helpers of the encryption core: the MessagePack reader and writer used by
// the encrypted formats, nonces, header recognition and the operating system's random source.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "crypto/error.hpp"

namespace velk::crypto {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;
using MutableByteView = std::span<uint8_t>;

// Opens every encrypted message and every encrypted user data: "VELK", version 1, "Qox".
inline constexpr std::array<uint8_t, 8> kEncryptedMessageMagic{0x56, 0x45, 0x4C, 0x4B, 0x01, 0x51, 0x6F, 0x78};
// The datagram magic ("VELK" big-endian), always written as a MessagePack uint32.
inline constexpr uint32_t kDatagramMagic = 0x56454C4B;

inline constexpr size_t kKeySize = 32;
inline constexpr size_t kKeyingMaterialSize = 32;
inline constexpr size_t kNonceSize = 12;
inline constexpr size_t kTagSize = 16;

// Largest growth of an item by encryption (counter and bin header at their widest).
inline constexpr size_t kDatagramOverhead = 34;
inline constexpr size_t kMessageOverhead = 35;
inline constexpr size_t kUserDataOverhead = 69;

// Data kinds: the index of counters and replay windows, and part of the nonce.
enum class DataKind : uint8_t { Datagram = 0, UserData = 1, Message = 2 };
inline constexpr size_t kDataKinds = 3;

using Nonce = std::array<uint8_t, kNonceSize>;

// Counter as u32 little-endian, 0x00, kind + 1, six bytes 0x00.
Nonce make_nonce(uint32_t counter, DataKind kind) noexcept;

// A MessagePack integer of any form: negative values keep their two's complement in `bits`.
struct MsgpackInt {
  bool negative = false;
  uint64_t bits = 0;
};

// Reads MessagePack headers and raw bytes from a span. Every read either succeeds and
// advances, or fails and leaves the position where it was.
class Reader {
 public:
  explicit Reader(ByteView data, size_t pos = 0) noexcept : data_(data), pos_(pos) {}

  ByteView data() const noexcept { return data_; }
  size_t position() const noexcept { return pos_; }
  size_t remaining() const noexcept { return data_.size() - pos_; }
  ByteView rest() const noexcept { return data_.subspan(pos_); }

  CryptoResult<MsgpackInt> read_int() noexcept;
  // A non-negative integer of any form.
  CryptoResult<uint64_t> read_uint() noexcept;
  CryptoResult<uint32_t> read_array_header() noexcept;
  CryptoResult<uint32_t> read_map_header() noexcept;
  CryptoResult<uint32_t> read_bin_header() noexcept;
  // n raw bytes; too few is UnexpectedEnd.
  CryptoResult<ByteView> take(size_t n) noexcept;
  // Skips n complete values, containers with all their elements, without recursion.
  CryptoResult<void> skip_objects(uint64_t n) noexcept;

 private:
  bool peek(uint8_t& b) const noexcept;
  bool read_be(size_t n, uint64_t& v) noexcept;
  CryptoResult<uint32_t> read_len_header(uint8_t fix_lo, uint8_t fix_hi, uint8_t m16, uint8_t m32) noexcept;

  ByteView data_;
  size_t pos_;
};

// Writes into a caller-supplied buffer whose size the caller has checked beforehand.
class Writer {
 public:
  explicit Writer(MutableByteView out) noexcept : out_(out) {}

  size_t position() const noexcept { return pos_; }
  MutableByteView buffer() const noexcept { return out_; }
  uint8_t* cursor() noexcept { return out_.data() + pos_; }

  void put(uint8_t b) noexcept { out_[pos_++] = b; }
  void put(ByteView bytes) noexcept;
  void put_uint(uint64_t v) noexcept;
  void put_uint32_form(uint32_t v) noexcept;  // always 0xCE and four bytes
  void put_bin_header(uint32_t len) noexcept;
  void advance(size_t n) noexcept { pos_ += n; }

 private:
  // A tag byte followed by the low `bytes` bytes of v, big-endian.
  void put_tagged(uint8_t tag, uint64_t v, size_t bytes) noexcept;

  MutableByteView out_;
  size_t pos_ = 0;
};

// Bytes taken by the smallest MessagePack forms.
size_t uint_size(uint64_t v) noexcept;
size_t bin_header_size(uint64_t len) noexcept;

// Result of recognising the start of an encrypted message or user data.
struct HeaderResult {
  bool encrypted = false;  // false: the data is plain
  Reader reader;           // when encrypted: positioned after the array header
};

// Plain when shorter than 8 bytes or not starting with the magic; otherwise the array
// header after the magic must give exactly `count` elements (else InvalidFormat).
CryptoResult<HeaderResult> read_header(ByteView data, uint32_t count) noexcept;

// True when the reader stands at the encrypted datagram content: a map of exactly one
// entry, the key 6 (positive fixint), an array of exactly 3 and the datagram magic. Any
// other content, or a read failure, is plain (false). Advances only when true.
bool process_datagram_header(Reader& reader) noexcept;

inline CryptoResult<void> skip_objects(Reader& reader, uint64_t n) noexcept { return reader.skip_objects(n); }

// A bin header and that many bytes: a missing header is InvalidFormat, too few bytes UnexpectedEnd.
CryptoResult<ByteView> read_bytes(Reader& reader) noexcept;

// Fills `out` from the operating system's random source (getrandom, else /dev/urandom).
CryptoResult<void> fill_random(MutableByteView out) noexcept;
// Test hook: the next `n` calls of fill_random fail with RandomFailure (0 ends that).
void fail_next_random_draws(int n) noexcept;

// Overwrites memory in a way the compiler keeps.
void secure_wipe(void* p, size_t n) noexcept;

}  // namespace velk::crypto
