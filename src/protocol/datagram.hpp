// The room datagram format: a sequence of MessagePack values (type byte, header values,
// content) carried in QUIC datagrams after the session's quarter stream id (a QUIC
// variable-length integer). Reading allocates nothing: payloads are views into the input.
//
//   type 0 Media:  MediaHeader
//   type 1 Audio:  MediaHeader, AudioContent
//   type 2 Socket: SocketHeader, payload (all remaining bytes)
//   type 3-127:    Unknown (a MediaHeader is read when one parses; the rest is ignored)
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "protocol/io.hpp"
#include "protocol/position.hpp"
#include "protocol/types.hpp"
#include "util/result.hpp"

namespace velk::protocol {

struct DeserializationError {
  enum class Kind { IO, Invalid, NumValueRead, ValueRead, InvalidChannel } kind;
  const char* text;  // static text: the message of the error

  std::string message() const { return text; }
};

struct SerializationError {
  enum class Kind { ValueWrite, IO } kind;
  const char* text;

  std::string message() const { return text; }
};

// Up to 12 positions, stored inline.
class PositionList {
 public:
  static constexpr std::size_t kCapacity = 12;

  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  bool full() const noexcept { return size_ == kCapacity; }
  // Returns false (changing nothing) when the list is full.
  bool push_back(const Position& p) noexcept {
    if (full()) return false;
    items_[size_++] = p;
    return true;
  }
  void clear() noexcept { size_ = 0; }
  const Position& operator[](std::size_t i) const noexcept { return items_[i]; }
  Position& operator[](std::size_t i) noexcept { return items_[i]; }
  const Position* begin() const noexcept { return items_.data(); }
  const Position* end() const noexcept { return items_.data() + size_; }
  Position* begin() noexcept { return items_.data(); }
  Position* end() noexcept { return items_.data() + size_; }

  bool operator==(const PositionList& o) const noexcept {
    if (size_ != o.size_) return false;
    for (std::size_t i = 0; i < size_; ++i)
      if (!(items_[i] == o.items_[i])) return false;
    return true;
  }

 private:
  std::array<Position, kCapacity> items_{};
  std::size_t size_ = 0;
};

struct MediaHeader {
  PeerId peer_id = 0;  // the sender; 0 while not yet known
  PositionList positions;

  static Result<MediaHeader, DeserializationError> deserialize(ByteReader& r);
  Result<void, SerializationError> serialize(ByteWriter& w) const;
  bool operator==(const MediaHeader&) const = default;
};

struct SocketHeader {
  SocketAddress address;
  std::int32_t priority = 0;  // written only when not negative
  std::int32_t label = 0;     // written only when not negative

  static Result<SocketHeader, DeserializationError> deserialize(ByteReader& r);
  // A negative priority or label cannot be written: fails with an I/O error of kind
  // invalid input, "negative socket priority or label".
  Result<void, SerializationError> serialize(ByteWriter& w) const;
  bool operator==(const SocketHeader&) const = default;
};

// One section of the audio content map.
struct AudioSection {
  enum class Key : std::uint8_t {
    SequenceNumber = 1,
    TimePoint = 2,
    EndOfSpurt = 3,
    Payload = 4,
    Extra = 5,  // an unsigned 32-bit value the writer knows but never lists
  } key;
  std::uint32_t value = 0;  // SequenceNumber, TimePoint, Extra
  ByteView payload;         // Payload

  Result<void, SerializationError> serialize(ByteWriter& w) const;
};

struct AudioSections {
  std::array<AudioSection, 4> items;
  std::size_t size = 0;
  const AudioSection* begin() const noexcept { return items.data(); }
  const AudioSection* end() const noexcept { return items.data() + size; }
};

struct AudioContent {
  ByteView payload;  // one Opus packet (possibly encrypted); a view, not owned
  std::uint32_t sequence_number = 0;
  std::uint32_t time_point = 0;
  std::uint32_t ssrc_id = 0;  // kept in memory only; never written, 0 after reading
  bool is_end_of_spurt = false;

  static Result<AudioContent, DeserializationError> deserialize(ByteReader& r);
  Result<void, SerializationError> serialize(ByteWriter& w) const;
  // sequence number, time point, end of spurt (only when true), payload.
  AudioSections get_sections() const noexcept;
  // Bytes that serialize() writes.
  std::size_t serialized_size() const noexcept;
};

enum class DatagramType : std::uint8_t { Media = 0, Audio = 1, Socket = 2, Unknown = 3 };

struct DatagramHeader {
  DatagramType type = DatagramType::Media;
  MediaHeader media;              // Media, Audio; Unknown when has_media
  SocketHeader socket;            // Socket
  bool unknown_has_media = false;  // Unknown: the bytes after the type byte parsed as a MediaHeader

  static DatagramHeader make_media(MediaHeader h) { return {DatagramType::Media, std::move(h), {}, false}; }
  static DatagramHeader make_audio(MediaHeader h) { return {DatagramType::Audio, std::move(h), {}, false}; }
  static DatagramHeader make_socket(SocketHeader h) { return {DatagramType::Socket, {}, h, false}; }

  // The media header of a Media or Audio header, or of an Unknown one that has it.
  const MediaHeader* media_header() const noexcept {
    if (type == DatagramType::Media || type == DatagramType::Audio ||
        (type == DatagramType::Unknown && unknown_has_media))
      return &media;
    return nullptr;
  }

  // Reads the type byte and the header; leaves the reader after the header.
  static Result<DatagramHeader, DeserializationError> deserialize(ByteReader& r);
  // Writes the type byte and the header. An Unknown header fails (I/O error, unsupported).
  Result<void, SerializationError> serialize(ByteWriter& w) const;
  bool operator==(const DatagramHeader& o) const noexcept;
};

struct Datagram {
  DatagramHeader header;
  AudioContent audio;  // Audio
  ByteView payload;    // Socket: the payload (a view, possibly empty)

  static Datagram media(MediaHeader h) { return {DatagramHeader::make_media(std::move(h)), {}, {}}; }
  static Datagram audio_datagram(MediaHeader h, AudioContent c) {
    return {DatagramHeader::make_audio(std::move(h)), c, {}};
  }
  static Datagram socket(SocketHeader h, ByteView payload) {
    return {DatagramHeader::make_socket(h), {}, payload};
  }

  // Reads the content for a header already read, and checks what is left.
  static Result<Datagram, DeserializationError> deserialize(ByteReader& r, DatagramHeader header);
  // Reads a whole room datagram (after the prefix).
  static Result<Datagram, DeserializationError> read(ByteView room_datagram);
  // Writes type, header and content. Writing an Unknown datagram is a programming error
  // (asserts; fails with an I/O error of kind unsupported in release builds).
  Result<void, SerializationError> serialize(ByteWriter& w) const;
};

}  // namespace velk::protocol
