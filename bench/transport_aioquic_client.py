"""Baseline for bench/transport.cpp: a bare aioquic client against the same echo peer.

Prints "connect_ms=<median>" (QUIC connect to the CONNECT's 200 answer) and
"rtt_us=<median>" (datagram round trip through the echo), measured like the C++ side.
"""
import asyncio
import ssl
import statistics
import sys
import time

from aioquic.asyncio import connect
from aioquic.asyncio.protocol import QuicConnectionProtocol
from aioquic.h3.connection import H3_ALPN, H3Connection
from aioquic.h3.events import DatagramReceived, HeadersReceived
from aioquic.quic.configuration import QuicConfiguration


class Client(QuicConnectionProtocol):
    def __init__(self, *a, **k):
        super().__init__(*a, **k)
        self.http = H3Connection(self._quic, enable_webtransport=True)
        self.answered = asyncio.get_running_loop().create_future()
        self.datagrams = asyncio.Queue()

    def quic_event_received(self, event):
        for ev in self.http.handle_event(event):
            if isinstance(ev, HeadersReceived) and not self.answered.done():
                self.answered.set_result(dict(ev.headers).get(b":status"))
            elif isinstance(ev, DatagramReceived):
                self.datagrams.put_nowait(ev.data)


async def session(port, cafile):
    cfg = QuicConfiguration(alpn_protocols=H3_ALPN, is_client=True, max_datagram_frame_size=65536,
                            server_name="localhost")
    cfg.load_verify_locations(cafile)
    return connect("127.0.0.1", port, configuration=cfg, create_protocol=Client)


async def main():
    port, cafile, connects, rtts = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
    times = []
    for i in range(connects + 1):
        start = time.perf_counter()
        async with await session(port, cafile) as p:
            sid = p._quic.get_next_available_stream_id()
            p.http.send_headers(sid, [(b":method", b"CONNECT"), (b":scheme", b"https"), (b":authority", b"."),
                                      (b":path", b"/?api-version=v2&version=2.1.0&uid=bench"),
                                      (b":protocol", b"webtransport"), (b"origin", b"null")])
            p.transmit()
            await p.answered
            if i > 0:  # the first one warms up
                times.append((time.perf_counter() - start) * 1000)
            if i == connects:
                samples = []
                for _ in range(rtts):
                    t = time.perf_counter()
                    p.http.send_datagram(sid, b"x" * 100)
                    p.transmit()
                    await p.datagrams.get()
                    samples.append((time.perf_counter() - t) * 1e6)
                print(f"rtt_us={statistics.median(samples):.1f}")
    print(f"connect_ms={statistics.median(times):.2f}", flush=True)


asyncio.run(main())
