"""One large room event from the local room service to `rpcs()`: a message of 16 MB of binary
(delivered as the list of its byte values) next to one of 16 MB of text, which travels the
same way but costs nothing to convert. Prints the time from sending to delivery and the
process's peak memory growth for each, and as the floor of the binary one, `list(blob)` alone
in the same run (the Python objects the event has to become).

Then messages of tiny elements as a hostile service or peer could send them, each with its
size and the peak memory growth as a multiple of it: a 16 MB array of one-byte integers and
a 15 MB map of 5 M entries (both beyond the bound on elements per message: dropped and
counted), and the costliest message within that bound (1,048,569 distinct 15-character
strings, 16.8 MB).

    PYTHONPATH=build/<dir>/python python bench/big_event.py [--mb 16]
"""

from __future__ import annotations

import argparse
import asyncio
import struct
import os
import shutil
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT))
sys.path.insert(0, str(ROOT / "tests" / "python"))

import msgpack  # noqa: E402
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


def pong_with(blob: bytes) -> bytes:
    """{"Pong": {"id": 1, "blob": <blob, already packed>}}"""
    return b"\x81" + msgpack.packb("Pong") + b"\x82" + msgpack.packb("id") + b"\x01" + msgpack.packb("blob") + blob


def tiny_elements(mb: float) -> list[tuple[str, bytes]]:
    n = int(mb * 1_000_000)
    entries = int(mb * 1_000_000 * 15 / 16 / 3)  # 15 MB of 3-byte entries
    strings = (1 << 20) - 7
    return [
        (f"{n / 1e6:g} MB array of 1-byte integers", pong_with(b"\xdd" + struct.pack(">I", n) + b"\x00" * n)),
        (f"{entries * 3 / 1e6:g} MB map of {entries / 1e6:g} M entries",
         pong_with(b"\xdf" + struct.pack(">I", entries) + b"\xa1a\x00" * entries)),
        (f"{strings / 1e6:g} M distinct 15-character strings",
         pong_with(b"\xdd" + struct.pack(">I", strings) + b"".join(b"\xaf%015d" % i for i in range(strings)))),
    ]


async def raw_event(svc, room, own, events, data):
    """Sends `data` as it is, then a Pong marker; the peak memory growth until the marker
    arrives, and whether the message was delivered or dropped (and counted)."""
    dropped = room.dump()["dropped_events"]
    reset_peak()
    before = rss_kb("VmRSS")
    await svc.aio.send_raw(peer_id=own, data=data)
    await svc.aio.send_event(peer_id=own, name="Pong", fields={"id": 2})
    delivered = False
    while True:
        ev = await asyncio.wait_for(events.__anext__(), 120)
        if "Pong" in ev and ev["Pong"]["id"] == 2:
            break
        if "Pong" in ev:
            delivered = True
        del ev
    peak = (rss_kb("VmHWM") - before) / 1024
    return peak, delivered, room.dump()["dropped_events"] - dropped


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
        for what, data in tiny_elements(args.mb):
            peak, delivered, dropped = await raw_event(svc, room, own, events, data)
            print(f"{what} ({len(data) / 1e6:.1f} MB): {'delivered' if delivered else 'not delivered'}, "
                  f"dropped_events +{dropped}, peak +{peak:.0f} MiB = {peak * 1048576 / len(data):.1f}x its size")
        room.close()
    finally:
        pool.shutdown()
        svc.close()
        shutil.rmtree(state, ignore_errors=True)


if __name__ == "__main__":
    ap = argparse.ArgumentParser()
    ap.add_argument("--mb", type=float, default=16)
    asyncio.run(main(ap.parse_args()))
