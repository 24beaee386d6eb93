/*
 * Encodes and decodes HTTP/3 stream frames with their WebTransport extension: Frame::decode reads
 * a type and a second varint from a Cursor and hands SETTINGS and HEADERS bodies to their own
 * parsers through a LimitedCursor, and Frame::encode writes the same layout back from whichever
 * alternative the frame holds. Settings are eight fixed members that two parallel tables, the ids
 * and setting_member's pointers, pair up by index, so decode, encode and size all walk the same
 * range. Errors tell a truncated buffer, with the byte count still needed, from a bad or unknown
 * frame.
 */
#include "transport/frame.hpp"

#include "transport/varint.hpp"

#include <fmt/format.h>

namespace velk::transport {

namespace {

// Position i here must match position i in setting_member; reordering one table without the other
// stores each value under the wrong member.
constexpr std::uint64_t kSettingIds[8] = {0x01, 0x06, 0x07, 0x08, 0x33, 0xFFD277, 0x2B603742, 0xC671706A};

std::uint64_t* setting_member(Settings& s, std::size_t i) {
  std::uint64_t* m[8] = {&s.qpack_max_table_capacity, &s.max_field_section_size, &s.qpack_blocked_streams,
                         &s.enable_connect_protocol,  &s.h3_datagram,            &s.h3_datagram_draft4,
                         &s.enable_webtransport_draft4, &s.webtransport_max_sessions};
  return m[i];
}

std::uint64_t setting_value(const Settings& s, std::size_t i) { return *setting_member(const_cast<Settings&>(s), i); }

// Matches types of the form 0x1F·N + 0x21: 0x21, 0x40, 0x5F and so on.
bool is_reserved_type(std::uint64_t t) { return t >= 0x21 && (t - 0x21) % 0x1F == 0; }

}  // namespace

std::string SettingsError::text() const {
  if (kind == Invalid) return "invalid format";
  return fmt::format("0x{:x} was repeated", id);
}

Result<Settings, SettingsError> Settings::decode(LimitedCursor c) {
  Settings s;
  bool seen[8] = {};
  // An id or value cut short by the limit is Invalid; ids not in the table are read and skipped,
  // so only known ids can be rejected as repeated.
  while (c.remaining() > 0) {
    auto id = c.read_varint();
    if (!id) return Err(SettingsError{SettingsError::Invalid});
    auto value = c.read_varint();
    if (!value) return Err(SettingsError{SettingsError::Invalid});
    for (std::size_t i = 0; i < 8; ++i) {
      if (kSettingIds[i] != *id) continue;
      if (seen[i]) return Err(SettingsError{SettingsError::Repeated, *id});
      seen[i] = true;
      *setting_member(s, i) = *value;
    }
  }
  return s;
}

void Settings::encode(std::vector<std::uint8_t>& out) const {
  for (std::size_t i = 0; i < 8; ++i) {
    std::uint64_t v = setting_value(*this, i);
    // A zero value is never written, so a setting left at zero is absent from the frame; size
    // applies the same rule, which keeps Frame::encode's length prefix equal to the bytes that
    // follow.
    if (v == 0) continue;
    varint_append(out, kSettingIds[i]);
    varint_append(out, v);
  }
}

std::size_t Settings::size() const {
  std::size_t n = 0;
  for (std::size_t i = 0; i < 8; ++i) {
    std::uint64_t v = setting_value(*this, i);
    if (v != 0) n += varint_size(kSettingIds[i]) + varint_size(v);
  }
  return n;
}

std::string Settings::debug() const {
  return fmt::format(
      "Settings {{ qpack_max_table_capacity: {}, max_field_section_size: {}, qpack_blocked_streams: {}, "
      "enable_connect_protocol: {}, h3_datagram: {}, h3_datagram_draft4: {}, enable_webtransport_draft4: {}, "
      "webtransport_max_sessions: {} }}",
      qpack_max_table_capacity, max_field_section_size, qpack_blocked_streams, enable_connect_protocol, h3_datagram,
      h3_datagram_draft4, enable_webtransport_draft4, webtransport_max_sessions);
}

std::string FrameError::text() const {
  switch (kind) {
    case Settings: return fmt::format("failed parsing settings({})", settings.text());
    case Headers: return fmt::format("failed parsing headers({})", qpack.text());
    case Incomplete: return "not enough data in buffer";
    case UnknownFrame: return fmt::format("unknown frame of type {:#04x}", value);
  }
  return {};
}

std::string FrameError::debug() const {
  switch (kind) {
    case Settings: return fmt::format("Settings({})", settings.text());
    case Headers: return fmt::format("Headers({})", qpack.text());
    case Incomplete: return fmt::format("Incomplete({})", value);
    case UnknownFrame: return fmt::format("UnknownFrame({:#04x})", value);
  }
  return {};
}

Result<Frame, FrameError> Frame::decode(Cursor& c) {
  Cursor start = c;
  auto type = c.read_varint();
  std::optional<std::uint64_t> second;
  if (type) second = c.read_varint();
  // A type or second varint cut short restores the cursor and asks for one byte more than is
  // there: with 3 bytes available the error is Incomplete(4).
  if (!type || !second) {
    std::size_t avail = start.remaining();
    c = start;
    return Err(FrameError::incomplete(avail + 1));
  }
  // For this type the second varint is a session id, not a length, and no payload follows in the
  // frame.
  if (*type == frame_type::kWebTransportStream) return Frame(WebTransportBidiStream{*second});
  std::uint64_t len = *second;
  std::size_t header = c.consumed() - start.consumed();
  // A partial payload also rewinds, and the request is the whole frame: a 2-byte header with
  // length 10 gives Incomplete(12). Past this check len is at most remaining, so the cast below
  // cannot truncate.
  if (c.remaining() < len) {
    c = start;
    return Err(FrameError::incomplete(header + len));
  }
  std::size_t n = static_cast<std::size_t>(len);
  switch (*type) {
    case frame_type::kData:
      return Frame(DataFrame{c.take(n)});
    case frame_type::kSettings: {
      Cursor body = c;
      auto s = Settings::decode(LimitedCursor(body, n));
      // The cursor moves past the body whether or not it parsed, so the stream stays aligned on
      // the next frame.
      c.advance(n);
      if (!s) return Err(FrameError{FrameError::Settings, s.error(), {}, 0});
      return Frame(*s);
    }
    case frame_type::kHeaders: {
      Cursor body = c;
      auto h = decode_field_section(LimitedCursor(body, n));
      c.advance(n);
      if (!h) return Err(FrameError{FrameError::Headers, {}, h.error(), 0});
      return Frame(std::make_shared<HeaderBlock>(std::move(*h)));
    }
    default:
      if (is_reserved_type(*type)) return Frame(ReservedFrame{*type, c.take(n)});
      // Unknown types are skipped whole before the error, so a caller can resume at the next
      // frame.
      c.advance(n);
      return Err(FrameError::unknown(*type));
  }
}

bool Frame::encode(std::vector<std::uint8_t>& out) const {
  struct V {
    std::vector<std::uint8_t>& out;
    bool operator()(const DataFrame& d) const {
      // The comma expression inserts the payload and then yields true; any failed varint_append
      // ends the chain with false.
      return varint_append(out, frame_type::kData) && varint_append(out, d.payload.size()) &&
             (out.insert(out.end(), d.payload.begin(), d.payload.end()), true);
    }
    bool operator()(const Settings& s) const {
      // The length prefix comes from size before the body is written.
      if (!varint_append(out, frame_type::kSettings) || !varint_append(out, s.size())) return false;
      s.encode(out);
      return true;
    }
    bool operator()(const std::shared_ptr<HeaderBlock>& h) const {
      // The section is encoded to a side buffer first because its length has to precede it.
      std::vector<std::uint8_t> section;
      encode_field_section(*h, section);
      if (!varint_append(out, frame_type::kHeaders) || !varint_append(out, section.size())) return false;
      out.insert(out.end(), section.begin(), section.end());
      return true;
    }
    bool operator()(const ReservedFrame& r) const {
      return varint_append(out, r.type) && varint_append(out, r.payload.size()) &&
             (out.insert(out.end(), r.payload.begin(), r.payload.end()), true);
    }
    bool operator()(const WebTransportBidiStream& w) const {
      return varint_append(out, frame_type::kWebTransportStream) && varint_append(out, w.session_id);
    }
  };
  return std::visit(V{out}, v_);
}

std::string Frame::debug() const {
  struct V {
    std::string operator()(const DataFrame& d) const { return fmt::format("Data({} bytes)", d.payload.size()); }
    std::string operator()(const Settings& s) const { return s.debug(); }
    std::string operator()(const std::shared_ptr<HeaderBlock>& h) const {
      std::string s = "Headers {";
      // Only pseudo-headers that are present are printed; the regular fields appear just as a
      // count.
      auto add = [&s](std::string_view n, const std::optional<Bytes>& v) {
        if (v) s += fmt::format(" {}: \"{}\"", n, v->view());
      };
      add(":method", h->pseudo.method);
      add(":scheme", h->pseudo.scheme);
      add(":authority", h->pseudo.authority);
      add(":path", h->pseudo.path);
      add(":protocol", h->pseudo.protocol);
      add(":status", h->pseudo.status);
      return s + fmt::format(", {} fields }}", h->fields.size());
    }
    std::string operator()(const ReservedFrame& r) const {
      return fmt::format("Reserved({:#x}, {} bytes)", r.type, r.payload.size());
    }
    std::string operator()(const WebTransportBidiStream& w) const {
      return fmt::format("WebTransportBidiStream({})", w.session_id);
    }
  };
  return std::visit(V{}, v_);
}

}  // namespace velk::transport
