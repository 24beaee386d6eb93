"""A user-space UDP relay that impairs the path between clients and a UDP
service on loopback: random and bursty (Gilbert-Elliott) loss, delay with
jitter (and so reordering), duplication, corruption, a rate limit and
blackouts, each set per direction and changeable while traffic flows.

    relay = ImpairmentRelay(("127.0.0.1", service_port), seed=7).start()
    relay.address                          # "127.0.0.1:PORT": give this to the client
    relay.set(loss=0.05)                   # both directions
    relay.set("up", burst=Bursty.from_loss(0.3, 4))   # client -> service only
    relay.set(delay_ms=40, jitter_ms=30)
    relay.blackout(8.0)                    # nothing passes for 8 s (returns at once)
    relay.script([(0.0, {"loss": 0.1}), (2.0, {"blackout": True}), (4.0, {"blackout": False})])
    relay.stats()                          # per direction: passed, dropped, ...
    relay.close()

Each client address gets its own upstream socket (as a NAT would), so the
service sees one source port per client. "up" is client to service, "down"
service to client. Every random choice comes from one seeded generator per
direction, so a run with the same traffic and seed makes the same choices.
The relay runs its own event loop on a background thread; all methods are
thread-safe and may be called from any thread or event loop.
"""

from __future__ import annotations

import asyncio
import dataclasses
import random
import socket
import threading
import time
from dataclasses import dataclass, field

DIRECTIONS = ("up", "down")


@dataclass
class Bursty:
    """Gilbert-Elliott loss: a good and a bad state with their own loss
    probabilities; before each packet the state changes with p_gb (good to
    bad) or p_bg (bad to good)."""

    p_gb: float
    p_bg: float
    loss_good: float = 0.0
    loss_bad: float = 1.0

    @classmethod
    def from_loss(cls, loss: float, mean_burst: float) -> "Bursty":
        """Every packet of a bad spell lost, none in good ones: long-run loss
        `loss`, bursts of `mean_burst` packets on average."""
        if not 0.0 <= loss < 1.0 or mean_burst < 1.0:
            raise ValueError("loss must be in [0, 1) and mean_burst at least 1")
        p_bg = 1.0 / mean_burst
        return cls(p_gb=loss * p_bg / (1.0 - loss), p_bg=p_bg)

    @property
    def mean_loss(self) -> float:
        bad = self.p_gb / (self.p_gb + self.p_bg) if self.p_gb + self.p_bg else 0.0
        return bad * self.loss_bad + (1.0 - bad) * self.loss_good


@dataclass
class Link:
    """Impairments of one direction. Probabilities are per packet."""

    loss: float = 0.0                 # independent random loss
    burst: Bursty | None = None       # bursty loss, on top of `loss`
    delay_ms: float = 0.0
    jitter_ms: float = 0.0            # uniform in [-jitter, +jitter] around delay_ms
    duplicate: float = 0.0
    corrupt: float = 0.0              # one random byte changed
    rate_kbps: float = 0.0            # 0: unlimited
    queue_ms: float = 200.0           # with a rate limit: longest queue before tail drop
    blackout: bool = False            # drop everything


@dataclass
class Counters:
    received: int = 0
    passed: int = 0                   # handed on (duplicates included)
    lost: int = 0                     # random or bursty loss
    blacked_out: int = 0
    rate_dropped: int = 0
    duplicated: int = 0
    corrupted: int = 0


@dataclass
class _Direction:
    link: Link
    rng: random.Random
    counters: Counters = field(default_factory=Counters)
    bad_state: bool = False
    rate_free_at: float = 0.0         # loop time when the rate-limited line is free

    def decide(self, data: bytes, now: float) -> list[tuple[float, bytes]]:
        """What to send for one packet: (delay in seconds, bytes) pairs."""
        link, c, rng = self.link, self.counters, self.rng
        c.received += 1
        if link.blackout:
            c.blacked_out += 1
            return []
        lost = link.loss > 0 and rng.random() < link.loss
        if link.burst is not None:
            b = link.burst
            if self.bad_state:
                self.bad_state = rng.random() >= b.p_bg
            else:
                self.bad_state = rng.random() < b.p_gb
            p = b.loss_bad if self.bad_state else b.loss_good
            lost = (p > 0 and rng.random() < p) or lost
        if lost:
            c.lost += 1
            return []
        wait = 0.0
        if link.rate_kbps > 0:
            start = max(now, self.rate_free_at)
            if start - now > link.queue_ms / 1000.0:
                c.rate_dropped += 1
                return []
            self.rate_free_at = start + len(data) * 8 / (link.rate_kbps * 1000.0)
            wait = self.rate_free_at - now
        copies = 2 if link.duplicate > 0 and rng.random() < link.duplicate else 1
        if copies == 2:
            c.duplicated += 1
        out = []
        for _ in range(copies):
            pkt = data
            if link.corrupt > 0 and data and rng.random() < link.corrupt:
                buf = bytearray(data)
                buf[rng.randrange(len(buf))] ^= rng.randrange(1, 256)
                pkt = bytes(buf)
                c.corrupted += 1
            delay = link.delay_ms
            if link.jitter_ms:
                delay += rng.uniform(-link.jitter_ms, link.jitter_ms)
            out.append((wait + max(0.0, delay) / 1000.0, pkt))
        c.passed += len(out)
        return out


class _Upstream(asyncio.DatagramProtocol):
    """The relay's socket towards the service for one client address."""

    def __init__(self, relay: "ImpairmentRelay", client) -> None:
        self.relay = relay
        self.client = client
        self.transport: asyncio.DatagramTransport | None = None

    def connection_made(self, transport) -> None:
        self.transport = transport

    def datagram_received(self, data, addr) -> None:
        self.relay._forward("down", data, self.relay._downstream, self.client)

    def error_received(self, exc) -> None:   # ICMP from the service: nothing to do
        pass


class _Downstream(asyncio.DatagramProtocol):
    def __init__(self, relay: "ImpairmentRelay") -> None:
        self.relay = relay

    def datagram_received(self, data, addr) -> None:
        self.relay._from_client(data, addr)

    def error_received(self, exc) -> None:
        pass


class ImpairmentRelay:
    def __init__(self, target: tuple[str, int], *, host: str = "127.0.0.1", port: int = 0,
                 seed: int = 0) -> None:
        self.target = target
        self._host, self._port = host, port
        self._lock = threading.Lock()
        self._dirs = {d: _Direction(Link(), random.Random(f"{seed}:{d}")) for d in DIRECTIONS}
        self._loop: asyncio.AbstractEventLoop | None = None
        self._thread: threading.Thread | None = None
        self._downstream: asyncio.DatagramTransport | None = None
        self._upstreams: dict = {}
        self._pending: dict = {}          # client address -> datagrams waiting for the upstream socket
        self._timers: list = []
        self.port = 0

    # ---- life cycle

    def start(self) -> "ImpairmentRelay":
        ready = threading.Event()
        errors: list = []

        def run() -> None:
            loop = asyncio.new_event_loop()
            self._loop = loop
            try:
                transport, _ = loop.run_until_complete(loop.create_datagram_endpoint(
                    lambda: _Downstream(self), local_addr=(self._host, self._port)))
            except OSError as exc:
                errors.append(exc)
                ready.set()
                return
            self._downstream = transport
            self.port = transport.get_extra_info("sockname")[1]
            ready.set()
            try:
                loop.run_forever()
            finally:
                for t in [transport, *self._upstreams.values()]:
                    if t is not None:
                        t.close()
                loop.run_until_complete(asyncio.sleep(0))
                loop.close()

        self._thread = threading.Thread(target=run, name="impairment relay", daemon=True)
        self._thread.start()
        ready.wait()
        if errors:
            raise errors[0]
        return self

    def close(self) -> None:
        loop, self._loop = self._loop, None
        if loop is not None and self._thread is not None:
            loop.call_soon_threadsafe(loop.stop)
            self._thread.join(10)

    def __enter__(self) -> "ImpairmentRelay":
        return self

    def __exit__(self, *exc) -> None:
        self.close()

    @property
    def address(self) -> str:
        """"host:port" of the relay, for a token's adr claim."""
        return f"{self._host}:{self.port}"

    # ---- control

    def set(self, direction: str = "both", /, **changes) -> None:
        """Changes fields of Link for one direction ("up", "down") or both;
        fields not named keep their values."""
        names = {f.name for f in dataclasses.fields(Link)}
        unknown = set(changes) - names
        if unknown:
            raise TypeError(f"unknown impairments: {sorted(unknown)}")
        with self._lock:
            for d in self._which(direction):
                self._dirs[d].link = dataclasses.replace(self._dirs[d].link, **changes)
                if "burst" in changes:
                    self._dirs[d].bad_state = False

    def reset(self, direction: str = "both") -> None:
        """A clean link again (counters kept)."""
        with self._lock:
            for d in self._which(direction):
                self._dirs[d].link = Link()
                self._dirs[d].bad_state = False

    def link(self, direction: str) -> Link:
        with self._lock:
            return dataclasses.replace(self._dirs[direction].link)

    def blackout(self, seconds: float, direction: str = "both") -> None:
        """Drops everything for `seconds` from now; returns at once."""
        self.script([(0.0, {"blackout": True}), (seconds, {"blackout": False})], direction)

    def script(self, steps, direction: str = "both") -> None:
        """Runs [(seconds from now, {field: value}), ...] on the relay's
        clock; returns at once."""
        loop = self._loop
        if loop is None:
            raise RuntimeError("relay not running")
        start = time.monotonic()

        def arm() -> None:
            for at, changes in steps:
                delay = max(0.0, start + at - time.monotonic())
                self._timers.append(loop.call_later(delay, lambda c=changes: self.set(direction, **c)))

        loop.call_soon_threadsafe(arm)

    def stats(self) -> dict[str, Counters]:
        with self._lock:
            return {d: dataclasses.replace(self._dirs[d].counters) for d in DIRECTIONS}

    def clients(self) -> list:
        """Client addresses seen so far."""
        return list(self._upstreams)

    # ---- forwarding (relay thread)

    def _which(self, direction: str):
        if direction == "both":
            return DIRECTIONS
        if direction not in DIRECTIONS:
            raise ValueError(f"direction must be 'up', 'down' or 'both', not {direction!r}")
        return (direction,)

    def _from_client(self, data: bytes, addr) -> None:
        up = self._upstreams.get(addr)
        if up is None:
            if addr in self._pending:
                self._pending[addr].append(data)
                return
            self._pending[addr] = [data]
            asyncio.ensure_future(self._open_upstream(addr))
            return
        self._forward("up", data, up, None)

    async def _open_upstream(self, addr) -> None:
        transport, _ = await self._loop.create_datagram_endpoint(
            lambda: _Upstream(self, addr), remote_addr=self.target, family=socket.AF_INET)
        self._upstreams[addr] = transport
        for data in self._pending.pop(addr, []):
            self._forward("up", data, transport, None)

    def _forward(self, direction: str, data: bytes, transport, addr) -> None:
        with self._lock:
            plan = self._dirs[direction].decide(data, self._loop.time())
        for delay, pkt in plan:
            if delay <= 0:
                self._send(transport, pkt, addr)
            else:
                self._loop.call_later(delay, self._send, transport, pkt, addr)

    @staticmethod
    def _send(transport, pkt: bytes, addr) -> None:
        if transport is None or transport.is_closing():
            return
        try:
            if addr is None:
                transport.sendto(pkt)
            else:
                transport.sendto(pkt, addr)
        except OSError:
            pass
