#!/usr/bin/env python3
"""Quality of the voice activity detector on audio this machine makes.

Speech comes from espeak-ng (several voices and speeds, pauses between
utterances); noises are synthetic: white and pink (stationary), babble from
mixed espeak-ng talkers, music-like chords and keyboard-like clicks
(non-stationary). Speech is mixed with each noise at 0, 5 and 15 dB SNR;
each noise is also played alone. Nothing here was used to build the model:
scripts/train-vad-model uses other languages, voices, texts, noise recipes and
seeds, and checks that its voice lists stay disjoint from the ones here.

Reported per condition, for each model compared (by default the compiled-in
default model and the RNNoise reference model): frame-level ROC AUC of the
detector's probability, and of an energy-only detector (frame log energy of the noisy signal), frame
accuracy at probability 0.5, and, with the effect's default thresholds
(attack 0.9, release 0.8, 15-block hold), the share of speech blocks
transmitted; for noise alone the false-activation rate of frames (p >= 0.9) and
of blocks through the effect's state machine.

usage: vad_eval.py [--probe PATH] [--seconds N] [--models default,reference]
The probe is `bench_vad --probe` (built by `make bench`); VELK_VAD_PROBE overrides.
A model is "default", "reference" or a file of int8 weights
(scripts/train-vad-model --blob).
"""
import argparse
import glob
import os
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

import numpy as np

SR = 48000
FRAME = 480
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "python"))
from speech import espeak, resample  # noqa: E402  (the tests' espeak-ng speech at 48 kHz)

TEST_SENTENCES = [
    "The morning train was late again, so we walked to the old bridge instead.",
    "Could you send me the numbers before the meeting starts on Thursday?",
    "She painted the kitchen a pale shade of green and hung three small pictures.",
    "If the weather holds, the harvest should be finished by the end of the week.",
    "Nobody expected the quiet student to win the chess tournament.",
    "Turn left at the second light and park behind the yellow building.",
    "The recipe needs two eggs, a cup of flour and a pinch of salt.",
    "We will test the new speakers in the large hall tomorrow afternoon.",
    "His grandfather repaired clocks for forty years in a tiny shop by the harbour.",
    "Please remember to lock the back door when you leave tonight.",
    "Seven ships sailed north through the fog without a single light.",
    "The library closes early on public holidays and opens late on Sundays.",
]
TEST_VOICES = ["en", "en-us", "en+f3", "en+m3", "en-us+f2", "en+m7", "en-gb-scotland", "en+f4"]

BABBLE_TEXTS = [
    ("de", "Wir haben gestern lange über das neue Projekt gesprochen und noch keine Lösung gefunden."),
    ("fr", "Il faut absolument que nous trouvions une salle plus grande pour la réunion de lundi."),
    ("es", "Mi hermana vive cerca del mercado y siempre compra fruta fresca por la mañana."),
    ("it", "La settimana prossima andremo in montagna se il tempo sarà abbastanza bello."),
    ("nl", "De fietsen staan achter het station en de sleutels liggen op de tafel."),
    ("pt", "O professor explicou a lição duas vezes, mas ainda ficaram muitas perguntas."),
    ("sv", "Vi åker till landet i sommar och bor i ett litet rött hus vid sjön."),
    ("pl", "Jutro rano musimy wcześnie wstać, bo pociąg odjeżdża o szóstej."),
]


def frame_db(x):
    n = len(x) // FRAME
    e = np.mean(x[: n * FRAME].reshape(n, FRAME) ** 2, axis=1)
    return 10 * np.log10(e + 1e-12)


def active_rms(x):
    db = frame_db(x)
    top = np.percentile(db, 95)
    act = db > top - 30
    return np.sqrt(np.mean(10 ** (db[act] / 10)))


def speech_track(rng, tmp, seconds):
    parts, total = [], 0
    i = 0
    while total < seconds * SR:
        text = TEST_SENTENCES[i % len(TEST_SENTENCES)]
        voice = TEST_VOICES[i % len(TEST_VOICES)]
        u = espeak(text, Path(tmp), voice, int(rng.integers(140, 200)))
        u = u / active_rms(u) * 10 ** (-26 / 20)  # active level -26 dBFS
        gap = np.zeros(int(rng.uniform(0.5, 1.8) * SR))
        parts += [gap, u]
        total += len(gap) + len(u)
        i += 1
    parts.append(np.zeros(SR))
    x = np.concatenate(parts)
    return x[: len(x) // FRAME * FRAME]


def labels_of(clean, fill_frames=10):
    """Speech frames: within 35 dB of the track's loud frames; pauses shorter than
    fill_frames (100 ms) between speech frames count as speech (word gaps)."""
    db = frame_db(clean)
    lab = db > np.percentile(db, 95) - 35
    idx = np.flatnonzero(lab)
    for a, b in zip(idx[:-1], idx[1:]):
        if 1 < b - a <= fill_frames:
            lab[a:b] = True
    return lab


def pink(rng, n):
    spec = np.fft.rfft(rng.standard_normal(n))
    f = np.arange(len(spec))
    spec[1:] /= np.sqrt(f[1:])
    spec[0] = 0
    return np.fft.irfft(spec, n)


def babble(rng, n, tmp):
    out = np.zeros(n)
    for voice, text in BABBLE_TEXTS[:6]:
        u = espeak(text, Path(tmp), voice, 170)
        u /= active_rms(u)
        reps = np.tile(np.concatenate([u, np.zeros(int(0.2 * SR))]), n // len(u) + 2)
        off = int(rng.integers(0, len(u)))
        out += reps[off: off + n]
    return out


def music(rng, n):
    out = np.zeros(n)
    t = 0
    scale = [220.0 * 2 ** (s / 12) for s in (0, 2, 3, 5, 7, 8, 10, 12, 14, 15)]
    while t < n:
        dur = int(rng.uniform(0.25, 0.6) * SR)
        tt = np.arange(dur) / SR
        env = np.exp(-tt * rng.uniform(2, 6)) * np.minimum(1, tt / 0.01)
        for f0 in rng.choice(scale, 3, replace=False):
            for h in range(1, 7):
                out[t: t + dur] += env[: n - t] * np.sin(2 * np.pi * f0 * h * tt[: n - t]) / h ** 1.5
        t += dur
    return out


def keyboard(rng, n):
    out = np.zeros(n)
    t = int(rng.integers(0, SR // 10))
    while t < n:
        for delay in (0, int(rng.uniform(0.06, 0.12) * SR)):  # press and release
            start = t + delay
            length = int(0.012 * SR)
            if start + length >= n:
                break
            burst = rng.standard_normal(length) * np.exp(-np.arange(length) / (0.002 * SR))
            burst = np.convolve(burst, [1, -0.9], mode="same")
            out[start: start + length] += burst * rng.uniform(0.5, 1.0)
        t += int(rng.uniform(0.08, 0.3) * SR)
    return out


def find_probe(arg):
    for cand in [arg, os.environ.get("VELK_VAD_PROBE"), os.path.join(ROOT, "build/bench/bench_vad")] + sorted(
            glob.glob(os.path.join(ROOT, "build/*/bench_vad"))):
        if cand and os.path.exists(cand):
            return cand
    sys.exit("vad_eval: bench_vad not found (run `make bench` or pass --probe)")


def probabilities(probe, x, tmp, model="default"):
    src, dst = os.path.join(tmp, "in.f32"), os.path.join(tmp, "out.f32")
    (x * 32768.0).astype("<f4").tofile(src)
    subprocess.run([probe, "--probe", src, dst, model], check=True)
    return np.fromfile(dst, dtype="<f4").astype(np.float64)


def auc(score, label):
    # Mann-Whitney U with average ranks for ties.
    order = np.argsort(score, kind="mergesort")
    ranks = np.empty(len(score))
    s = score[order]
    i = 0
    while i < len(s):
        j = i
        while j + 1 < len(s) and s[j + 1] == s[i]:
            j += 1
        ranks[order[i: j + 1]] = (i + j) / 2 + 1
        i = j + 1
    pos = label.sum()
    neg = len(label) - pos
    return (ranks[label].sum() - pos * (pos + 1) / 2) / (pos * neg)


def effect_decisions(p, attack=0.9, release=0.8, hold_blocks=15):
    """Per 20 ms block: transmitted (not silent) under the effect's state machine."""
    nb = len(p) // 2
    block_p = np.maximum(np.maximum(p[0: 2 * nb: 2], p[1: 2 * nb: 2]), 0)
    active, hold, out = False, 0, np.zeros(nb, dtype=bool)
    for b in range(nb):
        accepted = block_p[b] >= (release if active else attack)
        if accepted:
            active, hold = True, hold_blocks
        elif active:
            if hold > 0:
                hold -= 1
            else:
                active = False
        out[b] = active
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--probe")
    ap.add_argument("--seconds", type=float, default=60)
    ap.add_argument("--models", default="default,reference")
    args = ap.parse_args()
    if not shutil.which("espeak-ng"):
        sys.exit("vad_eval: espeak-ng is not installed")
    probe = find_probe(args.probe)
    models = args.models.split(",")
    names = [os.path.basename(m)[:10] for m in models]
    rng = np.random.default_rng(20261213)
    with tempfile.TemporaryDirectory() as tmp:
        clean = speech_track(rng, tmp, args.seconds)
        n = len(clean)
        lab = labels_of(clean)
        block_lab = lab[: len(lab) // 2 * 2].reshape(-1, 2).any(axis=1)
        noises = {
            "white": rng.standard_normal(n),
            "pink": pink(rng, n),
            "babble": babble(rng, n, tmp),
            "music": music(rng, n),
            "keyboard": keyboard(rng, n),
        }
        noises = {k: v / np.sqrt(np.mean(v ** 2)) for k, v in noises.items()}
        speech_level = active_rms(clean)
        print(f"evaluation set: {n / SR:.0f} s of speech track ({lab.mean() * 100:.0f}% speech frames), "
              f"{len(noises)} noises; probe {os.path.relpath(probe, ROOT)}")
        print("frame ROC AUC per model and of the energy-only detector; accuracy at p >= 0.5 and the share of "
              "speech blocks sent through the effect (defaults 0.9/0.8, 15-block hold) per model")
        head = "".join(f"{'AUC ' + m:>16}" for m in names) + f"{'AUC energy':>12}"
        head += "".join(f"{'acc ' + m:>16}" for m in names) + "".join(f"{'sent ' + m:>17}" for m in names)
        print(f"{'condition':<18}{head}")
        rows = [("clean", clean)]
        for name, v in noises.items():
            for snr in (15, 5, 0):
                rows.append((f"{name} {snr} dB", clean + v * speech_level * 10 ** (-snr / 20)))
        aucs = {m: [] for m in models}
        aucs_e = []
        for name, x in rows:
            e = frame_db(x)[: len(lab)]
            ae = auc(e, lab)
            cells, accs, sents = "", "", ""
            for m in models:
                p = probabilities(probe, x, tmp, m)[: len(lab)]
                av = auc(p, lab)
                if name != "clean":
                    aucs[m].append(av)
                sent = effect_decisions(p)
                cells += f"{av:>16.3f}"
                accs += f"{np.mean((p >= 0.5) == lab):>16.3f}"
                sents += f"{sent[block_lab[: len(sent)]].mean() * 100:>16.1f}%"
            if name != "clean":
                aucs_e.append(ae)
            print(f"{name:<18}{cells}{ae:>12.3f}{accs}{sents}")
        print(f"{'mean (noisy)':<18}" + "".join(f"{np.mean(aucs[m]):>16.3f}" for m in models) +
              f"{np.mean(aucs_e):>12.3f}")
        print()
        print("noise alone: frames with p >= 0.9 / blocks sent through the effect, per model")
        print(f"{'noise alone':<24}" + "".join(f"{m:>22}" for m in names))
        for level in (-30, -45):
            for name, v in noises.items():
                cells = ""
                for m in models:
                    p = probabilities(probe, v * 10 ** (level / 20), tmp, m)
                    sent = effect_decisions(p)
                    cells += f"{np.mean(p >= 0.9) * 100:>14.1f}% /{sent.mean() * 100:>5.1f}%"
                print(f"{name + f' {level} dBFS':<24}{cells}")
        encoder_section(clean, noises)


def encoder_counts(vv, x, with_vad):
    enc = vv.VelkEncoder(vv.VelkAudioEncoderConfig())
    if with_vad:
        enc.pipeline.insert_vad(0, vv.VelkVadConfig())
    sent = []
    for i in range(0, len(x) - 959, 960):
        enc.push(x[i:i + 960].tolist())
        while (out := enc.pop()) is not None:
            sent.append(out[2])
    return len(sent), sent.count(True)


def encoder_section(clean, noises):
    try:
        import velk_voice as vv
    except ImportError:
        return
    if not hasattr(vv, "VelkEncoder"):
        return
    print()
    print("encoder with the default voice activity configuration (datagrams / end-of-spurt packets)")
    print(f"{'input':<24}{'blocks':>8}{'no effect':>11}{'with effect':>13}{'spurts':>8}")
    inputs = [("speech with pauses", clean[: 30 * SR])]
    inputs += [(f"{k} alone -30 dBFS", v[: 10 * SR] * 10 ** (-30 / 20)) for k, v in noises.items()]
    for name, x in inputs:
        n0, _ = encoder_counts(vv, x, False)
        n1, eos = encoder_counts(vv, x, True)
        print(f"{name:<24}{len(x) // 960:>8}{n0:>11}{n1:>13}{eos:>8}")


if __name__ == "__main__":
    main()
