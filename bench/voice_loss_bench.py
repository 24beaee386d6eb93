"""Voice under loss: wideband PESQ of espeak-ng speech sent through our encoder,
a simulated lossy or jittery path and our decoder with its jitter buffer, next
to raw libopus (same encoder settings, same lost packets, decoded with in-band
FEC from the next packet or concealment) measured in the same run.

The sender feeds its encoder the path's cumulative sent/lost counts once a
second, as an application does with a room's stats (VelkEncoder.observe_path_loss);
the "unfed" column keeps the configured expected loss instead. Each row prints
both scores and ours minus raw.

    PYTHONPATH=build/dev/python:. python bench/voice_loss_bench.py [--seconds-of-speech N]
"""
import argparse
import ctypes
import ctypes.util
import sys
import tempfile
from pathlib import Path

import numpy as np
from pesq import pesq

import velk_voice as vv

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "python"))
from speech import espeak, resample  # noqa: E402

FRAME = 960  # 20 ms at 48 kHz
SENTENCES = [
    "The quick brown fox jumps over the lazy dog while the children watch from the garden.",
    "Please call me back tomorrow afternoon, I will be in the office until five o'clock.",
    "Seven hundred and twenty three ships sailed across the northern sea last winter.",
    "My sister bought fresh bread, cheese and a bottle of milk at the market on Sunday.",
    "When the rain stopped, we walked along the river and counted the boats going by.",
    "Could you send the report before the meeting, so everyone has time to read it?",
]

# ---- raw libopus through ctypes, with the settings our encoder and decoder apply ------------

OPUS_OK = 0
SET_BITRATE, SET_MAX_BANDWIDTH, SET_VBR, SET_COMPLEXITY, SET_INBAND_FEC = 4002, 4004, 4006, 4010, 4012
SET_PACKET_LOSS_PERC, SET_VBR_CONSTRAINT, SET_SIGNAL = 4014, 4020, 4024
APPLICATION_VOIP, SIGNAL_VOICE, BANDWIDTH_WIDEBAND = 2048, 3001, 1103
DECODER_COMPLEXITY = 5  # what our decoder asks for (the neural concealment where built in)


class RawOpus:
    def __init__(self):
        self.lib = ctypes.CDLL(ctypes.util.find_library("opus") or "libopus.so.0")
        lib = self.lib
        lib.opus_get_version_string.restype = ctypes.c_char_p
        lib.opus_encoder_create.restype = ctypes.c_void_p
        lib.opus_encoder_create.argtypes = [ctypes.c_int, ctypes.c_int, ctypes.c_int, ctypes.POINTER(ctypes.c_int)]
        lib.opus_decoder_create.restype = ctypes.c_void_p
        lib.opus_decoder_create.argtypes = [ctypes.c_int, ctypes.c_int, ctypes.POINTER(ctypes.c_int)]
        lib.opus_encode_float.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_int, ctypes.c_void_p,
                                          ctypes.c_int]
        lib.opus_decode_float.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int, ctypes.c_void_p,
                                          ctypes.c_int, ctypes.c_int]
        lib.opus_encoder_destroy.argtypes = [ctypes.c_void_p]
        lib.opus_decoder_destroy.argtypes = [ctypes.c_void_p]
        self.version = lib.opus_get_version_string().decode()

    def ctl(self, fn, handle, request, value):
        return fn(ctypes.c_void_p(handle), ctypes.c_int(request), ctypes.c_int(value))

    def encoder(self, bitrate, loss_perc):
        err = ctypes.c_int()
        e = self.lib.opus_encoder_create(48000, 1, APPLICATION_VOIP, ctypes.byref(err))
        c = self.lib.opus_encoder_ctl
        if self.ctl(c, e, SET_INBAND_FEC, 2) != OPUS_OK:
            self.ctl(c, e, SET_INBAND_FEC, 1)
        for request, value in ((SET_VBR, 0), (SET_VBR_CONSTRAINT, 0), (SET_PACKET_LOSS_PERC, loss_perc),
                               (SET_BITRATE, bitrate), (SET_SIGNAL, SIGNAL_VOICE),
                               (SET_MAX_BANDWIDTH, BANDWIDTH_WIDEBAND)):
            assert self.ctl(c, e, request, value) == OPUS_OK, request
        return e

    def set_loss(self, e, perc):
        self.ctl(self.lib.opus_encoder_ctl, e, SET_PACKET_LOSS_PERC, perc)

    def encode(self, e, mono):
        out = (ctypes.c_ubyte * 1270)()
        pcm = np.ascontiguousarray(mono, dtype=np.float32)
        n = self.lib.opus_encode_float(e, pcm.ctypes.data, FRAME, out, 1270)
        assert n > 0, n
        return bytes(out[:n])

    def decode_all(self, packets, lost):
        """Plays every frame: a received packet, else FEC from the next packet when it arrived, else
        concealment. Returns mono (the left channel) at 48 kHz."""
        err = ctypes.c_int()
        d = self.lib.opus_decoder_create(48000, 2, ctypes.byref(err))
        self.ctl(self.lib.opus_decoder_ctl, d, SET_COMPLEXITY, DECODER_COMPLEXITY)
        out = np.zeros(2 * FRAME, dtype=np.float32)
        frames = []
        for i, p in enumerate(packets):
            if i not in lost:
                n = self.lib.opus_decode_float(d, p, len(p), out.ctypes.data, FRAME, 0)
            elif i + 1 < len(packets) and i + 1 not in lost:
                n = self.lib.opus_decode_float(d, packets[i + 1], len(packets[i + 1]), out.ctypes.data, FRAME, 1)
            else:
                n = self.lib.opus_decode_float(d, None, 0, out.ctypes.data, FRAME, 0)
            assert n == FRAME, n
            frames.append(out[0::2] * np.float32(1.4142135))
        self.lib.opus_decoder_destroy(d)
        return np.concatenate(frames)


# ---- the path ------------------------------------------------------------------------------

def loss_patterns(n, rng):
    """name -> (set of lost packet indices, per-packet one-way delay in ms)."""
    fixed = np.full(n, 20.0)
    out = {"clean": (set(), fixed)}
    for p in (5, 10, 20):
        out[f"random {p} %"] = ({i for i in range(n) if rng.random() < p / 100}, fixed)
    lost, i = set(), 0
    start = 0.10 / 2.8  # a burst of 3 starts with this probability: 3q / (1 + 2q) = 10 % lost
    while i < n:
        if rng.random() < start:
            lost.update(range(i, min(n, i + 3)))
            i += 3
        else:
            i += 1
    out["bursts of 3, ~10 %"] = (lost, fixed)
    out["jitter 40 +- 30 ms"] = (set(), rng.uniform(10.0, 70.0, n))
    return out


def run_ours(speech, lost, delay_ms, feed):
    enc = vv.VelkEncoder(vv.VelkAudioEncoderConfig(sample_rate=48000))
    dec = vv.VelkDecoder(vv.VelkAudioDecoderConfig(sample_rate=48000))
    sent = []  # (arrival ms, index, datagram)
    losses = []  # expected loss in force for each packet
    n_lost = 0
    for i in range(len(speech) // FRAME):
        enc.push(speech[i * FRAME:(i + 1) * FRAME])
        r = enc.pop()
        assert r is not None
        losses.append(enc.packet_loss_perc)
        if i in lost:
            n_lost += 1
        else:
            sent.append((i * 20.0 + delay_ms[i], i, r[0]))
        if feed and (i + 1) % 50 == 0:
            enc.observe_path_loss(i + 1, 100.0 * n_lost / (i + 1))
    sent.sort()
    frames, k = [], 0
    # Playback ticks half a frame after the sender's clock, like the demo's.
    for tick in range(len(speech) // FRAME + 8):
        now = tick * 20.0 + 10.0
        while k < len(sent) and sent[k][0] <= now:
            dec.push(sent[k][2])
            k += 1
        frames.append(np.asarray(dec.pop(FRAME)[0], dtype=np.float32))
    jb = dec.dump()["decoder"]["jitter_buffer"]
    return np.concatenate(frames), losses, jb


def run_raw(raw, speech, lost, losses):
    e = raw.encoder(BITRATE, losses[0])
    packets = []
    for i in range(len(speech) // FRAME):
        raw.set_loss(e, losses[i])
        # Our encoder codes the mid of the stereo block it builds from mono input: the input x 0.70710677.
        packets.append(raw.encode(e, speech[i * FRAME:(i + 1) * FRAME] * np.float32(0.70710677)))
    raw.lib.opus_encoder_destroy(e)
    return raw.decode_all(packets, lost)


def wb_pesq(ref48, deg48):
    ref = resample(ref48.astype(np.float64), 48000, 16000)
    deg = resample(deg48.astype(np.float64), 48000, 16000)
    n = min(len(ref), len(deg))
    return pesq(16000, ref[:n], deg[:n], "wb")


BITRATE = vv.VelkAudioEncoderConfig().bitrate_bps


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--seed", type=int, default=7)
    args = ap.parse_args()
    raw = RawOpus()
    with tempfile.TemporaryDirectory() as t:
        parts = [np.concatenate([espeak(s, Path(t)) * 0.8, np.zeros(9600)]) for s in SENTENCES]
    speech = np.concatenate(parts).astype(np.float32)
    speech = speech[:len(speech) // FRAME * FRAME]
    n = len(speech) // FRAME
    cfg = vv.VelkAudioEncoderConfig()
    print(f"{raw.version}; {n * 0.02:.1f} s of espeak-ng speech; default voice config: {cfg.bitrate_bps} bit/s, "
          f"start expected loss {cfg.packet_loss_perc} %")
    print(f"{'path':<22}{'lost':>6}  {'ours':>5} {'raw':>5} {'diff':>6}  {'unfed':>5} {'raw':>5}  "
          f"{'exp. loss':>9}  jitter buffer (lost / from FEC / rewinds)")
    rng = np.random.default_rng(args.seed)
    for name, (lost, delay) in loss_patterns(n, rng).items():
        row = []
        for feed in (True, False):
            ours, losses, jb = run_ours(speech, lost, delay, feed)
            ref = run_raw(raw, speech, lost, losses)
            row.append((wb_pesq(speech, ours), wb_pesq(speech, ref), losses, jb))
        (o, r, losses, jb), (ou, ru, _, _) = row
        print(f"{name:<22}{100 * len(lost) / n:5.1f}%  {o:5.2f} {r:5.2f} {o - r:+6.2f}  {ou:5.2f} {ru:5.2f}  "
              f"{losses[-1]:>7} %  {jb['audio_lost']} / {jb['audio_lost_fec']} / {jb['rewinds']}", flush=True)


if __name__ == "__main__":
    main()
