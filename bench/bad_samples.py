#!/usr/bin/env python3
"""Bad samples in a pipeline with every effect.

60 s of espeak-ng speech (pauses between the sentences) in white plus pink
noise at 5 dB SNR, interleaved stereo, through one pipeline holding audio
processing (high-pass filter, echo canceller, noise suppression High, gain
controller V2), voice isolation and voice activity (the network, defaults);
the same run once with three bad blocks (one NaN at 15 s, a block of +inf at
30 s, a block alternating +-1e30 at 45 s) and once without them. Compared, from
1 s after each bad block up to the next one (or the end):

- the output's noise level (RMS over the blocks where the clean speech is
  silent), with and without, and the difference in dB (goal: within 1 dB);
  "control" is the difference a legitimate change of the same three blocks
  (6 dB quieter) makes: the chain's own sensitivity to a 20 ms change;
- voice isolation's PESQ gain (wide band, on the same stretch) of a pipeline
  holding voice isolation alone, and the full chain's PESQ, with and without;
- voice activity: the share of speech blocks sent (not marked silent);
- each effect's status and "cleaned_samples" counters from the dump.

Needs a build with test hooks (velk_voice._testing: make build, then
PYTHONPATH=build/dev/python), espeak-ng and the pesq package.

usage: bad_samples.py [--snr DB] [--seconds N]
"""
import argparse
import json
import os
import shutil
import sys
import tempfile
from pathlib import Path

import numpy as np

import velk_voice as vv

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "python"))
from speech import espeak, resample  # noqa: E402

SR = 48000
BLOCK = 960  # frames
SENTENCES = [
    "The ferry leaves at half past nine, so pack the sandwiches tonight.",
    "Our neighbour keeps three goats and a very noisy rooster.",
    "Write the total at the bottom of the page and sign it twice.",
    "The storm knocked over the fence behind the garden shed.",
    "Bring a warm coat, the evenings up in the hills get cold.",
    "He counted the coins slowly and put them back into the jar.",
    "The choir practises every Tuesday in the hall next to the school.",
    "A small boat drifted past the lighthouse just before sunset.",
]
VOICES = ["en", "en-us", "en+f3", "en+m3"]
BAD = {15.0: ("NaN", "one NaN sample"), 30.0: ("+inf", "a block of +inf"), 45.0: ("1e30", "a block of +-1e30")}


def speech_track(seconds, tmp, rng):
    parts, total, i = [], 0, 0
    while total < seconds * SR:
        u = espeak(SENTENCES[i % len(SENTENCES)], Path(tmp), VOICES[i % len(VOICES)], 160)
        u = 0.3 * u / np.max(np.abs(u))
        gap = np.zeros(int(rng.uniform(0.6, 1.5) * SR))
        parts += [gap, u]
        total += len(gap) + len(u)
        i += 1
    x = np.concatenate(parts)[: seconds * SR]
    return x[: len(x) // BLOCK * BLOCK]


def noise(n, rng):
    white = rng.standard_normal(n)
    f = np.fft.rfftfreq(n, 1 / SR)
    pink = np.fft.irfft(np.fft.rfft(rng.standard_normal(n)) / np.sqrt(np.maximum(f, 20.0)), n)
    x = white / np.std(white) + pink / np.std(pink)
    return x / np.std(x)


def spoil(x, t, kind):
    b = int(t * SR) // BLOCK * BLOCK * 2
    block = x[b:b + 2 * BLOCK]
    if kind == "control":  # a legitimate change of the same block: 6 dB quieter
        block *= 0.5
    elif kind == "NaN":
        block[101] = np.nan
    elif kind == "+inf":
        block[:] = np.inf
    else:
        block[:] = np.where(np.arange(len(block)) % 4 < 2, 1e30, -1e30)


def make_pipeline(full):
    p = vv.VelkEncoder(vv.VelkAudioEncoderConfig(sample_rate=SR, stereo=True)).pipeline
    if full:
        NS, GC = vv.VelkNoiseSuppressionLevel, vv.VelkGainControllerVersion
        p.insert_apm(0, SR, True, vv.VelkApmConfig(echo_canceller=True, high_pass_filter=True,
                                                    noise_suppression_level=NS.High, gain_controller_version=GC.V2))
        p.insert_vi(1, vv.VelkViConfig())
        p.insert_vad(2, vv.VelkVadConfig())
    else:
        p.insert_vi(0, vv.VelkViConfig())
    return p


def run(pipeline, stereo):
    out, flags = vv._testing.pipeline_process(pipeline, stereo, flags=True)
    return np.asarray(out, np.float32)[0::2], np.asarray(flags)


def delay_of(x, y, max_lag=8 * BLOCK):
    """Lag (samples) of y behind x, from the cross-correlation of 10 s."""
    a, b = x[SR:11 * SR], y[SR:11 * SR + max_lag]
    c = [np.dot(a, b[k:k + len(a)]) for k in range(0, max_lag, 48)]
    k0 = int(np.argmax(c)) * 48
    fine = [np.dot(a, b[k:k + len(a)]) for k in range(max(0, k0 - 48), k0 + 48)]
    return max(0, k0 - 48) + int(np.argmax(fine))


def pesq_wb(ref, deg):
    from pesq import pesq
    return pesq(16000, resample(ref, SR, 16000), resample(deg, SR, 16000), "wb")


def db(v):
    return 20 * np.log10(max(v, 1e-9))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--snr", type=float, default=5.0)
    ap.add_argument("--seconds", type=int, default=60)
    args = ap.parse_args()
    if not hasattr(getattr(vv, "_testing", None), "pipeline_process"):
        print("bad_samples: needs a build with test hooks (PYTHONPATH=build/dev/python); skipped")
        return
    if shutil.which("espeak-ng") is None:
        print("bad_samples: espeak-ng is not installed; skipped")
        return
    rng = np.random.default_rng(36)
    with tempfile.TemporaryDirectory() as tmp:
        clean = speech_track(args.seconds, tmp, rng)
    nz = noise(len(clean), rng)
    p_s = np.mean(clean[np.abs(clean) > 0] ** 2) if np.any(clean) else 1.0
    noisy = (clean + nz * np.sqrt(p_s / 10 ** (args.snr / 10))).astype(np.float32)
    stereo = np.repeat(noisy, 2).astype(np.float32)
    spoiled = stereo.copy()
    bad_times = [t for t in sorted(BAD) if t < args.seconds]
    control = stereo.copy()
    for t in bad_times:
        spoil(spoiled, t, BAD[t][0])
        spoil(control, t, "control")

    results = {}
    for full in (True, False):
        for with_bad in (False, True):
            p = make_pipeline(full)
            y, flags = run(p, spoiled if with_bad else stereo)
            results[(full, with_bad)] = (y, flags, json.loads(p.dump()))
    p = make_pipeline(True)
    y, flags = run(p, control)
    results[(True, "control")] = (y, flags, json.loads(p.dump()))

    # Blocks where the clean speech is silent (noise only), and speech blocks.
    n_blocks = len(clean) // BLOCK
    e = np.sqrt(np.mean(clean[: n_blocks * BLOCK].reshape(n_blocks, BLOCK) ** 2, axis=1))
    silent_blocks = e < 1e-4
    speech_blocks = e > 0.02

    d_full = delay_of(noisy, results[(True, False)][0])
    d_vi = delay_of(noisy, results[(False, False)][0])
    print(f"{args.seconds} s of speech at {args.snr:g} dB SNR; bad blocks at "
          + ", ".join(f"{t:g} s ({BAD[t][1]})" for t in bad_times)
          + f"; chain delay {d_full} samples, voice isolation alone {d_vi}")
    print(f"{'stretch':>12} | {'noise dB without':>16} {'with':>7} {'diff':>6} {'control':>7} | "
          f"{'VI PESQ gain without':>20} {'with':>6} | {'chain PESQ without':>18} {'with':>6} | "
          f"{'VAD sent without':>16} {'with':>6}")
    worst_noise, worst_gain, worst_control = 0.0, 0.0, 0.0
    edges = bad_times + [args.seconds]
    for i, t in enumerate(bad_times):
        a, b = int((t + 1.0) * SR) // BLOCK, int(edges[i + 1] * SR) // BLOCK
        row = []
        # Noise level of the full chain's output on noise-only blocks.
        levels = []
        for with_bad in (False, True, "control"):
            y = results[(True, with_bad)][0][d_full:]
            blocks = [k for k in range(a, b) if silent_blocks[k] and (k + 1) * BLOCK <= len(y)]
            seg = np.concatenate([y[k * BLOCK:(k + 1) * BLOCK] for k in blocks])
            levels.append(db(np.sqrt(np.mean(seg.astype(np.float64) ** 2))))
        diff = levels[1] - levels[0]
        worst_noise = max(worst_noise, abs(diff))
        worst_control = max(worst_control, abs(levels[2] - levels[0]))
        # PESQ on the stretch: voice isolation alone (gain over the noisy input) and the chain.
        lo, hi = a * BLOCK, b * BLOCK - 2 * SR // 10
        base = pesq_wb(clean[lo:hi], noisy[lo:hi])
        gains, chain = [], []
        for with_bad in (False, True):
            y = results[(False, with_bad)][0]
            gains.append(pesq_wb(clean[lo:hi], y[lo + d_vi:hi + d_vi]) - base)
            y = results[(True, with_bad)][0]
            chain.append(pesq_wb(clean[lo:hi], y[lo + d_full:hi + d_full]))
        worst_gain = max(worst_gain, abs(gains[1] - gains[0]))
        # Voice activity: share of speech blocks sent (flag 1), allowing for the delay.
        sent = []
        shift = d_full // BLOCK
        for with_bad in (False, True):
            flags = results[(True, with_bad)][1]
            ks = [k for k in range(a, b) if speech_blocks[k] and k + shift < len(flags)]
            sent.append(np.mean([flags[k + shift] == 1 for k in ks]))
        print(f"{t + 1:5.0f}-{edges[i + 1]:<4.0f}s | {levels[0]:16.1f} {levels[1]:7.1f} {diff:+6.2f} "
              f"{levels[2] - levels[0]:+7.2f} | "
              f"{gains[0]:20.2f} {gains[1]:6.2f} | {chain[0]:18.2f} {chain[1]:6.2f} | "
              f"{sent[0]:16.2f} {sent[1]:6.2f}")
    print(f"worst noise level difference {worst_noise:.2f} dB (goal < 1; control, the same blocks 6 dB "
          f"quieter instead: {worst_control:.2f} dB), "
          f"worst change of voice isolation's PESQ gain {worst_gain:.3f}")
    for full in (True, False):
        name = "chain" if full else "voice isolation alone"
        for e in results[(full, True)][2]:
            status = e.get("status", "ok") if e["type"] != "vi" else ("failed" if e["failed"] else e["status"])
            counts = e["cleaned_samples"]
            extra = {k: e[k] for k in ("errors", "failures", "resets") if k in e}
            print(f"{name:>22} {e['type']:>3}: status {status}, cleaned {counts}, {extra}")


if __name__ == "__main__":
    main()
