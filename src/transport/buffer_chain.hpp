// Received bytes of one stream, held as a queue of shared immutable chunks,
// and a non-consuming read cursor over them.
#pragma once

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

namespace velk::transport {

// A view into a shared, immutable byte buffer (keeps the buffer alive).
class Bytes {
 public:
  Bytes() = default;
  // Takes ownership of the vector; the view spans all of it.
  explicit Bytes(std::vector<std::uint8_t> v)
      : owner_(std::make_shared<const std::vector<std::uint8_t>>(std::move(v))), off_(0), len_(owner_->size()) {}
  Bytes(std::shared_ptr<const std::vector<std::uint8_t>> owner, std::size_t off, std::size_t len)
      : owner_(std::move(owner)), off_(off), len_(len) {}
  static Bytes copy(const void* p, std::size_t n) {
    auto b = static_cast<const std::uint8_t*>(p);
    return Bytes(std::vector<std::uint8_t>(b, b + n));
  }
  static Bytes from(std::string_view s) { return copy(s.data(), s.size()); }

  // A default-constructed view has no buffer, so data() is null while size() is 0.
  const std::uint8_t* data() const { return owner_ ? owner_->data() + off_ : nullptr; }
  std::size_t size() const { return len_; }
  bool empty() const { return len_ == 0; }
  std::uint8_t operator[](std::size_t i) const { return data()[i]; }
  const std::uint8_t* begin() const { return data(); }
  const std::uint8_t* end() const { return data() + len_; }
  // Offsets are relative to this view and the result shares its buffer: a view at offset 10 of
  // length 20, sliced with (5, 3), covers buffer bytes 15 to 17.
  Bytes slice(std::size_t off, std::size_t len) const {
    assert(off + len <= len_);
    return Bytes(owner_, off_ + off, len);
  }
  std::string_view view() const { return {reinterpret_cast<const char*>(data()), len_}; }
  std::vector<std::uint8_t> to_vector() const { return {begin(), end()}; }
  friend bool operator==(const Bytes& a, const Bytes& b) {
    // Compares contents, not buffers; two empty views are equal without touching data(), which may
    // be null.
    return a.len_ == b.len_ && (a.len_ == 0 || std::memcmp(a.data(), b.data(), a.len_) == 0);
  }
  // True when both views share one underlying buffer (used to check zero-copy paths).
  bool shares_buffer_with(const Bytes& o) const { return owner_ && owner_ == o.owner_; }

 private:
  std::shared_ptr<const std::vector<std::uint8_t>> owner_;
  std::size_t off_ = 0;
  std::size_t len_ = 0;
};

class BufferChain {
 public:
  void push(Bytes chunk) {
    // Empty chunks are never stored, so every chunk in the deque holds at least one byte.
    if (chunk.empty()) return;
    total_ += chunk.size();
    chunks_.push_back(std::move(chunk));
  }
  std::size_t size() const { return total_; }
  bool empty() const { return total_ == 0; }
  // Drops n bytes from the front; n must not exceed size().
  void advance(std::size_t n) {
    assert(n <= total_);
    total_ -= n;
    // Whole chunks are popped, and a partly consumed front is replaced by a slice of itself: with
    // chunks of 3 and 5 bytes, advance(4) pops the first and leaves the last 4 bytes of the
    // second.
    while (n > 0) {
      Bytes& f = chunks_.front();
      if (n >= f.size()) {
        n -= f.size();
        chunks_.pop_front();
      } else {
        f = f.slice(n, f.size() - n);
        n = 0;
      }
    }
  }
  void clear() {
    chunks_.clear();
    total_ = 0;
  }
  const std::deque<Bytes>& chunks() const { return chunks_; }

 private:
  std::deque<Bytes> chunks_;
  std::size_t total_ = 0;
};

// Reads the chain without consuming it, tracking a chunk index and an offset into that chunk. The
// chain must outlive the cursor; push keeps these positions valid, but advance or clear on the
// chain leaves them pointing at the wrong bytes.
class Cursor {
 public:
  explicit Cursor(const BufferChain& chain) : chain_(&chain) {}

  std::size_t remaining() const { return chain_->size() - read_; }
  std::size_t consumed() const { return read_; }

  std::uint8_t read_u8() {
    assert(remaining() >= 1);
    skip_empty();
    std::uint8_t b = chain_->chunks()[chunk_][pos_];
    step(1);
    return b;
  }
  void copy_to(std::uint8_t* out, std::size_t n) {
    assert(remaining() >= n);
    while (n > 0) {
      skip_empty();
      const Bytes& c = chain_->chunks()[chunk_];
      std::size_t k = std::min(n, c.size() - pos_);
      std::memcpy(out, c.data() + pos_, k);
      out += k;
      n -= k;
      step(k);
    }
  }
  // n bytes as a shared buffer; no copy when they lie in one chunk.
  Bytes take(std::size_t n) {
    assert(remaining() >= n);
    if (n == 0) return Bytes();
    skip_empty();
    const Bytes& c = chain_->chunks()[chunk_];
    if (c.size() - pos_ >= n) {
      Bytes b = c.slice(pos_, n);
      step(n);
      return b;
    }
    std::vector<std::uint8_t> v(n);
    copy_to(v.data(), n);
    return Bytes(std::move(v));
  }
  void advance(std::size_t n) {
    assert(remaining() >= n);
    while (n > 0) {
      skip_empty();
      std::size_t k = std::min(n, chain_->chunks()[chunk_].size() - pos_);
      n -= k;
      step(k);
    }
  }
  // A QUIC variable-length integer; nullopt (nothing consumed) when cut off.
  std::optional<std::uint64_t> read_varint() {
    if (remaining() < 1) return std::nullopt;
    // A copy does the reading, so the cursor stays put when the integer is incomplete.
    Cursor probe = *this;
    std::uint8_t first = probe.read_u8();
    // The top two bits give a length of 1, 2, 4 or 8 bytes, and remaining() below still counts the
    // first byte; for 0x40 0x25, n is 2 and the value is 37.
    std::size_t n = std::size_t{1} << (first >> 6);
    if (remaining() < n) return std::nullopt;
    std::uint64_t v = first & 0x3F;
    for (std::size_t i = 1; i < n; ++i) v = (v << 8) | probe.read_u8();
    *this = probe;
    return v;
  }

 private:
  // Only called while bytes remain, so the loop stops on a chunk with data; a read that ends
  // exactly at a chunk's end leaves pos_ equal to its size until the next read moves on.
  void skip_empty() {
    while (pos_ >= chain_->chunks()[chunk_].size()) {
      ++chunk_;
      pos_ = 0;
    }
  }
  void step(std::size_t k) {
    pos_ += k;
    read_ += k;
  }

  const BufferChain* chain_;
  std::size_t chunk_ = 0;
  std::size_t pos_ = 0;
  std::size_t read_ = 0;
};

// A cursor limited to the payload of the frame being decoded.
class LimitedCursor {
 public:
  // Reads go through the shared cursor, so they advance it as well as the limit.
  LimitedCursor(Cursor& c, std::size_t limit) : c_(&c), limit_(limit) {}
  std::size_t remaining() const { return std::min(limit_, c_->remaining()); }
  std::uint8_t read_u8() {
    assert(remaining() >= 1);
    --limit_;
    return c_->read_u8();
  }
  Bytes take(std::size_t n) {
    assert(remaining() >= n);
    limit_ -= n;
    return c_->take(n);
  }
  void advance(std::size_t n) {
    assert(remaining() >= n);
    limit_ -= n;
    c_->advance(n);
  }
  std::optional<std::uint64_t> read_varint() {
    Cursor probe = *c_;
    std::size_t before = probe.consumed();
    auto v = probe.read_varint();
    // Nullopt both when the integer is cut off and when it would run past the limit, such as a
    // 2-byte integer with a limit of 1; nothing is consumed in either case.
    if (!v || probe.consumed() - before > limit_) return std::nullopt;
    limit_ -= probe.consumed() - before;
    *c_ = probe;
    return v;
  }

 private:
  Cursor* c_;
  std::size_t limit_;
};

}  // namespace velk::transport
