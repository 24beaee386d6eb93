/*
 * Frames bytes received on room streams. Received bytes accumulate in a StreamBuffer, and
 * MsgPackBytesDecoder and frame_msgpack find where one MessagePack value ends by running walk over
 * its markers without building the value. skip_object runs the same walk for callers that already
 * hold a whole slice. MsgPackBytesDecoder keeps walk's position and pending count between calls,
 * so a value split across many appends is scanned once. The socket stream pair writes and reads a
 * MessagePack unsigned length followed by that many raw bytes, tracking the bytes still owed in
 * remaining_.
 */
#include "protocol/codec.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <string>

#include "protocol/msgpack_rw.hpp"

namespace velk::protocol {

// ---- StreamBuffer -------------------------------------------------------------------------

void StreamBuffer::append(ByteView bytes) {
  // Compact before growing so that a long-lived stream does not keep consumed bytes.
  if (head_ > 0 && (head_ == data_.size() || head_ >= data_.size() / 2)) {
    // Erases the consumed prefix only when it is all of the data or at least half of it, so bytes
    // are not shifted on every append; for example, 10 stored bytes with head_ 6 shrink to 4 and
    // head_ becomes 0. Views returned earlier no longer point at these bytes afterwards.
    data_.erase(data_.begin(), data_.begin() + static_cast<std::ptrdiff_t>(head_));
    head_ = 0;
  }
  data_.insert(data_.end(), bytes.begin(), bytes.end());
}

// Clamped to the bytes present, so consuming more than size() just empties the buffer instead of
// moving head_ past the end.
void StreamBuffer::consume(std::size_t n) noexcept { head_ += std::min(n, size()); }

ByteView StreamBuffer::take_view(std::size_t n) noexcept {
  n = std::min(n, size());
  // The view is taken before head_ moves; its bytes stay in place until a later append compacts.
  ByteView v = front().first(n);
  head_ += n;
  return v;
}

// ---- skip_object --------------------------------------------------------------------------

namespace {

// walk reports size-limit failures with this exact constant, and MsgPackBytesDecoder::decode
// recognises it to restate the message with its own limit.
constexpr const char* kTooLarge = "message larger than the maximum size";

// Walks MessagePack values from data[pos] until `count` of them are complete. Returns true
// when they are, false when the bytes end first: `pos` and `count` then describe the first
// incomplete value, so a later call with more bytes resumes there and no byte is read twice.
// Nothing may reach past `limit` bytes: declared lengths and element counts that cannot fit
// fail at once, before their bytes arrive.
Result<bool, IoError> walk(ByteView data, std::size_t& pos, std::uint64_t& count, std::size_t limit,
                           std::uint64_t* walked = nullptr) {
  const std::size_t size = data.size();
  const auto too_large_error = [] { return IoError{IoErrorKind::InvalidData, kTooLarge}; };
  while (count > 0) {
    // Each pending value needs at least one byte, so limit 100, pos 95 and 10 values still owed
    // fail here before their bytes arrive.
    if (pos > limit || count > limit - pos) return Err(too_large_error());  // every value takes a byte or more
    if (pos >= size) return false;
    const std::size_t start = pos;
    // Rewinds to the marker and returns the value to the pending count, so its header is parsed
    // again on resume; it is only called before a container's count has been added.
    const auto incomplete = [&] {
      pos = start;
      ++count;
      return false;
    };
    --count;
    if (walked) ++*walked;
    const std::uint8_t m = data[pos++];
    std::uint64_t len = 0;
    auto read_be = [&](std::size_t n) {
      if (size - pos < n) return false;
      std::uint64_t v = 0;
      for (std::size_t i = 0; i < n; ++i) v = (v << 8) | data[pos + i];
      pos += n;
      len = v;
      return true;
    };
    // Advances past n content bytes: 1 when they are all present, 0 when more are needed,
    // -1 (with `error` set) when they can never fit.
    std::optional<IoError> error;
    auto skip = [&](std::uint64_t n) -> int {
      // Rejects lengths that would wrap pos around size_t before comparing against limit and size.
      if (n > std::numeric_limits<std::size_t>::max() - pos) {
        error = IoError{IoErrorKind::InvalidInput, "invalid seek to a negative or overflowing position"};
        return -1;
      }
      if (pos + n > limit) {
        error = too_large_error();
        return -1;
      }
      if (pos + n > size) return 0;
      pos += static_cast<std::size_t>(n);
      return 1;
    };
    int skipped = 1;
    // Positive and negative fixints, nil, false and true are complete in their marker byte.
    if (m <= 0x7F || m >= 0xE0 || m == 0xC0 || m == 0xC2 || m == 0xC3) continue;
    // A fixmap owes two values per entry (key and value), a fixarray one per element; later loop
    // iterations walk them, not recursion.
    if (m >= 0x80 && m <= 0x8F) { count += 2u * (m & 0x0Fu); continue; }
    if (m >= 0x90 && m <= 0x9F) { count += m & 0x0Fu; continue; }
    if (m >= 0xA0 && m <= 0xBF) {
      skipped = skip(m & 0x1Fu);
    } else {
      switch (m) {
        case 0xC1:
          return Err(IoError{IoErrorKind::InvalidData, "reserved MessagePack marker 0xC1"});
        case 0xC4: case 0xD9:
          if (!read_be(1)) return incomplete();
          skipped = skip(len);
          break;
        case 0xC5: case 0xDA:
          if (!read_be(2)) return incomplete();
          skipped = skip(len);
          break;
        case 0xC6: case 0xDB:
          if (!read_be(4)) return incomplete();
          skipped = skip(len);
          break;
        case 0xC7: case 0xC8: case 0xC9:
          if (!read_be(m == 0xC7 ? 1 : m == 0xC8 ? 2 : 4)) return incomplete();
          skipped = skip(len + 1);  // type byte and content
          break;
        // fixext 1 to 16: a type byte plus 1, 2, 4, 8 or 16 data bytes.
        case 0xD4: skipped = skip(2); break;
        case 0xD5: skipped = skip(3); break;
        case 0xD6: skipped = skip(5); break;
        case 0xD7: skipped = skip(9); break;
        case 0xD8: skipped = skip(17); break;
        case 0xCC: case 0xD0: skipped = skip(1); break;
        case 0xCD: case 0xD1: skipped = skip(2); break;
        case 0xCA: case 0xCE: case 0xD2: skipped = skip(4); break;
        case 0xCB: case 0xCF: case 0xD3: skipped = skip(8); break;
        // array16/32 and map16/32 add counts as the fix forms do, read big-endian.
        case 0xDC: if (!read_be(2)) return incomplete(); count += len; break;
        case 0xDD: if (!read_be(4)) return incomplete(); count += len; break;
        case 0xDE: if (!read_be(2)) return incomplete(); count += 2 * len; break;
        case 0xDF: if (!read_be(4)) return incomplete(); count += 2 * len; break;
        default:
          return Err(IoError{IoErrorKind::InvalidData, "reserved MessagePack marker 0xC1"});
      }
    }
    if (skipped < 0) return Err(std::move(*error));
    if (skipped == 0) return incomplete();
  }
  return true;
}

}  // namespace

Result<void, IoError> skip_object(ByteView data, std::size_t& pos) {
  std::uint64_t count = 1;
  // No size limit here: running out of the slice is the only end, reported as unexpected end.
  auto r = walk(data, pos, count, std::numeric_limits<std::size_t>::max());
  if (!r) return Err(std::move(r).error());
  if (!*r) return Err(IoError::unexpected_eof());
  return {};
}

Result<void, IoError> skip_object(ByteView data, std::size_t& pos, std::uint64_t& values) {
  std::uint64_t count = 1;
  // Every marker visited, including container elements and map keys, is added to values.
  auto r = walk(data, pos, count, std::numeric_limits<std::size_t>::max(), &values);
  if (!r) return Err(std::move(r).error());
  if (!*r) return Err(IoError::unexpected_eof());
  return {};
}

Result<std::optional<std::size_t>, DecodeError> frame_msgpack(ByteView data) {
  if (data.empty()) return std::optional<std::size_t>{};
  std::size_t pos = 0;
  auto r = skip_object(data, pos);
  if (r) return std::optional<std::size_t>{pos};
  // A truncated value means more data is needed; any other failure becomes a framing error.
  if (r.error().kind == IoErrorKind::UnexpectedEof) return std::optional<std::size_t>{};
  return Err(DecodeError{DecodeError::Kind::Framing, r.error().message()});
}

Result<std::optional<ByteView>, DecodeError> MsgPackBytesDecoder::decode(StreamBuffer& buffer) {
  const ByteView data = buffer.front();
  if (data.empty()) return std::optional<ByteView>{};
  // scanned_ and pending_ are relative to the buffer's front, which only appends may change
  // between calls, so the walk resumes at the first incomplete value.
  auto r = walk(data, scanned_, pending_, max_size_);
  if (!r) {
    scanned_ = 0;
    pending_ = 1;
    if (r.error().text == kTooLarge)
      return Err(DecodeError{DecodeError::Kind::Framing, "message larger than " + std::to_string(max_size_) + " bytes"});
    return Err(DecodeError{DecodeError::Kind::Framing, r.error().message()});
  }
  if (!*r) return std::optional<ByteView>{};
  // On completion scanned_ is the length of the value at the front; the state resets for the next
  // one.
  const std::size_t n = scanned_;
  scanned_ = 0;
  pending_ = 1;
  return std::optional<ByteView>{buffer.take_view(n)};
}

// ---- socket stream ------------------------------------------------------------------------

void SocketStreamEncoder::encode(const SocketStream& item, Bytes& buffer) const {
  ByteWriter w(buffer);
  if (const auto* len = std::get_if<SocketStreamLength>(&item)) {
    mp::write_uint(w, len->length);
  } else {
    w.write(std::get<SocketStreamData>(item).bytes);
  }
}

Result<std::optional<SocketStream>, DecodeError> SocketStreamDecoder::decode(StreamBuffer& buffer) {
  using Out = std::optional<SocketStream>;
  if (buffer.empty()) return Out{};
  // While content is owed, hands out whatever is buffered up to the remainder: remaining_ 10 with
  // 4 bytes buffered yields a 4-byte piece and leaves 6.
  if (remaining_ > 0) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, buffer.size()));
    remaining_ -= n;
    return Out{SocketStreamData{buffer.take_view(n)}};
  }
  // The header is parsed from a separate reader, so nothing is consumed until the whole integer is
  // present.
  ByteReader r(buffer.front());
  auto v = mp::read_int<std::uint64_t>(r);
  if (!v.ok) {
    // Marker or data read failures mean the integer is truncated, so wait for more bytes.
    if (v.error == mp::ReadError::MarkerRead || v.error == mp::ReadError::DataRead) return Out{};
    return Err(DecodeError{DecodeError::Kind::Framing, mp::read_error_text(v.error)});
  }
  buffer.consume(r.position());
  // A zero length leaves remaining_ at 0, so the next call reads another header.
  remaining_ = v.value;
  return Out{SocketStreamLength{v.value}};
}

}  // namespace velk::protocol
