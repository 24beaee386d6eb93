"""Audio and timing helpers of voice_call.py (numpy only, besides PESQ): WAV
files, speech from espeak-ng, band-limited resampling, where a signal
reappears in a recording, the wideband PESQ score, and a timeline of every
voice packet from capture to playback."""
from __future__ import annotations

import collections
import subprocess
import wave
from typing import Any

import numpy as np
import numpy.typing as npt

import velk_voice

RATE = 48000
FRAME = RATE // 50            # 20 ms, the encoder's block
FRAME_S = FRAME / RATE

Pcm = npt.NDArray[np.float32]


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
    return resample(pcm.reshape(-1, channels).mean(axis=1), rate, RATE)


def write_wav(path: str, pcm: Pcm) -> None:
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(RATE)
        w.writeframes((np.clip(pcm, -1, 1) * 32767).astype("<i2").tobytes())


def speech(path: str, text: str) -> Pcm:
    """`text` spoken by espeak-ng, at 48 kHz."""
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


def media_clock(enc_or_dec: velk_voice.VelkEncoder | velk_voice.VelkDecoder) -> int:
    """Time point of the last encoded (encoder) or the last popped (decoder) frame."""
    d = enc_or_dec.dump()
    return int(d["encoder" if "encoder" in d else "decoder"]["timestamp"])


class Timeline:
    """When each voice packet (by its media time point) was captured, sent,
    received and played. Received datagrams are matched to sent ones by their
    last bytes (Opus payload, untouched by the room)."""

    def __init__(self) -> None:
        self.captured: dict[int, float] = {}
        self.sent: dict[int, float] = {}
        self.received: dict[int, float] = {}
        self.played: dict[int, float] = {}
        self._in_flight: dict[bytes, collections.deque[int]] = collections.defaultdict(collections.deque)
        self._recent: collections.OrderedDict[bytes, int] = collections.OrderedDict()  # key -> time point
        self._copies = 0
        self.last_sent: int | None = None

    def on_send(self, enc: velk_voice.VelkEncoder, datagram: bytes, captured: float, now: float) -> None:
        d = enc.dump()["encoder"]
        key = datagram[-8:]
        if d["redundancy"]["copies_sent"] != self._copies:
            # A copy of a datagram sent 40 ms ago (redundancy under loss): its first sending counts.
            self._copies = d["redundancy"]["copies_sent"]
            if key in self._recent:
                self._in_flight[key].append(self._recent[key])
            return
        tp = int(d["timestamp"])
        self._recent[key] = tp
        while len(self._recent) > 8:
            self._recent.popitem(last=False)
        self._in_flight[key].append(tp)
        self.captured[tp], self.sent[tp], self.last_sent = captured, now, tp

    def on_receive(self, datagram: bytes, now: float) -> None:
        queue = self._in_flight[datagram[-8:]]
        if queue:
            self.received.setdefault(queue.popleft(), now)  # a datagram or its copy, whichever came first

    def on_play(self, dec: velk_voice.VelkDecoder, started: float) -> bool:
        """Records the frame B's playback starts at `started`; True when it is the last one sent."""
        tp = media_clock(dec)
        self.played.setdefault(tp, started)
        return tp == self.last_sent

    def parts_ms(self, lookahead_samples: int) -> dict[str, float]:
        """Mean time of each stage of the path, in milliseconds (means, so that
        the stages add up to the mean time from capture to playback)."""
        got = [tp for tp in self.received if tp in self.played]

        def mean(a: dict[int, float], b: dict[int, float]) -> float:
            return float(np.mean([b[tp] - a[tp] for tp in got])) * 1000 if got else float("nan")
        return {"frame": FRAME_S * 1000,
                "sending": mean(self.captured, self.sent),
                "network": mean(self.sent, self.received),
                "jitter buffer": mean(self.received, self.played),
                "Opus lookahead": lookahead_samples / RATE * 1000}

    def slowest(self) -> str:
        tps = [tp for tp in self.received if tp in self.captured]
        if not tps:
            return "none received"
        tp = max(tps, key=lambda t: self.received[t] - self.captured[t])
        return (f"sending {(self.sent[tp] - self.captured[tp]) * 1000:.1f}"
                f" + network {(self.received[tp] - self.sent[tp]) * 1000:.1f} ms")
