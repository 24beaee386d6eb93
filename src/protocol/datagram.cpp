/*
 * Reads and writes room datagrams without allocating. Datagram::read calls
 * DatagramHeader::deserialize, which takes the type byte and a media or socket header. It then
 * calls Datagram::deserialize, which reads any content for that type and rejects leftover bytes
 * where none are allowed. num_err, val_err and io_err wrap reader failures into
 * DeserializationError kinds, and VELK_VALUE and VELK_BYTES turn failed writes into the two static
 * SerializationError values. Writing mirrors reading; positions are trimmed of trailing zero
 * fields and audio content is written as a small integer-keyed map.
 */
#include "protocol/datagram.hpp"

#include <cassert>

#include "protocol/codec.hpp"
#include "protocol/msgpack_rw.hpp"
#include "protocol/varint.hpp"

namespace velk::protocol {
namespace {

using DK = DeserializationError::Kind;
using SK = SerializationError::Kind;

constexpr DeserializationError kTrailing{DK::Invalid, "trailing bytes"};
constexpr DeserializationError kTooManyChannels{DK::Invalid, "too many channels"};
constexpr DeserializationError kOnly3d{DK::Invalid, "only 3d position supported"};
constexpr DeserializationError kInvalidChannel{DK::InvalidChannel, "invalid channel"};

// num_err covers integer reads, val_err other MessagePack values (lengths, booleans, keys) and
// io_err failures from walking or taking raw bytes.
DeserializationError num_err(mp::ReadError e) { return {DK::NumValueRead, mp::read_error_text(e)}; }
DeserializationError val_err(mp::ReadError e) { return {DK::ValueRead, mp::read_error_text(e)}; }
DeserializationError io_err(const IoError& e) { return {DK::IO, e.text}; }

constexpr SerializationError kValueWrite{SK::ValueWrite, "error while writing multi-byte MessagePack value"};
constexpr SerializationError kIoWrite{SK::IO, "failed to write whole buffer"};

// Both macros return from the enclosing function, so they fit only functions returning
// Result<void, SerializationError>.
#define VELK_VALUE(expr) \
  if (!(expr)) return Err(kValueWrite)
#define VELK_BYTES(expr) \
  if (!(expr)) return Err(kIoWrite)

Result<Position, DeserializationError> read_position(ByteReader& r) {
  auto len = mp::read_array_len(r);
  if (!len.ok) return Err(val_err(len.error));
  // A position is an array of at most four integers: the channel, then the raw fixed-point bits of
  // x, y and z as signed 32-bit values. Shorter arrays leave the missing fields as
  // default-constructed, so [3, 5] sets only channel 3 and x bits 5.
  if (len.value > 4) return Err(kOnly3d);
  Position p;
  if (len.value >= 1) {
    auto ch = mp::read_int<std::uint8_t>(r);
    if (!ch.ok) return Err(num_err(ch.error));
    auto c = Channel::create(ch.value);
    // Channel::create can refuse a number; that refusal becomes an invalid-channel error.
    if (!c) return Err(kInvalidChannel);
    p.channel = *c;
  }
  Fixed* coords[3] = {&p.x, &p.y, &p.z};
  // Element i (counting from 1) fills coordinate i - 1; len was checked to be at most 4, so the
  // index stays below 3.
  for (std::uint32_t i = 1; i < len.value; ++i) {
    auto v = mp::read_int<std::int32_t>(r);
    if (!v.ok) return Err(num_err(v.error));
    coords[i - 1]->bits = v.value;
  }
  return p;
}

Result<void, SerializationError> write_position(ByteWriter& w, const Position& p) {
  const std::int64_t fields[4] = {p.channel.value(), p.x.bits, p.y.bits, p.z.bits};
  // Trailing zero fields are dropped: channel 3, x 5, y 0, z 0 writes the two-element array [3,
  // 5], and an all-zero position writes an empty array.
  std::uint32_t n = 4;
  while (n > 0 && fields[n - 1] == 0) --n;
  VELK_VALUE(mp::write_array_len(w, n));
  for (std::uint32_t i = 0; i < n; ++i) VELK_VALUE(mp::write_int(w, fields[i]));
  return {};
}

}  // namespace

// ---- MediaHeader --------------------------------------------------------------------------

Result<MediaHeader, DeserializationError> MediaHeader::deserialize(ByteReader& r) {
  MediaHeader h;
  auto peer = mp::read_int<std::uint32_t>(r);
  if (!peer.ok) return Err(num_err(peer.error));
  h.peer_id = peer.value;
  auto count = mp::read_array_len(r);
  if (!count.ok) return Err(val_err(count.error));
  // Checked before reading any position, so push_back below never meets a full list.
  if (count.value > PositionList::kCapacity) return Err(kTooManyChannels);
  for (std::uint32_t i = 0; i < count.value; ++i) {
    auto p = read_position(r);
    if (!p) return Err(p.error());
    h.positions.push_back(*p);
  }
  return h;
}

Result<void, SerializationError> MediaHeader::serialize(ByteWriter& w) const {
  VELK_VALUE(mp::write_uint(w, peer_id));
  VELK_VALUE(mp::write_array_len(w, static_cast<std::uint32_t>(positions.size())));
  for (const Position& p : positions)
    if (auto r = write_position(w, p); !r) return r;
  return {};
}

// ---- SocketHeader -------------------------------------------------------------------------

Result<SocketHeader, DeserializationError> SocketHeader::deserialize(ByteReader& r) {
  SocketHeader h;
  auto addr = mp::read_int<std::uint64_t>(r);
  if (!addr.ok) return Err(num_err(addr.error));
  // Addresses at or above SocketAddress::kLimit are reported as an out-of-range numeric read.
  if (addr.value >= SocketAddress::kLimit) return Err(num_err(mp::ReadError::OutOfRange));
  h.address = SocketAddress::from_raw(addr.value);
  // Priority and label are read as signed, so negative values are accepted here although serialize
  // refuses to write them.
  auto prio = mp::read_int<std::int32_t>(r);
  if (!prio.ok) return Err(num_err(prio.error));
  h.priority = prio.value;
  auto label = mp::read_int<std::int32_t>(r);
  if (!label.ok) return Err(num_err(label.error));
  h.label = label.value;
  return h;
}

Result<void, SerializationError> SocketHeader::serialize(ByteWriter& w) const {
  // Checked before anything is written, so a refused header adds nothing to the writer.
  if (priority < 0 || label < 0) return Err(SerializationError{SK::IO, "negative socket priority or label"});
  VELK_VALUE(mp::write_uint(w, address.raw()));
  VELK_VALUE(mp::write_uint(w, static_cast<std::uint32_t>(priority)));
  VELK_VALUE(mp::write_uint(w, static_cast<std::uint32_t>(label)));
  return {};
}

// ---- AudioContent -------------------------------------------------------------------------

Result<void, SerializationError> AudioSection::serialize(ByteWriter& w) const {
  // The key is written as a positive fixint, the form deserialize reads back with read_pfix.
  VELK_BYTES(mp::write_pfix(w, static_cast<std::uint8_t>(key)));
  switch (key) {
    case Key::SequenceNumber:
    case Key::TimePoint:
    case Key::Extra:
      // A fixed width rather than the smallest form keeps serialized_size independent of the
      // values.
      VELK_VALUE(mp::write_u32_fixed(w, value));
      break;
    case Key::EndOfSpurt:
      // Only true is ever written; a false flag is expressed by leaving the section out.
      VELK_BYTES(mp::write_bool(w, true));
      break;
    case Key::Payload:
      VELK_VALUE(mp::write_bin_len(w, static_cast<std::uint32_t>(payload.size())));
      VELK_BYTES(w.write(payload));
      break;
  }
  return {};
}

AudioSections AudioContent::get_sections() const noexcept {
  AudioSections s;
  // Three or four sections fill the four slots of AudioSections; Extra is never listed.
  s.items[s.size++] = {AudioSection::Key::SequenceNumber, sequence_number, {}};
  s.items[s.size++] = {AudioSection::Key::TimePoint, time_point, {}};
  if (is_end_of_spurt) s.items[s.size++] = {AudioSection::Key::EndOfSpurt, 0, {}};
  s.items[s.size++] = {AudioSection::Key::Payload, 0, payload};
  return s;
}

std::size_t AudioContent::serialized_size() const noexcept {
  const std::size_t n = payload.size();
  const std::size_t bin_header = n <= 0xFF ? 2 : n <= 0xFFFF ? 3 : 5;
  // Counts a one-byte map header, six bytes for each 32-bit section, two for end of spurt, then
  // the payload key, a bin header of 2, 3 or 5 bytes by length, and the payload. For a 300-byte
  // payload without end of spurt: 1 + 6 + 6 + 1 + 3 + 300 = 317.
  return 1 + 6 + 6 + (is_end_of_spurt ? 2 : 0) + 1 + bin_header + n;
}

Result<void, SerializationError> AudioContent::serialize(ByteWriter& w) const {
  const AudioSections s = get_sections();
  VELK_VALUE(mp::write_map_len(w, static_cast<std::uint32_t>(s.size)));
  for (const AudioSection& sec : s)
    if (auto r = sec.serialize(w); !r) return r;
  return {};
}

Result<AudioContent, DeserializationError> AudioContent::deserialize(ByteReader& r) {
  AudioContent c;
  auto entries = mp::read_map_len(r);
  if (!entries.ok) return Err(val_err(entries.error));
  // Entries may come in any order; a repeated key overwrites the earlier value and a missing key
  // keeps its default.
  for (std::uint32_t i = 0; i < entries.value; ++i) {
    auto key = mp::read_pfix(r);
    if (!key.ok) return Err(val_err(key.error));
    switch (key.value) {
      case 1:
      case 2: {
        // Any integer form that fits an unsigned 32-bit value is accepted, not only the fixed
        // width the writer uses.
        auto v = mp::read_int<std::uint32_t>(r);
        if (!v.ok) return Err(num_err(v.error));
        (key.value == 1 ? c.sequence_number : c.time_point) = v.value;
        break;
      }
      case 3: {
        auto b = mp::read_bool(r);
        if (!b.ok) return Err(val_err(b.error));
        c.is_end_of_spurt = b.value;
        break;
      }
      case 4: {
        auto len = mp::read_bin_len(r);
        if (!len.ok) return Err(val_err(len.error));
        if (!r.take(len.value, c.payload)) return Err(io_err(IoError::unexpected_eof()));
        break;
      }
      default: {
        // Unknown keys, Extra among them, have their value walked from the reader's current
        // position, and the reader is advanced by the distance walked.
        std::size_t pos = r.position();
        auto s = skip_object(r.data(), pos);
        if (!s) return Err(io_err(s.error()));
        r.skip(pos - r.position());
        break;
      }
    }
  }
  return c;
}

// ---- DatagramHeader / Datagram ------------------------------------------------------------

Result<DatagramHeader, DeserializationError> DatagramHeader::deserialize(ByteReader& r) {
  auto type = mp::read_pfix(r);
  if (!type.ok) return Err(val_err(type.error));
  DatagramHeader h;
  switch (type.value) {
    // Type 0 reads as Media and 1 as Audio, matching the enum values that serialize writes as the
    // type byte.
    case 0:
    case 1: {
      auto m = MediaHeader::deserialize(r);
      if (!m) return Err(m.error());
      h.type = type.value == 0 ? DatagramType::Media : DatagramType::Audio;
      h.media = *m;
      return h;
    }
    case 2: {
      auto s = SocketHeader::deserialize(r);
      if (!s) return Err(s.error());
      h.type = DatagramType::Socket;
      h.socket = *s;
      return h;
    }
    default: {
      h.type = DatagramType::Unknown;
      // Any other type is Unknown; a media header is tried, and a failure is only recorded through
      // unknown_has_media.
      auto m = MediaHeader::deserialize(r);
      if (m) {
        h.media = *m;
        h.unknown_has_media = true;
      }
      return h;
    }
  }
}

Result<void, SerializationError> DatagramHeader::serialize(ByteWriter& w) const {
  switch (type) {
    case DatagramType::Media:
    case DatagramType::Audio:
      VELK_BYTES(mp::write_pfix(w, static_cast<std::uint8_t>(type)));
      return media.serialize(w);
    case DatagramType::Socket:
      VELK_BYTES(mp::write_pfix(w, 2));
      return socket.serialize(w);
    case DatagramType::Unknown:
      break;
  }
  // Reached only for Unknown.
  return Err(SerializationError{SK::IO, "cannot write a datagram header of unknown type"});
}

bool DatagramHeader::operator==(const DatagramHeader& o) const noexcept {
  // Only the parts meaningful for the type are compared; an Unknown header's media counts only
  // when both carry one.
  if (type != o.type) return false;
  switch (type) {
    case DatagramType::Media:
    case DatagramType::Audio: return media == o.media;
    case DatagramType::Socket: return socket == o.socket;
    case DatagramType::Unknown:
      return unknown_has_media == o.unknown_has_media && (!unknown_has_media || media == o.media);
  }
  return false;
}

Result<Datagram, DeserializationError> Datagram::deserialize(ByteReader& r, DatagramHeader header) {
  Datagram d;
  d.header = std::move(header);
  switch (d.header.type) {
    case DatagramType::Media:
      // A Media datagram has no content, so any byte after the header is an error.
      if (!r.empty()) return Err(kTrailing);
      break;
    case DatagramType::Audio: {
      auto c = AudioContent::deserialize(r);
      if (!c) return Err(c.error());
      if (!r.empty()) return Err(kTrailing);
      d.audio = *c;
      break;
    }
    case DatagramType::Socket:
      // The payload views every remaining byte, possibly none, and the reader is left empty.
      d.payload = r.rest();
      r.skip(r.remaining());
      break;
    case DatagramType::Unknown:
      // Unknown content is ignored and left unread.
      break;
  }
  return d;
}

Result<Datagram, DeserializationError> Datagram::read(ByteView room_datagram) {
  ByteReader r(room_datagram);
  auto h = DatagramHeader::deserialize(r);
  if (!h) return Err(h.error());
  return deserialize(r, std::move(*h));
}

Result<void, SerializationError> Datagram::serialize(ByteWriter& w) const {
  assert(header.type != DatagramType::Unknown && "an unknown datagram is never written");
  // header.serialize fails for Unknown, so with the assert compiled out the error returns here,
  // and the switch below sees only Media, Audio and Socket.
  if (auto r = header.serialize(w); !r) return r;
  switch (header.type) {
    case DatagramType::Audio:
      return audio.serialize(w);
    case DatagramType::Socket:
      VELK_BYTES(w.write(payload));
      return {};
    // Media has no content after its header.
    default:
      return {};
  }
}

}  // namespace velk::protocol
