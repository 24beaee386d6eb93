/*
 * Client side of a WebTransport session over HTTP/3, split into byte layouts, sans-IO rules and
 * coroutines that apply them to a Connection. connect parses the URL and races quic_connect
 * against a bound. h3_connect then spawns the control stream and sends the extended CONNECT, whose
 * first reply frame response_outcome judges. Detached coroutines such as session_watcher and
 * handle_control_stream share the Connection and close it through close_with when their stream
 * ends or breaks a rule. UniStreamAcceptor sorts the server's unidirectional streams by type and
 * counts WebTransport ones in an OpenUniStreamTracker that resizes the peer's stream allowance.
 */
#include "transport/webtransport.hpp"

#include "transport/varint.hpp"
#include "util/log.hpp"
#include "util/with_timeout.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

namespace velk::transport {

namespace {

const char* kLogger = "transport";

std::shared_ptr<spdlog::logger> lg() { return log::get(kLogger); }

// Every connection-level close in this file goes through here, turning the HTTP/3 error code into
// the varint code the connection takes.
void close_with(const std::shared_ptr<Connection>& c, H3ErrorCode code, const std::string& reason) {
  c->close(to_varint(code), reason);
}

// Parses "a=b&c=d" into the three fields of a session request; nullopt when
// a field is missing.
struct QueryParameters {
  std::string version;
  std::string api_version;
  std::string uid;
};

// Splits on '&', then on the first '='. Empty pairs are skipped, a key with no '=' gets an empty
// value, unknown keys are ignored and a repeated key keeps its last value. Example:
// "version=3&&api-version=v2&uid" yields version "3", api-version "v2" and uid "", which all count
// as present.
std::optional<QueryParameters> parse_query(std::string_view q) {
  std::optional<std::string> version, api, uid;
  while (!q.empty()) {
    auto amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view{} : q.substr(amp + 1);
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    std::string_view k = pair.substr(0, eq);
    std::string v(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1));
    if (k == "version") version = v;
    else if (k == "api-version") api = v;
    else if (k == "uid") uid = v;
  }
  // Only absence fails: a field given with an empty value passes.
  if (!version || !api || !uid) return std::nullopt;
  return QueryParameters{*version, *api, *uid};
}

}  // namespace

// Codes not listed give nullopt; UniStreamAcceptor::next answers those by stopping the stream with
// StreamCreationError.
std::optional<StreamType> stream_type_from(std::uint64_t v) {
  switch (v) {
    case 0x00: return StreamType::Control;
    case 0x01: return StreamType::Push;
    case 0x02: return StreamType::QpackEncoder;
    case 0x03: return StreamType::QpackDecoder;
    case 0x54: return StreamType::WebTransport;
    default: return std::nullopt;
  }
}

// Rejected wraps its status in quotes, so detail 403 gives "403" with the quotes; every kind but
// UnsupportedApiVersion otherwise passes its detail through unchanged.
std::string RequestError::text() const {
  switch (kind) {
    case Rejected: return fmt::format("\"{}\"", detail);
    case UnsupportedApiVersion: return "server does not support api version";
    default: return detail;
  }
}

// ---------------------------------------------------------------------------
// Byte layouts

Settings client_settings() {
  // Announces extended CONNECT, both the draft-4 and the non-draft datagram setting and
  // WebTransport draft 4, with a limit of one session.
  Settings s;
  s.enable_connect_protocol = 1;
  s.h3_datagram = 1;
  s.h3_datagram_draft4 = 1;
  s.enable_webtransport_draft4 = 1;
  s.webtransport_max_sessions = 1;
  return s;
}

std::vector<std::uint8_t> control_stream_preamble() {
  // 0x00 is the control stream type; as a varint it takes a single byte, so it is written as one
  // byte directly before the SETTINGS frame.
  std::vector<std::uint8_t> out{0x00};
  Frame(client_settings()).encode(out);
  return out;
}

// Builds the extended CONNECT header block for `path` with protocol webtransport and the origin
// field, encoded as one HEADERS frame.
std::vector<std::uint8_t> connect_request_frame(const std::string& path) {
  auto h = std::make_shared<HeaderBlock>();
  h->pseudo.method = Bytes::from("CONNECT");
  h->pseudo.scheme = Bytes::from("https");
  h->pseudo.authority = Bytes::from(".");
  h->pseudo.path = Bytes::from(path);
  h->pseudo.protocol = Bytes::from("webtransport");
  h->fields.append("origin", Bytes::from(ORIGIN));
  std::vector<std::uint8_t> out;
  Frame(h).encode(out);
  return out;
}

// The caller must reserve prefix_size() bytes at `out`; the span given to the varint writer is
// exactly that long.
void SessionId::write_prefix(std::uint8_t* out) const {
  protocol::varint::write(quarter_id(), std::span<std::uint8_t>(out, prefix_size()));
}

// Decodes the leading varint and compares it with quarter_id(). Example: stream_id 8 gives quarter
// 2, a one-byte prefix 0x02, so [0x02, a, b] opens to [a, b]; a prefix 0x03 or a cut-off varint
// gives nullopt.
std::optional<std::span<const std::uint8_t>> SessionId::open(std::span<const std::uint8_t> datagram) const {
  std::size_t used = 0;
  auto quarter = varint_decode(datagram.data(), datagram.size(), &used);
  if (!quarter || *quarter != quarter_id()) return std::nullopt;
  return datagram.subspan(used);
}

// Only the first byte's length encoding is read, so this works before knowing which session the
// datagram names; the value itself is not decoded.
std::optional<std::size_t> datagram_prefix_size(std::span<const std::uint8_t> datagram) {
  if (datagram.empty()) return std::nullopt;
  const std::size_t n = varint_len_from_first(datagram[0]);
  if (datagram.size() < n) return std::nullopt;
  return n;
}

// Bidirectional streams open with the signal value, unidirectional ones with the stream type; both
// follow it with the full stream id, not the quarter id that datagrams use.
std::vector<std::uint8_t> bidi_stream_header(SessionId session) {
  std::vector<std::uint8_t> header;
  varint_append(header, kWebTransportBidiSignal);
  varint_append(header, session.stream_id);
  return header;
}

std::vector<std::uint8_t> uni_stream_header(SessionId session) {
  std::vector<std::uint8_t> header;
  varint_append(header, kWebTransportUniStreamType);
  varint_append(header, session.stream_id);
  return header;
}

// ---------------------------------------------------------------------------
// Rules

Result<void, RequestError> response_outcome(const std::optional<Result<Frame, FrameError>>& first) {
  // A stream that ended before any frame is reported as an incomplete frame error; a frame that
  // failed to decode keeps its own error text.
  if (!first) return Err(RequestError{RequestError::Frame, FrameError::incomplete(0).text()});
  if (!*first) return Err(RequestError{RequestError::Frame, first->error().text()});
  const HeaderBlock* h = first->value().headers();
  // A first frame that is not HEADERS, or HEADERS without a status, is treated as status 444 and
  // rejected.
  if (!h) return Err(RequestError{RequestError::Rejected, "444"});
  std::string status = h->pseudo.status ? std::string(h->pseudo.status->view()) : "444";
  if (status == "200") return {};
  // 501 is the one status given its own kind; every other non-200 status is Rejected with the
  // status as detail.
  if (status == "501") return Err(RequestError{RequestError::UnsupportedApiVersion, {}});
  return Err(RequestError{RequestError::Rejected, status});
}

// Enforces the control stream's order: the first outcome must be a valid SETTINGS frame with
// datagrams enabled, after which only reserved frames are accepted and the stream must never end.
std::optional<CloseAction> ControlStreamRules::on_read(const std::optional<Result<Frame, FrameError>>& item) {
  if (first_) {
    first_ = false;
    // A stream that ended or failed before any frame, or a first frame of another type, counts as
    // a missing SETTINGS frame.
    const Settings* s = (item && *item) ? item->value().get<Settings>() : nullptr;
    if (!s) return CloseAction{H3ErrorCode::SettingsError, "first frame must be a valid settings frame"};
    settings_ = *s;
    lg()->debug("received {}", s->debug());
    // Either datagram setting at 1 is enough; the connection is refused only when both differ from
    // 1.
    if (s->h3_datagram != 1 && s->h3_datagram_draft4 != 1) {
      lg()->error("rejected connection because of invalid settings: {}", "datagrams must be enabled");
      return CloseAction{H3ErrorCode::MissingSettings, "datagrams must be enabled"};
    }
    return std::nullopt;
  }
  // After SETTINGS, the stream ending is itself a reason to close the connection.
  if (!item) return CloseAction{H3ErrorCode::ClosedCriticalStream, "control stream closed"};
  if (!*item) {
    const FrameError& e = item->error();
    if (e.kind == FrameError::UnknownFrame) {
      lg()->error("received unknown frame of type {:#04x} in control stream", e.value);
      return CloseAction{H3ErrorCode::FrameUnexpected, "received unknown frame in control stream"};
    }
    lg()->error("unexpected error in control: {}", e.debug());
    return CloseAction{H3ErrorCode::FrameError, "unexpected error"};
  }
  // Reserved frames are skipped; any other decoded frame, such as a second SETTINGS, closes with
  // FrameUnexpected.
  if (item->value().get<ReservedFrame>()) return std::nullopt;
  lg()->error("received unexpected {} in control stream", item->value().debug());
  return CloseAction{H3ErrorCode::FrameUnexpected, "received forbidden frame in control stream"};
}

// Checks in order and stops at the first failure. A wrong method, scheme or protocol, or no path,
// gives 421 without draft02. A query missing version, api-version or uid gives 400. An api-version
// outside v1/v2 or outside `supported` gives 501, and anything else gives 200. Example:
// "/x?version=1&api-version=v3&uid=u" gives 501.
RequestReply classify_request(const HeaderBlock& req, const std::vector<std::string>& supported) {
  const auto& p = req.pseudo;
  auto is = [](const std::optional<Bytes>& v, std::string_view s) { return v && v->view() == s; };
  if (!is(p.method, "CONNECT") || !is(p.scheme, "https") || !is(p.protocol, "webtransport") || !p.path)
    return {"421", false};
  bool draft02 = false;
  // draft02 is set when any value of that field is exactly "1".
  if (auto* v = req.fields.get("sec-webtransport-http3-draft02"))
    for (const auto& x : *v)
      if (x.view() == "1") draft02 = true;
  std::string_view path = p.path->view();
  auto q = path.find('?');
  // A path without '?' yields an empty query, which parse_query rejects, so it is answered with
  // 400.
  auto params = parse_query(q == std::string_view::npos ? std::string_view{} : path.substr(q + 1));
  if (!params) return {"400", draft02};
  bool known = params->api_version == "v1" || params->api_version == "v2";
  // An api-version must be v1 or v2 and also appear in `supported`; adding another name to
  // `supported` alone does not admit it.
  bool ok = known && std::find(supported.begin(), supported.end(), params->api_version) != supported.end();
  if (!ok) return {"501", draft02};
  return {"200", draft02};
}

// Raises the peer's allowance by 10 whenever 10 or fewer credits remain. Example: with limit 20,
// open going from 9 to 10 leaves 10 credits, so limit becomes 30 and set_limit_ pushes it to the
// connection.
void OpenUniStreamTracker::opened() {
  std::lock_guard lk(mu_);
  ++open_;
  // min keeps the subtraction from wrapping when open_ has passed limit_; in that case no credits
  // remain and the limit grows.
  if (limit_ - std::min(limit_, open_) <= 10) {
    limit_ += 10;
    // set_limit_ runs while mu_ is held, so it must not call back into this tracker.
    if (set_limit_) set_limit_(limit_);
  }
}

// Lowers the allowance by 20 once 30 or more credits are unused. Example: with limit 40, open
// falling from 11 to 10 leaves 30 unused, so limit becomes 20. A release with open_ already 0
// leaves the count at 0.
void OpenUniStreamTracker::released() {
  std::lock_guard lk(mu_);
  if (open_ > 0) --open_;
  // The first test keeps the subtraction from wrapping when more streams are open than the limit
  // allows.
  if (limit_ >= open_ && limit_ - open_ >= 30) {
    limit_ -= 20;
    if (set_limit_) set_limit_(limit_);
  }
}

std::uint32_t OpenUniStreamTracker::open() const {
  std::lock_guard lk(mu_);
  return open_;
}

std::uint32_t OpenUniStreamTracker::limit() const {
  std::lock_guard lk(mu_);
  return limit_;
}

// Each UniStream from UniStreamAcceptor::next matches one opened() call. A moved-from stream holds
// no tracker, and a tracker already destroyed is skipped.
UniStream::~UniStream() {
  if (auto t = tracker_.lock()) t->released();
}

// ---------------------------------------------------------------------------
// Operations

asio::awaitable<std::optional<std::uint64_t>> read_stream_varint(RecvStream& stream) {
  // Asks for one byte first and learns the varint's total length from it, then asks only for the
  // bytes still missing, so no byte after the varint is consumed.
  auto first = co_await stream.read_chunk(1);
  if (!first || !first.value() || first.value()->empty()) co_return std::nullopt;
  std::uint8_t buf[8];
  buf[0] = (*first.value())[0];
  std::size_t n = varint_len_from_first(buf[0]);
  std::size_t have = 1;
  // Chunks may arrive shorter than asked, so reading goes on until all n bytes are in; an end or
  // error on the way gives nullopt.
  while (have < n) {
    auto more = co_await stream.read_chunk(n - have);
    if (!more || !more.value()) co_return std::nullopt;
    for (std::uint8_t b : *more.value()) buf[have++] = b;
  }
  co_return varint_decode(buf, n);
}

// Opens the client's control stream and writes the preamble; each failure closes the whole
// connection with its own error code.
asio::awaitable<void> start_settings_stream(std::shared_ptr<Connection> conn) {
  auto s = co_await conn->open_uni();
  if (!s) {
    close_with(conn, H3ErrorCode::StreamCreationError, "unable to create control stream");
    co_return;
  }
  SendStream stream = std::move(s.value());
  auto w = co_await stream.write_all(control_stream_preamble());
  if (!w) {
    close_with(conn, H3ErrorCode::GeneralProtocolError, "unable to send settings over control");
    co_return;
  }
  // Never finished: held until the connection ends.
  co_await conn->closed();
  // Once the connection has closed, the stream is reset with NoError instead of being finished.
  stream.reset(to_varint(H3ErrorCode::NoError));
}

namespace {

// Runs for the life of the CONNECT stream: data arriving on it is read, logged and dropped, and
// when the stream ends or fails the whole connection is closed with NoError, so the session's end
// is the connection's end.
asio::awaitable<void> session_watcher(std::shared_ptr<Connection> conn, SendStream send, RecvStream recv) {
  for (;;) {
    auto chunk = co_await recv.read_chunk(SIZE_MAX);
    if (!chunk || !chunk.value()) break;
    lg()->error("received additional data on web transport session stream");
  }
  close_with(conn, H3ErrorCode::NoError, "webtransport session was closed");
}

}  // namespace

asio::awaitable<Result<SessionId, RequestError>> request_web_transport(std::shared_ptr<Connection> conn,
                                                                        std::string path) {
  auto bi = co_await conn->open_bi();
  if (!bi) co_return Err(RequestError{RequestError::Connection, bi.error().text()});
  SendStream send = std::move(bi.value().send);
  // The send side's id becomes the session id; it is read here because `send` is later moved into
  // session_watcher.
  std::int64_t stream_id = send.id();
  auto w = co_await send.write_all(connect_request_frame(path));
  if (!w) co_return Err(RequestError{RequestError::Write, w.error().text()});
  FrameReader reader(std::move(bi.value().recv));
  auto first = co_await reader.read();
  auto outcome = response_outcome(first);
  // The reader is taken apart after the first frame so the same receive stream can be handed to
  // session_watcher.
  RecvStream recv = std::move(reader).into_stream();
  // The watcher is spawned before the outcome is checked, so it also runs on a rejected request
  // and closes the connection when that stream ends.
  asio::co_spawn(conn->executor(), session_watcher(conn, std::move(send), std::move(recv)), asio::detached);
  if (!outcome) co_return Err(outcome.error());
  co_return SessionId{static_cast<std::uint64_t>(stream_id)};
}

asio::awaitable<Result<SessionId, RequestError>> h3_connect(std::shared_ptr<Connection> conn, std::string path, bool) {
  // The control stream is opened concurrently; the CONNECT request does not wait for the SETTINGS
  // to be written.
  asio::co_spawn(conn->executor(), start_settings_stream(conn), asio::detached);
  co_return co_await request_web_transport(conn, std::move(path));
}

asio::awaitable<Result<Session, ConnectError>> connect(std::string url_text, std::string version, std::string unique_id,
                                                       ConnectOptions options, bool second_api_version,
                                                       std::chrono::milliseconds bound) {
  auto url = parse_url(url_text);
  if (!url) co_return Err(ConnectError{ConnectError::InvalidServerName, fmt::format("invalid URL '{}'", url_text)});
  auto path = build_path(*url, version, unique_id, second_api_version);
  if (!path) co_return Err(path.error());
  // Port 4433 is used when the URL names none.
  std::uint16_t port = url->port.value_or(4433);

  // Taken here so the bidirectional-stream handler can be spawned on the caller's executor once
  // the session is up.
  auto ex = co_await asio::this_coro::executor;
  auto raced = co_await util::with_timeout(quic_connect(url->host, port, url->host, options), bound);
  // An empty result from with_timeout is reported as a timeout; a connect error that arrived
  // within the bound is passed on below.
  if (!raced) co_return Err(ConnectError::timed_out());
  auto conn = std::move(*raced);
  if (!conn) co_return Err(conn.error());

  auto sid = co_await h3_connect(*conn, *path, second_api_version);
  if (!sid) {
    (*conn)->close(to_varint(H3ErrorCode::NoError), "");
    co_return Err(ConnectError{ConnectError::WebTransport, sid.error().text()});
  }
  // Server-opened bidirectional streams are answered only with the second API version.
  if (second_api_version) asio::co_spawn(ex, reject_all_bidi_streams(*conn, *sid), asio::detached);
  co_return Session{*conn, *sid};
}

asio::awaitable<Result<BiStream, OpenStreamError>> open_webtransport_bidi_stream(std::shared_ptr<Connection> conn,
                                                                                 SessionId session) {
  // The id is checked before opening, so no stream is opened for an id its header could not
  // encode.
  if (session.stream_id > kVarIntMax) co_return Err(OpenStreamError{OpenStreamError::VarIntBoundsExceeded, "value too large for varint encoding"});
  auto bi = co_await conn->open_bi();
  if (!bi) co_return Err(OpenStreamError{OpenStreamError::Connection, bi.error().text()});
  auto header = bidi_stream_header(session);
  auto w = co_await bi.value().send.write_all(std::move(header));
  if (!w) co_return Err(OpenStreamError{OpenStreamError::Write, w.error().text()});
  // The stream is returned with its header already written; whatever is written next belongs to
  // the application.
  co_return std::move(bi.value());
}

asio::awaitable<Result<SendStream, OpenStreamError>> open_webtransport_uni_stream(std::shared_ptr<Connection> conn,
                                                                                  SessionId session) {
  if (session.stream_id > kVarIntMax) co_return Err(OpenStreamError{OpenStreamError::VarIntBoundsExceeded, "value too large for varint encoding"});
  auto s = co_await conn->open_uni();
  if (!s) co_return Err(OpenStreamError{OpenStreamError::Connection, s.error().text()});
  auto header = uni_stream_header(session);
  auto w = co_await s.value().write_all(std::move(header));
  if (!w) co_return Err(OpenStreamError{OpenStreamError::Write, w.error().text()});
  co_return std::move(s.value());
}

// Feeds every read outcome to ControlStreamRules until one yields an action. The rules return an
// action when the stream ends, so the loop cannot outlive the stream.
asio::awaitable<void> handle_control_stream(std::shared_ptr<Connection> conn, RecvStream stream) {
  FrameReader reader(std::move(stream));
  ControlStreamRules rules;
  for (;;) {
    auto item = co_await reader.read();
    if (auto close = rules.on_read(item)) {
      close_with(conn, close->code, close->reason);
      co_return;
    }
  }
}

// Holds a QPACK stream open by reading it. Any data on it stops the stream with InternalError,
// while its end or a read error simply returns.
asio::awaitable<void> keep_open(RecvStream stream) {
  auto chunk = co_await stream.read_chunk(SIZE_MAX);
  if (chunk && chunk.value()) {
    lg()->error("received data on a stream, that was only kept open");
    stream.stop(to_varint(H3ErrorCode::InternalError));
  }
}

// The tracker's callback holds only a weak pointer, so it does not keep the connection alive and
// does nothing once the connection is gone.
UniStreamAcceptor::UniStreamAcceptor(std::shared_ptr<Connection> connection) : conn_(std::move(connection)) {
  std::weak_ptr<Connection> weak = conn_;
  tracker_ = std::make_shared<OpenUniStreamTracker>([weak](std::uint64_t limit) {
    if (auto c = weak.lock()) c->set_max_concurrent_uni_streams(limit);
  });
}

// Accepts unidirectional streams until one is a WebTransport stream with a readable session id,
// handling every other kind on the way. Unknown types and push streams are stopped, and the first
// control stream goes to handle_control_stream. A second control stream closes the connection, and
// QPACK streams are kept open. Returns nullopt only when accepting fails.
asio::awaitable<std::optional<IncomingUniStream>> UniStreamAcceptor::next() {
  auto ex = conn_->executor();
  for (;;) {
    auto accepted = co_await conn_->accept_uni();
    if (!accepted) co_return std::nullopt;
    RecvStream stream = std::move(accepted.value());
    auto type = co_await read_stream_varint(stream);
    // A stream that ends or fails before its type is complete is dropped without a reply.
    if (!type) continue;
    auto st = stream_type_from(*type);
    if (!st) {
      lg()->error("failed reading stream type: {}", fmt::format("unknown variant of enum StreamType: {:#x}", *type));
      stream.stop(to_varint(H3ErrorCode::StreamCreationError));
      continue;
    }
    switch (*st) {
      case StreamType::Control:
        if (control_seen_) {
          // The connection is closed, yet the loop goes on to the next accept.
          close_with(conn_, H3ErrorCode::StreamCreationError, "multiple control streams per connection");
          continue;
        }
        control_seen_ = true;
        asio::co_spawn(ex, handle_control_stream(conn_, std::move(stream)), asio::detached);
        continue;
      case StreamType::Push:
        lg()->error("h3 push not implemented");
        stream.stop(to_varint(H3ErrorCode::StreamCreationError));
        continue;
      case StreamType::QpackEncoder:
      case StreamType::QpackDecoder:
        asio::co_spawn(ex, keep_open(std::move(stream)), asio::detached);
        continue;
      case StreamType::WebTransport:
        break;
    }
    // The session id is returned as read; it is not compared with any session here.
    auto session = co_await read_stream_varint(stream);
    if (!session) continue;
    // The stream is counted only when it is handed out; the UniStream destructor releases the
    // count.
    tracker_->opened();
    co_return IncomingUniStream{std::make_unique<UniStream>(std::move(stream), tracker_), *session};
  }
}

namespace {

// After a 200 reply, reads the rest of the request stream. DATA and reserved frames are skipped,
// and any other frame stops the stream with RequestRejected. However the reading ends, the
// connection is then closed with NoError.
asio::awaitable<void> watch_request(std::shared_ptr<Connection> conn, FrameReader reader) {
  for (;;) {
    auto item = co_await reader.read();
    if (!item) break;
    if (!*item) {
      lg()->error("reading tail of request unexpected frame in h3 request ({})", item->error().text());
      break;
    }
    const Frame& f = item->value();
    if (f.get<DataFrame>() || f.get<ReservedFrame>()) continue;
    lg()->error("received unexpected frame in h3 request ({})", f.debug());
    reader.stream().stop(to_varint(H3ErrorCode::RequestRejected));
    break;
  }
  close_with(conn, H3ErrorCode::NoError, "webtransport session was closed");
}

// Answers one server-opened bidirectional stream by its first frame. No frame or an incomplete one
// stops it with RequestIncomplete, and a WebTransport stream signal is refused with
// RequestRejected. HEADERS get a status reply, while anything else, including other frame errors,
// stops it with RequestIncomplete.
asio::awaitable<void> answer_bidi(std::shared_ptr<Connection> conn, SessionId session, BiStream bi) {
  FrameReader reader(std::move(bi.recv));
  auto first = co_await reader.read();
  if (!first || (!*first && first->error().kind == FrameError::Incomplete)) {
    lg()->error("failed reading a full frame in h3 request stream");
    reader.stream().stop(to_varint(H3ErrorCode::RequestIncomplete));
    co_return;
  }
  if (*first) {
    if (auto* wt = first->value().get<WebTransportBidiStream>()) {
      // A mismatched session id is only logged; the reset below happens either way.
      if (wt->session_id != session.stream_id) lg()->error("webtransport request for invalid session id");
      bi.send.reset(to_varint(H3ErrorCode::RequestRejected));
      co_return;
    }
    if (const HeaderBlock* h = first->value().headers()) {
      // Uses the default supported list, v1 and v2.
      RequestReply reply = classify_request(*h);
      auto answer = std::make_shared<HeaderBlock>();
      answer->pseudo.status = Bytes::from(reply.status);
      if (reply.draft02) answer->fields.append("sec-webtransport-http3-draft", Bytes::from("draft02"));
      std::vector<std::uint8_t> out;
      Frame(answer).encode(out);
      auto w = co_await bi.send.write_all(std::move(out));
      if (!w) {
        close_with(conn, H3ErrorCode::RequestIncomplete, "failed sending reply");
        co_return;
      }
      // Only an accepted request keeps being watched; any other reply ends the handler here.
      if (reply.status == "200") co_await watch_request(conn, std::move(reader));
      co_return;
    }
  }
  lg()->error("did not receive an initial headers frame on new request");
  reader.stream().stop(to_varint(H3ErrorCode::RequestIncomplete));
}

}  // namespace

// Spawns one answer_bidi per accepted stream, so a slow stream does not hold up the next accept;
// returns when accepting fails.
asio::awaitable<void> reject_all_bidi_streams(std::shared_ptr<Connection> conn, SessionId session) {
  for (;;) {
    auto bi = co_await conn->accept_bi();
    if (!bi) co_return;
    asio::co_spawn(conn->executor(), answer_bidi(conn, session, std::move(bi.value())), asio::detached);
  }
}

}  // namespace velk::transport
