"""Rooms against the local room service on loopback, each figure next to a
baseline measured in the same run with an aioquic-based Python client:

- join: `join_room` until `joined()` resolves, vs the aioquic client's
  connect + WebTransport session + room hello until its "Joined" event;
- datagrams: one-way latency and the Python thread's CPU per datagram from
  `send_datagram` through the service to `datagrams()`, vs two aioquic clients;
- events: Ping -> Pong wake-up latency (p50, p99), vs the aioquic client;
- wake-up: from a producer thread outside Python (as the pool's runtime thread)
  through the module's queue and async bridge to the awaiting coroutine (p50,
  p99), vs the same thread handing items to an asyncio.Queue with
  call_soon_threadsafe (each item stamped before any lock, the two interleaved
  in chunks); then datagrams per second through one `async for` when they
  arrive in bursts, vs the same bursts through call_soon_threadsafe into an
  asyncio.Queue (test builds only: needs the module's `_testing` hooks);
- scale: one pool with N rooms each receiving R datagrams per second; the
  pool thread's CPU share and the receive loop's lag.

    PYTHONPATH=build/<dir>/python python bench/rooms_bench.py [--rooms 50 --rate 50 --seconds 10]
        [--only join datagrams events wakeup scale]
"""

from __future__ import annotations

import argparse
import asyncio
import os
import shutil
import statistics
import struct
import sys
import tempfile
import threading
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT))
sys.path.insert(0, str(ROOT / "tests" / "python"))

import room_service  # noqa: E402
import velk_voice  # noqa: E402
from room_server import wire  # noqa: E402
from room_server.testclient import open_client  # noqa: E402


def dgram(seq: int, peer: int = 0) -> bytes:
    payload = struct.pack("!d", time.perf_counter()) + bytes(60)
    return wire.encode_audio_datagram(peer, [wire.Position(0)], payload, sequence_number=seq)


def sent_at(room_datagram: bytes) -> float:
    # The payload ends the datagram: 8-byte timestamp then 60 zero bytes.
    return struct.unpack("!d", room_datagram[-68:-60])[0]


def pct(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(len(values) * p))]


def pool_thread_cpu() -> float:
    total = 0.0
    for task in Path("/proc/self/task").iterdir():
        try:
            if (task / "comm").read_text().strip().startswith("velk connectio"):
                f = (task / "stat").read_text().rsplit(")", 1)[1].split()
                total += (int(f[11]) + int(f[12])) / os.sysconf("SC_CLK_TCK")
        except OSError:
            pass
    return total


async def bench_join(svc, n):
    pool = velk_voice.VelkConnectionPool()
    ours, base = [], []
    for i in range(n):
        t = time.perf_counter()
        room = pool.join_room(svc.gateway_url, token=svc.mint_token(f"v{i}", rid=f"j{i}"))
        await room.joined()
        ours.append(time.perf_counter() - t)
        room.close()
        t = time.perf_counter()
        c = await open_client(svc.host, svc.port, svc.ca_file)
        await c.join(svc.mint_token(f"a{i}", rid=f"k{i}"))
        await c.wait_event("Joined")
        base.append(time.perf_counter() - t)
        await c.close()
    pool.shutdown()
    return statistics.median(ours), statistics.median(base)


async def bench_datagrams(svc, count):
    pool = velk_voice.VelkConnectionPool()
    a = pool.join_room(svc.gateway_url, token=svc.mint_token("da", rid="dg"))
    b = pool.join_room(svc.gateway_url, token=svc.mint_token("db", rid="dg"))
    await a.joined()
    await b.joined()
    stream = b.datagrams()
    lat = []
    cpu0 = time.thread_time()
    for i in range(count):
        a.send_datagram(b"\x00" + dgram(i))
        d = await asyncio.wait_for(stream.__anext__(), 5)
        lat.append(time.perf_counter() - sent_at(d.data))
    ours_cpu = (time.thread_time() - cpu0) / count
    pool.shutdown()

    ca = await open_client(svc.host, svc.port, svc.ca_file)
    cb = await open_client(svc.host, svc.port, svc.ca_file)
    await ca.join(svc.mint_token("ba", rid="dg2"))
    ja = await ca.wait_event("Joined")
    await cb.join(svc.mint_token("bb", rid="dg2"))
    await cb.wait_event("Joined")
    base = []
    cpu0 = time.thread_time()
    for i in range(count):
        ca.send_datagram(dgram(i, ja["own_peer_id"]))
        d = await cb.next_datagram(5)
        base.append(time.perf_counter() - sent_at(d))
    base_cpu = (time.thread_time() - cpu0) / count
    await ca.close()
    await cb.close()
    return lat, ours_cpu, base, base_cpu


async def bench_events(svc, count):
    pool = velk_voice.VelkConnectionPool()
    room = pool.join_room(svc.gateway_url, token=svc.mint_token("ea", rid="ev"))
    await room.joined()
    events = room.rpcs()
    ours = []
    for i in range(count):
        t = time.perf_counter()
        room.send_rpc({"Ping": {"id": i}})
        while "Pong" not in await events.__anext__():
            pass
        ours.append(time.perf_counter() - t)
    pool.shutdown()
    c = await open_client(svc.host, svc.port, svc.ca_file)
    await c.join(svc.mint_token("eb", rid="ev2"))
    base = []
    for i in range(count):
        t = time.perf_counter()
        c.send({"Ping": {"id": i}})
        await c.wait_event("Pong")
        base.append(time.perf_counter() - t)
    await c.close()
    return ours, base


async def bench_wakeup(count, chunk=100, interval_us=1000):
    """Both hand-offs fed by one producer thread outside Python that stamps each item before
    taking any lock, alternating chunks of `chunk` items between them."""
    testing = getattr(velk_voice, "_testing", None)
    if testing is None:
        return None
    loop = asyncio.get_running_loop()
    q = testing.Queue()
    aq: asyncio.Queue = asyncio.Queue()
    ours, base = [], []

    async def read_ours():
        async for v in q:
            ours.append(time.monotonic_ns() - v)

    async def read_base():
        while (v := await aq.get()) is not None:
            base.append(time.monotonic_ns() - v)

    testing.race_wakeups(q, loop.call_soon_threadsafe, aq.put_nowait, count, chunk, interval_us)
    await asyncio.gather(read_ours(), read_base())
    return [x / 1e9 for x in ours], [x / 1e9 for x in base]


async def bench_bursts(count, burst, window=512, rounds=3):
    """Datagrams per second through one `async for` loop when a thread outside Python delivers
    them in bursts (never more than `window` ahead of the reader): ours into `datagrams()`-like
    stream, against the plain hand-off (call_soon_threadsafe + asyncio.Queue) of the same bytes.
    The best of `rounds` alternating runs of each."""
    testing = getattr(velk_voice, "_testing", None)
    if testing is None:
        return None
    loop = asyncio.get_running_loop()

    async def ours():
        pacer = testing.Pacer()
        stream = testing.datagram_bursts(pacer, count, burst, window)
        n, t0 = 0, 0.0
        async for d in stream:
            d.data
            n += 1
            if n == 1:
                t0 = time.perf_counter()
            elif n & 31 == 0:
                pacer.consumed(n)
        return (n - 1) / (time.perf_counter() - t0), n

    async def plain():
        pacer = testing.Pacer()
        aq: asyncio.Queue = asyncio.Queue()
        testing.datagram_bursts(pacer, count, burst, window, call_soon_threadsafe=loop.call_soon_threadsafe,
                                put_nowait=aq.put_nowait)
        n, t0 = 0, 0.0
        while (d := await aq.get()) is not None:
            n += 1
            if n == 1:
                t0 = time.perf_counter()
            elif n & 31 == 0:
                pacer.consumed(n)
        return (n - 1) / (time.perf_counter() - t0), n

    best, best_base = 0.0, 0.0
    for _ in range(rounds):
        rate, n = await ours()
        assert n == count, (n, count)
        best = max(best, rate)
        rate, n = await plain()
        assert n == count, (n, count)
        best_base = max(best_base, rate)
    return best, best_base


async def bench_scale(svc, rooms, rate, seconds):
    pool = velk_voice.VelkConnectionPool()
    listeners = [pool.join_room(svc.gateway_url, token=svc.mint_token(f"s{i}", rid=f"s{i}")) for i in range(rooms)]
    for r in listeners:
        await asyncio.wait_for(r.joined(), 30)
    senders = [await open_client(svc.host, svc.port, svc.ca_file) for _ in range(rooms)]
    ids = []
    for i, s in enumerate(senders):
        await s.join(svc.mint_token(f"t{i}", rid=f"s{i}"))
        ids.append((await s.wait_event("Joined"))["own_peer_id"])
    received = 0
    lags = []

    async def drain(r):
        nonlocal received
        async for d in r.datagrams():
            received += 1
            lags.append(time.perf_counter() - sent_at(d.data))

    tasks = [asyncio.create_task(drain(r)) for r in listeners]
    cpu0, t0 = pool_thread_cpu(), time.perf_counter()
    seq = 0
    next_tick = t0
    while time.perf_counter() - t0 < seconds:
        for s, pid in zip(senders, ids):
            s.send_datagram(dgram(seq, pid))
        seq += 1
        next_tick += 1.0 / rate
        await asyncio.sleep(max(0, next_tick - time.perf_counter()))
    await asyncio.sleep(0.5)
    share = (pool_thread_cpu() - cpu0) / (time.perf_counter() - t0)
    for t in tasks:
        t.cancel()
    for s in senders:
        await s.close()
    pool.shutdown()
    return share, received, seq * rooms, lags


async def main(args):
    state = Path(tempfile.mkdtemp(prefix="rooms_bench_"))
    ca = room_service.prepare_state(state)
    os.environ["SSL_CERT_FILE"] = ca
    svc = room_service.start_room_service_process(state)
    want = lambda part: not args.only or part in args.only
    try:
        if want("join"):
            ours, base = await bench_join(svc, args.joins)
            print(f"join to joined(): {ours * 1e3:.1f} ms   aioquic client: {base * 1e3:.1f} ms   ratio {ours / base:.2f}")
        if want("datagrams"):
            lat, cpu, blat, bcpu = await bench_datagrams(svc, args.datagrams)
            print(f"datagram latency p50 {pct(lat, .5) * 1e6:.0f} us p99 {pct(lat, .99) * 1e6:.0f} us, "
                  f"Python CPU {cpu * 1e6:.1f} us/datagram   aioquic: p50 {pct(blat, .5) * 1e6:.0f} us "
                  f"p99 {pct(blat, .99) * 1e6:.0f} us, {bcpu * 1e6:.1f} us/datagram   "
                  f"ratios latency {pct(lat, .5) / pct(blat, .5):.2f} CPU {cpu / bcpu:.2f}")
        if want("events"):
            ev, bev = await bench_events(svc, args.events)
            print(f"Ping->Pong wake-up p50 {pct(ev, .5) * 1e6:.0f} us p99 {pct(ev, .99) * 1e6:.0f} us   "
                  f"aioquic: p50 {pct(bev, .5) * 1e6:.0f} us p99 {pct(bev, .99) * 1e6:.0f} us   "
                  f"ratio p50 {pct(ev, .5) / pct(bev, .5):.2f}")
        if want("wakeup"):
            wake = await bench_wakeup(args.events * 10)
            if wake is None:
                print("wake-up from the pool thread: skipped (module built without test hooks)")
            else:
                w, bw = wake
                print(f"wake-up thread->coroutine ({len(w)} + {len(bw)} items, interleaved in chunks) "
                      f"p50 {pct(w, .5) * 1e6:.0f} us p99 {pct(w, .99) * 1e6:.0f} us   "
                      f"call_soon_threadsafe: p50 {pct(bw, .5) * 1e6:.0f} us p99 {pct(bw, .99) * 1e6:.0f} us   "
                      f"ratio p50 {pct(w, .5) / pct(bw, .5):.2f} p99 {pct(w, .99) / pct(bw, .99):.2f}")
                for burst in args.bursts:
                    rate, base_rate = await bench_bursts(args.burst_count, burst)
                    print(f"bursts of {burst}: {rate:,.0f} datagrams/s through one async for   "
                          f"call_soon_threadsafe + asyncio.Queue: {base_rate:,.0f}/s   ratio {rate / base_rate:.2f}")
        if want("scale"):
            share, got, sent, lags = await bench_scale(svc, args.rooms, args.rate, args.seconds)
            print(f"scale: {args.rooms} rooms x {args.rate}/s: pool thread CPU {share * 100:.1f} %, "
                  f"received {got}/{sent}, lag p50 {pct(lags, .5) * 1e3:.2f} ms p99 {pct(lags, .99) * 1e3:.2f} ms")
    finally:
        svc.close()
        shutil.rmtree(state, ignore_errors=True)


if __name__ == "__main__":
    ap = argparse.ArgumentParser()
    ap.add_argument("--joins", type=int, default=10)
    ap.add_argument("--datagrams", type=int, default=500)
    ap.add_argument("--events", type=int, default=300)
    ap.add_argument("--bursts", type=int, nargs="+", default=[16, 64, 256],
                    help="burst sizes for the wake-up part's throughput figure")
    ap.add_argument("--burst-count", type=int, default=100_000)
    ap.add_argument("--rooms", type=int, default=50)
    ap.add_argument("--rate", type=int, default=50)
    ap.add_argument("--seconds", type=float, default=10)
    ap.add_argument("--only", nargs="+", choices=["join", "datagrams", "events", "wakeup", "scale"],
                    help="run only these parts (e.g. alternating runs of two builds on one figure)")
    asyncio.run(main(ap.parse_args()))
