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
import collections
import json
import os
import subprocess
import sys
import tempfile
import time
import wave
from collections.abc import Iterable
from typing import Any

import numpy as np
import numpy.typing as npt

import velk_voice

RATE = 48000
FRAME = RATE // 50            # 20 ms
FRAME_S = FRAME / RATE

Pcm = npt.NDArray[np.float32]

SENTENCE = ("Hello from velk voice. This sentence travels over QUIC and WebTransport, "
            "encoded with Opus, and is played back on the other side.")
SHORT_SENTENCE = "Hello from velk voice, over QUIC and Opus."

# Below this wideband PESQ the speech did not come through as it should; on
# loopback without loss a call scores well above it.
MIN_PESQ = 3.5


# ---- audio helpers (numpy only) ---------------------------------------------

def resample(x: npt.NDArray[Any], rate_in: int, rate_out: int) -> Pcm:
    """Band-limited resampling of a whole recording through its spectrum."""
    if rate_in == rate_out:
        return x.astype(np.float32)
    pad = rate_in // 10                      # silence around it: no wrap-around clicks
    x = np.concatenate([np.zeros(pad), x, np.zeros(pad)])
    n_out = int(round(len(x) * rate_out / rate_in))
    spec = np.fft.rfft(x)
    keep = min(len(spec), n_out // 2 + 1)
    out = np.fft.irfft(spec[:keep], n_out) * (n_out / len(x))
    cut = int(round(pad * rate_out / rate_in))
    return out[cut: len(out) - cut].astype(np.float32)


def read_wav(path: str) -> Pcm:
    """A 16-bit PCM WAV file as mono floats at 48 kHz."""
    with wave.open(path) as w:
        if w.getsampwidth() != 2:
            raise SystemExit(f"{path}: only 16-bit PCM WAV files are supported")
        rate, channels, data = w.getframerate(), w.getnchannels(), w.readframes(w.getnframes())
    pcm = np.frombuffer(data, dtype="<i2").astype(np.float64) / 32768.0
    pcm = pcm.reshape(-1, channels).mean(axis=1)
    return resample(pcm, rate, RATE)


def write_wav(path: str, pcm: Pcm) -> None:
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(RATE)
        w.writeframes((np.clip(pcm, -1, 1) * 32767).astype("<i2").tobytes())


def speech(path: str, text: str) -> Pcm:
    subprocess.run(["espeak-ng", "-s", "150", "-w", path, text], check=True, capture_output=True)
    return read_wav(path)


def signal_delay(ref: Pcm, out: Pcm) -> tuple[int, float]:
    """Delay of `ref` inside `out` in samples (cross-correlation peak) and the
    waveform correlation at that delay."""
    n = 1 << int(np.ceil(np.log2(len(ref) + len(out))))
    xc = np.fft.irfft(np.fft.rfft(out, n) * np.conj(np.fft.rfft(ref, n)), n)
    lag = int(np.argmax(xc[: len(out)]))
    seg = out[lag: lag + len(ref)]
    m = min(len(seg), len(ref))
    corr = float(np.corrcoef(ref[:m], seg[:m])[0, 1]) if m > FRAME else 0.0
    return lag, corr


def pesq_wideband(ref: Pcm, out: Pcm, lag: int) -> float:
    """Wideband PESQ (ITU-T P.862.2) at 16 kHz of `out`, aligned by `lag`, against `ref`."""
    from pesq import pesq
    deg = np.zeros(len(ref), dtype=np.float32)
    seg = out[lag: lag + len(ref)]
    deg[: len(seg)] = seg
    return float(pesq(16000, resample(ref, RATE, 16000), resample(deg, RATE, 16000), "wb"))


# ---- the local room service ---------------------------------------------------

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


def media_clock(enc_or_dec: velk_voice.VelkEncoder | velk_voice.VelkDecoder) -> int:
    """Time point of the last encoded (encoder) or the last popped (decoder) frame."""
    d = enc_or_dec.dump()
    return int(d["encoder" if "encoder" in d else "decoder"]["timestamp"])


# ---- the call -------------------------------------------------------------------

async def call(info: dict[str, Any], gen: velk_voice.VelkTokenGenerator, pcm: Pcm,
               out_path: str, min_pesq: float, packet_loss_perc: int) -> int:
    now = int(time.time())
    base = {"rid": ["demo"], "cid": "demo", "iat": now, "exp": now + 600}
    token_a = gen.sign(json.dumps({**base, "uid": "alice", "aud": ["gateway"]}))
    token_b = gen.sign(json.dumps({**base, "uid": "bob", "aud": ["sfu"], "adr": info["room_address"]}))
    gateway = info["gateway_url"]
    report: dict[str, str] = {}
    async with velk_voice.VelkConnectionPool() as pool:
        t0 = time.monotonic()
        b = pool.join_room(gateway, token=token_b)
        id_b, _, _ = await asyncio.wait_for(b.joined(), 10)
        report["B joined directly"] = f"{(time.monotonic() - t0) * 1000:.1f} ms"
        t0 = time.monotonic()
        a = pool.join_room(gateway, token=token_a)
        await asyncio.wait_for(a.joined(), 10)
        report["A joined through the gateway"] = f"{(time.monotonic() - t0) * 1000:.1f} ms"
        ev_b, dg_b = b.rpcs(), b.datagrams()
        joined = await next_event(ev_b, "PeerJoined")
        report["B saw A join"] = f"peer {joined['peer_id']}"
        a.send_rpc({"SendMessage": {"message": {"text": "hello bob"}, "peer_ids": [id_b]}})
        msg = await next_event(ev_b, "MessageReceived")
        report["B received message"] = msg["message"]["text"]

        enc = velk_voice.VelkEncoder(velk_voice.VelkAudioEncoderConfig(
            sample_rate=RATE, stereo=False, packet_loss_perc=packet_loss_perc))
        dec = velk_voice.VelkDecoder(velk_voice.VelkAudioDecoderConfig(sample_rate=RATE, stereo=False))
        lookahead = enc.dump()["encoder"]["opus"]["lookahead"]     # samples at 48 kHz
        sent = received = 0
        played: list[Pcm] = []
        # Per media time point: when A's frame was complete, when A sent it,
        # when B received it, when B's playback started playing it. Received
        # datagrams are matched to sent ones by their last bytes (Opus payload,
        # untouched by the room).
        captured_at: dict[int, float] = {}
        sent_at: dict[int, float] = {}
        recv_at: dict[int, float] = {}
        popped_at: dict[int, float] = {}
        in_flight: dict[bytes, collections.deque[int]] = collections.defaultdict(collections.deque)
        last_tp: list[int] = []
        jb: dict[str, int] | None = None
        done = asyncio.Event()
        start = time.monotonic() + 0.05
        # B's playback runs half a frame after A's capture: the phase a real
        # receiver has on average against an unrelated sender clock.
        play_start = start + FRAME_S / 2

        async def speak() -> None:
            # Frame i is complete (captured) at start + (i + 1) * 20 ms and sent then.
            nonlocal sent
            for i, off in enumerate(range(0, len(pcm), FRAME)):
                captured = start + (i + 1) * FRAME_S
                await asyncio.sleep(max(0.0, captured - time.monotonic()))
                enc.push(pcm[off: off + FRAME])
                while (r := enc.pop()) is not None:
                    tp = media_clock(enc)
                    in_flight[r[0][-8:]].append(tp)
                    captured_at[tp], sent_at[tp] = captured, time.monotonic()
                    a.send_datagram(r[0])
                    sent += 1
            last_tp.append(tp)
            await asyncio.sleep(0.3)
            done.set()

        async def listen() -> None:
            nonlocal received
            while True:
                try:
                    d = await asyncio.wait_for(dg_b.__anext__(), 0.5)
                except asyncio.TimeoutError:
                    if done.is_set():
                        return
                    continue
                data = d.data
                now = time.monotonic()
                if in_flight[data[-8:]]:
                    recv_at[in_flight[data[-8:]].popleft()] = now
                dec.push(data)
                received += 1

        async def play() -> None:
            # Frame i of B's playback starts at play_start + i * 20 ms.
            nonlocal jb
            i = 0
            while not (done.is_set() and i * FRAME_S > len(pcm) / RATE + 0.5):
                due = play_start + i * FRAME_S
                await asyncio.sleep(max(0.0, due - time.monotonic()))
                samples, _silent = dec.pop(FRAME)
                tp = media_clock(dec)
                popped_at.setdefault(tp, due)
                if jb is None and last_tp and tp == last_tp[0]:
                    # the counters up to the last packet (after it comes the
                    # concealment of a talk spurt that never ended)
                    jb = dec.dump()["decoder"]["jitter_buffer"]
                played.append(np.asarray(samples, dtype=np.float32))
                i += 1

        await asyncio.gather(speak(), listen(), play())
        stats = a.stats
        out = np.concatenate(played)
        write_wav(out_path, out)

        # End-to-end latency from the signal: where A's input reappears in B's
        # playback, on the two real-time clocks (A's capture, B's playback).
        lag, corr = signal_delay(pcm, out)
        latency_ms = (lag / RATE + play_start - start) * 1000
        # Its parts, each measured on its own (medians over the packets).
        def median_ms(pairs: Iterable[tuple[float, float]]) -> float:
            values = [b_ - a_ for a_, b_ in pairs]
            return float(np.median(values)) * 1000 if values else float("nan")
        got = [tp for tp in recv_at if tp in popped_at]
        parts = {"frame": FRAME_S * 1000,
                 "sending": median_ms((captured_at[tp], sent_at[tp]) for tp in got),
                 "network": median_ms((sent_at[tp], recv_at[tp]) for tp in got),
                 "jitter buffer": median_ms((recv_at[tp], popped_at[tp]) for tp in got),
                 "Opus lookahead": lookahead / RATE * 1000}
        score = pesq_wideband(pcm, out, lag)
        if jb is None:
            jb = dec.dump()["decoder"]["jitter_buffer"]

        report["datagrams sent / received"] = f"{sent} / {received}"
        report["jitter buffer, packets"] = ", ".join(
            f"{k[len('packets_'):]} {v}" for k, v in jb.items() if k.startswith("packets_"))
        report["jitter buffer, frames out"] = ", ".join(
            f"{k[len('audio_'):]} {v}" for k, v in jb.items() if k.startswith("audio_"))
        report["jitter buffer, rewinds"] = str(jb["rewinds"])
        if stats is not None:
            report["A's QUIC connection"] = (f"rtt {stats.rtt:.2f} ms, loss {stats.udp_tx_loss:.1f} %, "
                                            f"{stats.udp_tx_datagrams} UDP datagrams out")
        report["end-to-end latency (from the signal)"] = f"{latency_ms:.1f} ms"
        report["  made of"] = (" + ".join(f"{k} {v:.1f}" for k, v in parts.items())
                               + f" = {sum(parts.values()):.1f} ms")
        slowest = max(got, key=lambda tp: recv_at[tp] - captured_at[tp], default=None)
        if slowest is not None:
            report["  slowest packet"] = (f"sending {(sent_at[slowest] - captured_at[slowest]) * 1000:.1f}"
                                      f" + network {(recv_at[slowest] - sent_at[slowest]) * 1000:.1f} ms")
        report["PESQ (wideband, 16 kHz) B vs A"] = f"{score:.2f} (floor {min_pesq})"
        report["waveform correlation with the input"] = f"{corr:.3f}"
        report["B's recording"] = out_path
        a.close()
        left = await next_event(ev_b, "PeerLeft")
        report["B saw A leave"] = f"peer {left['peer_id']}"
        b.close()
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
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0],
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--short", action="store_true", help="send a short sentence (a few seconds)")
    ap.add_argument("--input", metavar="WAV", help="send this 16-bit WAV file instead of espeak-ng speech")
    ap.add_argument("--output", metavar="WAV", default=os.path.join("build", "demo-call.wav"),
                    help="where B's recording goes (default: %(default)s)")
    ap.add_argument("--min-pesq", type=float, default=MIN_PESQ,
                    help="fail below this wideband PESQ (default: %(default)s)")
    ap.add_argument("--packet-loss-perc", type=int, default=0,
                    help="expected loss handed to Opus for its in-band FEC (default: %(default)s, "
                         "loopback loses nothing; the library's default is 15)")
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
