// Stream framing for the room's QUIC streams.
//
// Structured messages travel back to back as MessagePack values with no length prefix; a
// reader finds the end of each value by walking its structure (`skip_object`) without
// building it. After its hello, a reliable peer socket stream carries application messages
// as a MessagePack unsigned length followed by that many raw bytes.
//
// Decoders are sans-IO: the caller appends received bytes to a `StreamBuffer` and calls
// `decode` until it returns nothing (more data needed) or an error (the stream is abandoned).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "protocol/io.hpp"
#include "util/result.hpp"

namespace velk::protocol {

// A receive buffer: bytes are appended at the back and taken off the front. Views returned
// by `front`/`take_view` stay valid until the next `append`.
class StreamBuffer {
 public:
  void append(ByteView bytes);
  ByteView front() const noexcept { return ByteView(data_).subspan(head_); }
  std::size_t size() const noexcept { return data_.size() - head_; }
  bool empty() const noexcept { return size() == 0; }
  void consume(std::size_t n) noexcept;
  // Removes the first n bytes and returns a view of them (valid until the next append).
  ByteView take_view(std::size_t n) noexcept;

 private:
  Bytes data_;
  std::size_t head_ = 0;
};

struct EncodeError {
  enum class Kind { Io, Framing } kind;
  std::string message;
};

struct DecodeError {
  // Elements: a well-formed value holding more elements than the reader takes.
  enum class Kind { Io, Framing, Value, Elements } kind;
  std::string message;
};

// Advances `pos` past exactly one MessagePack value starting at data[pos]. Iterative, so
// nesting depth is unlimited. Fails with the unexpected-end error ("failed to fill whole
// buffer") when the slice ends first; `pos` is left unspecified on failure.
Result<void, IoError> skip_object(ByteView data, std::size_t& pos);
// As above, adding to `values` the number of values walked: the value itself, the elements
// of its arrays, and the keys and values of its maps, at every depth.
Result<void, IoError> skip_object(ByteView data, std::size_t& pos, std::uint64_t& values);

// Length of the complete MessagePack value at the front of `data`: nullopt when more bytes
// are needed (including an empty slice), or the framing error.
Result<std::optional<std::size_t>, DecodeError> frame_msgpack(ByteView data);

// Largest room message (one MessagePack value on a room stream) taken from the service: the
// service relays messages of peers of up to 16 MiB, and wraps each in an event. A smaller
// bound would let any peer end the sessions of all the others with one large message.
inline constexpr std::size_t kMaxRoomMessageSize = (std::size_t{16} << 20) + (std::size_t{64} << 10);

// Frames one MessagePack value per item, in time linear in the bytes received however they
// are split: the walk through an incomplete value resumes where it stopped. A value that
// would be larger than the maximum fails as soon as its header says so ("message larger
// than N bytes"), before its bytes are buffered.
class MsgPackBytesDecoder {
 public:
  explicit MsgPackBytesDecoder(std::size_t max_size = kMaxRoomMessageSize) noexcept : max_size_(max_size) {}
  // Returns nothing (more data needed), or the bytes of one complete value taken off the
  // front of `buffer` (a view valid until the next append), or a framing error. Between
  // calls only bytes may be appended to `buffer`.
  Result<std::optional<ByteView>, DecodeError> decode(StreamBuffer& buffer);

 private:
  std::size_t max_size_;
  std::size_t scanned_ = 0;    // bytes of the incomplete value at the front already walked
  std::uint64_t pending_ = 1;  // values still to walk from there
};

// Appends messages serialized as MessagePack. Any type with
// `void encode_msgpack(ByteWriter&) const` is accepted (the room messages all have one).
class MsgPackEncoder {
 public:
  template <class Message>
  Result<void, EncodeError> encode(const Message& message, Bytes& buffer) const {
    ByteWriter w(buffer);
    message.encode_msgpack(w);
    return {};
  }
};

// Socket stream items: the length of the next message, or a piece of its content.
struct SocketStreamLength {
  std::uint64_t length;
  bool operator==(const SocketStreamLength&) const = default;
};
struct SocketStreamData {
  ByteView bytes;  // a view into the encoder's input or the decoder's buffer
};
using SocketStream = std::variant<SocketStreamLength, SocketStreamData>;

class SocketStreamEncoder {
 public:
  // Length(n): n as the smallest MessagePack unsigned form; Data: the bytes unchanged.
  void encode(const SocketStream& item, Bytes& buffer) const;
};

class SocketStreamDecoder {
 public:
  // Returns nothing, a Length, a Data piece (a view valid until the next append), or an error
  // ("the type decoded isn't match with the expected one" for a non-integer header, "out of
  // range integral type conversion attempted" for a negative one).
  Result<std::optional<SocketStream>, DecodeError> decode(StreamBuffer& buffer);

  // Content bytes of the current message still to come (0 between messages).
  std::uint64_t remaining() const noexcept { return remaining_; }

 private:
  std::uint64_t remaining_ = 0;
};

}  // namespace velk::protocol
