"""The room server: QUIC + HTTP/3 + WebTransport sessions, rooms, events,
datagram and socket stream relaying."""

from __future__ import annotations

import asyncio
import ipaddress
import logging
import random
import socket
import time
from collections import defaultdict
from dataclasses import dataclass, field
from typing import Any
from urllib.parse import parse_qsl

from aioquic.asyncio.protocol import QuicConnectionProtocol
from aioquic.asyncio.server import QuicServer
from aioquic.h3.connection import H3Connection
from aioquic.h3.events import (
    DataReceived,
    DatagramReceived,
    HeadersReceived,
    WebTransportStreamDataReceived,
)
from aioquic import tls
from aioquic.quic.configuration import QuicConfiguration
from aioquic.quic.connection import QuicConnectionState, stream_is_unidirectional
from aioquic.buffer import Buffer
from aioquic.quic.packet import (
    QuicFrameType,
    QuicPacketType,
    pull_quic_transport_parameters,
    push_ack_frame,
)
from aioquic.quic.packet_builder import QuicSentPacket
from aioquic.quic.events import (
    ConnectionTerminated,
    DatagramFrameReceived,
    QuicEvent,
    StopSendingReceived,
    StreamReset,
)

from . import tokens, wire

log = logging.getLogger("room_server")

ALL_CHANNELS = (1 << 64) - 1
H3_NO_ERROR = 0x100
H3_REQUEST_REJECTED = 0x10B
H3_REQUEST_CANCELLED = 0x10C
U32 = 0xFFFFFFFF
U64 = (1 << 64) - 1
I32 = (-(1 << 31), (1 << 31) - 1)


# ---------------------------------------------------------------------------
# settings, counters, faults


@dataclass
class RoomServerConfig:
    host: str = "127.0.0.1"
    port: int = 4433
    advertise: str | None = None          # "host:port" put into issued tokens
    cert_file: str = ""
    key_file: str = ""
    leeway: float = 5.0                    # seconds of clock skew allowed
    hello_timeout: float = 10.0            # CONNECT without a room hello
    close_grace: float = 3.0               # time a client gets to close after its session ended
    max_message: int = 16 << 20            # largest room message on a stream
    max_pending_stream_bytes: int = 64 << 20  # unsent bytes allowed per outgoing stream
    max_udp_payload: int = 1452
    idle_timeout: float = 60.0
    keepalive: float = 10.0                # PING interval on every connection
    max_pending_datagrams: int = 256       # queued datagrams per connection before dropping
    flush_interval: float = 0.015          # shortest time between two sending rounds under load
    full_batch_rate: float = 30000.0       # relays per second from which rounds are flush_interval apart
    fast_datagram_packets: bool = True     # datagram-only packets assembled by the service
    ack_delay: float = 0.010               # how long an acknowledgement may wait for a packet
    loopback_packet_size: int = 16384      # datagram-only packets to loopback clients (no path MTU)


class Counters:
    """Named event counters; missing names read as 0."""

    def __init__(self) -> None:
        self._c: dict[str, int] = defaultdict(int)

    def add(self, name: str, n: int = 1) -> None:
        self._c[name] += n

    def __getitem__(self, name: str) -> int:
        return self._c.get(name, 0)

    def snapshot(self) -> dict[str, int]:
        return dict(self._c)


@dataclass
class DatagramFaults:
    drop: float = 0.0        # share of relayed datagrams dropped
    delay: float = 0.0       # share of relayed datagrams delayed
    delay_ms: float = 0.0
    rng: random.Random = field(default_factory=random.Random)

    @property
    def active(self) -> bool:
        return self.drop > 0 or self.delay > 0


class InvalidMessage(ValueError):
    pass


# ---------------------------------------------------------------------------
# decoding helpers for room messages (structs as maps or arrays, variants by
# name or index)


def _variant(value, names: tuple[str, ...]) -> tuple[str, Any]:
    if not isinstance(value, dict) or len(value) != 1:
        raise InvalidMessage("expected a map with one entry")
    (key, content), = value.items()
    if isinstance(key, int) and not isinstance(key, bool) and 0 <= key < len(names):
        key = names[key]
    if key not in names:
        raise InvalidMessage(f"unknown variant {key!r}")
    return key, content


def _struct(value, fields: tuple[str, ...], required: tuple[str, ...] = ()) -> dict:
    if isinstance(value, dict):
        out = {k: v for k, v in value.items() if k in fields}
    elif isinstance(value, list):
        out = dict(zip(fields, value))
    else:
        raise InvalidMessage("expected a struct")
    for name in required:
        if name not in out:
            raise InvalidMessage(f"missing field `{name}`")
    return out


def _int(value, low: int, high: int, what: str) -> int:
    if isinstance(value, bool) or not isinstance(value, int) or not low <= value <= high:
        raise InvalidMessage(f"invalid {what}")
    return value


def _masks(value) -> list[tuple[int, int]]:
    if not isinstance(value, list):
        raise InvalidMessage("invalid channel masks")
    out = []
    for pair in value:
        if not isinstance(pair, list) or len(pair) != 2:
            raise InvalidMessage("invalid channel mask pair")
        out.append((_int(pair[0], 0, U32, "peer id"), _int(pair[1], 0, U64, "channel mask")))
    return out


MAX_VALUE_DEPTH = 512   # relayed values stay well inside every reader's nesting limit


def _depth_ok(value) -> bool:
    stack = [(value, 1)]
    while stack:
        v, d = stack.pop()
        if isinstance(v, (list, dict)):
            if d > MAX_VALUE_DEPTH:
                return False
            items = v.items() if isinstance(v, dict) else enumerate(v)
            for k, x in items:
                if isinstance(v, dict):
                    stack.append((k, d + 1))
                stack.append((x, d + 1))
    return True


def _user_data(value):
    """User data and messages are relayed as they came: bytes, or a structured
    value that every peer can read back."""
    if isinstance(value, (bytes, str, int, float, bool)) or value is None:
        return value
    if isinstance(value, (list, dict)) and _depth_ok(value):
        return value
    raise InvalidMessage("invalid user data")


HELLO_FIELDS = ("token", "room_id", "user_data", "parameters", "channel_masks", "positions",
                "platform_identifiers")
CALLS = ("Ping", "ChangeSelf", "SetChannelMasks", "SendMessage")


def decode_hello(value) -> dict:
    _, hello = _variant(value, ("Room",))
    hello = _struct(hello, HELLO_FIELDS, ("token",))
    if not isinstance(hello["token"], str):
        raise InvalidMessage("invalid token")
    room_id = hello.get("room_id")
    if room_id is not None and not isinstance(room_id, str):
        raise InvalidMessage("invalid room id")
    params = hello.get("parameters")
    if params is not None and not isinstance(params, dict):
        raise InvalidMessage("invalid parameters")
    hello["channel_masks"] = _masks(hello.get("channel_masks") or [])
    hello["user_data"] = _user_data(hello.get("user_data", b""))
    return hello


def decode_call(value) -> tuple[str, dict]:
    name, content = _variant(value, CALLS)
    if name == "Ping":
        c = _struct(content, ("id",), ("id",))
        _int(c["id"], 0, U64, "ping id")
    elif name == "ChangeSelf":
        c = _struct(content, ("user_data", "tags", "parameters"))
        if "user_data" in c:
            _user_data(c["user_data"])
        tags = c.get("tags")
        if tags is not None and not (isinstance(tags, list) and all(isinstance(t, str) for t in tags)):
            raise InvalidMessage("invalid tags")
        if c.get("parameters") is not None and not isinstance(c["parameters"], dict):
            raise InvalidMessage("invalid parameters")
    elif name == "SetChannelMasks":
        c = _struct(content, ("masks", "reset"), ("masks", "reset"))
        c["masks"] = _masks(c["masks"])
        if not isinstance(c["reset"], bool):
            raise InvalidMessage("invalid reset flag")
    else:
        c = _struct(content, ("peer_ids", "message"), ("peer_ids", "message"))
        if not isinstance(c["peer_ids"], list):
            raise InvalidMessage("invalid peer ids")
        c["peer_ids"] = [_int(p, 0, U32, "peer id") for p in c["peer_ids"]]
        _user_data(c["message"])
    return name, c


def decode_uni_hello(value) -> tuple[int, int, int]:
    _, hello = _variant(value, ("Socket",))
    h = _struct(hello, ("address", "priority", "label"), ("address", "priority", "label"))
    return (_int(h["address"], 0, wire.ADDRESS_LIMIT - 1, "address"),
            _int(h["priority"], *I32, "priority"), _int(h["label"], *I32, "label"))


# ---------------------------------------------------------------------------
# rooms and peers


class Room:
    def __init__(self, key: tuple[str | None, str]) -> None:
        self.key = key
        self.customer, self.room_id = key
        self.peers: dict[int, Peer] = {}
        # sender id -> what its voice fan-out needs of every other peer;
        # rebuilt after any change of membership or masks
        self._routes: dict[int, list[tuple]] = {}

    def changed(self) -> None:
        self._routes.clear()

    def routes(self, sender: "Peer") -> list[tuple]:
        """(receive mask, largest room datagram, voice queue, protocol,
        session prefix) of every other peer, for datagrams from `sender`."""
        routes = self._routes.get(sender.id)
        if routes is None:
            routes = []
            for other in self.peers.values():
                if other is sender:
                    continue
                t = other.session
                limit = t._datagram_limit
                if limit is None:
                    limit = t.datagram_limit()
                routes.append((other.receive_mask(sender.id), limit - len(t.prefix),
                               t.protocol.voice, t.protocol, t.prefix))
            self._routes[sender.id] = routes
        return routes


class Peer:
    def __init__(self, peer_id: int, room: Room, session: "Session", claims: tokens.Claims,
                 hello: dict) -> None:
        self.id = peer_id
        self.room = room
        self.session = session
        self.claims = claims
        self.user_id = claims.uid
        self.user_data = hello.get("user_data", b"")
        if self.user_data is None:
            self.user_data = b""
        self.tags = list(claims.tgs or [])
        self.parameters = hello.get("parameters") or {}
        self.platform_identifiers = hello.get("platform_identifiers") or []
        self.masks: dict[int, int] = {}
        self.apply_masks(hello["channel_masks"], reset=True)

    def apply_masks(self, masks, reset: bool) -> None:
        if reset:
            self.masks.clear()
        for peer_id, mask in masks:
            self.masks[peer_id] = mask
        self.default_mask = self.masks.get(0, ALL_CHANNELS)
        self.room.changed()

    def receive_mask(self, sender_id: int) -> int:
        m = self.masks.get(sender_id)
        return self.default_mask if m is None else m

    def describe(self) -> dict:
        return {"peer_id": self.id, "room_id": self.room.room_id, "customer": self.room.customer,
                "user_id": self.user_id, "masks": {str(k): v for k, v in self.masks.items()}}


# ---------------------------------------------------------------------------
# sessions and socket stream relays


class Relay:
    """One peer socket stream: the sender's unidirectional stream copied into
    a stream the service opens to the target."""

    def __init__(self, source: "Session", stream_id: int, max_hello: int) -> None:
        self.source = source
        self.source_stream = stream_id
        self.framer = wire.MsgPackFramer(max_frame=max_hello)
        self.target: Session | None = None
        self.target_stream: int | None = None
        self.done = False


class Session:
    def __init__(self, protocol: "RoomProtocol", stream_id: int, query: dict) -> None:
        self.protocol = protocol
        self.service = protocol.service
        self.stream_id = stream_id
        self.prefix = wire.encode_varint(stream_id // 4)
        self.query = query
        self.state = "awaiting_hello"   # -> joined | rejected -> closed
        self.room_stream: int | None = None
        self.framer = wire.MsgPackFramer(max_frame=self.service.config.max_message)
        self.peer: Peer | None = None
        self.incoming: dict[int, Relay] = {}   # socket streams from this client
        self.outgoing: dict[int, Relay] = {}   # socket streams to this client
        self.refused_streams: set[int] = set()
        self.timer: asyncio.TimerHandle | None = None
        self._datagram_limit: int | None = None

    @property
    def open(self) -> bool:
        return self.state in ("awaiting_hello", "joined")

    def matches(self, session_id: int) -> bool:
        # the stream header names the session by its quarter stream id
        # (the client's own convention); the full stream id is accepted too
        return session_id in (self.stream_id // 4, self.stream_id)

    # -- output -----------------------------------------------------------

    def write_room(self, data: bytes, end: bool = False) -> None:
        if self.room_stream is None or self.state == "closed":
            return
        quic = self.protocol._quic
        try:
            quic.send_stream_data(self.room_stream, data, end_stream=end)
        except ValueError:
            return
        self.service.mark_dirty(self.protocol)
        if not end and self.protocol.unsent(self.room_stream) > self.service.config.max_pending_stream_bytes:
            # a client that does not read its events cannot hold the service's memory
            self.service.counters.add("sessions_slow_consumer")
            self.service.end_session(self, "slow consumer")

    def send_event(self, name: str, fields: dict) -> None:
        self.service.counters.add("events_sent")
        self.write_room(wire.pack_value({name: fields}))

    def datagram_limit(self) -> int:
        """The largest datagram (prefix included) this client takes in one
        packet; -1 when it takes none."""
        remote = self.protocol._quic._remote_max_datagram_frame_size
        self._datagram_limit = -1 if remote is None else min(
            remote - 4, self.protocol.max_datagram_payload())
        return self._datagram_limit

    def send_datagram(self, room_datagram: bytes, framed: dict | None = None) -> bool:
        """Queues a room datagram for this client. `framed` (prefix -> prefixed
        datagram) lets the receivers of one relayed datagram that share a
        session prefix share one copy."""
        quic = self.protocol._quic
        limit = self._datagram_limit
        if limit is None:
            limit = self.datagram_limit()
        if len(room_datagram) + len(self.prefix) > limit:
            self.service.counters.add("datagrams_dropped_oversize")
            return False
        pending = quic._datagrams_pending
        if len(pending) >= self.service.config.max_pending_datagrams:
            # the receiver's path is congested: late voice is worth nothing
            self.service.counters.add("datagrams_dropped_backlog")
            return False
        prefix = self.prefix
        if framed is None:
            item = prefix + room_datagram
        else:
            item = framed.get(prefix)
            if item is None:
                item = framed[prefix] = prefix + room_datagram
        pending.append(item)
        self.service.mark_dirty(self.protocol)
        return True


DATAGRAM_FRAME = 0x31   # DATAGRAM frame with a length field
ACK_ROOM = 128          # most bytes an ACK frame takes in a datagram packet
FULL_PASS_INTERVAL = 0.05   # longest time between two full sending passes of a busy connection


def _bulk_datagram_writer(quic):
    """Replaces the connection's one-frame-at-a-time DATAGRAM writer: the first
    queued datagram goes through the packet builder as before (packet start,
    room for header protection, congestion window), then every further queued
    datagram that still fits the packet is appended in one write. The connection
    removes the first datagram from its queue after the call; the others are
    removed here."""
    pending = quic._datagrams_pending
    write_one = quic._write_datagram_frame

    def write(builder, data, frame_type):
        if quic._quic_logger is not None or frame_type != DATAGRAM_FRAME:
            return write_one(builder=builder, data=data, frame_type=frame_type)
        n = len(data)
        buf = builder.start_frame(frame_type, capacity=(2 if n < 64 else 3) + n)
        buf.push_uint_var(n)
        buf.push_bytes(data)
        if len(pending) < 2:
            return True
        room = (min(builder._buffer_capacity, builder._flight_capacity)
                - builder._packet_crypto.aead_tag_size - buf.tell())
        first = pending.popleft()
        parts = []
        while pending:
            d = pending[0]
            n = len(d)
            if n < 64:
                size = n + 2
                if size > room:
                    break
                parts.append(bytes((DATAGRAM_FRAME, n)))
            else:
                size = n + 3
                if size > room or n >= 0x4000:
                    break
                parts.append(bytes((DATAGRAM_FRAME, 0x40 | n >> 8, n & 0xFF)))
            parts.append(d)
            room -= size
            pending.popleft()
        if parts:
            buf.push_bytes(b"".join(parts))
        pending.appendleft(first)
        return True

    quic._write_datagram_frame = write


class RoomProtocol(QuicConnectionProtocol):
    """One QUIC connection: HTTP/3 with at most one WebTransport session."""

    def __init__(self, *args, service: "RoomServer", **kwargs) -> None:
        super().__init__(*args, **kwargs)
        self.service = service
        self.h3 = H3Connection(self._quic, enable_webtransport=True)
        self.session: Session | None = None
        self.closed = False
        self.voice: list[bytes] = []   # relayed voice, framed as DATAGRAM frames
        self.other_events = False      # the last received packet brought more than datagrams
        self.last_full_pass = 0.0      # loop time of the last full sending pass
        service.protocols.add(self)
        # Voice datagrams are small, frequent and useless when late: on loopback
        # pacing only delays them (it spaces packets by an RTT-derived interval
        # that grows with a busy client's acknowledgement delay); congestion
        # control still applies.
        pacer = getattr(self._quic._loss, "_pacer", None)
        if pacer is not None:
            pacer.next_send_time = lambda now: None
        # Relayed voice comes in many small datagrams: they are written into
        # packets in bulk rather than one frame at a time.
        _bulk_datagram_writer(self._quic)
        # Acknowledgements wait for the next sending round (they ride in its
        # packets) instead of leaving 1 ms after each received packet; this
        # stays below the 25 ms the connection announces as its largest delay.
        self._quic._ack_delay = service.config.ack_delay
        # No packet is larger than the client takes (its max_udp_payload_size).
        # Datagram-only packets: to a client on a loopback address there is no
        # path MTU to respect, so they carry as many queued datagrams as the
        # client takes in one UDP payload (up to loopback_packet_size). Fewer,
        # larger packets mean fewer encryptions, system calls and
        # acknowledgements for the same voice. Elsewhere they keep the
        # connection's packet size.
        self.datagram_packet_size = self._quic._max_datagram_size
        parse = self._quic._parse_transport_parameters

        def parse_and_size(data: bytes, from_session_ticket: bool = False) -> None:
            parse(data, from_session_ticket)
            quic = self._quic
            try:
                most = pull_quic_transport_parameters(Buffer(data=data)).max_udp_payload_size
            except Exception:
                return
            if most is None:
                most = 65527
            if most < quic._max_datagram_size:
                quic._max_datagram_size = max(most, 1200)
            self.datagram_packet_size = quic._max_datagram_size
            if quic._network_paths and _is_loopback(quic._network_paths[0].addr[0]):
                self.datagram_packet_size = max(
                    quic._max_datagram_size, min(service.config.loopback_packet_size, most))

        self._quic._parse_transport_parameters = parse_and_size

    # QuicConnectionProtocol sends after every received datagram; the service
    # batches sending across connections instead.
    def datagram_received(self, data, addr) -> None:
        now = self._loop.time()
        quic = self._quic
        quic.receive_datagram(data, addr, now=now)
        self.other_events = False
        self._process_events()
        # A packet that brought only acknowledgements and relayed voice needs
        # no full sending pass: its acknowledgement rides in the next datagram
        # packet (or leaves on the acknowledgement timer), and the timers are
        # re-armed. Anything else, and at least every FULL_PASS_INTERVAL, gets
        # the connection's full sending pass.
        if (self.other_events or not quic._handshake_confirmed
                or now - self.last_full_pass > FULL_PASS_INTERVAL or self._streams_waiting()):
            self.service.mark_dirty(self)
        else:
            self.service.mark_relay_dirty(self)

    def _streams_waiting(self) -> bool:
        """Stream data, resets or stops that a full sending pass would send
        (held back by the congestion window or flow control, or lost)."""
        for stream in self._quic._streams.values():
            if (not stream.sender.buffer_is_empty or stream.sender.reset_pending
                    or stream.receiver.stop_pending):
                return True
        return False

    def rearm_timer(self) -> None:
        """The timer part of `transmit`, for rounds that sent only datagrams."""
        timer_at = self._quic.get_timer()
        if self._timer is not None and self._timer_at != timer_at:
            self._timer.cancel()
            self._timer = None
        if self._timer is None and timer_at is not None:
            self._timer = self._loop.call_at(timer_at, self._handle_timer)
        self._timer_at = timer_at

    def hand_over_voice(self) -> None:
        """Moves the relayed voice to the connection's own datagram queue, for
        its general packet writer."""
        voice = self.voice
        if voice:
            self._quic._datagrams_pending.extend(f[2:] if f[1] < 0x40 else f[3:] for f in voice)
            voice.clear()

    def send_datagram_packets(self, now: float) -> None:
        """Sends the relayed voice (already framed as DATAGRAM frames) in
        packets of DATAGRAM frames only, assembled here in one pass per packet
        rather than by the connection's general packet writer (which visits
        every stream and control frame for each packet). A pending
        acknowledgement rides along. What the congestion window holds back
        waits for the next round. Whenever the connection is not in the plain
        established state (handshake, key update, closing, unvalidated path,
        logging) the voice goes to the connection's own queue instead, for
        `transmit`."""
        voice = self.voice
        if not voice:
            return
        quic = self._quic
        if (quic._state is not QuicConnectionState.CONNECTED
                or not quic._handshake_confirmed or quic._close_pending
                or quic._quic_logger is not None or self._transport is None):
            self.hand_over_voice()
            return
        crypto = quic._cryptos[tls.Epoch.ONE_RTT]
        path = quic._network_paths[0]
        if not crypto.send.is_valid() or crypto._update_key_requested or not path.is_validated:
            self.hand_over_voice()
            return
        loss = quic._loss
        space = quic._spaces[tls.Epoch.ONE_RTT]
        peer_cid = quic._peer_cid.cid
        overhead = 3 + len(peer_cid) + crypto.aead_tag_size   # short header, 2-byte number
        sendto = self._transport.sendto
        addr = path.addr
        first_byte = 0x41 | (quic._spin_bit << 5) | (crypto.key_phase << 2)
        i, n = 0, len(voice)
        while i < n:
            room = min(self.datagram_packet_size,
                       loss.congestion_window - loss.bytes_in_flight) - overhead
            parts = []
            handlers = []
            if space.ack_at is not None and len(space.ack_queue) and room > ACK_ROOM:
                # a pending acknowledgement rides along instead of going in a
                # packet of its own
                buf = Buffer(capacity=ACK_ROOM)
                buf.push_uint_var(QuicFrameType.ACK)
                delay = int((now - space.largest_received_time) * 1000000) >> quic._local_ack_delay_exponent
                push_ack_frame(buf, space.ack_queue, delay, ACK_ROOM - 1)
                handlers.append((quic._on_ack_delivery, (space, space.largest_received_packet)))
                ack_at, space.ack_at = space.ack_at, None
                parts.append(buf.data)
                room -= len(parts[0])
            j = i
            while j < n:
                room -= len(voice[j])
                if room < 0:
                    break
                j += 1
            if j == i:   # nothing fits (congestion window): the ACK waits for transmit
                if handlers:
                    space.ack_at = ack_at
                break
            parts.extend(voice[i:j])
            i = j
            pn = quic._packet_number
            header = bytes((first_byte,)) + peer_cid + (pn & 0xFFFF).to_bytes(2, "big")
            data = crypto.encrypt_packet(header, b"".join(parts), pn)
            quic._packet_number = pn + 1
            loss.on_packet_sent(packet=QuicSentPacket(
                epoch=tls.Epoch.ONE_RTT, in_flight=True, is_ack_eliciting=True,
                is_crypto_packet=False, packet_number=pn, packet_type=QuicPacketType.ONE_RTT,
                sent_time=now, sent_bytes=len(data), delivery_handlers=handlers), space=space)
            if not quic._ack_eliciting_sent_since_receipt:
                # the idle timer restarts with the first ack-eliciting packet
                # sent after a packet was received
                quic._close_at = now + quic._idle_timeout()
                quic._ack_eliciting_sent_since_receipt = True
            path.bytes_sent += len(data)
            sendto(data, addr)
        del voice[:i]

    def unsent(self, stream_id: int) -> int:
        stream = self._quic._streams.get(stream_id)
        if stream is None:
            return 0
        sender = stream.sender
        try:
            return len(sender._buffer)
        except AttributeError:
            return 0

    def max_datagram_payload(self) -> int:
        quic = self._quic
        cid = len(quic._peer_cid.cid)
        # short header, packet number, AEAD tag, frame type and length
        return quic._max_datagram_size - (1 + cid + 4 + 16 + 1 + 4)

    def quic_event_received(self, event: QuicEvent) -> None:
        svc = self.service
        try:
            if isinstance(event, DatagramFrameReceived):
                self._on_datagram_frame(event.data)
                return
            self.other_events = True
            if isinstance(event, ConnectionTerminated):
                self.closed = True
                svc.protocols.discard(self)
                if self.session is not None:
                    svc.end_session(self.session, "connection closed", finish=False)
                return
            if isinstance(event, StreamReset):
                self._on_stream_reset(event.stream_id)
            elif isinstance(event, StopSendingReceived):
                self._on_stop_sending(event.stream_id)
            for h3_event in self.h3.handle_event(event):
                self._on_h3_event(h3_event)
        except Exception:  # a fault in one connection never takes down the service
            log.exception("internal error while handling a connection event")
            svc.counters.add("internal_errors")
            try:
                self.close(error_code=0x102, reason_phrase="internal error")
            except Exception:
                pass

    def _on_datagram_frame(self, data: bytes) -> None:
        # the HTTP datagram's quarter stream id names the session
        s = self.session
        try:
            quarter, pos = wire.decode_varint(data)
        except ValueError:
            quarter, pos = -1, 0
        if s is not None and quarter == s.stream_id // 4 and s.state == "joined":
            self.service.on_datagram(s, data[pos:])
        else:
            self.service.counters.add("datagrams_received")
            self.service.counters.add("datagrams_dropped_no_session")

    # -- HTTP/3 ------------------------------------------------------------

    def _on_h3_event(self, ev) -> None:
        svc = self.service
        s = self.session
        if isinstance(ev, DatagramReceived):
            if s is not None and ev.stream_id == s.stream_id and s.state == "joined":
                svc.on_datagram(s, ev.data)
            else:
                svc.counters.add("datagrams_received")
                svc.counters.add("datagrams_dropped_no_session")
        elif isinstance(ev, WebTransportStreamDataReceived):
            self._on_wt_stream(ev)
        elif isinstance(ev, HeadersReceived):
            self._on_headers(ev)
        elif isinstance(ev, DataReceived):
            if s is not None and ev.stream_id == s.stream_id and ev.stream_ended:
                svc.end_session(s, "session stream ended")

    def _respond(self, stream_id: int, status: int, end: bool, extra=()) -> None:
        headers = [(b":status", str(status).encode())] + list(extra)
        self.h3.send_headers(stream_id, headers, end_stream=end)
        self.service.mark_dirty(self)

    def _on_headers(self, ev: HeadersReceived) -> None:
        svc = self.service
        if ev.push_id is not None or stream_is_unidirectional(ev.stream_id):
            return
        if self.session is not None and ev.stream_id == self.session.stream_id:
            return  # trailers on the session stream: nothing to do
        h = {}
        for k, v in ev.headers:
            h.setdefault(k, v)
        is_wt = (h.get(b":method") == b"CONNECT" and h.get(b":protocol") == b"webtransport"
                 and h.get(b":scheme") == b"https" and b":path" in h)
        if not is_wt:
            svc.counters.add("requests_refused")
            self._respond(ev.stream_id, 404, end=True)
            return
        svc.counters.add("connects")
        forced = svc.take_connect_status()
        if forced is not None and forced != 200:
            svc.counters.add("connects_refused")
            self._respond(ev.stream_id, forced, end=True)
            return
        if self.session is not None:
            svc.counters.add("connects_refused")
            self._respond(ev.stream_id, 429, end=True)
            return
        status, query = classify_query(h[b":path"])
        if status != 200:
            svc.counters.add("connects_refused")
            self._respond(ev.stream_id, status, end=True)
            return
        extra = []
        if h.get(b"sec-webtransport-http3-draft02") == b"1":
            extra.append((b"sec-webtransport-http3-draft", b"draft02"))
        self._respond(ev.stream_id, 200, end=False, extra=extra)
        self.session = svc.open_session(self, ev.stream_id, query)
        if ev.stream_ended:
            svc.end_session(self.session, "session stream ended")

    def _on_wt_stream(self, ev: WebTransportStreamDataReceived) -> None:
        svc = self.service
        s = self.session
        sid = ev.stream_id
        if s is None or not s.matches(ev.session_id) or not s.open:
            self._refuse_stream(sid)
            return
        if stream_is_unidirectional(sid):
            svc.on_socket_stream_data(s, sid, ev.data, ev.stream_ended)
            return
        if s.room_stream is None:
            s.room_stream = sid
        if sid != s.room_stream:
            # the room stream is the only bidirectional stream of a session
            if sid not in s.refused_streams:
                s.refused_streams.add(sid)
                svc.counters.add("streams_refused")
                self._refuse_stream(sid)
            return
        svc.on_room_data(s, ev.data, ev.stream_ended)

    def _refuse_stream(self, sid: int) -> None:
        quic = self._quic
        try:
            quic.stop_stream(sid, H3_REQUEST_REJECTED)
        except ValueError:
            pass
        if not stream_is_unidirectional(sid):
            try:
                quic.reset_stream(sid, H3_REQUEST_REJECTED)
            except ValueError:
                pass
        self.service.mark_dirty(self)

    def _on_stream_reset(self, sid: int) -> None:
        s = self.session
        if s is None:
            return
        if sid == s.stream_id or sid == s.room_stream:
            self.service.end_session(s, "stream reset", finish=sid != s.stream_id)
        elif sid in s.incoming:
            self.service.abort_relay(s.incoming[sid], "source reset")

    def _on_stop_sending(self, sid: int) -> None:
        s = self.session
        if s is None:
            return
        if sid == s.room_stream or sid == s.stream_id:
            self.service.end_session(s, "stream stopped")
        elif sid in s.outgoing:
            self.service.abort_relay(s.outgoing[sid], "target stopped")


def classify_query(path: bytes) -> tuple[int, dict]:
    """The CONNECT path's query: 400 when it cannot be read, 501 for an api
    version other than v1 and v2, else 200."""
    try:
        text = path.decode("utf-8")
    except UnicodeDecodeError:
        return 400, {}
    if "?" not in text:
        return 400, {}
    query_text = text.split("?", 1)[1]
    try:
        pairs = parse_qsl(query_text, keep_blank_values=True, strict_parsing=False,
                          errors="strict")
    except (ValueError, UnicodeDecodeError):
        return 400, {}
    query: dict[str, str] = {}
    for k, v in pairs:
        if k in query:
            return 400, {}
        query[k] = v
    for name in ("api-version", "version", "uid"):
        if name not in query:
            return 400, {}
    if query["api-version"] not in ("v1", "v2"):
        return 501, query
    return 200, query


# ---------------------------------------------------------------------------
# batched UDP endpoint


class _BatchedUdpTransport(asyncio.DatagramTransport):
    """Reads every datagram waiting on the socket before the service sends,
    so that relayed datagrams to one receiver share QUIC packets under load."""

    def __init__(self, loop, sock: socket.socket, protocol: QuicServer, service: "RoomServer"):
        super().__init__()
        self._loop = loop
        self._sock = sock
        self._protocol = protocol
        self._service = service
        self._closed = False
        self._extra = {"sockname": sock.getsockname(), "socket": sock}
        loop.add_reader(sock.fileno(), self._read_ready)
        protocol.connection_made(self)

    def get_extra_info(self, name, default=None):
        return self._extra.get(name, default)

    def _read_ready(self) -> None:
        sock = self._sock
        for _ in range(512):
            try:
                data, addr = sock.recvfrom(65536)
            except (BlockingIOError, InterruptedError):
                break
            except OSError:
                continue
            try:
                self._protocol.datagram_received(data, addr)
            except Exception:
                log.exception("internal error while reading a datagram")
                self._service.counters.add("internal_errors")
        self._service.maybe_flush()

    def sendto(self, data, addr=None) -> None:
        if self._closed:
            return
        try:
            self._sock.sendto(data, addr)
        except (BlockingIOError, InterruptedError):
            self._service.counters.add("udp_send_dropped")
        except OSError:
            self._service.counters.add("udp_send_errors")

    def close(self) -> None:
        if self._closed:
            return
        self._closed = True
        self._loop.remove_reader(self._sock.fileno())
        self._sock.close()

    def is_closing(self) -> bool:
        return self._closed

    def abort(self) -> None:
        self.close()


# ---------------------------------------------------------------------------
# the server


def _is_loopback(host: str) -> bool:
    try:
        address = ipaddress.ip_address(host)
    except ValueError:
        return False
    mapped = getattr(address, "ipv4_mapped", None)
    return (mapped or address).is_loopback


class RoomServer:
    def __init__(self, config: RoomServerConfig, keys: tokens.KeySet,
                 service_key: tokens.AccessKey) -> None:
        self.config = config
        self.keys = keys
        self.service_key = service_key
        self.counters = Counters()
        self.faults = DatagramFaults()
        self.rooms: dict[tuple, Room] = {}
        self._next_peer_id: dict[tuple, int] = defaultdict(lambda: 1)
        self.protocols: set[RoomProtocol] = set()
        self._dirty: set[RoomProtocol] = set()         # full sending pass
        self._relay_dirty: set[RoomProtocol] = set()   # queued datagrams, timers
        self._flush_handle: asyncio.Handle | None = None
        self._last_flush = 0.0
        self._flush_cost = 0.0
        self._relay_rate = 0.0     # relayed datagrams per second, recent
        self._rate_at = 0.0
        self._rate_count = 0
        self._server: QuicServer | None = None
        self._transport: _BatchedUdpTransport | None = None
        self._hello_rejections: list[str] = []
        self._connect_statuses: list[int] = []
        self.port = config.port
        self.loop: asyncio.AbstractEventLoop | None = None
        self._keepalive: asyncio.TimerHandle | None = None

    # -- listening ----------------------------------------------------------

    def _quic_configuration(self) -> QuicConfiguration:
        cfg = QuicConfiguration(
            is_client=False,
            alpn_protocols=["h3"],
            max_datagram_frame_size=65536,
            max_datagram_size=self.config.max_udp_payload,
            idle_timeout=self.config.idle_timeout,
        )
        cfg.load_cert_chain(self.config.cert_file, self.config.key_file)
        return cfg

    @property
    def listening(self) -> bool:
        return self._server is not None

    async def start(self) -> None:
        if self._server is not None:
            return
        self.loop = asyncio.get_running_loop()
        cfg = self._quic_configuration()
        family = socket.AF_INET6 if ":" in self.config.host else socket.AF_INET
        sock = socket.socket(family, socket.SOCK_DGRAM)
        try:
            # room-sized bursts must not overflow the socket buffers; the
            # forced variants (root only) go past the system's default limit
            for forced, opt in ((getattr(socket, "SO_RCVBUFFORCE", 33), socket.SO_RCVBUF),
                                (getattr(socket, "SO_SNDBUFFORCE", 32), socket.SO_SNDBUF)):
                for option in (forced, opt):
                    try:
                        sock.setsockopt(socket.SOL_SOCKET, option, 4 << 20)
                        break
                    except OSError:
                        continue
            sock.bind((self.config.host, self.port))
            sock.setblocking(False)
        except OSError:
            sock.close()
            raise
        self.port = sock.getsockname()[1]
        server = QuicServer(
            configuration=cfg,
            create_protocol=lambda *a, **kw: RoomProtocol(*a, service=self, **kw),
        )
        self._transport = _BatchedUdpTransport(self.loop, sock, server, self)
        self._server = server
        if self.config.keepalive > 0:
            self._keepalive = self.loop.call_later(self.config.keepalive, self._ping_all)
        log.info("room server listening on %s:%d", self.config.host, self.port)

    async def stop(self) -> None:
        """Stops listening: every connection is closed and every peer leaves."""
        server, self._server = self._server, None
        if server is None:
            return
        if self._keepalive is not None:
            self._keepalive.cancel()
            self._keepalive = None
        for proto in list(self.protocols):
            if proto.session is not None:
                self.end_session(proto.session, "server stopped", finish=False)
            proto.closed = True
        self.flush()
        server.close()
        self.protocols.clear()
        self._dirty.clear()
        self._relay_dirty.clear()

    @property
    def address(self) -> str:
        if self.config.advertise:
            return self.config.advertise
        host = self.config.host
        if ":" in host:
            host = f"[{host}]"
        return f"{host}:{self.port}"

    def _ping_all(self) -> None:
        """Keeps quiet sessions alive: a PING makes the client acknowledge,
        which restarts the idle timers of both sides."""
        self._keepalive = self.loop.call_later(self.config.keepalive, self._ping_all)
        for proto in list(self.protocols):
            if proto.session is not None and proto.session.open and not proto.closed:
                proto._quic.send_ping(0)
                self.mark_dirty(proto)

    # -- batching ------------------------------------------------------------

    def mark_dirty(self, proto: RoomProtocol) -> None:
        self._dirty.add(proto)
        if self._flush_handle is None and self.loop is not None:
            self._schedule_flush()

    def _schedule_flush(self) -> None:
        # Under load, sending at most once per interval lets the datagrams for
        # one receiver share packets. The interval grows with the relay rate up
        # to flush_interval (small rooms keep their latency; large ones fill
        # their packets) and with the time the last sending round took, so
        # batches grow with the load. When idle, send at once.
        share = min(1.0, self._relay_rate / self.config.full_batch_rate)
        due = self._last_flush + max(self.config.flush_interval * share, self._flush_cost)
        if due <= self.loop.time():
            self._flush_handle = self.loop.call_soon(self.flush)
        else:
            self._flush_handle = self.loop.call_at(due, self.flush)

    def mark_relay_dirty(self, proto: RoomProtocol) -> None:
        self._relay_dirty.add(proto)
        if self._flush_handle is None and self.loop is not None:
            self._schedule_flush()

    def maybe_flush(self) -> None:
        """Called after a batch of received datagrams."""
        if (self._dirty or self._relay_dirty) and self._flush_handle is None:
            self._schedule_flush()

    def flush(self) -> None:
        if self._flush_handle is not None:
            self._flush_handle.cancel()
            self._flush_handle = None
        started = time.perf_counter()
        dirty, self._dirty = self._dirty, set()
        relay_dirty, self._relay_dirty = self._relay_dirty, set()
        now = self.loop.time() if self.loop is not None else 0.0
        fast = self.config.fast_datagram_packets
        for proto in relay_dirty:
            if proto in dirty or proto._transport is None or proto._transport.is_closing():
                continue
            try:
                if fast:
                    proto.send_datagram_packets(now)
                else:
                    proto.hand_over_voice()
                if proto._quic._datagrams_pending:
                    # datagrams for the general writer (connection state, other kinds)
                    proto.transmit()
                    proto.last_full_pass = now
                else:
                    proto.rearm_timer()
            except Exception:
                log.exception("internal error while sending")
                self.counters.add("internal_errors")
        for proto in dirty:
            if proto._transport is not None and not proto._transport.is_closing():
                try:
                    if fast:
                        proto.send_datagram_packets(now)
                    else:
                        proto.hand_over_voice()
                    proto.transmit()
                    proto.last_full_pass = now
                except Exception:
                    log.exception("internal error while sending")
                    self.counters.add("internal_errors")
        self._flush_cost = min(time.perf_counter() - started, 0.02)
        self._last_flush = self.loop.time() if self.loop is not None else 0.0
        elapsed = self._last_flush - self._rate_at
        if elapsed >= 0.1:
            relayed = self.counters["datagrams_relayed"]
            rate = (relayed - self._rate_count) / elapsed
            self._relay_rate = rate if rate > self._relay_rate else 0.5 * (self._relay_rate + rate)
            self._rate_at, self._rate_count = self._last_flush, relayed

    # -- control ---------------------------------------------------------------

    def reject_next_hello(self, message: str, count: int = 1) -> None:
        self._hello_rejections.extend([message] * count)

    def answer_next_connect(self, status: int, count: int = 1) -> None:
        self._connect_statuses.extend([int(status)] * count)

    def take_connect_status(self) -> int | None:
        return self._connect_statuses.pop(0) if self._connect_statuses else None

    def set_datagram_faults(self, drop: float = 0.0, delay: float = 0.0, delay_ms: float = 0.0,
                            seed: int | None = None) -> None:
        self.faults = DatagramFaults(drop=float(drop), delay=float(delay), delay_ms=float(delay_ms),
                                     rng=random.Random(seed))

    def find_peer(self, peer_id: int, room_id: str | None = None,
                  customer: str | None = None) -> Peer:
        found = [room.peers[peer_id] for room in self.rooms.values()
                 if peer_id in room.peers
                 and (room_id is None or room.room_id == room_id)
                 and (customer is None or room.customer == customer)]
        if not found:
            raise KeyError(f"no peer {peer_id}")
        if len(found) > 1:
            raise KeyError(f"peer {peer_id} is in several rooms; name the room")
        return found[0]

    def kick(self, peer: Peer) -> None:
        self.counters.add("kicks")
        self.end_session(peer.session, "kicked")

    def reconnect_token(self, peer: Peer, ttl: float = 3600) -> str:
        c = peer.claims
        claims = tokens.Claims(uid=c.uid, cid=c.cid, rid=c.rid, adr=self.address, aud="sfu",
                               exp=int(time.time() + ttl), tgs=c.tgs)
        return tokens.sign_claims(claims, self.service_key)

    def peers(self) -> list[dict]:
        return [p.describe() for room in self.rooms.values() for p in room.peers.values()]

    # -- sessions ------------------------------------------------------------

    def open_session(self, proto: RoomProtocol, stream_id: int, query: dict) -> Session:
        s = Session(proto, stream_id, query)
        self.counters.add("sessions_opened")
        s.timer = self.loop.call_later(self.config.hello_timeout, self._hello_timeout, s)
        return s

    def _hello_timeout(self, s: Session) -> None:
        s.timer = None
        if s.state in ("awaiting_hello", "rejected"):
            self.counters.add("sessions_timed_out")
            self.end_session(s, "no hello")

    def end_session(self, s: Session, reason: str, finish: bool = True) -> None:
        """Ends a session: the peer leaves its room, relays are torn down and
        the CONNECT stream is finished."""
        if s.state == "closed":
            return
        was_joined = s.state == "joined"
        s.state = "closed"
        if s.timer is not None:
            s.timer.cancel()
            s.timer = None
        proto = s.protocol
        log.debug("session on stream %d ended: %s", s.stream_id, reason)
        for relay in list(s.incoming.values()) + list(s.outgoing.values()):
            self.abort_relay(relay, reason)
        peer = s.peer
        if was_joined and peer is not None:
            self.counters.add("sessions_ended")
            room = peer.room
            room.peers.pop(peer.id, None)
            room.changed()
            for other in room.peers.values():
                other.session.send_event("PeerLeft", {"peer_id": peer.id})
            if not room.peers:
                self.rooms.pop(room.key, None)
        if finish and not proto.closed:
            try:
                proto._quic.send_stream_data(s.stream_id, b"", end_stream=True)
            except ValueError:
                pass
            self.mark_dirty(proto)
        if not proto.closed and self.loop is not None:
            self.loop.call_later(self.config.close_grace, self._close_idle, proto)

    def _close_idle(self, proto: RoomProtocol) -> None:
        if not proto.closed:
            proto.close(error_code=H3_NO_ERROR, reason_phrase="webtransport session was closed")

    # -- room stream -------------------------------------------------------------

    def on_room_data(self, s: Session, data: bytes, ended: bool) -> None:
        if s.state in ("rejected", "closed"):
            return
        try:
            frames = s.framer.feed(data)
        except wire.FramingError:
            self.counters.add("messages_malformed")
            self.end_session(s, "unreadable room stream")
            return
        for frame in frames:
            if s.state == "awaiting_hello":
                self._on_hello(s, frame)
            elif s.state == "joined":
                self._on_call(s, frame)
            else:
                break
        if ended and s.open:
            self.end_session(s, "room stream ended")

    def _reject(self, s: Session, message: str) -> None:
        self.counters.add("hellos_rejected")
        log.info("room hello rejected: %s", message)
        s.write_room(wire.pack_value({"Rejected": {"message": message}}), end=True)
        s.state = "rejected"
        # the client closes the connection; the timer covers one that does not
        if s.timer is not None:
            s.timer.cancel()
        s.timer = self.loop.call_later(self.config.close_grace, self._hello_timeout, s)

    def _on_hello(self, s: Session, frame: bytes) -> None:
        try:
            hello = decode_hello(wire.unpack_value(frame))
        except ValueError as exc:
            self.counters.add("messages_malformed")
            self._reject(s, f"invalid hello: {exc}")
            return
        if self._hello_rejections:
            self._reject(s, self._hello_rejections.pop(0))
            return
        try:
            token = tokens.parse(hello["token"], keys=self.keys, audience="sfu",
                                 leeway=self.config.leeway)
        except tokens.TokenError as exc:
            self._reject(s, exc.message)
            return
        claims = token.claims
        if not claims.is_in_audience("sfu", False):
            self._reject(s, "token has invalid audience")
            return
        rooms = claims.rooms
        room_id = hello.get("room_id")
        if room_id is None:
            if len(rooms) != 1:
                self._reject(s, "token admits to several rooms; the hello must name one")
                return
            room_id = rooms[0]
        elif room_id not in rooms:
            self._reject(s, f"token is not valid for room {room_id}")
            return
        self._join(s, claims, room_id, hello)

    def _join(self, s: Session, claims: tokens.Claims, room_id: str, hello: dict) -> None:
        key = (claims.cid, room_id)
        room = self.rooms.get(key)
        if room is None:
            room = self.rooms[key] = Room(key)
        peer_id = self._next_peer_id[key]
        self._next_peer_id[key] = peer_id + 1
        peer = Peer(peer_id, room, s, claims, hello)
        s.peer = peer
        s.state = "joined"
        if s.timer is not None:
            s.timer.cancel()
            s.timer = None
        self.counters.add("hellos_accepted")
        s.write_room(wire.pack_value({"Ok": {}}))
        s.send_event("Joined", {"own_peer_id": peer_id, "room_id": room_id,
                                "customer": claims.cid, "user_id": claims.uid})
        for other in room.peers.values():
            s.send_event("PeerJoined", self._peer_joined_fields(other))
        announce = self._peer_joined_fields(peer)
        for other in room.peers.values():
            other.session.send_event("PeerJoined", announce)
        room.peers[peer_id] = peer
        room.changed()

    @staticmethod
    def _peer_joined_fields(p: Peer) -> dict:
        return {"peer_id": p.id, "user_id": p.user_id, "user_data": p.user_data, "tags": p.tags}

    def _on_call(self, s: Session, frame: bytes) -> None:
        try:
            name, c = decode_call(wire.unpack_value(frame))
        except ValueError:
            self.counters.add("messages_malformed")
            return
        self.counters.add("calls")
        peer = s.peer
        room = peer.room
        if name == "Ping":
            s.send_event("Pong", {"id": c["id"]})
        elif name == "ChangeSelf":
            if c.get("tags") is not None:
                peer.tags = list(c["tags"])
            if c.get("parameters") is not None:
                peer.parameters = c["parameters"]
            if "user_data" in c:
                peer.user_data = c["user_data"] if c["user_data"] is not None else b""
                fields = {"peer_id": peer.id, "user_data": peer.user_data}
                for other in room.peers.values():
                    if other is not peer:
                        other.session.send_event("PeerChanged", fields)
        elif name == "SetChannelMasks":
            peer.apply_masks(c["masks"], c["reset"])
        else:
            fields = {"sender_peer_id": peer.id, "message": c["message"]}
            if c["peer_ids"]:
                targets = [room.peers[i] for i in dict.fromkeys(c["peer_ids"]) if i in room.peers]
            else:
                targets = [p for p in room.peers.values() if p is not peer]
            for t in targets:
                t.session.send_event("MessageReceived", fields)

    # -- datagrams -------------------------------------------------------------

    def on_datagram(self, s: Session, data: bytes) -> None:
        counters = self.counters
        counters.add("datagrams_received")
        try:
            info = wire.parse_datagram(data)
        except wire.DatagramError:
            counters.add("datagrams_dropped_malformed")
            return
        peer = s.peer
        room = peer.room
        if info.kind == wire.SOCKET:
            target = room.peers.get(wire.address_peer_id(info.address))
            if target is None:
                counters.add("datagrams_dropped_unroutable")
                return
            out = wire.rewrite_socket_address(
                data, info, wire.address_with_peer_id(info.address, peer.id))
            self._relay(target.session, out)
            return
        if info.peer_id is None:
            counters.add("datagrams_dropped_malformed")
            return
        if info.peer_id != peer.id:
            counters.add("datagrams_dropped_impersonation")
            return
        channels = info.channels
        pid = peer.id
        routed = 0
        if self.faults.active:
            for other in room.peers.values():
                if other is not peer and other.receive_mask(pid) & channels:
                    routed += 1
                    self._relay(other.session, data)
            if not routed:
                counters.add("datagrams_unrouted")
            return
        # The fan-out below is the service's hottest loop: Session.send_datagram
        # inlined over the room's cached routes; receivers sharing a session
        # prefix share one copy.
        relayed = oversize = backlog = 0
        framed: dict[bytes, bytes] = {}
        size = len(data)
        most = self.config.max_pending_datagrams
        dirty = self._relay_dirty
        for mask, limit, voice, proto, prefix in room.routes(peer):
            if not mask & channels:
                continue
            routed += 1
            if size > limit:
                oversize += 1
                continue
            if len(voice) >= most:
                backlog += 1
                continue
            item = framed.get(prefix)
            if item is None:
                # the DATAGRAM frame as it goes into the packet
                n = len(prefix) + size
                head = bytes((DATAGRAM_FRAME, n)) if n < 64 else bytes((DATAGRAM_FRAME, 0x40 | n >> 8, n & 0xFF))
                item = framed[prefix] = head + prefix + data
            voice.append(item)
            dirty.add(proto)
            relayed += 1
        if relayed:
            counters.add("datagrams_relayed", relayed)
            if self._flush_handle is None and self.loop is not None:
                self._schedule_flush()
        if oversize:
            counters.add("datagrams_dropped_oversize", oversize)
        if backlog:
            counters.add("datagrams_dropped_backlog", backlog)
        if not routed:
            counters.add("datagrams_unrouted")

    def _relay(self, target: Session, data: bytes) -> None:
        faults = self.faults
        if faults.active:
            r = faults.rng.random()
            if r < faults.drop:
                self.counters.add("datagrams_dropped_fault")
                return
            if r < faults.drop + faults.delay:
                self.counters.add("datagrams_delayed")
                self.loop.call_later(faults.delay_ms / 1000.0, self._deliver, target, data)
                return
        self._deliver(target, data)

    def _deliver(self, target: Session, data: bytes) -> None:
        if target.state != "joined" or target.protocol.closed:
            self.counters.add("datagrams_dropped_gone")
            return
        if target.send_datagram(data):
            self.counters.add("datagrams_relayed")

    def inject_datagram(self, peer: Peer, data: bytes) -> bool:
        return peer.session.send_datagram(data)

    # -- socket streams ---------------------------------------------------------

    def on_socket_stream_data(self, s: Session, sid: int, data: bytes, ended: bool) -> None:
        relay = s.incoming.get(sid)
        if relay is None:
            if sid in s.refused_streams:
                return
            if s.state != "joined":
                s.refused_streams.add(sid)
                s.protocol._refuse_stream(sid)
                return
            relay = s.incoming[sid] = Relay(s, sid, max_hello=4096)
        if relay.done:
            return
        if relay.target is None:
            try:
                frames = relay.framer.feed(data, limit=1)
            except wire.FramingError:
                frames = None
            if frames is None or (not frames and ended):
                self.counters.add("streams_dropped_malformed")
                self.abort_relay(relay, "unreadable hello")
                return
            if not frames:
                return
            try:
                address, priority, label = decode_uni_hello(wire.unpack_value(frames[0]))
            except ValueError:
                self.counters.add("streams_dropped_malformed")
                self.abort_relay(relay, "invalid hello")
                return
            target = s.peer.room.peers.get(wire.address_peer_id(address))
            if target is None or target.session.state != "joined" or target.session.protocol.closed:
                self.counters.add("streams_dropped_unroutable")
                self.abort_relay(relay, "unknown target")
                return
            tproto = target.session.protocol
            tsid = tproto.h3.create_webtransport_stream(target.session.stream_id // 4,
                                                        is_unidirectional=True)
            relay.target = target.session
            relay.target_stream = tsid
            target.session.outgoing[tsid] = relay
            self.counters.add("streams_relayed")
            hello = {"Socket": {"address": wire.address_with_peer_id(address, s.peer.id),
                                "priority": priority, "label": label}}
            data = wire.pack_value(hello) + relay.framer.take_rest()
        tproto = relay.target.protocol
        try:
            tproto._quic.send_stream_data(relay.target_stream, data, end_stream=ended)
        except ValueError:
            self.abort_relay(relay, "target stream gone")
            return
        self.counters.add("stream_bytes_relayed", len(data))
        self.mark_dirty(tproto)
        if ended:
            self._forget_relay(relay)
        elif tproto.unsent(relay.target_stream) > self.config.max_pending_stream_bytes:
            self.counters.add("streams_dropped_backlog")
            self.abort_relay(relay, "target does not read")

    def _forget_relay(self, relay: Relay) -> None:
        relay.done = True
        relay.source.incoming.pop(relay.source_stream, None)
        if relay.target is not None:
            relay.target.outgoing.pop(relay.target_stream, None)

    def abort_relay(self, relay: Relay, reason: str) -> None:
        """Resets the target side and stops the source side of a relay."""
        if relay.done:
            return
        self._forget_relay(relay)
        relay.source.refused_streams.add(relay.source_stream)
        src = relay.source.protocol
        if not src.closed:
            try:
                src._quic.stop_stream(relay.source_stream, H3_REQUEST_CANCELLED)
            except ValueError:
                pass
            self.mark_dirty(src)
        if relay.target is not None and not relay.target.protocol.closed:
            tproto = relay.target.protocol
            try:
                tproto._quic.reset_stream(relay.target_stream, H3_REQUEST_CANCELLED)
            except ValueError:
                pass
            self.mark_dirty(tproto)
