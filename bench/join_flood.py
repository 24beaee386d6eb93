"""Many joins at once through one pool.

- flood: N `join_room` calls at once whose token names a room server where
  nothing answers (`--dead silent`: a UDP port that never reads, so every
  handshake runs into its time-out; `--dead refused`: a port with no socket,
  answered "port unreachable"), spread over `--addresses` such addresses.
  Printed: the time for the calls, the process's resident memory and open
  descriptors before, 1 s after the calls (every room still connecting or
  waiting: the memory per waiting room) and at their peak, the peak of
  threads, how long until every `joined()` has failed and with what, and how
  long `shutdown()` takes.
- live: M joins at once to the local room service (one room): how many join,
  how long until the last one has, and the peak of descriptors.

Each part runs in a fresh child process. With `--baseline DIR` the same parts
run first with the module found in DIR (for example main's build) and every
figure is printed next to the baseline's with the ratio.

    PYTHONPATH=build/dev/python nice -n 10 python bench/join_flood.py \
        [--joins 10000] [--addresses 1] [--dead silent|refused] [--wait 60] [--live 100] \
        [--baseline /work/main/build/dev/python] [--only flood live]
"""

from __future__ import annotations

import argparse
import asyncio
import collections
import gc
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]


# ---- the child: one part, figures as one JSON line -------------------------------------------

class Sampler:
    """Resident memory, descriptors and threads of this process every 20 ms."""

    def __init__(self):
        self.peak = {"rss": 0, "fds": 0, "threads": 0}
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    @staticmethod
    def now():
        rss = 0
        with open("/proc/self/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    rss = int(line.split()[1]) * 1024
        return {"rss": rss, "fds": len(os.listdir("/proc/self/fd")), "threads": len(os.listdir("/proc/self/task"))}

    def _run(self):
        while not self._stop.is_set():
            for k, v in self.now().items():
                self.peak[k] = max(self.peak[k], v)
            time.sleep(0.02)

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join()


def reason(exc: BaseException) -> str:
    """The failure's text with numbers and addresses folded, so that alike failures count together."""
    return re.sub(r"\d+", "N", str(exc))[:120]


async def child_flood(args):
    import velk_voice

    keep = []
    ports = []
    for _ in range(args.addresses):
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.bind(("127.0.0.1", 0))
        ports.append(s.getsockname()[1])
        if args.dead == "silent":
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            keep.append(s)   # bound, never read: datagrams vanish
        else:
            s.close()        # nothing bound: "port unreachable"
    gen = velk_voice.VelkTokenGenerator.generate()
    exp = int(time.time()) + 3600
    tokens = [gen.sign(json.dumps({"uid": "u", "rid": "r", "cid": "c", "aud": "sfu",
                                   "adr": f"127.0.0.1:{p}", "exp": exp})) for p in ports]
    pool = velk_voice.VelkConnectionPool()
    gc.collect()
    base = Sampler.now()
    out = {"joins": args.joins, "addresses": args.addresses, "dead": args.dead}
    with Sampler() as sampler:
        t0 = time.perf_counter()
        rooms = [pool.join_room("https://127.0.0.1:9/", token=tokens[i % len(tokens)]) for i in range(args.joins)]
        out["calls_s"] = time.perf_counter() - t0
        await asyncio.sleep(max(0.0, 1.0 - (time.perf_counter() - t0)))
        waiting = Sampler.now()
        # (joined() gives asyncio futures: awaited as they are, with no task per room.)
        ended = []
        futures = [r.joined() for r in rooms]
        for f in futures:
            f.add_done_callback(lambda _: ended.append(time.perf_counter() - t0))
        done, pending = await asyncio.wait(futures, timeout=args.wait)
        out["ended"] = len(done)
        out["all_ended_s"] = max(ended) if not pending else None
        out["outcomes"] = collections.Counter(reason(f.exception()) if f.exception() else "joined"
                                              for f in done).most_common(3)
        t1 = time.perf_counter()
        pool.shutdown()
        out["shutdown_s"] = time.perf_counter() - t1
        for f in pending:
            f.cancel()
        await asyncio.gather(*pending, return_exceptions=True)
    del rooms, futures, done, pending
    gc.collect()
    after = Sampler.now()
    mb = 1 / (1024 * 1024)
    out.update(base_rss_mb=base["rss"] * mb, waiting_rss_mb=waiting["rss"] * mb, peak_rss_mb=sampler.peak["rss"] * mb,
               after_rss_mb=after["rss"] * mb,
               per_waiting_room_kb=(waiting["rss"] - base["rss"]) / args.joins / 1024,
               base_fds=base["fds"], waiting_fds=waiting["fds"], peak_fds=sampler.peak["fds"], after_fds=after["fds"],
               base_threads=base["threads"], peak_threads=sampler.peak["threads"])
    return out


async def child_live(args):
    import velk_voice

    tokens = json.loads(Path(args.tokens).read_text())
    pool = velk_voice.VelkConnectionPool()
    base = Sampler.now()
    with Sampler() as sampler:
        t0 = time.perf_counter()
        rooms = [pool.join_room(args.gateway, token=t) for t in tokens]
        results = await asyncio.gather(*(asyncio.wait_for(r.joined(), args.wait) for r in rooms),
                                       return_exceptions=True)
        took = time.perf_counter() - t0
    pool.shutdown()
    failures = collections.Counter(reason(r) for r in results if isinstance(r, BaseException))
    return {"joins": len(tokens), "joined": sum(1 for r in results if not isinstance(r, BaseException)),
            "all_joined_s": took, "failures": failures.most_common(3), "base_fds": base["fds"],
            "peak_fds": sampler.peak["fds"]}


# ---- the parent -------------------------------------------------------------------------------

def run_child(pythonpath: str, part: str, args, extra=()) -> dict:
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([pythonpath, str(ROOT)])
    cmd = [sys.executable, __file__, "--child", part, "--joins", str(args.joins), "--addresses", str(args.addresses),
           "--dead", args.dead, "--wait", str(args.wait), *extra]
    proc = subprocess.run(cmd, env=env, capture_output=True, text=True)
    lines = [line for line in proc.stdout.splitlines() if line.startswith("{")]
    if proc.returncode != 0 or not lines:
        raise RuntimeError(f"{part} with {pythonpath} failed ({proc.returncode}): {proc.stderr[-2000:]}")
    return json.loads(lines[-1])


def show(label, ours, base, keys):
    print(label)
    for key, unit in keys:
        a = ours.get(key)
        line = f"  {key:<22} {fmt(a, unit)}"
        if base is not None:
            b = base.get(key)
            line += f"   baseline {fmt(b, unit)}"
            if isinstance(a, (int, float)) and isinstance(b, (int, float)) and b:
                line += f"   ratio {a / b:.3f}"
        print(line)
    for key in ("outcomes", "failures"):
        if key in ours:
            print(f"  {key:<22} {ours[key]}")
            if base is not None:
                print(f"  {'baseline ' + key:<22} {base.get(key)}")


def fmt(v, unit):
    if v is None:
        return "-"
    if isinstance(v, float):
        return f"{v:.3f} {unit}".strip()
    return f"{v} {unit}".strip()


FLOOD_KEYS = [("calls_s", "s"), ("base_rss_mb", "MB"), ("waiting_rss_mb", "MB"), ("peak_rss_mb", "MB"),
              ("per_waiting_room_kb", "KB"), ("after_rss_mb", "MB"), ("base_fds", ""), ("waiting_fds", ""),
              ("peak_fds", ""), ("after_fds", ""), ("base_threads", ""), ("peak_threads", ""), ("ended", ""),
              ("all_ended_s", "s"), ("shutdown_s", "s")]
LIVE_KEYS = [("joined", ""), ("all_joined_s", "s"), ("base_fds", ""), ("peak_fds", "")]


def main(args):
    here = os.environ.get("PYTHONPATH", "").split(os.pathsep)[0] or str(ROOT / "build" / "dev" / "python")
    want = lambda part: not args.only or part in args.only
    if want("flood"):
        base = run_child(args.baseline, "flood", args) if args.baseline else None
        ours = run_child(here, "flood", args)
        show(f"flood: {args.joins} joins at once to {args.addresses} {args.dead} address(es)", ours, base, FLOOD_KEYS)
    if want("live"):
        sys.path.insert(0, str(ROOT / "tests" / "python"))
        import room_service

        state = Path(tempfile.mkdtemp(prefix="join_flood_"))
        os.environ["SSL_CERT_FILE"] = room_service.prepare_state(state)
        svc = room_service.start_room_service_process(state)
        try:
            tokens = state / "tokens.json"
            tokens.write_text(json.dumps([svc.mint_token(f"u{i}", rid="flood") for i in range(args.live)]))
            extra = ["--tokens", str(tokens), "--gateway", svc.gateway_url]
            base = run_child(args.baseline, "live", args, extra) if args.baseline else None
            ours = run_child(here, "live", args, extra)
            show(f"live: {args.live} joins at once to the local room service", ours, base, LIVE_KEYS)
        finally:
            svc.close()
            shutil.rmtree(state, ignore_errors=True)


if __name__ == "__main__":
    ap = argparse.ArgumentParser()
    ap.add_argument("--joins", type=int, default=10000)
    ap.add_argument("--addresses", type=int, default=1, help="distinct dead addresses the joins are spread over")
    ap.add_argument("--dead", choices=["silent", "refused"], default="silent")
    ap.add_argument("--wait", type=float, default=60.0, help="seconds to wait for the joins to end")
    ap.add_argument("--live", type=int, default=100)
    ap.add_argument("--baseline", help="PYTHONPATH of another build to run alongside")
    ap.add_argument("--only", nargs="+", choices=["flood", "live"])
    ap.add_argument("--child", choices=["flood", "live"], help=argparse.SUPPRESS)
    ap.add_argument("--tokens", help=argparse.SUPPRESS)
    ap.add_argument("--gateway", help=argparse.SUPPRESS)
    a = ap.parse_args()
    if a.child:
        print(json.dumps(asyncio.run(child_flood(a) if a.child == "flood" else child_live(a))))
    else:
        main(a)
