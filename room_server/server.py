"""The room server: listens for QUIC, holds the rooms and the connections,
delivers relayed datagrams (with the injected faults), and sends in rounds.

Sending in rounds: what the sessions queue (events, relayed datagrams, stream
data) is sent by one `transmit()` per connection in the next round, at most
`send_interval` after it was queued, so that the datagrams relayed to one
member in that time share packets. aioquic itself sends the answer to a
received packet on the spot.
"""

from __future__ import annotations

import asyncio
import logging
import random
import socket
import time
from dataclasses import dataclass, field

from aioquic.asyncio.server import QuicServer
from aioquic.quic.configuration import QuicConfiguration

from . import tokens
from .rooms import Counters, Link, Peer, Rooms
from .session import RoomProtocol

log = logging.getLogger("room_server")

# A QUIC packet of max_udp_payload bytes holds one DATAGRAM frame of this
# much less: short header with the longest connection id (21), packet number
# (4), AEAD tag (16), frame type and length (3).
DATAGRAM_FRAME_OVERHEAD = 21 + 4 + 16 + 3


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
    max_udp_payload: int = 1452
    idle_timeout: float = 60.0
    keepalive: float = 10.0                # PING interval on every connection
    send_interval: float = 0.004           # longest wait between queuing and sending
    # what a peer that stops reading may cost (backlog.py): unacknowledged
    # bytes relayed as datagrams to it (more are dropped), on its room stream
    # (more end its session) and on each socket stream to it (more reset it)
    max_unacked_datagram_bytes: int = 128 << 10
    max_unacked_room_bytes: int = 1 << 20
    room_stall_seconds: float = 1.0        # ... with nothing acknowledged for this long
    max_unacked_stream_bytes: int = 2 << 20


@dataclass
class DatagramFaults:
    drop: float = 0.0        # share of relayed datagrams dropped
    delay: float = 0.0       # share of relayed datagrams delayed
    delay_ms: float = 0.0
    rng: random.Random = field(default_factory=random.Random)

    @property
    def active(self) -> bool:
        return self.drop > 0 or self.delay > 0


class RoomServer:
    def __init__(self, config: RoomServerConfig, keys: tokens.KeySet,
                 service_key: tokens.AccessKey) -> None:
        self.config = config
        self.service_key = service_key
        self.counters = Counters()
        self.rooms = Rooms(keys, config.leeway, self.counters)
        self.faults = DatagramFaults()
        self.datagram_room = config.max_udp_payload - DATAGRAM_FRAME_OVERHEAD
        self.protocols: set[RoomProtocol] = set()
        self.dirty: set[RoomProtocol] = set()
        self.round: asyncio.TimerHandle | None = None
        self.quic_server: QuicServer | None = None
        self.sock: socket.socket | None = None
        self.hello_rejections: list[str] = []
        self.connect_statuses: list[int] = []
        # a hostile service (hostile.py): raw answers to the next hellos, and a
        # recorder that sees every room datagram a peer sends
        self.hello_answers: list[bytes] = []
        self.datagram_recorder = None
        self.port = config.port
        self.loop: asyncio.AbstractEventLoop | None = None
        self.keepalive: asyncio.TimerHandle | None = None

    # -- listening ------------------------------------------------------------

    def quic_configuration(self) -> QuicConfiguration:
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
        return self.quic_server is not None

    def bind(self) -> socket.socket:
        family = socket.AF_INET6 if ":" in self.config.host else socket.AF_INET
        sock = socket.socket(family, socket.SOCK_DGRAM)
        try:
            # a room's bursts must not overflow the socket buffers; the forced
            # variants (root only) go past the system's default limit
            for forced, opt in ((getattr(socket, "SO_RCVBUFFORCE", 33), socket.SO_RCVBUF),
                                (getattr(socket, "SO_SNDBUFFORCE", 32), socket.SO_SNDBUF)):
                for option in (forced, opt):
                    try:
                        sock.setsockopt(socket.SOL_SOCKET, option, 4 << 20)
                        break
                    except OSError:
                        continue
            sock.bind((self.config.host, self.port))
        except OSError:
            sock.close()
            raise
        return sock

    async def start(self) -> None:
        if self.quic_server is not None:
            return
        self.loop = asyncio.get_running_loop()
        cfg = self.quic_configuration()
        sock = self.sock = self.bind()
        self.port = sock.getsockname()[1]
        _, self.quic_server = await self.loop.create_datagram_endpoint(
            lambda: QuicServer(configuration=cfg, create_protocol=self.create_protocol),
            sock=sock)
        if self.config.keepalive > 0:
            self.keepalive = self.loop.call_later(self.config.keepalive, self.ping_all)
        log.info("room server listening on %s:%d", self.config.host, self.port)

    def create_protocol(self, *args, **kwargs) -> RoomProtocol:
        return RoomProtocol(*args, server=self, **kwargs)

    async def stop(self) -> None:
        """Stops listening: every connection is closed and every member leaves."""
        server, self.quic_server = self.quic_server, None
        if server is None:
            return
        if self.keepalive is not None:
            self.keepalive.cancel()
            self.keepalive = None
        for proto in list(self.protocols):
            if proto.session is not None:
                proto.session.end("server stopped", finish=False)
        self.send_round()
        server.close()      # closes every connection, then the socket
        for proto in list(self.protocols):
            proto.closed = True
        self.protocols.clear()
        self.dirty.clear()
        # the transport lets the socket go on a later turn of the loop; the
        # port must be free when this returns (restart binds it again)
        sock, self.sock = self.sock, None
        for _ in range(50):
            if sock.fileno() == -1:
                break
            await asyncio.sleep(0)
        sock.close()

    @property
    def address(self) -> str:
        if self.config.advertise:
            return self.config.advertise
        host = self.config.host
        if ":" in host:
            host = f"[{host}]"
        return f"{host}:{self.port}"

    def ping_all(self) -> None:
        """Keeps quiet sessions alive: a PING makes the client acknowledge,
        which restarts the idle timers of both sides."""
        self.keepalive = self.loop.call_later(self.config.keepalive, self.ping_all)
        for proto in list(self.protocols):
            if proto.session is not None and proto.session.open and not proto.closed:
                proto.quic.send_ping(0)
                self.mark_dirty(proto)

    # -- send rounds ----------------------------------------------------------------

    def mark_dirty(self, proto: RoomProtocol) -> None:
        """The connection has something to send: it is sent in the next round."""
        self.dirty.add(proto)
        if self.round is None and self.loop is not None:
            self.round = self.loop.call_later(self.config.send_interval, self.send_round)

    def send_round(self) -> None:
        if self.round is not None:
            self.round.cancel()
            self.round = None
        dirty, self.dirty = self.dirty, set()
        now = self.loop.time() if self.loop is not None else 0.0
        for proto in dirty:
            if proto.closed:
                continue
            try:
                backlog = proto.backlog
                if backlog.unmarked and backlog.marker_due(now):
                    # leaves in the first packet of this transmit (backlog.py)
                    proto.quic.send_ping(backlog.new_marker(now))
                proto.transmit()
            except Exception:
                log.exception("internal error while sending")
                self.counters.add("internal_errors")

    # -- relaying ----------------------------------------------------------------------

    def relay(self, target: Link, data: bytes) -> None:
        """Sends a relayed room datagram to a member's session, unless the
        injected faults drop or delay it."""
        faults = self.faults
        if faults.active:
            r = faults.rng.random()
            if r < faults.drop:
                self.counters.add("datagrams_dropped_fault")
                return
            if r < faults.drop + faults.delay:
                self.counters.add("datagrams_delayed")
                self.loop.call_later(faults.delay_ms / 1000.0, self.deliver, target, data)
                return
        self.deliver(target, data)

    def deliver(self, target: Link, data: bytes) -> None:
        if target.send_datagram(data):
            self.counters.add("datagrams_relayed")

    # -- what the control handle uses ------------------------------------------------------

    def take_hello_rejection(self) -> str | None:
        return self.hello_rejections.pop(0) if self.hello_rejections else None

    def take_hello_answer(self) -> bytes | None:
        return self.hello_answers.pop(0) if self.hello_answers else None

    def take_connect_status(self) -> int | None:
        return self.connect_statuses.pop(0) if self.connect_statuses else None

    def reject_next_hello(self, message: str, count: int = 1) -> None:
        self.hello_rejections.extend([message] * count)

    def answer_next_connect(self, status: int, count: int = 1) -> None:
        self.connect_statuses.extend([int(status)] * count)

    def set_datagram_faults(self, drop: float = 0.0, delay: float = 0.0, delay_ms: float = 0.0,
                            seed: int | None = None) -> None:
        self.faults = DatagramFaults(drop=float(drop), delay=float(delay), delay_ms=float(delay_ms),
                                     rng=random.Random(seed))

    def find_peer(self, peer_id: int, room_id: str | None = None,
                  customer: str | None = None) -> Peer:
        return self.rooms.find_peer(peer_id, room_id, customer)

    def kick(self, peer: Peer) -> None:
        self.counters.add("kicks")
        peer.link.end("kicked")

    def reconnect_token(self, peer: Peer, ttl: float = 3600) -> str:
        c = peer.claims
        claims = tokens.Claims(uid=c.uid, cid=c.cid, rid=c.rid, adr=self.address, aud="sfu",
                               exp=int(time.time() + ttl), tgs=c.tgs)
        return tokens.sign_claims(claims, self.service_key)

    def peers(self) -> list[dict]:
        """The members, with what each one's session has unacknowledged and
        what was dropped for it."""
        out = []
        for peer in self.rooms.members():
            d = peer.describe()
            stats = getattr(peer.link, "stats", None)
            if stats is not None:
                d.update(stats())
            out.append(d)
        return out

    def sessions_active(self) -> int:
        return sum(1 for p in self.protocols if p.session is not None and p.session.open)

    def inject_datagram(self, peer: Peer, data: bytes) -> bool:
        return peer.link.send_datagram(data)
