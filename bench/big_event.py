"""One large room event from the local room service to `rpcs()`: a message of 16 MB of binary
(delivered as the list of its byte values) next to one of 16 MB of text, which travels the
same way but costs nothing to convert. Prints the time from sending to delivery and the
process's peak memory growth for each, and as the floor of the binary one, `list(blob)` alone
in the same run (the Python objects the event has to become).

    PYTHONPATH=build/<dir>/python python bench/big_event.py [--mb 16]
"""

from __future__ import annotations

import argparse
import asyncio
import os
import shutil
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT))
sys.path.insert(0, str(ROOT / "tests" / "python"))

import room_service  # noqa: E402
import velk_voice  # noqa: E402


def rss_kb(field: str) -> int:
    for line in Path("/proc/self/status").read_text().splitlines():
        if line.startswith(field + ":"):
            return int(line.split()[1])
    raise RuntimeError(field)


def reset_peak() -> None:
    Path("/proc/self/clear_refs").write_text("5")


async def one_event(svc, room, own, events, name, value):
    reset_peak()
    before = rss_kb("VmRSS")
    t0 = time.perf_counter()
    await svc.aio.send_event(peer_id=own, name=name, fields={"id": 1, "blob": value})
    while True:
        ev = await asyncio.wait_for(events.__anext__(), 120)
        if name in ev:
            break
    seconds = time.perf_counter() - t0
    peak = rss_kb("VmHWM") - before
    assert len(ev[name]["blob"]) == len(value)
    del ev
    return seconds, peak / 1024


async def main(args):
    n = int(args.mb * 1_000_000)
    state = Path(tempfile.mkdtemp(prefix="big_event_"))
    os.environ["SSL_CERT_FILE"] = room_service.prepare_state(state)
    svc = room_service.start_room_service_process(state)
    pool = velk_voice.VelkConnectionPool()
    try:
        room = pool.join_room(svc.gateway_url, token=svc.mint_token("big"))
        own, _, _ = await asyncio.wait_for(room.joined(), 30)
        events = room.rpcs()
        blob = os.urandom(n)
        text = "a" * n
        t_text, m_text = await one_event(svc, room, own, events, "Pong", text)
        t_bin, m_bin = await one_event(svc, room, own, events, "Pong", blob)
        reset_peak()
        before = rss_kb("VmRSS")
        t0 = time.perf_counter()
        floor = list(blob)
        t_floor = time.perf_counter() - t0
        m_floor = (rss_kb("VmHWM") - before) / 1024
        del floor
        print(f"{args.mb:g} MB text event:   {t_text:.2f} s, peak +{m_text:.0f} MiB")
        print(f"{args.mb:g} MB binary event: {t_bin:.2f} s, peak +{m_bin:.0f} MiB")
        print(f"list(blob) alone:     {t_floor:.2f} s, peak +{m_floor:.0f} MiB")
        print(f"binary event vs list(blob): time {t_bin / max(t_floor, 1e-9):.1f}x, "
              f"memory {m_bin / max(m_floor, 1e-9):.1f}x; binary vs text event: time {t_bin / t_text:.1f}x")
        room.close()
    finally:
        pool.shutdown()
        svc.close()
        shutil.rmtree(state, ignore_errors=True)


if __name__ == "__main__":
    ap = argparse.ArgumentParser()
    ap.add_argument("--mb", type=float, default=16)
    asyncio.run(main(ap.parse_args()))
