"""The session adapter: one QUIC connection speaking HTTP/3, its WebTransport
session, and the translation between them and the rooms.

A connection carries at most one session (the extended CONNECT). The
session's first bidirectional stream is the room stream (hello, calls,
events); its HTTP datagrams are room datagrams; its unidirectional streams are
peer socket streams (relays.py). Only aioquic's public API is used: the
H3Connection's events and send methods, and the QuicConnection's stream
calls; sending is left to `transmit()`, called by the server's send round.
"""

from __future__ import annotations

import asyncio
import logging

from aioquic.asyncio.protocol import QuicConnectionProtocol
from aioquic.h3.connection import H3Connection
from aioquic.h3.events import (
    DataReceived,
    DatagramReceived,
    HeadersReceived,
    WebTransportStreamDataReceived,
)
from aioquic.quic.connection import QuicConnection, stream_is_unidirectional
from aioquic.quic.events import (
    ConnectionTerminated,
    PingAcknowledged,
    QuicEvent,
    StopSendingReceived,
    StreamReset,
)

from . import messages, wire
from .backlog import Backlog
from .relays import Relay
from .rooms import Peer, Rejected

log = logging.getLogger("room_server")

H3_NO_ERROR = 0x100
H3_INTERNAL_ERROR = 0x102
H3_REQUEST_REJECTED = 0x10B
SETTING_H3_DATAGRAM = 0x33


class Session:
    """One WebTransport session: a room member once its hello is accepted.
    It is the member's link for the rooms (`send_event`)."""

    def __init__(self, protocol: "RoomProtocol", stream_id: int, query: dict) -> None:
        self.protocol = protocol
        self.server = protocol.server
        self.stream_id = stream_id
        self.prefix_size = len(wire.encode_varint(stream_id // 4))   # of each HTTP datagram
        self.query = query
        self.state = "awaiting_hello"   # -> joined | rejected -> closed
        self.room_stream: int | None = None
        self.framer = wire.MsgPackFramer(max_frame=self.server.config.max_message)
        self.peer: Peer | None = None
        self.incoming: dict[int, Relay] = {}   # socket streams from this client
        self.outgoing: dict[int, Relay] = {}   # socket streams to this client
        self.refused_streams: set[int] = set()
        self.timer: asyncio.TimerHandle | None = None
        self.datagrams_dropped_slow = 0   # relayed datagrams dropped: the member did not acknowledge
        self.slow = False                 # its room stream is over the bound: ending

    @property
    def open(self) -> bool:
        return self.state in ("awaiting_hello", "joined")

    @property
    def quarter_id(self) -> int:
        return self.stream_id // 4

    def matches(self, session_id: int) -> bool:
        # the stream header names the session by its quarter stream id (the
        # client's own convention); the full stream id is accepted too
        return session_id in (self.quarter_id, self.stream_id)

    # -- output ----------------------------------------------------------------

    def write_room(self, data: bytes, end: bool = False) -> None:
        """Bytes as they are on the room stream. A member that has left more
        than max_unacked_room_bytes of it unacknowledged, and has acknowledged
        nothing for room_stall_seconds, is not reading: its session ends
        instead (a member that reads may be sent several large events at once)."""
        proto = self.protocol
        if self.room_stream is None or self.state == "closed" or proto.closed or self.slow:
            return
        config = self.server.config
        if proto.backlog.room_unacked() > config.max_unacked_room_bytes \
                and proto.backlog.unanswered_for(self.server.loop.time()) >= config.room_stall_seconds:
            self.server.counters.add("sessions_ended_slow_reader")
            log.info("session on stream %d ends: %d bytes of its room stream unacknowledged",
                     self.stream_id, proto.backlog.room_unacked())
            # not on the spot: the rooms may be going through the members
            self.slow = True
            self.server.loop.call_soon(self.end, "slow reader")
            return
        try:
            proto.quic.send_stream_data(self.room_stream, data, end_stream=end)
        except ValueError:
            return
        proto.backlog.add_room(len(data))
        self.server.mark_dirty(proto)

    def send_event(self, name: str, fields) -> None:
        self.server.counters.add("events_sent")
        self.write_room(wire.pack_value({name: fields}))

    def send_datagram(self, room_datagram: bytes) -> bool:
        """Queues a room datagram (the session prefix is added) for the next
        send round; False when it is dropped."""
        proto = self.protocol
        counters = self.server.counters
        if self.state != "joined" or proto.closed:
            counters.add("datagrams_dropped_gone")
            return False
        if not proto.takes_datagrams():
            counters.add("datagrams_dropped_unsupported")
            return False
        size = len(room_datagram) + self.prefix_size
        if size > self.server.datagram_room:
            counters.add("datagrams_dropped_oversize")
            return False
        backlog = proto.backlog
        if backlog.datagram_sent - backlog.datagram_acked + size \
                > self.server.config.max_unacked_datagram_bytes:
            counters.add("datagrams_dropped_slow_receiver")
            self.datagrams_dropped_slow += 1
            return False
        proto.h3.send_datagram(self.stream_id, room_datagram)
        backlog.add_datagram(size)
        self.server.mark_dirty(proto)
        return True

    def stats(self) -> dict:
        """What the member has left unacknowledged, and what was dropped for it."""
        return {"datagrams_dropped_slow": self.datagrams_dropped_slow,
                **self.protocol.backlog.describe()}

    # -- room stream -------------------------------------------------------------

    def on_room_data(self, data: bytes, ended: bool) -> None:
        if not self.open:
            return
        try:
            frames = self.framer.feed(data)
        except wire.FramingError:
            self.server.counters.add("messages_malformed")
            self.end("unreadable room stream")
            return
        for frame in frames:
            if self.state == "awaiting_hello":
                self.on_hello(frame)
            elif self.state == "joined":
                self.on_call(frame)
            else:
                break
        if ended and self.open:
            self.end("room stream ended")

    def reject(self, message: str) -> None:
        server = self.server
        server.counters.add("hellos_rejected")
        log.info("room hello rejected: %s", message)
        self.write_room(wire.pack_value({"Rejected": {"message": message}}), end=True)
        self.state = "rejected"
        # the client closes the connection; the timer covers one that does not
        self.set_timer(server.config.close_grace, self.on_hello_timeout)

    def on_hello(self, frame: bytes) -> None:
        server = self.server
        raw = server.take_hello_answer()
        if raw is not None:
            self.write_room(raw)
            self.state = "rejected"
            return
        try:
            hello = messages.decode_hello(wire.unpack_value(frame))
        except ValueError as exc:
            server.counters.add("messages_malformed")
            self.reject(f"invalid hello: {exc}")
            return
        forced = server.take_hello_rejection()
        if forced is not None:
            self.reject(forced)
            return
        try:
            claims, room_id = server.rooms.admit(hello)
        except Rejected as exc:
            self.reject(exc.message)
            return
        self.set_timer(None, None)
        self.state = "joined"
        self.write_room(wire.pack_value({"Ok": {}}))
        self.peer = server.rooms.join(self, claims, room_id, hello)

    def on_call(self, frame: bytes) -> None:
        try:
            name, fields = messages.decode_call(wire.unpack_value(frame))
        except ValueError:
            self.server.counters.add("messages_malformed")
            return
        self.server.rooms.call(self.peer, name, fields)

    def on_datagram(self, data: bytes) -> None:
        server = self.server
        if server.datagram_recorder is not None and self.peer is not None:
            server.datagram_recorder(self.peer.id, data)
        if self.state != "joined":
            server.counters.add("datagrams_received")
            server.counters.add("datagrams_dropped_no_session")
            return
        for target, out in server.rooms.route_datagram(self.peer, data):
            server.relay(target.link, out)

    # -- end ---------------------------------------------------------------------

    def set_timer(self, delay: float | None, callback) -> None:
        if self.timer is not None:
            self.timer.cancel()
            self.timer = None
        if delay is not None:
            self.timer = self.server.loop.call_later(delay, callback)

    def on_hello_timeout(self) -> None:
        self.timer = None
        if self.state in ("awaiting_hello", "rejected"):
            self.server.counters.add("sessions_timed_out")
            self.end("no hello")

    def end(self, reason: str, finish: bool = True) -> None:
        """Ends the session: the member leaves its room, relays are torn down,
        the CONNECT stream is finished and the connection closed a little
        later (when the client has not done so)."""
        if self.state == "closed":
            return
        was_joined = self.state == "joined"
        self.state = "closed"
        self.set_timer(None, None)
        server = self.server
        proto = self.protocol
        log.debug("session on stream %d ended: %s", self.stream_id, reason)
        for relay in list(self.incoming.values()) + list(self.outgoing.values()):
            relay.abort(reason)
        if was_joined and self.peer is not None:
            server.counters.add("sessions_ended")
            server.rooms.leave(self.peer)
        if finish and not proto.closed:
            try:
                proto.quic.send_stream_data(self.stream_id, b"", end_stream=True)
            except ValueError:
                pass
            server.mark_dirty(proto)
        if not proto.closed:
            server.loop.call_later(server.config.close_grace, proto.close_quietly)


class RoomProtocol(QuicConnectionProtocol):
    """One QUIC connection: HTTP/3 with at most one WebTransport session."""

    def __init__(self, quic: QuicConnection, stream_handler=None, *, server) -> None:
        super().__init__(quic, stream_handler)
        self.quic = quic
        self.server = server
        self.h3 = H3Connection(quic, enable_webtransport=True)
        self.session: Session | None = None
        self.closed = False
        self.backlog = Backlog()
        server.protocols.add(self)

    def takes_datagrams(self) -> bool:
        """Whether the client's SETTINGS enable HTTP datagrams."""
        settings = self.h3.received_settings
        return bool(settings) and settings.get(SETTING_H3_DATAGRAM) == 1

    def close_quietly(self) -> None:
        if not self.closed:
            self.close(error_code=H3_NO_ERROR, reason_phrase="webtransport session was closed")
            self.server.mark_dirty(self)

    def quic_event_received(self, event: QuicEvent) -> None:
        server = self.server
        try:
            if isinstance(event, ConnectionTerminated):
                self.closed = True
                server.protocols.discard(self)
                if self.session is not None:
                    self.session.end("connection closed", finish=False)
                return
            if isinstance(event, PingAcknowledged):
                backlog = self.backlog
                if backlog.acknowledged(event.uid) and backlog.unmarked:
                    server.mark_dirty(self)   # a marker for what was queued since
                return
            if isinstance(event, StreamReset):
                self.on_stream_reset(event.stream_id)
            elif isinstance(event, StopSendingReceived):
                self.on_stop_sending(event.stream_id)
            for h3_event in self.h3.handle_event(event):
                self.on_h3_event(h3_event)
        except Exception:  # a fault in one connection never takes down the service
            log.exception("internal error while handling a connection event")
            server.counters.add("internal_errors")
            try:
                self.close(error_code=H3_INTERNAL_ERROR, reason_phrase="internal error")
            except Exception:
                pass

    # -- HTTP/3 ---------------------------------------------------------------

    def on_h3_event(self, ev) -> None:
        s = self.session
        if isinstance(ev, DatagramReceived):
            if s is not None and ev.stream_id == s.stream_id:
                s.on_datagram(ev.data)
            else:
                self.server.counters.add("datagrams_received")
                self.server.counters.add("datagrams_dropped_no_session")
        elif isinstance(ev, WebTransportStreamDataReceived):
            self.on_webtransport_stream(ev)
        elif isinstance(ev, HeadersReceived):
            self.on_headers(ev)
        elif isinstance(ev, DataReceived):
            if s is not None and ev.stream_id == s.stream_id and ev.stream_ended:
                s.end("session stream ended")

    def respond(self, stream_id: int, status: int, end: bool, extra=()) -> None:
        headers = [(b":status", str(status).encode())] + list(extra)
        self.h3.send_headers(stream_id, headers, end_stream=end)
        self.server.mark_dirty(self)

    def on_headers(self, ev: HeadersReceived) -> None:
        server = self.server
        if ev.push_id is not None or stream_is_unidirectional(ev.stream_id):
            return
        if self.session is not None and ev.stream_id == self.session.stream_id:
            return  # trailers on the session stream: nothing to do
        h = {}
        for k, v in ev.headers:
            h.setdefault(k, v)
        is_webtransport = (h.get(b":method") == b"CONNECT" and h.get(b":protocol") == b"webtransport"
                           and h.get(b":scheme") == b"https" and b":path" in h)
        if not is_webtransport:
            server.counters.add("requests_refused")
            self.respond(ev.stream_id, 404, end=True)
            return
        server.counters.add("connects")
        forced = server.take_connect_status()
        if forced is not None and forced != 200:
            server.counters.add("connects_refused")
            self.respond(ev.stream_id, forced, end=True)
            return
        if self.session is not None:
            server.counters.add("connects_refused")
            self.respond(ev.stream_id, 429, end=True)
            return
        status, query = messages.classify_query(h[b":path"])
        if status != 200:
            server.counters.add("connects_refused")
            self.respond(ev.stream_id, status, end=True)
            return
        extra = []
        if h.get(b"sec-webtransport-http3-draft02") == b"1":
            extra.append((b"sec-webtransport-http3-draft", b"draft02"))
        self.respond(ev.stream_id, 200, end=False, extra=extra)
        s = self.session = Session(self, ev.stream_id, query)
        server.counters.add("sessions_opened")
        s.set_timer(server.config.hello_timeout, s.on_hello_timeout)
        if ev.stream_ended:
            s.end("session stream ended")

    def on_webtransport_stream(self, ev: WebTransportStreamDataReceived) -> None:
        s = self.session
        sid = ev.stream_id
        if s is None or not s.matches(ev.session_id) or not s.open:
            self.refuse_stream(sid)
            return
        if stream_is_unidirectional(sid):
            self.on_socket_stream(s, sid, ev.data, ev.stream_ended)
            return
        if s.room_stream is None:
            s.room_stream = sid
        if sid != s.room_stream:
            # the room stream is the only bidirectional stream of a session
            if sid not in s.refused_streams:
                s.refused_streams.add(sid)
                self.server.counters.add("streams_refused")
                self.refuse_stream(sid)
            return
        s.on_room_data(ev.data, ev.stream_ended)

    def on_socket_stream(self, s: Session, sid: int, data: bytes, ended: bool) -> None:
        relay = s.incoming.get(sid)
        if relay is None:
            if sid in s.refused_streams:
                return
            if s.state != "joined":
                s.refused_streams.add(sid)
                self.refuse_stream(sid)
                return
            relay = s.incoming[sid] = Relay(s, sid)
        relay.feed(data, ended)

    def refuse_stream(self, sid: int) -> None:
        try:
            self.quic.stop_stream(sid, H3_REQUEST_REJECTED)
        except ValueError:
            pass
        if not stream_is_unidirectional(sid):
            try:
                self.quic.reset_stream(sid, H3_REQUEST_REJECTED)
            except ValueError:
                pass
        self.server.mark_dirty(self)

    def on_stream_reset(self, sid: int) -> None:
        s = self.session
        if s is None:
            return
        if sid == s.stream_id or sid == s.room_stream:
            s.end("stream reset", finish=sid != s.stream_id)
        elif sid in s.incoming:
            s.incoming[sid].abort("source reset")

    def on_stop_sending(self, sid: int) -> None:
        s = self.session
        if s is None:
            return
        if sid == s.room_stream or sid == s.stream_id:
            s.end("stream stopped")
        elif sid in s.outgoing:
            s.outgoing[sid].abort("target stopped")
