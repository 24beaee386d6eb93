"""Heap allocations and payload-sized copies per datagram on each path, by
thread, measured with a malloc and memcpy/memmove counter preloaded into the
client processes (not counted by eye). A copy counts when it moves at least
as many bytes as a datagram's payload (--payload, 120 by default): copies of
headers and prefixes do not.

- send: `VelkRoom.send_datagram` on the Python thread, then the pool's runtime
  thread queueing and writing it as a QUIC datagram;
- receive: the runtime thread reading the QUIC datagram, parsing it and handing
  it to the room's queue, then the Python thread taking it from
  `datagrams()` (the async bridge's future and the VelkDatagram included).

A sender and a receiver run as separate processes against the local room
service (a third process), so each thread's count belongs to one path. The
baseline is the same loop's allocations on the Python thread without the
module's call (building nothing, sending nothing): the interpreter's own share.
Give several module directories to compare builds in one run:

    python bench/datagram_allocs.py build/dev/python [other/build/python ...] [--count 5000]
"""

from __future__ import annotations

import argparse
import asyncio
import ctypes
import json
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]

COUNTER_C = r"""
#define _GNU_SOURCE
#include <stdatomic.h>
#include <stddef.h>
#include <string.h>
#include <sys/prctl.h>
extern void *__libc_malloc(size_t);
extern void *__libc_calloc(size_t, size_t);
extern void *__libc_realloc(void *, size_t);
extern void *__libc_memalign(size_t, size_t);
#include <stdlib.h>
struct slot { char name[16]; atomic_ulong n; atomic_ulong copies; };
static struct slot slots[512];
static atomic_int used;
/* Initial-exec TLS and immediate binding: the loader copies TLS images and resolves symbols
   with memcpy, which must not come back here through __tls_get_addr or a lazy PLT entry. */
static __thread struct slot *mine __attribute__((tls_model("initial-exec")));
static size_t copy_min = (size_t)-1;
__attribute__((constructor)) static void init(void) {
  const char *m = getenv("VELK_COPY_MIN");
  if (m) copy_min = (size_t)strtoul(m, 0, 10);
}
static int claim(void) {
  if (!mine) {
    int i = atomic_fetch_add(&used, 1);
    if (i >= 512) return 0;
    mine = &slots[i];
  }
  return 1;
}
static void count(void) {
  if (!claim()) return;
  /* Threads are named after they start: refresh the name now and then. */
  if ((atomic_fetch_add(&mine->n, 1) & 255) == 0) prctl(PR_GET_NAME, mine->name, 0, 0, 0);
}
/* Copies through the PLT (libc's internal calls are not interposed), done here by a plain
   loop (built with -fno-builtin -fno-tree-loop-distribute-patterns, so it stays a loop). */
static void *copy(void *d, const void *s, size_t n) {
  unsigned char *dp = d;
  const unsigned char *sp = s;
  if (dp == sp || n == 0) return d;
  if (dp < sp || dp >= sp + n) {
    for (; n >= 8; n -= 8, dp += 8, sp += 8) { unsigned long w; __builtin_memcpy(&w, sp, 8); __builtin_memcpy(dp, &w, 8); }
    while (n--) *dp++ = *sp++;
  } else {
    dp += n; sp += n;
    while (n--) *--dp = *--sp;
  }
  return d;
}
void *memcpy(void *d, const void *s, size_t n) {
  if (n >= copy_min && claim()) atomic_fetch_add(&mine->copies, 1);
  return copy(d, s, n);
}
void *memmove(void *d, const void *s, size_t n) {
  if (n >= copy_min && claim()) atomic_fetch_add(&mine->copies, 1);
  return copy(d, s, n);
}
void *malloc(size_t n) { count(); return __libc_malloc(n); }
void *calloc(size_t a, size_t b) { count(); return __libc_calloc(a, b); }
void *realloc(void *p, size_t n) { count(); return __libc_realloc(p, n); }
void *aligned_alloc(size_t a, size_t n) { count(); return __libc_memalign(a, n); }
void *memalign(size_t a, size_t n) { count(); return __libc_memalign(a, n); }
int posix_memalign(void **out, size_t a, size_t n) { count(); *out = __libc_memalign(a, n); return *out ? 0 : 12; }
int velk_alloc_counts(char *names, unsigned long *counts, unsigned long *copies, int max) {
  int n = atomic_load(&used);
  if (n > max) n = max;
  if (mine) prctl(PR_GET_NAME, mine->name, 0, 0, 0);
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < 16; ++j) names[16 * i + j] = slots[i].name[j];
    counts[i] = atomic_load(&slots[i].n);
    copies[i] = atomic_load(&slots[i].copies);
  }
  return n;
}
"""


def counts() -> dict[str, int]:
    """Allocations ("<thread>") and payload-sized copies ("<thread> copies") so
    far, summed by thread name (slots are per thread)."""
    lib = ctypes.CDLL(os.environ["VELK_ALLOC_COUNTER"])
    names = ctypes.create_string_buffer(16 * 512)
    values = (ctypes.c_ulong * 512)()
    copies = (ctypes.c_ulong * 512)()
    n = lib.velk_alloc_counts(names, values, copies, 512)
    out: dict[str, int] = {}
    for i in range(n):
        name = names.raw[16 * i:16 * i + 16].split(b"\0", 1)[0].decode(errors="replace") or "?"
        # The bridge's executor threads keep the interpreter's name.
        kind = "runtime" if name.startswith("velk connectio") else "python" if i == 0 else "executor"
        out[kind] = out.get(kind, 0) + values[i]
        out[kind + " copies"] = out.get(kind + " copies", 0) + copies[i]
    return out


def delta(after: dict, before: dict, per: int) -> dict:
    return {k: (v - before.get(k, 0)) / per for k, v in after.items() if v - before.get(k, 0) > 0}


PAYLOAD = int(os.environ.get("VELK_BENCH_PAYLOAD", "120"))


def datagram(seq: int) -> bytes:
    from room_server import wire
    return b"\x00" + wire.encode_audio_datagram(0, [wire.Position(0)], bytes(PAYLOAD), sequence_number=seq)


def cipher(args):
    import velk_voice
    return velk_voice.VelkCipher("bench password") if args.cipher else None


async def role_send(args) -> None:
    import velk_voice
    packets = [datagram(i) for i in range(args.warmup + args.count)]
    async with velk_voice.VelkConnectionPool() as pool:
        room = pool.join_room(args.gateway, token=args.token, cipher=cipher(args))
        await asyncio.wait_for(room.joined(), 10)
        print("JOINED", flush=True)
        sys.stdin.readline()

        async def send(batch):
            for i, p in enumerate(batch):
                room.send_datagram(p)
                if i % 10 == 9:
                    await asyncio.sleep(0.002)
            await asyncio.sleep(0.3)

        async def idle(batch):  # the same loop without the module's call
            for i, p in enumerate(batch):
                len(p)
                if i % 10 == 9:
                    await asyncio.sleep(0.002)
            await asyncio.sleep(0.3)

        await send(packets[:args.warmup])
        c0 = counts()
        await idle(packets[args.warmup:])
        c1 = counts()
        await send(packets[args.warmup:])
        c2 = counts()
    loop_only = delta(c1, c0, args.count)
    result = delta(c2, c1, args.count)
    for k in ("python", "python copies"):
        result[k] = result.get(k, 0.0) - loop_only.get(k, 0.0)
    print("RESULT " + json.dumps(result), flush=True)


async def role_recv(args) -> None:
    import velk_voice
    async with velk_voice.VelkConnectionPool() as pool:
        room = pool.join_room(args.gateway, token=args.token, cipher=cipher(args))
        await asyncio.wait_for(room.joined(), 10)
        stream = room.datagrams()
        print("JOINED", flush=True)
        got = 0
        c0 = None
        deadline = None
        while got < args.warmup + args.count:
            try:
                await asyncio.wait_for(stream.__anext__(), 5 if deadline is None else max(0.01, deadline - time.monotonic()))
            except asyncio.TimeoutError:
                break
            got += 1
            if got == args.warmup:
                c0 = counts()
                deadline = time.monotonic() + 60
        c1 = counts()
    received = got - args.warmup
    print("RESULT " + json.dumps({**delta(c1, c0 or {}, max(received, 1)), "received": received}), flush=True)


def run_pair(module_dir: str, svc, so: str, count: int, warmup: int, with_cipher: bool) -> tuple[dict, dict]:
    env = dict(os.environ, LD_PRELOAD=so, VELK_ALLOC_COUNTER=so, VELK_COPY_MIN=str(PAYLOAD),
               PYTHONPATH=os.pathsep.join([str(Path(module_dir).resolve()), str(ROOT)]))

    def start(role, uid):
        return subprocess.Popen([sys.executable, __file__, "--role", role, "--gateway", svc.gateway_url,
                                 "--token", svc.mint_token(uid), "--count", str(count), "--warmup", str(warmup)]
                                + (["--cipher"] if with_cipher else []),
                                env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)

    recv = start("recv", "r")
    assert recv.stdout.readline().strip() == "JOINED"
    send = start("send", "s")
    assert send.stdout.readline().strip() == "JOINED"
    send.stdin.write("go\n")
    send.stdin.flush()
    results = []
    for p in (send, recv):
        out, _ = p.communicate(timeout=120)
        line = next((l for l in out.splitlines() if l.startswith("RESULT ")), None)
        results.append(json.loads(line[7:]) if line else {})
    return results[0], results[1]


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("modules", nargs="*", default=["build/dev/python"])
    ap.add_argument("--count", type=int, default=5000)
    ap.add_argument("--payload", type=int, default=PAYLOAD)
    ap.add_argument("--cipher", action="store_true", help="both rooms encrypted (with one password)")
    ap.add_argument("--warmup", type=int, default=500)
    ap.add_argument("--role")
    ap.add_argument("--gateway")
    ap.add_argument("--token")
    args = ap.parse_args()
    os.environ["VELK_BENCH_PAYLOAD"] = str(args.payload)
    if args.role:
        asyncio.run(role_send(args) if args.role == "send" else role_recv(args))
        return

    sys.path.insert(0, str(ROOT / "tests" / "python"))
    import room_service
    with tempfile.TemporaryDirectory() as tmp:
        so = os.path.join(tmp, "alloc_counter.so")
        src = os.path.join(tmp, "alloc_counter.c")
        Path(src).write_text(COUNTER_C)
        subprocess.run(["cc", "-O2", "-fno-builtin", "-fno-tree-loop-distribute-patterns", "-shared", "-fPIC",
                        "-Wl,-z,now", "-o", so, src], check=True)
        state = os.path.join(tmp, "state")
        os.environ["SSL_CERT_FILE"] = room_service.prepare_state(state)
        svc = room_service.start_room_service_process(state)
        try:
            for module_dir in args.modules:
                sent, received = run_pair(module_dir, svc, so, args.count, args.warmup, args.cipher)
                n_received = received.pop("received", 0)
                print(f"== {module_dir}{' (cipher)' if args.cipher else ''}: per datagram ({args.count} sent, {n_received} received, "
                      f"copies of {args.payload} bytes or more)")
                for path, figures in (("send", sent), ("receive", received)):
                    allocs = {k: v for k, v in figures.items() if not k.endswith(" copies")}
                    copies = {k[:-len(" copies")]: v for k, v in figures.items() if k.endswith(" copies")}
                    print(f"  {path:8}: allocations " + ", ".join(f"{k} {v:.2f}" for k, v in sorted(allocs.items()))
                          + f" (total {sum(allocs.values()):.2f}); copies "
                          + ", ".join(f"{k} {v:.2f}" for k, v in sorted(copies.items()))
                          + f" (total {sum(copies.values()):.2f})")
        finally:
            svc.close()


if __name__ == "__main__":
    main()
