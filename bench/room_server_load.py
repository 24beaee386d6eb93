"""Load on the local room service: one room, N peers each sending R voice
datagrams per second for D seconds. Reports losses, the service's CPU use
and the relay latency (sender to receiver, client processing included).

    python bench/room_server_load.py --peers 50 --rate 50 --duration 30

The service runs as a subprocess (`python -m room_server`), the clients in
C++ (bench_room_load, built with -DVELK_BENCH=ON: the client library itself,
a few threads in one process) when that program is built (in build/*/, or
named by --cpp-binary), all on loopback. --client python runs aioquic
clients in --workers Python processes instead, which starve long before the
service does at 50 peers.
"""

from __future__ import annotations

import argparse
import asyncio
import atexit
import json
import multiprocessing as mp
import os
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT))

from room_server import tokens, wire  # noqa: E402
from room_server.testclient import RoomClient  # noqa: E402

BUCKET_US = 10
BUCKETS = 100_000  # 1 s of 10 us buckets; later arrivals go to the last one


def _cpu_seconds(pid: int) -> float:
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def _worker(index, tokens_list, host, port, ca_file, peers, rate, duration, ready, start, out):
    async def run():
        clients = []
        hist = [0] * BUCKETS
        received = [0]
        for tok in tokens_list:
            c = RoomClient()
            await c.open(host, port, ca_file, timeout=30)
            sock = c._proto.transport.get_extra_info("socket")
            for option in (33, socket.SO_RCVBUF):   # SO_RCVBUFFORCE when allowed
                try:
                    sock.setsockopt(socket.SOL_SOCKET, option, 4 << 20)
                    break
                except OSError:
                    continue
            answer = await c.join(tok, timeout=30)
            assert answer == {"Ok": {}}, answer
            name, fields = await c.next_event(30)
            c.peer_id = fields["own_peer_id"]
            clients.append(c)

        def on_datagram(data, hist=hist, received=received):
            now = time.monotonic_ns()
            sent = struct.unpack_from("!Q", data, len(data) - 8)[0]
            b = (now - sent) // (BUCKET_US * 1000)
            hist[b if b < BUCKETS else BUCKETS - 1] += 1
            received[0] += 1

        for c in clients:
            c.datagram_handler = on_datagram
        # everyone present: each client has seen PeerJoined for all others
        for c in clients:
            seen = 0
            while seen < peers - 1:
                n, _ = await c.next_event(60)
                seen += n == "PeerJoined"
        ready.put(index)
        while not start.is_set():
            await asyncio.sleep(0.01)
        t0 = time.monotonic()
        period = 1.0 / rate
        sent = 0
        tick = 0
        payload = os.urandom(80)
        while True:
            due = t0 + tick * period
            delay = due - time.monotonic()
            if delay > 0:
                await asyncio.sleep(delay)
            if time.monotonic() - t0 >= duration:
                break
            for c in clients:
                d = wire.encode_audio_datagram(
                    c.peer_id, [wire.Position(0)],
                    payload + struct.pack("!Q", time.monotonic_ns()), tick, tick * 1800)
                c._proto.h3.send_datagram(c.session_stream, d)
                c._proto.transmit()
                sent += 1
            tick += 1
        await asyncio.sleep(2.0)
        out.put({"index": index, "sent": sent, "received": received[0], "hist": hist})
        for c in clients:
            await c.close()

    asyncio.run(run())


def _percentile(hist, q):
    total = sum(hist)
    want = q * total
    acc = 0
    for i, n in enumerate(hist):
        acc += n
        if acc >= want:
            return (i + 0.5) * BUCKET_US / 1000.0
    return float("nan")


def _find_cpp_binary() -> str | None:
    found = sorted(ROOT.glob("build/*/bench_room_load"), key=lambda p: p.stat().st_mtime)
    return str(found[-1]) if found else None


def _run_cpp_clients(args, info, key, server_pid: int) -> dict:
    binary = args.cpp_binary or _find_cpp_binary()
    if not binary:
        raise SystemExit("bench_room_load not found: build it with -DVELK_BENCH=ON")
    adr = f"{info['host']}:{info['room_port']}"
    with tempfile.NamedTemporaryFile("w", suffix=".tokens", delete=False) as f:
        for i in range(args.peers):
            f.write(tokens.mint(key, uid=f"u{i}", rid="load", cid="bench", aud="sfu", adr=adr) + "\n")
        token_file = f.name
    try:
        env = dict(os.environ, SSL_CERT_FILE=info["ca_file"])
        out = subprocess.run([binary, "--tokens", token_file, "--rate", str(args.rate),
                              "--duration", str(args.duration), "--pools", str(args.pools),
                              "--warmup", str(args.warmup),
                              "--server-pid", str(server_pid)],
                             env=env, stdout=subprocess.PIPE, text=True,
                             timeout=args.duration + 300)
    finally:
        os.unlink(token_file)
    if out.returncode != 0:
        raise SystemExit(f"bench_room_load failed ({out.returncode})")
    return json.loads(out.stdout)


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("--client", choices=("python", "cpp"), default=None,
                    help="cpp when bench_room_load is built, else python")
    ap.add_argument("--cpp-binary", default=None)
    ap.add_argument("--pools", type=int, default=2, help="client threads (cpp)")
    ap.add_argument("--warmup", type=float, default=3.0,
                    help="seconds of sending counted apart before the measured window (cpp)")
    ap.add_argument("--peers", type=int, default=50)
    ap.add_argument("--rate", type=float, default=50)
    ap.add_argument("--duration", type=float, default=30)
    ap.add_argument("--workers", type=int, default=3)
    args = ap.parse_args()
    if args.client is None:
        args.client = "cpp" if (args.cpp_binary or _find_cpp_binary()) else "python"

    state = tempfile.mkdtemp(prefix="room_load_")
    atexit.register(shutil.rmtree, state, True)
    key = tokens.AccessKey.parse(tokens.AccessKey.create())
    env = dict(os.environ, PYTHONPATH=str(ROOT))
    # ROOM_SERVER_WRAPPER: a script run instead of -m room_server (profiling)
    wrapper = os.environ.get("ROOM_SERVER_WRAPPER")
    entry = [wrapper] if wrapper else ["-m", "room_server"]
    proc = subprocess.Popen([sys.executable, *entry, "--port", "0",
                             "--gateway-port", "0", "--control-port", "0", "--state-dir", state,
                             "--trusted-key", key.text],
                            stdout=subprocess.PIPE, text=True, env=env)
    info = None
    for line in proc.stdout:
        if line.startswith("READY "):
            info = json.loads(line[6:])
            break
    assert info, "service did not start"
    if args.client == "cpp":
        try:
            result = _run_cpp_clients(args, info, key, proc.pid)
            from room_server.control import ControlClient

            control = ControlClient.from_state(state, info["control_port"])
            counters = control.counters()
            control.close()
        finally:
            proc.terminate()
            proc.wait(10)
        relayed = counters.get("datagrams_relayed", 0)
        result["service_relayed"] = relayed
        result["service_dropped"] = {k: v for k, v in counters.items() if "dropped" in k}
        if "service_cpu_s" in result:
            # the service's CPU in the measured window per datagram delivered in it
            result["service_cpu_us_per_delivered"] = round(
                result["service_cpu_s"] * 1e6 / max(1, result["received"]), 1)
        print(json.dumps(result, indent=1))
        return 0
    try:
        toks = [tokens.mint(key, uid=f"u{i}", rid="load", cid="bench", aud="sfu")
                for i in range(args.peers)]
        ctx = mp.get_context("spawn")
        ready, out, start = ctx.Queue(), ctx.Queue(), ctx.Event()
        procs = []
        for w in range(args.workers):
            mine = toks[w::args.workers]
            p = ctx.Process(target=_worker, args=(w, mine, info["host"], info["room_port"],
                                                  info["ca_file"], args.peers, args.rate,
                                                  args.duration, ready, start, out))
            p.start()
            procs.append(p)
        for _ in procs:
            ready.get(timeout=300)
        cpu0 = _cpu_seconds(proc.pid)
        wall0 = time.monotonic()
        start.set()
        results = [out.get(timeout=args.duration + 120) for _ in procs]
        wall = time.monotonic() - wall0
        cpu = _cpu_seconds(proc.pid) - cpu0
        from room_server.control import ControlClient

        control = ControlClient.from_state(state, info["control_port"])
        counters = control.counters()
        control.close()
        for p in procs:
            p.join(30)
    finally:
        proc.terminate()
        proc.wait(10)
    sent = sum(r["sent"] for r in results)
    received = sum(r["received"] for r in results)
    expected = sent * (args.peers - 1)
    hist = [sum(h) for h in zip(*(r["hist"] for r in results))]
    print(json.dumps({
        "peers": args.peers, "rate": args.rate, "duration_s": args.duration,
        "sent": sent, "expected_deliveries": expected, "received": received,
        "lost": expected - received,
        "service_relayed": counters.get("datagrams_relayed", 0),
        "service_dropped": {k: v for k, v in counters.items() if "dropped" in k},
        "service_cpu_s": round(cpu, 2), "service_cpu_share": round(cpu / wall, 3),
        "service_cpu_us_per_relayed": round(cpu * 1e6 / max(1, counters.get("datagrams_relayed", 0)), 1),
        "latency_ms_p50": round(_percentile(hist, 0.5), 2),
        "latency_ms_p99": round(_percentile(hist, 0.99), 2),
    }, indent=1))
    return 0


if __name__ == "__main__":
    sys.exit(main())
