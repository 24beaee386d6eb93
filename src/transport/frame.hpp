// HTTP/3 frames the WebTransport client needs, and SETTINGS.
#pragma once

#include "transport/buffer_chain.hpp"
#include "transport/qpack.hpp"
#include "util/result.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace velk::transport {

namespace frame_type {
// HTTP/3 frame type codes recognised by this module.
inline constexpr std::uint64_t kData = 0x00;
inline constexpr std::uint64_t kHeaders = 0x01;
inline constexpr std::uint64_t kSettings = 0x04;
inline constexpr std::uint64_t kWebTransportStream = 0x41;
}  // namespace frame_type

// HTTP/3 error codes.
enum class H3ErrorCode : std::uint64_t {
  NoError = 0x100,
  GeneralProtocolError = 0x101,
  InternalError = 0x102,
  StreamCreationError = 0x103,
  ClosedCriticalStream = 0x104,
  FrameUnexpected = 0x105,
  FrameError = 0x106,
  ExcessiveLoad = 0x107,
  IdError = 0x108,
  SettingsError = 0x109,
  MissingSettings = 0x10A,
  RequestRejected = 0x10B,
  RequestCancelled = 0x10C,
  RequestIncomplete = 0x10D,
  MessageError = 0x10E,
  ConnectError = 0x10F,
  VersionFallback = 0x110,
};
// The enum's underlying value is the wire code, so converting needs no table.
inline std::uint64_t to_varint(H3ErrorCode c) { return static_cast<std::uint64_t>(c); }

// An error from decoding a SETTINGS payload.
struct SettingsError {
  enum Kind { Invalid, Repeated };
  Kind kind;
  // Meaningful only when kind is Repeated; it is 0 for Invalid.
  std::uint64_t id = 0;  // the repeated id
  std::string text() const;
  friend bool operator==(const SettingsError& a, const SettingsError& b) { return a.kind == b.kind && a.id == b.id; }
};

// Known SETTINGS values. Each field defaults to 0 and keeps that value when its identifier is
// absent. The trailing comments give the wire identifiers.
struct Settings {
  std::uint64_t qpack_max_table_capacity = 0;    // 0x01
  std::uint64_t max_field_section_size = 0;      // 0x06
  std::uint64_t qpack_blocked_streams = 0;       // 0x07
  std::uint64_t enable_connect_protocol = 0;     // 0x08
  std::uint64_t h3_datagram = 0;                 // 0x33
  std::uint64_t h3_datagram_draft4 = 0;          // 0xFFD277
  std::uint64_t enable_webtransport_draft4 = 0;  // 0x2B603742
  std::uint64_t webtransport_max_sessions = 0;   // 0xC671706A

  // Takes the cursor by value, limited to the SETTINGS payload, so decoding cannot read into the
  // next frame.
  static Result<Settings, SettingsError> decode(LimitedCursor c);
  void encode(std::vector<std::uint8_t>& out) const;
  std::size_t size() const;
  std::string debug() const;
  friend bool operator==(const Settings&, const Settings&) = default;
};

// The settings and qpack members are meaningful only when kind is Settings or Headers. For other
// kinds they keep the defaults shown, so operator==-style checks must look at kind first.
struct FrameError {
  enum Kind { Settings, Headers, Incomplete, UnknownFrame };
  Kind kind;
  SettingsError settings{SettingsError::Invalid};
  QpackError qpack{QpackError::Malformed};
  std::uint64_t value = 0;  // bytes needed (Incomplete) or frame type (UnknownFrame)

  // The reader treats n as the total number of buffered bytes it must have before it calls decode
  // again.
  static FrameError incomplete(std::uint64_t n) { return {Incomplete, {}, {}, n}; }
  static FrameError unknown(std::uint64_t t) { return {UnknownFrame, {}, {}, t}; }
  std::string text() const;
  std::string debug() const;
};

struct DataFrame {
  Bytes payload;
};
struct ReservedFrame {
  std::uint64_t type;
  Bytes payload;
};
struct WebTransportBidiStream {
  std::uint64_t session_id;
};

class Frame {
 public:
  using Variant = std::variant<DataFrame, Settings, std::shared_ptr<HeaderBlock>, ReservedFrame, WebTransportBidiStream>;
  // Not explicit, so any variant alternative converts to a Frame implicitly.
  Frame(Variant v) : v_(std::move(v)) {}

  // Decodes one frame; on success the cursor stands just behind it.
  static Result<Frame, FrameError> decode(Cursor& c);
  // Appends the frame's bytes; false when a length or value does not fit a varint.
  bool encode(std::vector<std::uint8_t>& out) const;

  const Variant& variant() const { return v_; }
  template <class T>
  const T* get() const { return std::get_if<T>(&v_); }
  // Returns nullptr both for non-HEADERS frames and for a HEADERS frame whose pointer is empty.
  const HeaderBlock* headers() const {
    auto p = std::get_if<std::shared_ptr<HeaderBlock>>(&v_);
    return p ? p->get() : nullptr;
  }
  std::string debug() const;

 private:
  Variant v_;
};

}  // namespace velk::transport
