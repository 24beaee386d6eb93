// The WebTransport session over HTTP/3: establishing it (control stream,
// extended CONNECT), watching it, opening and accepting its streams, and the
// handling of every other HTTP/3 stream the server opens.
#pragma once

#include "protocol/api.hpp"
#include "protocol/codec.hpp"
#include "transport/connect.hpp"
#include "transport/frame.hpp"
#include "transport/frame_reader.hpp"
#include "transport/quic.hpp"
#include "transport/varint.hpp"

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace velk::transport {

using FrameReader = BasicFrameReader<RecvStream>;

// Stream signal values.
inline constexpr std::uint64_t kWebTransportUniStreamType = 0x54;
inline constexpr std::uint64_t kWebTransportBidiSignal = 0x41;
// The "origin" field of the CONNECT request.
inline constexpr const char* ORIGIN = "null";

enum class StreamType : std::uint64_t { Control = 0x00, Push = 0x01, QpackEncoder = 0x02, QpackDecoder = 0x03, WebTransport = 0x54 };
std::optional<StreamType> stream_type_from(std::uint64_t v);

struct RequestError {
  enum Kind { Rejected, Connection, Write, Frame, UnsupportedApiVersion, VarIntBoundsExceeded };
  Kind kind;
  std::string detail;  // Rejected: the status; otherwise the wrapped error's text
  std::string text() const;
};

struct OpenStreamError {
  enum Kind { Connection, Timeout, VarIntBoundsExceeded, Write };
  Kind kind;
  std::string detail;
  std::string text() const { return detail; }
};

// A WebTransport session, named by the stream id of its CONNECT request: its
// streams carry that id after their signal or type. Its datagrams open with
// the quarter stream id (the id / 4) as a variable-length integer; this is the
// one place where that prefix is written and taken off.
struct SessionId {
  std::uint64_t stream_id = 0;

  std::uint64_t quarter_id() const { return stream_id / 4; }
  std::size_t prefix_size() const { return varint_size(quarter_id()); }
  // Writes the prefix (prefix_size() bytes) at `out`.
  void write_prefix(std::uint8_t* out) const;
  // What follows the prefix of a received datagram when the prefix names this
  // session; nullopt when it is cut off or names another session.
  std::optional<std::span<const std::uint8_t>> open(std::span<const std::uint8_t> datagram) const;
  bool operator==(const SessionId&) const = default;
};

// Length of the prefix that opens `datagram`, whichever session it names;
// nullopt when the datagram is shorter than its prefix.
std::optional<std::size_t> datagram_prefix_size(std::span<const std::uint8_t> datagram);

struct Session {
  std::shared_ptr<Connection> connection;
  SessionId id;
};

// --- byte layouts

// Stream type 0x00 followed by the client's SETTINGS frame.
std::vector<std::uint8_t> control_stream_preamble();
// The client's SETTINGS.
Settings client_settings();
// The HEADERS frame of the extended CONNECT for `path`.
std::vector<std::uint8_t> connect_request_frame(const std::string& path);
// What opens a stream of the session: the bidirectional stream signal or the
// unidirectional stream type, then the session id.
std::vector<std::uint8_t> bidi_stream_header(SessionId session);
std::vector<std::uint8_t> uni_stream_header(SessionId session);

// --- rules (sans-IO)

struct CloseAction {
  H3ErrorCode code;
  std::string reason;
};

// The status mapping of the CONNECT response.
Result<void, RequestError> response_outcome(const std::optional<Result<Frame, FrameError>>& first);

// The server's control stream: feed every read outcome in order; a returned
// action closes the connection and ends the stream's handling.
class ControlStreamRules {
 public:
  std::optional<CloseAction> on_read(const std::optional<Result<Frame, FrameError>>& item);
  const std::optional<Settings>& settings() const { return settings_; }

 private:
  bool first_ = true;
  std::optional<Settings> settings_;
};

// Incoming WebTransport request classification (answer to a server-initiated request).
struct RequestReply {
  std::string status;
  bool draft02 = false;
};
RequestReply classify_request(const HeaderBlock& request, const std::vector<std::string>& supported_api_versions = {"v1", "v2"});

// Keeps the peer's allowance of concurrently open unidirectional streams in
// step with use: +10 when 10 or fewer credits remain, -20 when 30 or more are unused.
class OpenUniStreamTracker {
 public:
  using SetLimit = std::function<void(std::uint64_t)>;
  explicit OpenUniStreamTracker(SetLimit set_limit, std::uint32_t limit = 20) : set_limit_(std::move(set_limit)), limit_(limit) {}
  void opened();
  void released();
  std::uint32_t open() const;
  std::uint32_t limit() const;

 private:
  mutable std::mutex mu_;
  SetLimit set_limit_;
  std::uint32_t open_ = 0;
  std::uint32_t limit_;
};

// The receive side of an incoming WebTransport unidirectional stream,
// positioned after its type and session id; counted by the tracker while it lives.
class UniStream {
 public:
  UniStream(RecvStream s, std::weak_ptr<OpenUniStreamTracker> t) : stream_(std::move(s)), tracker_(std::move(t)) {}
  UniStream(UniStream&& o) noexcept : stream_(std::move(o.stream_)), tracker_(std::move(o.tracker_)) { o.tracker_.reset(); }
  UniStream& operator=(UniStream&&) = delete;
  ~UniStream();
  asio::awaitable<Result<std::optional<Bytes>, ReadError>> read_chunk(std::size_t max_len) {
    return stream_.read_chunk(max_len);
  }
  RecvStream& stream() { return stream_; }

 private:
  RecvStream stream_;
  std::weak_ptr<OpenUniStreamTracker> tracker_;
};

// What follows the session id is the application's: the transport reads no further.
struct IncomingUniStream {
  std::unique_ptr<UniStream> stream;
  std::uint64_t session_id = 0;
};

class UniStreamAcceptor {
 public:
  explicit UniStreamAcceptor(std::shared_ptr<Connection> connection);
  // The next WebTransport unidirectional stream; nullopt once the connection ended.
  asio::awaitable<std::optional<IncomingUniStream>> next();
  const std::shared_ptr<OpenUniStreamTracker>& tracker() const { return tracker_; }

 private:
  std::shared_ptr<Connection> conn_;
  std::shared_ptr<OpenUniStreamTracker> tracker_;
  bool control_seen_ = false;
};

// --- operations (run on the connection's executor)

// Resolves, connects (bounded by `bound`), opens the control stream and the session.
asio::awaitable<Result<Session, ConnectError>> connect(std::string url, std::string version, std::string unique_id,
                                                       ConnectOptions options, bool second_api_version,
                                                       std::chrono::milliseconds bound = std::chrono::seconds(10));
asio::awaitable<Result<SessionId, RequestError>> h3_connect(std::shared_ptr<Connection> connection, std::string path,
                                                             bool second_api_version);
asio::awaitable<Result<SessionId, RequestError>> request_web_transport(std::shared_ptr<Connection> connection,
                                                                        std::string path);
asio::awaitable<void> start_settings_stream(std::shared_ptr<Connection> connection);
asio::awaitable<Result<BiStream, OpenStreamError>> open_webtransport_bidi_stream(std::shared_ptr<Connection> connection,
                                                                                 SessionId session);
asio::awaitable<Result<SendStream, OpenStreamError>> open_webtransport_uni_stream(std::shared_ptr<Connection> connection,
                                                                                  SessionId session);
asio::awaitable<void> handle_control_stream(std::shared_ptr<Connection> connection, RecvStream stream);
asio::awaitable<void> keep_open(RecvStream stream);
asio::awaitable<void> reject_all_bidi_streams(std::shared_ptr<Connection> connection, SessionId session);

// Reads a QUIC varint from a stream one length step at a time (never past it).
asio::awaitable<std::optional<std::uint64_t>> read_stream_varint(RecvStream& stream);

}  // namespace velk::transport
