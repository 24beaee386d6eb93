"""CPU cost of the room service's relay path, free of sockets and of client
scheduling: N aioquic clients in one room exchange packets with the room
server's objects in memory, and the process time spent inside the server is
measured apart from the clients'.

    python bench/room_server_capacity.py --peers 50 --ticks 100 --batch 5

Each tick every peer sends one voice datagram (one tick = 20 ms of a 50
datagrams per second sender); the server reads `batch` datagrams per send
round, as it does when datagrams queue up under load. Prints the server's CPU
per received and per relayed datagram and the CPU share that N peers at 50
datagrams per second would need.
"""

from __future__ import annotations

import argparse
import asyncio
import atexit
import json
import os
import shutil
import struct
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT))

from aioquic.asyncio.server import QuicServer  # noqa: E402
from aioquic.h3.connection import H3Connection  # noqa: E402
from aioquic.h3.events import (  # noqa: E402
    DatagramReceived,
    HeadersReceived,
    WebTransportStreamDataReceived,
)
from aioquic.quic.configuration import QuicConfiguration  # noqa: E402
from aioquic.quic.connection import QuicConnection  # noqa: E402
from aioquic.quic.events import StreamDataReceived  # noqa: E402

from room_server import certs, tokens, wire  # noqa: E402
from room_server.server import RoomServer, RoomServerConfig  # noqa: E402

SERVER_ADDR = ("127.0.0.1", 4433)


class _Transport:
    def __init__(self, inboxes) -> None:
        self.inboxes = inboxes

    def sendto(self, data, addr=None) -> None:
        self.inboxes[addr].append(data)

    def get_extra_info(self, name, default=None):
        return default

    def is_closing(self) -> bool:
        return False

    def close(self) -> None:
        pass


class _Client:
    def __init__(self, index: int, ca_file: str) -> None:
        cfg = QuicConfiguration(is_client=True, alpn_protocols=["h3"], server_name="localhost",
                                max_datagram_frame_size=65536)
        cfg.load_verify_locations(cafile=ca_file)
        self.addr = ("10.0.%d.%d" % (index // 250, index % 250 + 1), 40000 + index)
        self.quic = QuicConnection(configuration=cfg)
        self.h3 = H3Connection(self.quic, enable_webtransport=True)
        self.status = None
        self.events = []
        self.framer = wire.MsgPackFramer()
        self.peer_id = None
        self.room_stream = None
        self.received = 0
        self.latest = 0

    def handle(self) -> None:
        ev = self.quic.next_event()
        while ev is not None:
            if isinstance(ev, StreamDataReceived) and ev.stream_id == self.room_stream:
                # the server's half of the room stream is raw WebTransport data
                for f in self.framer.feed(ev.data):
                    self.events.append(wire.unpack_value(f))
                ev = self.quic.next_event()
                continue
            for h in self.h3.handle_event(ev):
                if isinstance(h, HeadersReceived):
                    self.status = dict(h.headers).get(b":status")
                elif isinstance(h, WebTransportStreamDataReceived):
                    for f in self.framer.feed(h.data):
                        self.events.append(wire.unpack_value(f))
                elif isinstance(h, DatagramReceived):
                    self.received += 1
            ev = self.quic.next_event()


async def run(args) -> dict:
    state = tempfile.mkdtemp(prefix="room_capacity_")
    atexit.register(shutil.rmtree, state, True)
    files = certs.ensure_state(state)
    key = tokens.AccessKey.parse(tokens.AccessKey.create())
    config = RoomServerConfig(cert_file=str(files.cert_file), key_file=str(files.key_file),
                              keepalive=0, hello_timeout=300)
    srv = RoomServer(config, tokens.KeySet([key]), files.service_key)
    srv.loop = asyncio.get_running_loop()
    inboxes: dict = {}
    qs = QuicServer(configuration=srv.quic_configuration(), create_protocol=srv.create_protocol)
    qs.connection_made(_Transport(inboxes))
    srv.quic_server = qs

    clients = [_Client(i, str(files.ca_file)) for i in range(args.peers)]
    for c in clients:
        inboxes[c.addr] = []
    server_cpu = [0.0]

    def to_server(c: _Client) -> None:
        out = c.quic.datagrams_to_send(now=time.monotonic())
        t = time.process_time()
        for data, _ in out:
            qs.datagram_received(data, c.addr)
        server_cpu[0] += time.process_time() - t

    def server_flush() -> None:
        t = time.process_time()
        srv.send_round()
        server_cpu[0] += time.process_time() - t

    def to_clients() -> None:
        for c in clients:
            box = inboxes[c.addr]
            if box:
                for data in box:
                    c.quic.receive_datagram(data, SERVER_ADDR, now=time.monotonic())
                box.clear()
                c.handle()

    async def pump(rounds: int = 1) -> None:
        for _ in range(rounds):
            for c in clients:
                to_server(c)
            server_flush()
            to_clients()
            await asyncio.sleep(0)   # timers of both sides

    # connect, CONNECT, join
    for c in clients:
        c.quic.connect(SERVER_ADDR, now=time.monotonic())
    await pump(6)
    path = b"/?api-version=v2&version=2.1.0&platform=x86_64-linux&uid=bench"
    for c in clients:
        c.h3.send_headers(0, [(b":method", b"CONNECT"), (b":scheme", b"https"),
                              (b":authority", b"."), (b":path", path),
                              (b":protocol", b"webtransport"), (b"origin", b"null")])
    await pump(3)
    assert all(c.status == b"200" for c in clients), [c.status for c in clients]
    for i, c in enumerate(clients):
        sid = c.room_stream = c.h3.create_webtransport_stream(0)
        token = tokens.mint(key, uid=f"u{i}", rid="cap", cid="bench", aud="sfu")
        c.quic.send_stream_data(sid, wire.pack_value({"Room": {"token": token}}))
        await pump(2)
    await pump(3)
    for c in clients:
        assert c.events[0] == {"Ok": {}}, c.events[:1]
        c.peer_id = c.events[1]["Joined"]["own_peer_id"]

    # load: every tick each peer sends one datagram
    relayed0 = srv.counters["datagrams_relayed"]
    received0 = srv.counters["datagrams_received"]
    server_cpu[0] = 0.0
    payload = os.urandom(80)
    wall = time.monotonic()
    for tick in range(args.ticks):
        for n, c in enumerate(clients):
            d = wire.encode_audio_datagram(c.peer_id, [wire.Position(0)],
                                           payload + struct.pack("!Q", tick), tick, tick * 1800)
            c.h3.send_datagram(0, d)
            to_server(c)
            if (n + 1) % args.batch == 0:
                server_flush()
                to_clients()
        server_flush()
        to_clients()
        for c in clients:   # acknowledgements of this tick
            to_server(c)
        await asyncio.sleep(0)
    await pump(3)
    wall = time.monotonic() - wall
    relayed = srv.counters["datagrams_relayed"] - relayed0
    received = srv.counters["datagrams_received"] - received0
    delivered = sum(c.received for c in clients)
    per_relay = server_cpu[0] / max(1, relayed)
    per_second = server_cpu[0] / args.ticks * 50   # a tick is 20 ms of traffic
    return {
        "peers": args.peers, "ticks": args.ticks, "batch": args.batch,
        "received": received, "relayed": relayed, "delivered": delivered,
        "dropped": {k: v for k, v in srv.counters.snapshot().items() if "dropped" in k},
        "server_cpu_s": round(server_cpu[0], 3),
        "server_cpu_us_per_relayed": round(per_relay * 1e6, 2),
        "server_cpu_us_per_received": round(server_cpu[0] / max(1, received) * 1e6, 1),
        "cpu_share_at_50_per_s": round(per_second, 3),
        "wall_s": round(wall, 1),
    }


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("--peers", type=int, default=50)
    ap.add_argument("--ticks", type=int, default=100)
    ap.add_argument("--batch", type=int, default=5)
    args = ap.parse_args()
    print(json.dumps(asyncio.run(run(args)), indent=1))
    return 0


if __name__ == "__main__":
    sys.exit(main())
