"""Voice calls for the reliability tests: one direction of a call (a real
encoder on the sender at real-time pace, the receiver's datagrams into one
decoder per sending peer, played at real-time pace), the timeline of every
packet from capture to playback, and the figures read from it after an
outage. Also the process figures the soak samples."""

from __future__ import annotations

import asyncio
import os
import statistics
import sys
import time
from dataclasses import dataclass
from pathlib import Path

import numpy as np

import velk_voice

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "examples"))
from call_measure import FRAME, FRAME_S, RATE, Timeline  # noqa: E402


def voice_like(seconds: float = 4.0, f0: float = 140.0) -> np.ndarray:
    """A vowel-like signal: harmonics of f0 with a 3 Hz syllable envelope."""
    t = np.arange(int(seconds * RATE)) / RATE
    x = sum(np.sin(2 * np.pi * f0 * k * t) / k for k in range(1, 12))
    env = 0.55 + 0.45 * np.sin(2 * np.pi * 3 * t)
    return (0.15 * x * env).astype(np.float32)


class OneWay:
    """Voice from `sender` to `receiver` (rooms of the same room) while
    run() lasts. The played PCM, the timeline and the decoders stay for the
    figures afterwards."""

    def __init__(self, sender, receiver, pcm: np.ndarray, packet_loss_perc: int = 0,
                 feed_loss: bool = False) -> None:
        self.sender, self.receiver, self.pcm = sender, receiver, pcm
        self.enc = velk_voice.VelkEncoder(velk_voice.VelkAudioEncoderConfig(
            sample_rate=RATE, stereo=False, packet_loss_perc=packet_loss_perc))
        self.feed_loss = feed_loss  # the sender's path statistics go to its encoder once a second
        self.decoders: dict[int, velk_voice.VelkDecoder] = {}
        self.current: int | None = None        # the sending peer heard last
        self.timeline = Timeline()
        self.played: list[np.ndarray] = []
        self.captured: list[np.ndarray] = []  # what went into the encoder, frame by frame
        self.sent = self.received = self.send_errors = 0
        self.start = 0.0

    async def run(self, seconds: float) -> None:
        self.start = time.monotonic() + 0.05
        end = self.start + seconds
        datagrams = self.receiver.datagrams()

        async def speak():
            dither = np.random.default_rng(len(self.pcm))
            i = 0
            while True:
                captured = self.start + (i + 1) * FRAME_S
                if captured > end:
                    return
                await asyncio.sleep(max(0.0, captured - time.monotonic()))
                off = self.frame_offset(i)
                # a faint dither keeps every packet's payload unique when the signal repeats
                # (the timeline tells packets apart by their last bytes)
                frame = self.pcm[off: off + FRAME] + dither.normal(0, 1e-3, FRAME).astype(np.float32)
                self.captured.append(frame)
                self.enc.push(frame)
                while (packet := self.enc.pop()) is not None:
                    self.timeline.on_send(self.enc, packet[0], captured, time.monotonic())
                    try:
                        self.sender.send_datagram(packet[0])
                        self.sent += 1
                    except velk_voice.VelkError:
                        self.send_errors += 1
                i += 1
                if self.feed_loss and i % 50 == 0 and (stats := self.sender.stats) is not None:
                    self.enc.observe_path_loss(stats.udp_tx_datagrams, stats.udp_tx_loss)

        async def listen():
            while time.monotonic() < end + 0.5:
                try:
                    d = await asyncio.wait_for(datagrams.__anext__(), 0.2)
                except asyncio.TimeoutError:
                    continue
                now = time.monotonic()
                dec = self.decoders.get(d.peer_id)
                if dec is None:
                    dec = self.decoders[d.peer_id] = velk_voice.VelkDecoder(
                        velk_voice.VelkAudioDecoderConfig(sample_rate=RATE, stereo=False))
                self.current = d.peer_id
                self.timeline.on_receive(d.data, now)
                dec.push(d.data)
                self.received += 1

        async def play():
            i = 0
            while True:
                due = self.start + FRAME_S / 2 + i * FRAME_S
                if due > end + 0.5:
                    return
                await asyncio.sleep(max(0.0, due - time.monotonic()))
                dec = self.decoders.get(self.current) if self.current is not None else None
                if dec is None:
                    self.played.append(np.zeros(FRAME, np.float32))
                else:
                    samples, _ = dec.pop(FRAME)
                    self.played.append(np.asarray(samples, np.float32))
                    self.timeline.on_play(dec, due)
                i += 1

        await asyncio.gather(speak(), listen(), play())

    def frame_offset(self, i: int) -> int:
        return (i * FRAME) % (len(self.pcm) - FRAME)

    def sent_signal(self, samples: int) -> np.ndarray:
        """What the sender captured, `samples` long: the frames it encoded, dither
        included (against the speech without it, the dither alone would cap wideband
        PESQ near 3.3), then the speech it would have sent next."""
        frames = -(-samples // FRAME)
        return np.concatenate(self.captured[:frames] + [
            self.pcm[o: o + FRAME] for o in map(self.frame_offset, range(len(self.captured), frames))])[:samples]

    def counters(self) -> dict[str, int]:
        """The jitter buffers' counters, summed over the sending peers."""
        total: dict[str, int] = {}
        for dec in self.decoders.values():
            for k, v in dec.dump()["decoder"]["jitter_buffer"].items():
                if isinstance(v, (int, float)):
                    total[k] = total.get(k, 0) + v
        return total

    def heard(self) -> list[int]:
        """Media time points that were played from a received packet (the
        playback clock also passes time points it conceals, maybe before
        their packet comes)."""
        t = self.timeline
        return sorted(tp for tp in t.received if tp in t.sent and t.played.get(tp, 0.0) >= t.received[tp])

    def delay(self, sent_from: float, sent_to: float) -> float | None:
        """Median time from sending to playing, of packets sent in the window."""
        t = self.timeline
        d = [t.played[tp] - t.sent[tp] for tp in self.heard() if sent_from <= t.sent[tp] < sent_to]
        return statistics.median(d) if d else None


@dataclass
class Recovery:
    fresh_after: float | None          # link back -> first voice sent after it plays (s)
    stale_played: int                  # packets played after it although sent > 0.3 s before it
    delay_before: float | None         # median send -> play before the outage (s)
    delay_after: float | None          # the same, from 5 s after the link returned

    def line(self) -> str:
        def ms(x):
            return "-" if x is None else f"{x * 1000:.0f} ms"
        return (f"fresh voice plays {ms(self.fresh_after)} after the link returned; "
                f"stale packets played after it {self.stale_played}; "
                f"listener delay {ms(self.delay_before)} before, {ms(self.delay_after)} after")


def recovery(way: OneWay, outage_start: float, link_back: float, settle: float = 5.0) -> Recovery:
    t = way.timeline
    after = [tp for tp in way.heard() if t.sent[tp] >= link_back]
    if not after:
        return Recovery(None, 0, way.delay(outage_start - 3, outage_start), None)
    fresh = min(after, key=lambda tp: t.played[tp])
    stale = [tp for tp in way.heard()
             if t.played[tp] > t.played[fresh] and t.sent[tp] < t.sent[fresh] - 0.3]
    return Recovery(t.played[fresh] - link_back, len(stale),
                    way.delay(outage_start - 3, outage_start),
                    way.delay(link_back + settle, link_back + settle + 5))


def process_figures() -> dict[str, float]:
    """RSS (MB), threads and open file descriptors of this process."""
    rss = 0.0
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                rss = int(line.split()[1]) / 1024
    return {"rss_mb": rss, "threads": len(os.listdir("/proc/self/task")),
            "fds": len(os.listdir("/proc/self/fd"))}
