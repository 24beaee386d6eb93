"""A small WebTransport room client on aioquic, for the service's own tests,
interop checks and load measurements. It speaks the room protocol the way the
velk_voice client does, and lets a test misbehave on purpose."""

from __future__ import annotations

import asyncio
import contextlib
import ssl
from dataclasses import dataclass, field

from aioquic.asyncio.client import connect
from aioquic.asyncio.protocol import QuicConnectionProtocol
from aioquic.h3.connection import H3Connection
from aioquic.h3.events import (
    DataReceived,
    DatagramReceived,
    HeadersReceived,
    WebTransportStreamDataReceived,
)
from aioquic.quic.configuration import QuicConfiguration
from aioquic.quic.connection import stream_is_unidirectional
from aioquic.quic.events import (
    ConnectionTerminated,
    DatagramFrameReceived,
    StopSendingReceived,
    StreamDataReceived,
    StreamReset,
)

from . import wire


@dataclass
class UniStream:
    stream_id: int
    data: bytearray = field(default_factory=bytearray)
    ended: bool = False
    reset: bool = False
    changed: asyncio.Event = field(default_factory=asyncio.Event)

    async def wait_done(self, timeout: float = 5.0) -> None:
        async def done():
            while not (self.ended or self.reset):
                self.changed.clear()
                await self.changed.wait()
        await asyncio.wait_for(done(), timeout)


class _Protocol(QuicConnectionProtocol):
    def __init__(self, quic, stream_handler=None) -> None:
        super().__init__(quic, stream_handler)
        self.quic = quic
        self.h3 = H3Connection(quic, enable_webtransport=True)
        self.client: RoomClient | None = None

    def connection_made(self, transport) -> None:
        self.transport = transport
        super().connection_made(transport)

    def datagram_received(self, data, addr) -> None:
        c = self.client
        if c is not None and c.held is not None:
            # stalled: the packets wait as in a socket buffer, which drops
            # what does not fit
            if c.held_bytes + len(data) <= c.held_limit:
                c.held.append((data, addr))
                c.held_bytes += len(data)
            else:
                c.held_dropped += 1
            return
        if c is not None and c.packet_sizes is not None:
            c.packet_sizes.append(len(data))
        super().datagram_received(data, addr)

    def transmit(self) -> None:
        c = self.client
        if c is not None and c.held is not None:
            return   # stalled: nothing is sent (and no timer is armed)
        super().transmit()

    def quic_event_received(self, event) -> None:
        c = self.client
        if c is None:
            return
        if isinstance(event, DatagramFrameReceived) and c.datagram_handler is not None:
            # fast path for load tests: the room datagram straight from QUIC
            data = event.data
            c.datagram_handler(data[1 << (data[0] >> 6):])
            return
        if isinstance(event, ConnectionTerminated):
            c._on_closed()
            return
        if isinstance(event, StreamDataReceived) and event.stream_id == c.room_stream:
            # The server's half of the room stream is raw WebTransport data;
            # the HTTP/3 layer would read a stream this side opened as
            # HTTP/3 frames, so it is taken here.
            c._on_room_data(event.data, event.end_stream)
            return
        if isinstance(event, StreamReset):
            s = c.uni.get(event.stream_id)
            if s is not None:
                s.reset = True
                s.changed.set()
            if event.stream_id == c.session_stream:
                c.session_closed.set()
        if isinstance(event, StopSendingReceived):
            c.stopped.add(event.stream_id)
        for ev in self.h3.handle_event(event):
            c._on_h3(ev)


class RoomClient:
    """One QUIC connection with one WebTransport session of the room protocol."""

    def __init__(self) -> None:
        self.status: int | None = None
        self.session_stream = 0
        self.room_stream: int | None = None
        self.events: asyncio.Queue = asyncio.Queue()
        self.datagrams: asyncio.Queue = asyncio.Queue()
        self.new_uni: asyncio.Queue = asyncio.Queue()
        self.uni: dict[int, UniStream] = {}
        self.stopped: set[int] = set()
        self.session_closed = asyncio.Event()
        self.connection_closed = asyncio.Event()
        self.room_ended = False
        self.datagram_handler = None   # callable(room datagram) instead of the queue
        self.packet_sizes: list[int] | None = None   # a list: the size of every UDP datagram received
        self.held: list | None = None   # while stalled: the packets received, not yet read
        self.held_bytes = 0
        self.held_limit = 0
        self.held_dropped = 0
        self._framer = wire.MsgPackFramer(max_frame=1 << 24)
        self._headers: asyncio.Future | None = None
        self._proto: _Protocol | None = None
        self._cm = None

    # -- connection ----------------------------------------------------------

    async def open(self, host: str, port: int, ca_file: str, *, path: str | None = None,
                   api_version: str = "v2", server_name: str = "localhost",
                   timeout: float = 5.0) -> int:
        """Connects and sends the CONNECT request; returns its status."""
        cfg = QuicConfiguration(is_client=True, alpn_protocols=["h3"], server_name=server_name,
                                max_datagram_frame_size=65536, verify_mode=ssl.CERT_REQUIRED)
        cfg.load_verify_locations(cafile=ca_file)
        self._cm = connect(host, port, configuration=cfg, create_protocol=_Protocol,
                           wait_connected=True)
        self._proto = await asyncio.wait_for(self._cm.__aenter__(), timeout)
        self._proto.client = self
        if path is None:
            path = (f"/?api-version={api_version}&version=2.1.0&platform=x86_64-linux"
                    "&uid=00000000-0000-4000-8000-000000000000")
        loop = asyncio.get_running_loop()
        self._headers = loop.create_future()
        sid = self._proto.quic.get_next_available_stream_id()
        self.session_stream = sid
        self._proto.h3.send_headers(sid, [
            (b":method", b"CONNECT"), (b":scheme", b"https"), (b":authority", b"."),
            (b":path", path.encode()), (b":protocol", b"webtransport"), (b"origin", b"null"),
        ])
        self._proto.transmit()
        headers = await asyncio.wait_for(self._headers, timeout)
        self.status = int(dict(headers).get(b":status", b"0"))
        return self.status

    async def close(self) -> None:
        if self._cm is not None:
            cm, self._cm = self._cm, None
            with contextlib.suppress(Exception):
                await asyncio.wait_for(cm.__aexit__(None, None, None), 5)

    async def __aenter__(self) -> "RoomClient":
        return self

    async def __aexit__(self, *exc) -> None:
        await self.close()

    @property
    def quic(self):
        return self._proto.quic

    def transmit(self) -> None:
        self._proto.transmit()

    def stall(self, buffer: int = 212992) -> None:
        """Behaves as a stopped process (a client held in a debugger): reads
        nothing, so acknowledges nothing, and sends nothing. Arriving packets
        wait in a buffer of `buffer` bytes (the default socket buffer here);
        the ones that do not fit are lost."""
        self.held = []
        self.held_bytes = 0
        self.held_limit = buffer
        self.held_dropped = 0

    def resume(self) -> None:
        """Reads the packets that waited and goes on as before."""
        held, self.held = self.held or [], None
        self.held_bytes = 0
        for data, addr in held:
            self._proto.datagram_received(data, addr)
        self._proto.transmit()

    # -- room stream -----------------------------------------------------------

    def open_room_stream(self) -> int:
        h3 = self._proto.h3
        sid = h3.create_webtransport_stream(self.session_stream // 4)
        self.room_stream = sid
        return sid

    def send_raw(self, data: bytes, end: bool = False) -> None:
        if self.room_stream is None:
            self.open_room_stream()
        self.quic.send_stream_data(self.room_stream, data, end_stream=end)
        self.transmit()

    def send(self, value) -> None:
        self.send_raw(wire.pack_value(value))

    async def join(self, token: str, timeout: float = 5.0, **hello) -> dict:
        """Sends the room hello and returns the server's answer ({"Ok": {}} or
        {"Rejected": {...}})."""
        fields = {"token": token}
        fields.update({k: v for k, v in hello.items() if v is not None})
        self.send({"Room": fields})
        return await self.next_value(timeout)

    async def next_value(self, timeout: float = 5.0):
        return await asyncio.wait_for(self.events.get(), timeout)

    async def next_event(self, timeout: float = 5.0) -> tuple[str, dict]:
        value = await self.next_value(timeout)
        (name, fields), = value.items()
        return name, fields

    async def wait_event(self, name: str, timeout: float = 5.0) -> dict:
        """Skips events until one with this name arrives."""
        async def find():
            while True:
                n, f = await self.next_event(timeout)
                if n == name:
                    return f
        return await asyncio.wait_for(find(), timeout)

    async def no_event(self, wait: float = 0.3) -> None:
        """Fails when an event arrives within the wait."""
        try:
            value = await asyncio.wait_for(self.events.get(), wait)
        except asyncio.TimeoutError:
            return
        raise AssertionError(f"unexpected event {value!r}")

    # -- datagrams -----------------------------------------------------------

    def send_datagram(self, room_datagram: bytes) -> None:
        self._proto.h3.send_datagram(self.session_stream, room_datagram)
        self.transmit()

    async def next_datagram(self, timeout: float = 5.0) -> bytes:
        return await asyncio.wait_for(self.datagrams.get(), timeout)

    async def no_datagram(self, wait: float = 0.3) -> None:
        try:
            d = await asyncio.wait_for(self.datagrams.get(), wait)
        except asyncio.TimeoutError:
            return
        raise AssertionError(f"unexpected datagram {d!r}")

    # -- socket streams ----------------------------------------------------------

    def open_socket_stream(self, address: int, priority: int = 0, label: int = 0,
                           data: bytes = b"", end: bool = False, hello=None) -> int:
        sid = self._proto.h3.create_webtransport_stream(self.session_stream // 4,
                                                        is_unidirectional=True)
        if hello is None:
            hello = wire.pack_value({"Socket": {"address": address, "priority": priority,
                                                "label": label}})
        self.quic.send_stream_data(sid, hello + data, end_stream=end)
        self.transmit()
        return sid

    def write_stream(self, sid: int, data: bytes, end: bool = False) -> None:
        self.quic.send_stream_data(sid, data, end_stream=end)
        self.transmit()

    def reset_stream(self, sid: int, code: int = 0x10C) -> None:
        self.quic.reset_stream(sid, code)
        self.transmit()

    async def next_uni_stream(self, timeout: float = 5.0) -> UniStream:
        return await asyncio.wait_for(self.new_uni.get(), timeout)

    # -- events from aioquic ---------------------------------------------------

    def _on_closed(self) -> None:
        self.connection_closed.set()
        self.session_closed.set()
        for s in self.uni.values():
            s.changed.set()

    def _on_h3(self, ev) -> None:
        if isinstance(ev, HeadersReceived) and ev.stream_id == self.session_stream:
            if self._headers is not None and not self._headers.done():
                self._headers.set_result(ev.headers)
            if ev.stream_ended:
                self.session_closed.set()
        elif isinstance(ev, DataReceived) and ev.stream_id == self.session_stream:
            if ev.stream_ended:
                self.session_closed.set()
        elif isinstance(ev, DatagramReceived):
            self.datagrams.put_nowait(ev.data)
        elif isinstance(ev, WebTransportStreamDataReceived):
            if stream_is_unidirectional(ev.stream_id):
                s = self.uni.get(ev.stream_id)
                if s is None:
                    s = self.uni[ev.stream_id] = UniStream(ev.stream_id)
                    self.new_uni.put_nowait(s)
                s.data += ev.data
                s.ended = s.ended or ev.stream_ended
                s.changed.set()
            elif ev.stream_id == self.room_stream:
                self._on_room_data(ev.data, ev.stream_ended)

    def _on_room_data(self, data: bytes, ended: bool) -> None:
        for frame in self._framer.feed(data):
            self.events.put_nowait(wire.unpack_value(frame))
        if ended:
            self.room_ended = True


async def open_client(host: str, port: int, ca_file: str, **kwargs) -> RoomClient:
    c = RoomClient()
    await c.open(host, port, ca_file, **kwargs)
    return c
