#!/usr/bin/env python3
"""A real voice call on this machine: the local room service, two clients,
speech from A to B through the encoder, the room and the decoder.

A joins through the gateway, B directly. A streams a speech recording
(espeak-ng) in real time; B plays what arrives through a decoder into a WAV
file, pulling 20 ms at real-time pace. Both exchange a message and see each
other join and leave. Exits non-zero when the call did not work.
"""
import asyncio
import json
import os
import subprocess
import sys
import tempfile
import time
import wave

import numpy as np

import velk_voice

RATE = 48000
FRAME = RATE // 50


def speech(path: str) -> np.ndarray:
    text = ("Hello from velk voice. This sentence travels over QUIC and WebTransport, "
            "encoded with Opus, and is played back on the other side.")
    subprocess.run(["espeak-ng", "-s", "150", "-w", path, text], check=True, capture_output=True)
    with wave.open(path) as w:
        rate, data = w.getframerate(), w.readframes(w.getnframes())
    pcm = np.frombuffer(data, dtype="<i2").astype(np.float32) / 32768.0
    # to 48 kHz (linear interpolation is enough for a demo input)
    t = np.arange(int(len(pcm) * RATE / rate)) * rate / RATE
    return np.interp(t, np.arange(len(pcm)), pcm).astype(np.float32)


def start_service(state: str, access_key: str):
    proc = subprocess.Popen(
        [sys.executable, "-m", "room_server", "--port", "0", "--gateway-port", "0",
         "--state-dir", state, "--trusted-key", access_key],
        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    for line in proc.stdout:
        if line.startswith("READY "):
            return proc, json.loads(line[6:])
    raise RuntimeError("the room service did not start")


async def next_event(stream, name, timeout=10.0):
    deadline = time.monotonic() + timeout
    while True:
        ev = await asyncio.wait_for(stream.__anext__(), max(0.01, deadline - time.monotonic()))
        if name in ev:
            return ev[name]


def correlation_delay(ref: np.ndarray, out: np.ndarray) -> tuple[int, float]:
    n = 1 << int(np.ceil(np.log2(len(ref) + len(out))))
    xc = np.fft.irfft(np.fft.rfft(out, n) * np.conj(np.fft.rfft(ref, n)), n)
    lag = int(np.argmax(xc[: len(out)]))
    seg = out[lag: lag + len(ref)]
    m = min(len(seg), len(ref))
    corr = float(np.corrcoef(ref[:m], seg[:m])[0, 1]) if m > FRAME else 0.0
    return lag, corr


async def call(info: dict, gen, pcm: np.ndarray, out_path: str) -> int:
    now = int(time.time())
    base = {"rid": ["demo"], "cid": "demo", "iat": now, "exp": now + 600}
    token_a = gen.sign(json.dumps({**base, "uid": "alice", "aud": ["gateway"]}))
    token_b = gen.sign(json.dumps({**base, "uid": "bob", "aud": ["sfu"], "adr": info["room_address"]}))
    gateway = info["gateway_url"]
    report = {}
    async with velk_voice.VelkConnectionPool() as pool:
        t0 = time.monotonic()
        b = pool.join_room(gateway, token=token_b)
        id_b, _, _ = await asyncio.wait_for(b.joined(), 10)
        report["B joined directly"] = f"{(time.monotonic() - t0) * 1000:.1f} ms"
        t0 = time.monotonic()
        a = pool.join_room(gateway, token=token_a)
        id_a, _, _ = await asyncio.wait_for(a.joined(), 10)
        report["A joined through the gateway"] = f"{(time.monotonic() - t0) * 1000:.1f} ms"
        ev_b, dg_b = b.rpcs(), b.datagrams()
        joined = await next_event(ev_b, "PeerJoined")
        report["B saw A join"] = f"peer {joined['peer_id']}"
        a.send_rpc({"SendMessage": {"message": {"text": "hello bob"}, "peer_ids": [id_b]}})
        msg = await next_event(ev_b, "MessageReceived")
        report["B received message"] = msg["message"]["text"]

        enc = velk_voice.VelkEncoder(velk_voice.VelkAudioEncoderConfig(sample_rate=RATE, stereo=False))
        dec = velk_voice.VelkDecoder(velk_voice.VelkAudioDecoderConfig(sample_rate=RATE, stereo=False))
        sent = received = 0
        played = []
        done = asyncio.Event()

        async def speak():
            nonlocal sent
            start = time.monotonic()
            for i, off in enumerate(range(0, len(pcm), FRAME)):
                enc.push(pcm[off: off + FRAME])
                while (r := enc.pop()) is not None:
                    a.send_datagram(r[0])
                    sent += 1
                await asyncio.sleep(max(0.0, start + (i + 1) * 0.02 - time.monotonic()))
            await asyncio.sleep(0.3)
            done.set()

        async def listen():
            nonlocal received
            while True:
                try:
                    d = await asyncio.wait_for(dg_b.__anext__(), 0.5)
                except asyncio.TimeoutError:
                    if done.is_set():
                        return
                    continue
                dec.push(d.data)
                received += 1

        async def play():
            start = time.monotonic()
            i = 0
            while not (done.is_set() and i * 0.02 > len(pcm) / RATE + 0.5):
                played.append(np.asarray(dec.pop(FRAME)[0], dtype=np.float32))
                i += 1
                await asyncio.sleep(max(0.0, start + i * 0.02 - time.monotonic()))

        await asyncio.gather(speak(), listen(), play())
        out = np.concatenate(played)
        with wave.open(out_path, "wb") as w:
            w.setnchannels(1)
            w.setsampwidth(2)
            w.setframerate(RATE)
            w.writeframes((np.clip(out, -1, 1) * 32767).astype("<i2").tobytes())
        lag, corr = correlation_delay(pcm, out)
        report["datagrams sent / received"] = f"{sent} / {received}"
        report["end-to-end latency (from the signal)"] = f"{lag / RATE * 1000:.0f} ms"
        report["waveform correlation with the input"] = f"{corr:.3f}"
        report["B's recording"] = out_path
        a.close()
        left = await next_event(ev_b, "PeerLeft")
        report["B saw A leave"] = f"peer {left['peer_id']}"
        b.close()
    width = max(len(k) for k in report)
    for k, v in report.items():
        print(f"  {k:<{width}} : {v}")
    ok = received >= 0.9 * sent and corr > 0.5
    print("call OK" if ok else "call FAILED")
    return 0 if ok else 1


def main() -> int:
    gen = velk_voice.VelkTokenGenerator.generate()
    with tempfile.TemporaryDirectory() as tmp:
        proc, info = start_service(os.path.join(tmp, "state"), gen.access_key)
        try:
            os.environ["SSL_CERT_FILE"] = info["ca_file"]
            print(f"room service on {info['room_address']}, gateway {info['gateway_url']}")
            pcm = speech(os.path.join(tmp, "speech.wav"))
            return asyncio.run(call(info, gen, pcm, os.path.abspath("build/demo-call.wav")))
        finally:
            proc.terminate()
            proc.wait(5)


if __name__ == "__main__":
    sys.exit(main())
