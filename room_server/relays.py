"""Peer socket streams: a member's unidirectional stream that starts with
`{"Socket": HelloSocket}` is copied, in order, into a unidirectional stream
the service opens to the member the hello's address names, with that
address rewritten to name the sender. The copy ends when the source ends; it
is reset when the source is reset or goes away, and the source is stopped
when the target stops reading or goes away. A target that has left more than
max_unacked_stream_bytes of the copy unacknowledged (backlog.py) is taken as
not reading: the copy is reset and its source stopped."""

from __future__ import annotations

from . import messages, wire

H3_REQUEST_CANCELLED = 0x10C
MAX_HELLO = 4096


class Relay:
    """One socket stream from `source` (a session.Session) to a target
    session, once its hello names one."""

    def __init__(self, source, stream_id: int) -> None:
        self.source = source
        self.source_stream = stream_id
        self.framer = wire.MsgPackFramer(max_frame=MAX_HELLO)
        self.target = None
        self.target_stream: int | None = None
        self.done = False

    def feed(self, data: bytes, ended: bool) -> None:
        """Bytes from the source stream."""
        if self.done:
            return
        counters = self.source.server.counters
        if self.target is None:
            data = self.start(data, ended)
            if data is None:
                return
        proto = self.target.protocol
        backlog = proto.backlog
        most = self.source.server.config.max_unacked_stream_bytes
        unacked = backlog.streams.get(self.target_stream)
        if unacked is not None and unacked[0] - unacked[1] > most:
            counters.add("streams_reset_slow_reader")
            self.abort("target does not read")
            return
        try:
            proto.quic.send_stream_data(self.target_stream, data, end_stream=ended)
        except ValueError:
            self.abort("target stream gone")
            return
        backlog.add_stream(self.target_stream, len(data))
        counters.add("stream_bytes_relayed", len(data))
        self.source.server.mark_dirty(proto)
        if ended:
            self.forget()

    def start(self, data: bytes, ended: bool) -> bytes | None:
        """Reads the hello and opens the target's stream; returns what goes
        into it first, or None while the hello is incomplete or when the
        stream is refused."""
        source = self.source
        counters = source.server.counters
        try:
            frames = self.framer.feed(data, limit=1)
        except wire.FramingError:
            frames = None
        if frames is None or (not frames and ended):
            counters.add("streams_dropped_malformed")
            self.abort("unreadable hello")
            return None
        if not frames:
            return None
        try:
            address, priority, label = messages.decode_uni_hello(wire.unpack_value(frames[0]))
        except ValueError:
            counters.add("streams_dropped_malformed")
            self.abort("invalid hello")
            return None
        target_peer = source.server.rooms.socket_target(source.peer, address)
        target = target_peer.link if target_peer is not None else None
        if target is None or target.state != "joined" or target.protocol.closed:
            counters.add("streams_dropped_unroutable")
            self.abort("unknown target")
            return None
        self.target = target
        self.target_stream = target.protocol.h3.create_webtransport_stream(
            target.quarter_id, is_unidirectional=True)
        target.outgoing[self.target_stream] = self
        counters.add("streams_relayed")
        hello = {"Socket": {"address": wire.address_with_peer_id(address, source.peer.id),
                            "priority": priority, "label": label}}
        return wire.pack_value(hello) + self.framer.take_rest()

    def forget(self) -> None:
        self.done = True
        self.source.incoming.pop(self.source_stream, None)
        if self.target is not None:
            self.target.outgoing.pop(self.target_stream, None)
            self.target.protocol.backlog.forget_stream(self.target_stream)

    def abort(self, reason: str) -> None:
        """Stops the source side and resets the target side."""
        if self.done:
            return
        self.forget()
        self.source.refused_streams.add(self.source_stream)
        server = self.source.server
        for session, stream, stop in ((self.source, self.source_stream, True),
                                      (self.target, self.target_stream, False)):
            if session is None or session.protocol.closed:
                continue
            quic = session.protocol.quic
            try:
                if stop:
                    quic.stop_stream(stream, H3_REQUEST_CANCELLED)
                else:
                    quic.reset_stream(stream, H3_REQUEST_CANCELLED)
            except ValueError:
                pass
            server.mark_dirty(session.protocol)
