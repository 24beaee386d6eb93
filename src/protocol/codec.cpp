#include "protocol/codec.hpp"

#include <algorithm>
#include <limits>

#include "protocol/msgpack_rw.hpp"

namespace velk::protocol {

// ---- StreamBuffer -------------------------------------------------------------------------

void StreamBuffer::append(ByteView bytes) {
  // Compact before growing so that a long-lived stream does not keep consumed bytes.
  if (head_ > 0 && (head_ == data_.size() || head_ >= data_.size() / 2)) {
    data_.erase(data_.begin(), data_.begin() + static_cast<std::ptrdiff_t>(head_));
    head_ = 0;
  }
  data_.insert(data_.end(), bytes.begin(), bytes.end());
}

void StreamBuffer::consume(std::size_t n) noexcept { head_ += std::min(n, size()); }

ByteView StreamBuffer::take_view(std::size_t n) noexcept {
  n = std::min(n, size());
  ByteView v = front().first(n);
  head_ += n;
  return v;
}

// ---- skip_object --------------------------------------------------------------------------

Result<void, IoError> skip_object(ByteView data, std::size_t& pos) {
  const IoError eof = IoError::unexpected_eof();
  const std::size_t size = data.size();
  auto read_be = [&](std::size_t n, std::uint64_t& out) {
    if (pos > size || size - pos < n) return false;
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < n; ++i) v = (v << 8) | data[pos + i];
    pos += n;
    out = v;
    return true;
  };
  // Advances past n content bytes.
  auto skip = [&](std::uint64_t n) -> Result<void, IoError> {
    if (n > std::numeric_limits<std::size_t>::max() - pos)
      return Err(IoError{IoErrorKind::InvalidInput, "invalid seek to a negative or overflowing position"});
    if (pos + n > size) return Err(eof);
    pos += static_cast<std::size_t>(n);
    return {};
  };

  std::uint64_t count = 1;
  while (count > 0) {
    --count;
    if (pos >= size) return Err(eof);
    const std::uint8_t m = data[pos++];
    std::uint64_t len = 0;
    if (m <= 0x7F || m >= 0xE0 || m == 0xC0 || m == 0xC2 || m == 0xC3) continue;
    if (m >= 0x80 && m <= 0x8F) { count += 2u * (m & 0x0Fu); continue; }
    if (m >= 0x90 && m <= 0x9F) { count += m & 0x0Fu; continue; }
    if (m >= 0xA0 && m <= 0xBF) {
      if (auto r = skip(m & 0x1Fu); !r) return r;
      continue;
    }
    switch (m) {
      case 0xC1:
        return Err(IoError{IoErrorKind::InvalidData, "reserved MessagePack marker 0xC1"});
      case 0xC4: case 0xD9:
        if (!read_be(1, len)) return Err(eof);
        if (auto r = skip(len); !r) return r;
        break;
      case 0xC5: case 0xDA:
        if (!read_be(2, len)) return Err(eof);
        if (auto r = skip(len); !r) return r;
        break;
      case 0xC6: case 0xDB:
        if (!read_be(4, len)) return Err(eof);
        if (auto r = skip(len); !r) return r;
        break;
      case 0xC7: case 0xC8: case 0xC9: {
        const std::size_t n = m == 0xC7 ? 1 : m == 0xC8 ? 2 : 4;
        if (!read_be(n, len)) return Err(eof);
        if (auto r = skip(len + 1); !r) return r;  // type byte and content
        break;
      }
      case 0xD4: if (auto r = skip(2); !r) return r; break;
      case 0xD5: if (auto r = skip(3); !r) return r; break;
      case 0xD6: if (auto r = skip(5); !r) return r; break;
      case 0xD7: if (auto r = skip(9); !r) return r; break;
      case 0xD8: if (auto r = skip(17); !r) return r; break;
      case 0xCC: case 0xD0: if (auto r = skip(1); !r) return r; break;
      case 0xCD: case 0xD1: if (auto r = skip(2); !r) return r; break;
      case 0xCA: case 0xCE: case 0xD2: if (auto r = skip(4); !r) return r; break;
      case 0xCB: case 0xCF: case 0xD3: if (auto r = skip(8); !r) return r; break;
      case 0xDC: if (!read_be(2, len)) return Err(eof); count += len; break;
      case 0xDD: if (!read_be(4, len)) return Err(eof); count += len; break;
      case 0xDE: if (!read_be(2, len)) return Err(eof); count += 2 * len; break;
      case 0xDF: if (!read_be(4, len)) return Err(eof); count += 2 * len; break;
      default:
        return Err(IoError{IoErrorKind::InvalidData, "reserved MessagePack marker 0xC1"});
    }
  }
  return {};
}

Result<std::optional<std::size_t>, DecodeError> frame_msgpack(ByteView data) {
  if (data.empty()) return std::optional<std::size_t>{};
  std::size_t pos = 0;
  auto r = skip_object(data, pos);
  if (r) return std::optional<std::size_t>{pos};
  if (r.error().kind == IoErrorKind::UnexpectedEof) return std::optional<std::size_t>{};
  return Err(DecodeError{DecodeError::Kind::Framing, r.error().message()});
}

Result<std::optional<ByteView>, DecodeError> MsgPackBytesDecoder::decode(StreamBuffer& buffer) const {
  auto f = frame_msgpack(buffer.front());
  if (!f) return Err(std::move(f).error());
  if (!f->has_value()) return std::optional<ByteView>{};
  return std::optional<ByteView>{buffer.take_view(**f)};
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
  if (remaining_ > 0) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, buffer.size()));
    remaining_ -= n;
    return Out{SocketStreamData{buffer.take_view(n)}};
  }
  ByteReader r(buffer.front());
  auto v = mp::read_int<std::uint64_t>(r);
  if (!v.ok) {
    if (v.error == mp::ReadError::MarkerRead || v.error == mp::ReadError::DataRead) return Out{};
    return Err(DecodeError{DecodeError::Kind::Framing, mp::read_error_text(v.error)});
  }
  buffer.consume(r.position());
  remaining_ = v.value;
  return Out{SocketStreamLength{v.value}};
}

}  // namespace velk::protocol
