// Byte readers and writers shared by the binary formats: I/O errors with fixed texts, a
// writer that appends to a growable buffer or fills a caller-supplied slice, and a cursor
// over a received byte slice.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

namespace velk::protocol {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

enum class IoErrorKind { UnexpectedEof, InvalidData, InvalidInput, Unsupported, WriteZero };

struct IoError {
  IoErrorKind kind;
  const char* text;  // static text

  std::string message() const { return text; }
  bool operator==(const IoError& o) const { return kind == o.kind && std::strcmp(text, o.text) == 0; }

  static IoError unexpected_eof() { return {IoErrorKind::UnexpectedEof, "failed to fill whole buffer"}; }
  static IoError write_zero() { return {IoErrorKind::WriteZero, "failed to write whole buffer"}; }
};

// Appends to a growable buffer, or fills a fixed slice from its start. Writes into a slice
// that lacks room fail and write nothing.
class ByteWriter {
 public:
  explicit ByteWriter(Bytes& out) noexcept : vec_(&out) {}
  explicit ByteWriter(std::span<std::uint8_t> out) noexcept : slice_(out) {}

  bool write(const std::uint8_t* p, std::size_t n) {
    if (vec_) {
      vec_->insert(vec_->end(), p, p + n);
      return true;
    }
    if (slice_.size() - used_ < n) return false;
    if (n) std::memcpy(slice_.data() + used_, p, n);
    used_ += n;
    return true;
  }
  bool write(ByteView b) { return write(b.data(), b.size()); }
  bool put(std::uint8_t b) { return write(&b, 1); }

  // Bytes written through this writer into a slice (for a growable buffer: its size).
  std::size_t written() const noexcept { return vec_ ? vec_->size() : used_; }

 private:
  Bytes* vec_ = nullptr;
  std::span<std::uint8_t> slice_;
  std::size_t used_ = 0;
};

// A cursor over a byte slice.
class ByteReader {
 public:
  explicit ByteReader(ByteView data) noexcept : data_(data) {}

  std::size_t position() const noexcept { return pos_; }
  std::size_t remaining() const noexcept { return data_.size() - pos_; }
  bool empty() const noexcept { return pos_ == data_.size(); }
  ByteView rest() const noexcept { return data_.subspan(pos_); }
  ByteView data() const noexcept { return data_; }

  bool read_u8(std::uint8_t& out) noexcept {
    if (pos_ >= data_.size()) return false;
    out = data_[pos_++];
    return true;
  }
  // Reads n bytes big-endian into out (n <= 8).
  bool read_be(std::size_t n, std::uint64_t& out) noexcept {
    if (remaining() < n) return false;
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < n; ++i) v = (v << 8) | data_[pos_ + i];
    pos_ += n;
    out = v;
    return true;
  }
  bool take(std::size_t n, ByteView& out) noexcept {
    if (remaining() < n) return false;
    out = data_.subspan(pos_, n);
    pos_ += n;
    return true;
  }
  bool skip(std::size_t n) noexcept {
    if (remaining() < n) return false;
    pos_ += n;
    return true;
  }

 private:
  ByteView data_;
  std::size_t pos_ = 0;
};

}  // namespace velk::protocol
