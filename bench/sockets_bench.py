"""Reliable peer sockets between two clients through the local room service on
loopback, each figure next to a baseline measured in the same run with a pair
of aioquic-based Python clients (room_server.testclient) doing the same:

- goodput: N messages of S bytes from A to B over one reliable socket, from
  the first send until B has the last message whole (MB/s of payload);
- CPU per message: the Python thread's CPU time (time.thread_time) spent
  sending and receiving, divided by N. For velk_voice the QUIC work runs on
  the pool's own thread, so this is the cost the application's thread pays;
  the aioquic clients do all their QUIC work on the Python thread.

Ratios are ours / baseline (goodput: higher is better; CPU: lower is better).
The service runs as a subprocess, so its relay work is not on either thread.

    PYTHONPATH=build/<dir>/python python bench/sockets_bench.py [--count 2000 --size 16384]
"""

from __future__ import annotations

import argparse
import asyncio
import os
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT))
sys.path.insert(0, str(ROOT / "tests" / "python"))

import room_service  # noqa: E402
import velk_voice  # noqa: E402
from room_server import wire  # noqa: E402
from room_server.testclient import open_client  # noqa: E402


async def ours(svc, count: int, size: int, tag: str) -> tuple[float, float]:
    pool = velk_voice.VelkConnectionPool()
    try:
        a = pool.join_room(svc.gateway_url, token=svc.mint_token("sa", rid=tag))
        b = pool.join_room(svc.gateway_url, token=svc.mint_token("sb", rid=tag))
        await a.joined()
        id_b, _, _ = await b.joined()
        incoming = b.sockets()
        sock = a.create_socket(id_b)
        payload = os.urandom(size)
        # One message first, so that the stream is open before timing.
        sock.send(payload)
        await incoming.__anext__()
        cpu0, t0 = time.thread_time(), time.perf_counter()
        for _ in range(count):
            sock.send(payload)
        got = 0
        async for m in incoming:
            if len(m.data) != size:
                raise AssertionError("short message")
            got += 1
            if got == count:
                break
        elapsed, cpu = time.perf_counter() - t0, time.thread_time() - cpu0
        return count * size / elapsed / 1e6, cpu / count * 1e6
    finally:
        pool.shutdown()


async def baseline(svc, count: int, size: int, tag: str) -> tuple[float, float]:
    ca = await open_client(svc.host, svc.port, svc.ca_file)
    cb = await open_client(svc.host, svc.port, svc.ca_file)
    try:
        await ca.join(svc.mint_token("ba", rid=tag))
        await ca.wait_event("Joined")
        await cb.join(svc.mint_token("bb", rid=tag))
        id_b = (await cb.wait_event("Joined"))["own_peer_id"]
        payload = os.urandom(size)
        framed = wire.encode_socket_message(payload)
        sid = ca.open_socket_stream(wire.make_address(id_b, 1), data=framed)
        stream = await cb.next_uni_stream(10)
        decoder = wire.SocketStreamDecoder()
        head = wire.MsgPackFramer()
        hello_done = False

        async def take(n: int) -> None:
            nonlocal hello_done
            got = 0
            while got < n:
                while not stream.data:
                    if stream.ended or stream.reset:
                        raise AssertionError("stream ended early")
                    stream.changed.clear()
                    await stream.changed.wait()
                data = bytes(stream.data)
                stream.data.clear()
                if not hello_done:
                    # The relayed hello is one MessagePack value in front of the messages.
                    if not head.feed(data, limit=1):
                        continue
                    data, hello_done = head.take_rest(), True
                for m in decoder.feed(data):
                    if len(m) != size:
                        raise AssertionError("short message")
                    got += 1

        await take(1)
        cpu0, t0 = time.thread_time(), time.perf_counter()
        for _ in range(count):
            ca.quic.send_stream_data(sid, framed)
            ca.transmit()
        await take(count)
        elapsed, cpu = time.perf_counter() - t0, time.thread_time() - cpu0
        return count * size / elapsed / 1e6, cpu / count * 1e6
    finally:
        await ca.close()
        await cb.close()


async def main(args):
    state = Path(tempfile.mkdtemp(prefix="sockets_bench_"))
    os.environ["SSL_CERT_FILE"] = room_service.prepare_state(state)
    svc = room_service.start_room_service_process(state)
    try:
        for count, size in ((args.count, args.size), (args.small_count, args.small_size)):
            rows = []
            for i in range(args.rounds):
                o = await ours(svc, count, size, f"o{size}-{i}")
                b = await baseline(svc, count, size, f"b{size}-{i}")
                rows.append((o, b))
            # Best of the rounds for each side.
            og = max(r[0][0] for r in rows)
            bg = max(r[1][0] for r in rows)
            oc = min(r[0][1] for r in rows)
            bc = min(r[1][1] for r in rows)
            print(f"reliable socket, {count} x {size} B (best of {args.rounds}):")
            print(f"  goodput      velk_voice {og:8.1f} MB/s   aioquic {bg:8.1f} MB/s   ratio {og / bg:5.2f}")
            print(f"  CPU/message  velk_voice {oc:8.1f} us     aioquic {bc:8.1f} us     ratio {oc / bc:5.2f}")
    finally:
        svc.close()


if __name__ == "__main__":
    ap = argparse.ArgumentParser()
    ap.add_argument("--count", type=int, default=1000)
    ap.add_argument("--size", type=int, default=16384)
    ap.add_argument("--small-count", type=int, default=5000)
    ap.add_argument("--small-size", type=int, default=100)
    ap.add_argument("--rounds", type=int, default=2)
    asyncio.run(main(ap.parse_args()))
