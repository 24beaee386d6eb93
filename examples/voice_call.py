#!/usr/bin/env python3
"""A real voice call on this machine: the local room service, two clients,
speech from A to B through the encoder, the room and the decoder.

A joins through the gateway, B directly. A "captures" a speech recording
(espeak-ng, or your own WAV file with --input) in real time, 20 ms at a time,
and sends it; B plays what arrives through a decoder into a WAV file, pulling
20 ms at real-time pace. Both exchange a message and see each other join and
leave.

The report states the join times, the datagrams sent and received, the jitter
buffer's counters, the end-to-end latency measured on the signal (and what it
is made of), and the PESQ score of B's recording against A's input. The script
exits non-zero when the call did not work or the speech did not come through.

    python examples/voice_call.py                  # the demo (make demo)
    python examples/voice_call.py --short          # a shorter sentence (the tests)
    python examples/voice_call.py --input me.wav   # send your own recording
"""
from __future__ import annotations

import argparse
import asyncio
import json
import os
import subprocess
import sys
import tempfile
import time
from typing import Any

import numpy as np

import velk_voice
from call_measure import (FRAME, FRAME_S, RATE, Pcm, Timeline, pesq_wideband, read_wav, signal_delay,
                          speech, write_wav)

SENTENCE = ("Hello from velk voice. This sentence travels over QUIC and WebTransport, "
            "encoded with Opus, and is played back on the other side.")
SHORT_SENTENCE = "Hello from velk voice, over QUIC and Opus."

# Below this wideband PESQ the speech did not come through as it should; on
# loopback without loss a call scores well above it.
MIN_PESQ = 3.5


def start_service(state: str, access_key: str) -> tuple[subprocess.Popen[str], dict[str, Any]]:
    """Starts `python -m room_server` (from this repository) on free loopback
    ports, trusting `access_key`; returns the process and the facts it prints
    (URLs, CA file)."""
    repo = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    proc = subprocess.Popen(
        [sys.executable, "-m", "room_server", "--port", "0", "--gateway-port", "0",
         "--state-dir", state, "--trusted-key", access_key],
        cwd=repo, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    assert proc.stdout is not None
    for line in proc.stdout:
        if line.startswith("READY "):
            info: dict[str, Any] = json.loads(line[6:])
            return proc, info
    raise RuntimeError("the room service did not start")


async def next_event(stream: velk_voice.VelkRpcStream, name: str, timeout: float = 10.0) -> dict[str, Any]:
    """The fields of the next event called `name`, skipping others."""
    deadline = time.monotonic() + timeout
    while True:
        ev = await asyncio.wait_for(stream.__anext__(), max(0.01, deadline - time.monotonic()))
        if name in ev:
            fields: dict[str, Any] = ev[name]
            return fields


async def call(info: dict[str, Any], gen: velk_voice.VelkTokenGenerator, pcm: Pcm,
               out_path: str, min_pesq: float, packet_loss_perc: int | None) -> int:
    now = int(time.time())
    base = {"rid": ["demo"], "cid": "demo", "iat": now, "exp": now + 600}
    token_a = gen.sign(json.dumps({**base, "uid": "alice", "aud": ["gateway"]}))
    token_b = gen.sign(json.dumps({**base, "uid": "bob", "aud": ["sfu"], "adr": info["room_address"]}))
    gateway = info["gateway_url"]
    report: dict[str, str] = {}

    async with velk_voice.VelkConnectionPool() as pool:
        # ---- join: B straight to the room server, A through the gateway
        t0 = time.monotonic()
        b = pool.join_room(gateway, token=token_b)
        id_b, _, _ = await asyncio.wait_for(b.joined(), 10)
        report["B joined directly"] = f"{(time.monotonic() - t0) * 1000:.1f} ms"
        t0 = time.monotonic()
        a = pool.join_room(gateway, token=token_a)
        await asyncio.wait_for(a.joined(), 10)
        report["A joined through the gateway"] = f"{(time.monotonic() - t0) * 1000:.1f} ms"
        events_b, datagrams_b = b.rpcs(), b.datagrams()
        report["B saw A join"] = f"peer {(await next_event(events_b, 'PeerJoined'))['peer_id']}"
        a.send_rpc({"SendMessage": {"message": {"text": "hello bob"}, "peer_ids": [id_b]}})
        report["B received message"] = (await next_event(events_b, "MessageReceived"))["message"]["text"]

        # ---- voice: A's encoder -> room -> B's decoder, both at real-time pace
        # The default voice configuration; its expected loss follows A's QUIC path
        # (fed below once a second) unless --packet-loss-perc pins it.
        enc = velk_voice.VelkEncoder(velk_voice.VelkAudioEncoderConfig(sample_rate=RATE, stereo=False))
        if packet_loss_perc is not None:
            enc.pin_packet_loss(packet_loss_perc)
        dec = velk_voice.VelkDecoder(velk_voice.VelkAudioDecoderConfig(sample_rate=RATE, stereo=False))
        timeline = Timeline()
        played: list[Pcm] = []
        counters: dict[str, int] = {}
        sent = received = 0
        done = asyncio.Event()
        start = time.monotonic() + 0.05
        # B's playback clock ticks half a frame after A's capture clock: the
        # phase a real receiver has on average against an unrelated sender.
        play_start = start + FRAME_S / 2

        async def speak() -> None:
            nonlocal sent
            for i, off in enumerate(range(0, len(pcm), FRAME)):
                captured = start + (i + 1) * FRAME_S        # frame i is complete now
                await asyncio.sleep(max(0.0, captured - time.monotonic()))
                enc.push(pcm[off: off + FRAME])
                if i % 50 == 49 and (path := a.stats) is not None:
                    enc.observe_path_loss(path.udp_tx_datagrams, path.udp_tx_loss)
                while (packet := enc.pop()) is not None:
                    timeline.on_send(enc, packet[0], captured, time.monotonic())
                    a.send_datagram(packet[0])
                    sent += 1
            await asyncio.sleep(0.3)
            done.set()

        async def listen() -> None:
            nonlocal received
            while True:
                try:
                    datagram = await asyncio.wait_for(datagrams_b.__anext__(), 0.5)
                except asyncio.TimeoutError:
                    if done.is_set():
                        return
                    continue
                data = datagram.data
                timeline.on_receive(data, time.monotonic())
                dec.push(data)
                received += 1

        async def play() -> None:
            i = 0
            while not (done.is_set() and i * FRAME_S > len(pcm) / RATE + 0.5):
                due = play_start + i * FRAME_S                # frame i of B's playback
                await asyncio.sleep(max(0.0, due - time.monotonic()))
                samples, _is_silent = dec.pop(FRAME)
                if timeline.on_play(dec, due) and not counters:
                    # the counters up to the last packet (the talk spurt never
                    # ends, so concealment follows it)
                    counters.update(dec.dump()["decoder"]["jitter_buffer"])
                played.append(np.asarray(samples, dtype=np.float32))
                i += 1

        await asyncio.gather(speak(), listen(), play())
        stats = a.stats
        a.close()
        left = (await next_event(events_b, "PeerLeft"))["peer_id"]
        b.close()

    # ---- what B heard
    out = np.concatenate(played)
    write_wav(out_path, out)
    counters = counters or dec.dump()["decoder"]["jitter_buffer"]
    # End-to-end latency from the signal: where A's input reappears in B's
    # playback, on the two real-time clocks (A's capture, B's playback).
    lag, corr = signal_delay(pcm, out)
    latency_ms = (lag / RATE + play_start - start) * 1000
    parts = timeline.parts_ms(enc.dump()["encoder"]["opus"]["lookahead"])
    score = pesq_wideband(pcm, out, lag)

    report["datagrams sent / received"] = f"{sent} / {received}"
    for group in ("packets", "audio"):
        report[f"jitter buffer, {'packets' if group == 'packets' else 'frames out'}"] = ", ".join(
            f"{k[len(group) + 1:]} {v}" for k, v in counters.items() if k.startswith(group + "_"))
    report["jitter buffer, rewinds"] = str(counters["rewinds"])
    if stats is not None:
        report["A's QUIC connection"] = (f"rtt {stats.rtt:.2f} ms, loss {stats.udp_tx_loss:.1f} %, "
                                        f"{stats.udp_tx_datagrams} UDP datagrams out")
    report["A's expected loss (Opus FEC)"] = (f"{enc.packet_loss_perc} %"
                                              + (" (pinned)" if enc.packet_loss_pinned else " (follows the path)"))
    report["end-to-end latency (from the signal)"] = f"{latency_ms:.1f} ms"
    report["  made of"] = (" + ".join(f"{k} {v:.1f}" for k, v in parts.items())
                           + f" = {sum(parts.values()):.1f} ms")
    report["  slowest packet"] = timeline.slowest()
    report["PESQ (wideband, 16 kHz) B vs A"] = f"{score:.2f} (floor {min_pesq})"
    report["waveform correlation with the input"] = f"{corr:.3f}"
    report["B's recording"] = out_path
    report["B saw A leave"] = f"peer {left}"
    width = max(len(k) for k in report)
    for k, v in report.items():
        print(f"  {k:<{width}} : {v}")

    problems = []
    if received < 0.9 * sent:
        problems.append(f"only {received} of {sent} datagrams arrived")
    if score < min_pesq:
        problems.append(f"PESQ {score:.2f} is below {min_pesq}")
    if not 0 < latency_ms < 500:
        problems.append(f"implausible latency {latency_ms:.1f} ms")
    print("call OK" if not problems else "call FAILED: " + "; ".join(problems))
    return 0 if not problems else 1


def main(argv: list[str] | None = None) -> int:
    ap = argparse.ArgumentParser(description=(__doc__ or "").split("\n\n")[0],
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--short", action="store_true", help="send a short sentence (a few seconds)")
    ap.add_argument("--input", metavar="WAV", help="send this 16-bit WAV file instead of espeak-ng speech")
    ap.add_argument("--output", metavar="WAV", default=os.path.join("build", "demo-call.wav"),
                    help="where B's recording goes (default: %(default)s)")
    ap.add_argument("--min-pesq", type=float, default=MIN_PESQ,
                    help="fail below this wideband PESQ (default: %(default)s)")
    ap.add_argument("--packet-loss-perc", type=int, default=None,
                    help="pin the expected loss handed to Opus for its in-band FEC (default: follow the "
                         "loss A's QUIC connection measures, starting from the library's 15)")
    args = ap.parse_args(argv)
    try:
        import pesq  # noqa: F401
    except ImportError:
        print("the quality score needs the PyPI package pesq: pip install pesq", file=sys.stderr)
        return 2

    gen = velk_voice.VelkTokenGenerator.generate()
    out_path = os.path.abspath(args.output)
    os.makedirs(os.path.dirname(out_path), exist_ok=True)
    with tempfile.TemporaryDirectory() as tmp:
        proc, info = start_service(os.path.join(tmp, "state"), gen.access_key)
        try:
            os.environ["SSL_CERT_FILE"] = info["ca_file"]
            print(f"room service on {info['room_address']}, gateway {info['gateway_url']}")
            if args.input:
                pcm = read_wav(args.input)
            else:
                pcm = speech(os.path.join(tmp, "speech.wav"), SHORT_SENTENCE if args.short else SENTENCE)
            return asyncio.run(call(info, gen, pcm, out_path, args.min_pesq, args.packet_loss_perc))
        finally:
            proc.terminate()
            proc.wait(5)


if __name__ == "__main__":
    sys.exit(main())
