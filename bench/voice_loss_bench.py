"""Voice under loss: wideband PESQ of espeak-ng speech sent through our encoder,
a simulated lossy or jittery path and our decoder with its jitter buffer, next
to raw libopus (same encoder settings for each frame, decoding the frames that
arrived, with in-band FEC from the next packet or concealment) measured in the
same run.

The sender pops its encoder until it is empty every 20 ms and feeds it the
path's cumulative sent/lost datagram counts once a second, as an application
does with a room's stats (VelkEncoder.observe_path_loss); the path's loss
applies to every datagram on the wire, copies included. "ours" is the default
(redundancy follows the expected loss); "no copies" is the same fed encoder
with redundancy pinned off (VelkEncoder.pin_redundancy(False)); "unfed" keeps
the configured starting expected loss. Playback runs our decoder with its
jitter buffer, so a copy counts only if it reaches the buffer before its frame
is due (the buffer's adaptive lead decides that). The bit
rates count datagram bytes (the room's header and the Opus payload), not
QUIC, UDP and IP headers.

    PYTHONPATH=build/dev/python:. python bench/voice_loss_bench.py [--paths "random 10 %" ...]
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

    def set_bitrate(self, e, bitrate):
        self.ctl(self.lib.opus_encoder_ctl, e, SET_BITRATE, bitrate)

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

class LossyPath:
    """Decides for every datagram on the wire, copies included, whether it is lost, and its one-way
    delay. Losses come from one of: independent random loss (`random`), bursts of `burst` consecutive
    datagrams (`burst`), or outages that take everything sent within `outage_ms` (`outage_ms`); each
    kind is set so that about `loss` of the datagrams are lost."""

    def __init__(self, seed, loss=0.0, burst=0, outage_ms=0, jitter=False):
        self.rng = np.random.default_rng(seed)
        self.loss, self.burst, self.outage_frames, self.jitter = loss, burst, outage_ms // 20, jitter
        self.left = 0          # datagrams left in the current burst
        self.down_until = -1   # outages: frames up to this one are down
        self.decided = -1      # outages: the last frame whose send instant was decided

    @staticmethod
    def _start(loss, length):  # a burst of `length` starts with this probability: loss = l q / (1 + (l - 1) q)
        return loss / (length - (length - 1) * loss)

    def lost(self, frame):
        if self.outage_frames:
            while self.decided < frame:  # one draw per 20 ms send instant
                self.decided += 1
                if self.decided > self.down_until and self.rng.random() < self._start(self.loss, self.outage_frames):
                    self.down_until = self.decided + self.outage_frames - 1
            return frame <= self.down_until
        if self.burst:
            if self.left:
                self.left -= 1
                return True
            if self.rng.random() < self._start(self.loss, self.burst):
                self.left = self.burst - 1
                return True
            return False
        return self.loss > 0 and self.rng.random() < self.loss

    def delay_ms(self):
        return self.rng.uniform(10.0, 70.0) if self.jitter else 20.0


PATHS = {
    "clean": {},
    "random 5 %": {"loss": 0.05},
    "random 10 %": {"loss": 0.10},
    "random 20 %": {"loss": 0.20},
    "bursts of 3, ~10 %": {"loss": 0.10, "burst": 3},
    "40 ms outages, ~10 %": {"loss": 0.10, "outage_ms": 40},
    "60 ms outages, ~10 %": {"loss": 0.10, "outage_ms": 60},
    "jitter 40 +- 30 ms": {"jitter": True},
}


def run_ours(speech, path, feed, redundancy=True):
    """One call: our encoder (popped until empty every 20 ms, as the README's send loop does), the
    path, our decoder with its jitter buffer. Returns the played signal, the Opus settings in force
    for each frame, the frames that arrived at all (original or copy), the jitter buffer's counters,
    and the datagrams and bytes sent."""
    enc = vv.VelkEncoder(vv.VelkAudioEncoderConfig(sample_rate=48000))
    if not redundancy:
        enc.pin_redundancy(False)  # never copies
    dec = vv.VelkDecoder(vv.VelkAudioDecoderConfig(sample_rate=48000))
    arrivals = []  # (arrival ms, order, datagram)
    settings = []  # (bitrate, Opus expected loss) per frame
    frame_of = {}
    arrived = set()
    sent = lost = nbytes = 0
    n = len(speech) // FRAME
    for i in range(n):
        opus = enc.dump()["encoder"]["opus"]
        settings.append((int(opus["bitrate"][5:-1]), opus["packet_loss_perc"]))
        enc.push(speech[i * FRAME:(i + 1) * FRAME])
        while (r := enc.pop()) is not None:
            datagram = r[0]
            frame = frame_of.setdefault(datagram, i)
            sent += 1
            nbytes += len(datagram)
            if path.lost(i):
                lost += 1
            else:
                arrivals.append((i * 20.0 + path.delay_ms(), sent, datagram))
                arrived.add(frame)
        if feed and (i + 1) % 50 == 0:
            enc.observe_path_loss(sent, 100.0 * lost / sent)
    arrivals.sort()
    frames, k = [], 0
    # Playback ticks half a frame after the sender's clock, like the demo's.
    for tick in range(n + 8):
        now = tick * 20.0 + 10.0
        while k < len(arrivals) and arrivals[k][0] <= now:
            dec.push(arrivals[k][2])
            k += 1
        frames.append(np.asarray(dec.pop(FRAME)[0], dtype=np.float32))
    jb = dict(dec.dump()["decoder"]["jitter_buffer"], extra_lead=dec.dump()["decoder"]["lead"]["extra_frames"])
    return np.concatenate(frames), settings, arrived, jb, (sent, lost, nbytes), enc.packet_loss_perc


def run_raw(raw, speech, settings, arrived):
    """Raw libopus with the settings ours had for each frame, decoding every frame that arrived."""
    e = raw.encoder(*settings[0])
    packets = []
    for i in range(len(speech) // FRAME):
        raw.set_bitrate(e, settings[i][0])
        raw.set_loss(e, settings[i][1])
        packets.append(raw.encode(e, speech[i * FRAME:(i + 1) * FRAME] * np.float32(0.70710677)))
    raw.lib.opus_encoder_destroy(e)
    return raw.decode_all(packets, {i for i in range(len(packets)) if i not in arrived})


def wb_pesq(ref48, deg48):
    ref = resample(ref48.astype(np.float64), 48000, 16000)
    deg = resample(deg48.astype(np.float64), 48000, 16000)
    n = min(len(ref), len(deg))
    return pesq(16000, ref[:n], deg[:n], "wb")


BITRATE = vv.VelkAudioEncoderConfig().bitrate_bps


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--seed", type=int, default=7)
    ap.add_argument("--paths", nargs="*", help="names of the paths to run (default: all)")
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
    print("ours: the default, fed its measured loss (copies when it calls for them); raw: libopus at ours' "
          "settings, decoding what arrived; no copies: fed, redundancy pinned off; unfed: the default keeping the "
          "starting expected loss")
    print(f"{'path':<22}{'lost':>6}  {'ours':>5} {'raw':>5} {'diff':>6}  {'no copies':>9} {'raw':>5} {'unfed':>5}  "
          f"{'exp.':>4}  {'kbit/s':>6} {'dgram/s':>7} {'no copies':>9}  jitter buffer (lost / FEC / rewinds / late / extra lead)")
    for name, kw in PATHS.items():
        if args.paths and name not in args.paths:
            continue
        ours, settings, arrived, jb, (sent, lost, nbytes), expected = run_ours(speech, LossyPath(args.seed, **kw), True)
        o = wb_pesq(speech, ours)
        r = wb_pesq(speech, run_raw(raw, speech, settings, arrived))
        plain, psettings, parrived, _, (psent, _, pbytes), _ = run_ours(speech, LossyPath(args.seed, **kw), True,
                                                                        redundancy=False)
        praw = wb_pesq(speech, run_raw(raw, speech, psettings, parrived))
        unfed = run_ours(speech, LossyPath(args.seed, **kw), False)[0]
        secs = n * 0.02
        print(f"{name:<22}{100 * lost / sent:5.1f}%  {o:5.2f} {r:5.2f} {o - r:+6.2f}  {wb_pesq(speech, plain):9.2f} {praw:5.2f} "
              f"{wb_pesq(speech, unfed):5.2f}  {expected:>3}%  {8 * nbytes / secs / 1000:6.1f} {sent / secs:7.1f} "
              f"{8 * pbytes / secs / 1000:6.1f} kb  {jb['audio_lost']} / {jb['audio_lost_fec']} / {jb['rewinds']} / "
              f"{jb['packets_too_late']} / +{jb['extra_lead']}", flush=True)


if __name__ == "__main__":
    main()
