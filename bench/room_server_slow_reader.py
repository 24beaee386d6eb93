"""What a member that stops reading costs the local room service: the same
room twice, TALKERS aioquic clients each sending RATE voice datagrams per
second for DURATION seconds, once alone and once with one more member whose
process is stopped (SIGSTOP) and let run RUN seconds every PERIOD seconds, as
a client held in a debugger. Prints both runs and their difference: the
service's memory growth over the run (VmRSS), what the talkers lost and their
relay latency, and the service's drop counters.

    python bench/room_server_slow_reader.py --talkers 10 --rate 50 --duration 30

--service-root DIR runs the service from another checkout (for a before and
after comparison: `git archive REV room_server | tar -x -C DIR`).
"""

from __future__ import annotations

import argparse
import asyncio
import atexit
import json
import multiprocessing as mp
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT))
sys.path.insert(0, str(ROOT / "bench"))

from room_server import tokens  # noqa: E402
from room_server.control import ControlClient  # noqa: E402
from room_server.testclient import RoomClient  # noqa: E402
from room_server_load import _percentile, _worker  # noqa: E402


def _rss_kib(pid: int) -> int:
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    return 0


def _member(token, host, port, ca_file, ready):
    """The member that will be stopped: joins, then reads whatever comes."""
    async def run():
        c = RoomClient()
        await c.open(host, port, ca_file, timeout=30)
        answer = await c.join(token, timeout=30)
        assert answer == {"Ok": {}}, answer
        c.datagram_handler = lambda d: None
        ready.put("member")
        while True:
            await asyncio.sleep(1)
            while not c.events.empty():
                c.events.get_nowait()

    asyncio.run(run())


def _staller(pid: int, period: float, run: float, stop: threading.Event) -> None:
    while not stop.is_set():
        os.kill(pid, signal.SIGSTOP)
        if stop.wait(period - run):
            break
        os.kill(pid, signal.SIGCONT)
        stop.wait(run)
    os.kill(pid, signal.SIGCONT)


def one_run(args, stalled: bool) -> dict:
    state = tempfile.mkdtemp(prefix="room_slow_")
    atexit.register(shutil.rmtree, state, True)
    key = tokens.AccessKey.parse(tokens.AccessKey.create())
    env = dict(os.environ, PYTHONPATH=str(Path(args.service_root).resolve()))
    proc = subprocess.Popen([sys.executable, "-m", "room_server", "--port", "0",
                             "--gateway-port", "0", "--control-port", "0", "--state-dir", state,
                             "--trusted-key", key.text],
                            stdout=subprocess.PIPE, text=True, env=env, cwd=state)
    procs = []
    member = None
    try:
        info = None
        for line in proc.stdout:
            if line.startswith("READY "):
                info = json.loads(line[6:])
                break
        assert info, "service did not start"
        host, port, ca = info["host"], info["room_port"], info["ca_file"]
        ctx = mp.get_context("spawn")
        ready, out, start = ctx.Queue(), ctx.Queue(), ctx.Event()
        if stalled:
            member = ctx.Process(target=_member, args=(
                tokens.mint(key, uid="stalled", rid="load", cid="bench", aud="sfu"),
                host, port, ca, ready))
            member.start()
            assert ready.get(timeout=120) == "member"
        toks = [tokens.mint(key, uid=f"u{i}", rid="load", cid="bench", aud="sfu")
                for i in range(args.talkers)]
        peers = args.talkers + (1 if stalled else 0)
        for w in range(args.workers):
            p = ctx.Process(target=_worker, args=(w, toks[w::args.workers], host, port, ca,
                                                  peers, args.rate, args.duration, ready,
                                                  start, out))
            p.start()
            procs.append(p)
        for _ in procs:
            ready.get(timeout=300)
        time.sleep(1.0)
        rss0 = _rss_kib(proc.pid)
        samples = []
        stop = threading.Event()
        staller = None
        if stalled:
            staller = threading.Thread(target=_staller, args=(member.pid, args.period, args.run, stop))
            staller.start()
        start.set()
        t0 = time.monotonic()
        results = []
        while len(results) < len(procs):
            samples.append(_rss_kib(proc.pid))
            try:
                results.append(out.get(timeout=0.25))
            except Exception:
                if time.monotonic() - t0 > args.duration + 120:
                    raise
        rss1 = _rss_kib(proc.pid)
        stop.set()
        if staller is not None:
            staller.join()
        control = ControlClient.from_state(state, info["control_port"])
        counters = control.counters()
        peers_info = control.peers()
        control.close()
        for p in procs:
            p.join(30)
    finally:
        for p in procs + ([member] if member is not None else []):
            if p.is_alive():
                if p is member:
                    os.kill(p.pid, signal.SIGCONT)
                p.terminate()
                p.join(10)
        proc.terminate()
        proc.wait(10)
    sent = sum(r["sent"] for r in results)
    received = sum(r["received"] for r in results)
    expected = sent * (args.talkers - 1)
    hist = [sum(h) for h in zip(*(r["hist"] for r in results))]
    stalled_entry = [p for p in peers_info if p.get("user_id") == "stalled"]
    return {
        "stalled_member": stalled,
        "rss_start_kib": rss0, "rss_growth_kib": rss1 - rss0,
        "rss_peak_growth_kib": max(samples + [rss1]) - rss0,
        "talkers_sent": sent, "talkers_expected": expected, "talkers_received": received,
        "talkers_lost": expected - received,
        "latency_ms_p50": round(_percentile(hist, 0.5), 2),
        "latency_ms_p99": round(_percentile(hist, 0.99), 2),
        "service_dropped": {k: v for k, v in counters.items() if "dropped" in k or "slow" in k},
        "service_relayed": counters.get("datagrams_relayed", 0),
        "stalled_member_entry": stalled_entry[0] if stalled_entry else None,
    }


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("--talkers", type=int, default=10)
    ap.add_argument("--rate", type=float, default=50)
    ap.add_argument("--duration", type=float, default=30)
    ap.add_argument("--workers", type=int, default=2, help="processes for the talkers")
    ap.add_argument("--period", type=float, default=3.0, help="seconds between the member's runs")
    ap.add_argument("--run", type=float, default=0.05, help="seconds the member runs each period")
    ap.add_argument("--repeat", type=int, default=1, help="pairs of runs")
    ap.add_argument("--service-root", default=str(ROOT),
                    help="checkout whose room_server runs the service")
    args = ap.parse_args()
    bases, slows = [], []
    for _ in range(args.repeat):   # alternating, so that the machine's load hits both alike
        bases.append(one_run(args, stalled=False))
        print(json.dumps(bases[-1], indent=1), flush=True)
        slows.append(one_run(args, stalled=True))
        print(json.dumps(slows[-1], indent=1), flush=True)

    def each(runs, key):
        return [r[key] for r in runs]

    print(json.dumps({
        "service": str(Path(args.service_root).resolve()),
        "rss_growth_kib": {"without": each(bases, "rss_growth_kib"),
                           "with_stalled": each(slows, "rss_growth_kib")},
        "rss_growth_difference_kib": [s["rss_growth_kib"] - b["rss_growth_kib"]
                                      for b, s in zip(bases, slows)],
        "talkers_loss_ratio": {"without": [round(r["talkers_lost"] / max(1, r["talkers_expected"]), 4)
                                           for r in bases],
                               "with_stalled": [round(r["talkers_lost"] / max(1, r["talkers_expected"]), 4)
                                                for r in slows]},
        "latency_ms_p50": {"without": each(bases, "latency_ms_p50"),
                           "with_stalled": each(slows, "latency_ms_p50")},
        "latency_ms_p99": {"without": each(bases, "latency_ms_p99"),
                           "with_stalled": each(slows, "latency_ms_p99")},
    }, indent=1))
    return 0


if __name__ == "__main__":
    sys.exit(main())
