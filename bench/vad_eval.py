#!/usr/bin/env python3
"""Quality of the voice activity detector beside other detectors, on audio the model never heard.

Sets (--sets, all by default):
  synthetic  espeak-ng speech (several voices and speeds, pauses between utterances) with
             synthetic white, pink, babble, music-like and keyboard-like noise; the training
             uses other languages, voices, texts, noise recipes and seeds.
  dev        real recordings held back from the training: the prompts of a speaker the training
             never hears (ru_RU_f_IvrvoiceRU) and one in five prompts of the training speakers,
             with one music-on-hold track, one in five tracks of the training's game soundtracks
             and all of LinCity-NG's, which the training never plays. This is the set to look at
             while developing.
  accept     the English and French prompts (two professional speakers) and the music-on-hold
             tracks manolo_camp-morning_coffee and reno_project-system: kept for acceptance,
             never used to train or tune anything.
Real prompts and music come from Debian packages (G.722 decoded by the PyPI package G722, Ogg
Vorbis by sox, Ogg Opus by opusdec); real speech sets are mixed with real music and synthetic pink, keyboard and
white noise. Speech is mixed at 15, 5 and 0 dB SNR (noise RMS against the active speech level);
every noise is also played alone at -45, -30 and -20 dBFS.

Detectors: the models run by the probe (`default`, `reference` = RNNoise, or a file of int8
weights written by scripts/train-vad-model --blob), `silero` (Silero VAD: the ONNX model packaged
in the PyPI wheel silero-vad, run with onnxruntime on 32 ms windows at 16 kHz; install it with
`pip install --no-deps silero-vad`, nothing is downloaded from elsewhere) and the energy-only
detector (frame log energy of the noisy signal).

Reported per set: frame-level ROC AUC and the balanced accuracy of the 20 ms blocks the voice
activity effect sends (mean of the shares sent of the blocks a perfect detector would have it
send, speech with the effect's hold of 15 blocks and 2 blocks of pre-roll, and held of the
others), every detector with the same hold and pre-roll: our models at the effect's default
thresholds 0.9/0.8, Silero at its documented 0.5/0.35, energy as a volume gate at -40/-45 dBFS
(no pre-roll); on clean speech, how many pauses of 0.6 s or more end a talk spurt; for noise
alone, the share of blocks sent and how many are sent after the first second. With
--per-recording, also speech over each music recording of a real set on its own at 5 and 0 dB
(the mixed music row plays only the few recordings that fill its track), with the mean over them;
--g722 adds the same table with every recording that is not G.722 already played through G.722
(7 kHz, the band of the prompts and of music on hold).

The evaluation refuses to run when scripts/train-vad-model uses a voice, text or recording of
a set it evaluates.

usage: vad_eval.py [--probe PATH] [--models default,reference,silero] [--sets synthetic,dev,accept]
                   [--seconds N] [--real-seconds N] [--alone-seconds N] [--per-recording N [--g722]]
The probe is `bench_vad --probe` (built by `make bench`); VELK_VAD_PROBE overrides.
"""
import argparse
import glob
import importlib.machinery
import importlib.util
import os
import re
import shutil
import subprocess
import sys
import tempfile
import zlib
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


def brown(rng, n):
    spec = np.fft.rfft(rng.standard_normal(n))
    f = np.arange(len(spec))
    spec[1:] /= f[1:]
    spec[0] = 0
    return np.fft.irfft(spec, n)


# ---- real recordings -----------------------------------------------------------

REAL_PACKAGES = ["asterisk-core-sounds-en-g722", "asterisk-core-sounds-fr-g722", "asterisk-core-sounds-es-g722",
                 "asterisk-core-sounds-it-g722", "asterisk-core-sounds-ru-g722", "asterisk-moh-opsound-g722",
                 "drascula-music", "warzone2100-music", "opus-tools", "wesnoth-music", "hedgewars-data",
                 "supertux-data", "lincity-ng-data", "freedroidrpg-data", "extremetuxracer-data", "xmoto-data"]
REAL_HINT = "apt-get install " + " ".join(REAL_PACKAGES) + " && pip install G722"
SOUNDS_DIR = "/usr/share/asterisk/sounds"
MOH_DIR = "/usr/share/asterisk/moh"
GAME_MUSIC_DIR = "/usr/share/scummvm/drascula/audio"
MORE_MUSIC_DIR = "/usr/share/games/warzone2100/music"  # Ogg Opus, decoded by opusdec
ACCEPT_VOICES = ("en_US_f_Allison", "fr_CA_f_June")
ACCEPT_MUSIC = ("manolo_camp-morning_coffee", "reno_project-system")
DEV_VOICES = ("ru_RU_f_IvrvoiceRU",)
DEV_MUSIC = ("macroform-the_simplicity",)
# Ogg Vorbis game soundtracks of other styles: orchestral (Wesnoth; its versioned folder differs
# between Debian releases), varied (Hedgewars), pop, chiptune and some with singing (SuperTux).
# One in five of their tracks is held back for the dev set, and all of LinCity-NG's (ambient,
# blues) are, so that dev also plays music of composers the training never hears.
EXTRA_MUSIC = {
    "wesnoth": "/usr/share/games/wesnoth/*/data/core/music/*.ogg",
    "hedgewars": "/usr/share/games/hedgewars/Data/Music/*.ogg",
    "supertux": "/usr/share/games/supertux2/music/**/*.ogg",
}
DEV_EXTRA_MUSIC = {"lincity": "/usr/share/games/lincity-ng/music/**/*.ogg"}
# Ogg Vorbis soundtracks of three more games: ambient and electronic (FreedroidRPG), calm to
# upbeat (Extreme Tux Racer), rock and funk (X-Moto); one in five tracks held back for dev.
FURTHER_MUSIC = {
    "freedroidrpg": "/usr/share/freedroidrpg/data/sound/music/*.ogg",
    "etr": "/usr/share/games/etr/music/*.ogg",
    "xmoto": "/usr/share/games/xmoto/Textures/Musics/*.ogg",
}
NOT_MUSIC = {"silence"}
NOT_SPEECH = {"beep", "beeperr", "ascending-2tone", "descending-2tone"}


def held_back(path):
    """One in five recordings of the training's speakers and music, kept for the dev set. The
    game soundtracks of MORE_MUSIC_DIR have "enhanced" versions of some tracks in another album:
    a track and its versions go to the same side."""
    if path.startswith(MORE_MUSIC_DIR + "/"):
        key = "warzone2100/" + Path(path).stem.replace("_enhanced", "")
    elif path.startswith("/usr/share/games/"):
        # Versions of one piece ("cave_old", "forest2", "airship_remix") go with the piece.
        stem = re.sub(r"([_-](old|remix|sd))+$", "", Path(path).stem)
        key = path.split("/")[4] + "/" + re.sub(r"[_-]?\d+$", "", stem).lower()
    else:
        key = os.path.relpath(path, "/usr/share")
    return zlib.crc32(key.encode()) % 5 == 0


def prompt_files(voice):
    """The spoken prompts of one speaker (no tones, no silence files)."""
    root = Path(SOUNDS_DIR) / voice
    return sorted(str(p) for p in root.rglob("*.g722") if p.parent.name != "silence" and p.stem not in NOT_SPEECH)


def moh_file(name):
    return os.path.join(MOH_DIR, name + ".g722")


def game_music_files():
    return sorted(glob.glob(os.path.join(GAME_MUSIC_DIR, "*.ogg")))


def more_music_files():
    """Further game soundtracks (rock, electronic, orchestral)."""
    return sorted(glob.glob(os.path.join(MORE_MUSIC_DIR, "**", "*.opus"), recursive=True))


def extra_music_files(games=None):
    """Ogg Vorbis game soundtracks of EXTRA_MUSIC (or of the games given), decoded by sox."""
    files = []
    for pattern in (games or EXTRA_MUSIC).values():
        files += [f for f in glob.glob(pattern, recursive=True) if Path(f).stem not in NOT_MUSIC]
    return sorted(files)


def real_missing():
    need = [os.path.join(SOUNDS_DIR, v) for v in ACCEPT_VOICES + DEV_VOICES] + [moh_file(m) for m in ACCEPT_MUSIC]
    missing = [p for p in need if not os.path.exists(p)] + ([] if game_music_files() else [GAME_MUSIC_DIR])
    missing += [] if more_music_files() else [MORE_MUSIC_DIR]
    games = {**EXTRA_MUSIC, **DEV_EXTRA_MUSIC, **FURTHER_MUSIC}
    missing += [g for g in games if not extra_music_files({g: games[g]})]
    missing += [] if shutil.which("opusdec") else ["opusdec (opus-tools)"]
    if importlib.util.find_spec("G722") is None:
        missing.append("the Python package G722")
    return missing


_opus_seconds = {}


def decode_opus(path):
    """Mono float64 at 48 kHz (Opus decodes at 48 kHz)."""
    out = subprocess.run(["opusdec", "--quiet", "--rate", str(SR), "--force-stereo", "--float", path, "-"],
                         check=True, capture_output=True).stdout
    x = np.frombuffer(out, dtype="<f4").astype(np.float64)
    x = 0.5 * (x[0::2] + x[1::2])
    _opus_seconds[path] = len(x) / SR
    return x


def audio_seconds(path):
    if path.endswith(".g722"):
        return os.path.getsize(path) / 8000.0  # 64 kbit/s
    if path.endswith(".opus"):
        return _opus_seconds[path] if path in _opus_seconds else len(decode_opus(path)) / SR
    return float(subprocess.run(["soxi", "-D", path], check=True, capture_output=True, text=True).stdout)


def g722_decode(data):
    """G.722 at 64 kbit/s (bytes) -> float64 samples at 16 kHz."""
    import G722
    return np.asarray(G722.G722(16000, 64000).decode(data), dtype=np.float64) / 32768.0


def read_audio(path, start=0.0, seconds=None):
    """Mono float64 at 48 kHz: G.722 through the G722 package, anything else through sox."""
    if path.endswith(".g722"):
        with open(path, "rb") as f:
            x = g722_decode(f.read())
        a = int(start * 16000)
        x = x[a:] if seconds is None else x[a: a + int(seconds * 16000)]
        return resample(x, 16000, SR) if len(x) else x
    if path.endswith(".opus"):
        x = decode_opus(path)[int(start * SR):]
        return x if seconds is None else x[: int(seconds * SR)]
    cmd = ["sox", "-V1", path, "-t", "f32", "-c", "1", "-r", str(SR), "-", "trim", f"{start:.3f}"]
    if seconds is not None:
        cmd.append(f"{seconds:.3f}")
    out = subprocess.run(cmd, check=True, capture_output=True).stdout
    return np.frombuffer(out, dtype="<f4").astype(np.float64)


def prompt_track(rng, files, seconds, level_db=-26.0, gap=(0.3, 2.0), level_spread=0.0):
    """Prompts in random order at an active level, with pauses; ends with 1 s of silence."""
    parts, total = [np.zeros(int(rng.uniform(0.5, 1.0) * SR))], 0
    while total < seconds * SR:
        u = read_audio(files[int(rng.integers(len(files)))])
        if len(u) < FRAME * 10:
            continue
        u = u / (active_rms(u) + 1e-12) * 10 ** ((level_db + rng.uniform(-level_spread, level_spread)) / 20)
        g = np.zeros(int(rng.uniform(*gap) * SR))
        parts += [u, g]
        total += len(u) + len(g)
    parts.append(np.zeros(SR))
    x = np.concatenate(parts)
    return x[: len(x) // FRAME * FRAME]


def g722_round_trip(x):
    """x (48 kHz) through a G.722 encoder and decoder at 16 kHz, as the prompts and the
    music-on-hold tracks came: 50 Hz to 7 kHz with the codec's noise."""
    import G722
    y = np.clip(np.round(resample(x, SR, 16000) * 32768), -32768, 32767).astype(np.int16)
    y = resample(g722_decode(G722.G722(16000, 64000).encode(y)), 16000, SR)
    return np.pad(y, (0, max(0, len(x) - len(y))))[: len(x)]


def music_track(rng, files, n):
    """n samples of music: segments of the files from random offsets, at unit RMS."""
    parts, total = [], 0
    while total < n:
        path = files[int(rng.integers(len(files)))]
        dur = audio_seconds(path)
        start = rng.uniform(0, max(0.0, dur - 5))
        seg = read_audio(path, start, min(dur - start, (n - total) / SR + 0.1))
        parts.append(seg)
        total += len(seg)
    x = np.concatenate(parts)[:n]
    return x / (np.sqrt(np.mean(x ** 2)) + 1e-12)


def training_module():
    path = os.path.join(ROOT, "scripts", "train-vad-model")
    loader = importlib.machinery.SourceFileLoader("train_vad_model", path)
    spec = importlib.util.spec_from_loader("train_vad_model", loader)
    mod = importlib.util.module_from_spec(spec)
    loader.exec_module(mod)
    return mod


def real_sets(train_voices):
    """Set name -> (speech files, music files, speakers)."""
    dev_speech = [f for v in DEV_VOICES for f in prompt_files(v)]
    dev_speech += [f for v in train_voices for f in prompt_files(v) if held_back(f)]
    dev_music = [moh_file(m) for m in DEV_MUSIC] + extra_music_files(DEV_EXTRA_MUSIC)
    dev_music += [f for f in game_music_files() + more_music_files() + extra_music_files() +
                  extra_music_files(FURTHER_MUSIC) if held_back(f)]
    return {
        "dev": (dev_speech, dev_music, DEV_VOICES),
        "accept": ([f for v in ACCEPT_VOICES for f in prompt_files(v)], [moh_file(m) for m in ACCEPT_MUSIC],
                   ACCEPT_VOICES),
    }


def refuse_overlap(train, sets):
    """Exits when the training uses a voice, text or recording of a set evaluated here."""
    train.check_held_out(train.ev)  # the synthetic voices and texts
    speech, music = train.training_recordings()
    used = set(speech) | set(music)
    for name, (s, m, voices) in sets.items():
        clash = used & (set(s) | set(m))
        if clash or set(voices) & set(train.TRAIN_VOICES):
            sys.exit(f"vad_eval: the training uses recordings or speakers of the {name} set: "
                     f"{sorted(clash)[:5] or sorted(set(voices) & set(train.TRAIN_VOICES))}")


# ---- detectors -----------------------------------------------------------------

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


class Silero:
    """Silero VAD's packaged ONNX model on 512-sample windows at 16 kHz (with the 64 samples of
    context the model expects); every 10 ms frame gets the probability of the last window that
    ended by the frame's end (0 before the first one)."""
    THRESHOLDS = (0.5, 0.35)

    def __init__(self):
        spec = importlib.util.find_spec("silero_vad")
        if spec is None:
            sys.exit("vad_eval: Silero VAD is not installed (pip install --no-deps silero-vad)")
        import onnxruntime as ort
        opts = ort.SessionOptions()
        opts.intra_op_num_threads = opts.inter_op_num_threads = 1
        path = os.path.join(os.path.dirname(spec.origin), "data", "silero_vad.onnx")
        self.session = ort.InferenceSession(path, sess_options=opts, providers=["CPUExecutionProvider"])

    def frames(self, x):
        y = resample(x, SR, 16000).astype(np.float32)
        state = np.zeros((2, 1, 128), dtype=np.float32)
        context = np.zeros(64, dtype=np.float32)
        sr = np.array(16000, dtype=np.int64)
        probs = np.zeros(len(y) // 512)
        for i in range(len(probs)):
            window = np.concatenate([context, y[i * 512: (i + 1) * 512]])
            out, state = self.session.run(None, {"input": window[None, :], "state": state, "sr": sr})
            probs[i] = out[0, 0]
            context = window[-64:]
        last = (np.arange(len(x) // FRAME) + 1) * 160 // 512 - 1
        return np.where(last >= 0, probs[np.clip(last, 0, max(0, len(probs) - 1))] if len(probs) else 0, 0.0)


ENERGY_GATE = (-40.0, -45.0)  # dBFS, attack and release of the volume gate the energy detector stands for


def auc(score, label):
    # Mann-Whitney U with average ranks for ties.
    order = np.argsort(score, kind="mergesort")
    s = score[order]
    ranks = np.empty(len(score))
    bounds = np.flatnonzero(np.diff(s)) + 1
    starts = np.concatenate([[0], bounds])
    ends = np.concatenate([bounds, [len(s)]])
    for a, b in zip(starts, ends):
        ranks[order[a:b]] = (a + b - 1) / 2 + 1
    pos = label.sum()
    neg = len(label) - pos
    return (ranks[label].sum() - pos * (pos + 1) / 2) / (pos * neg)


def effect_decisions(block_p, attack, release, hold_blocks=15, preroll=2):
    """Per 20 ms block: sent (not silent) by the effect's state machine. With the network on, the
    effect holds two blocks back while inactive, so a block leaves marked by the state two
    blocks later (the pre-roll before an onset)."""
    nb = len(block_p)
    active, hold, state = False, 0, np.zeros(nb, dtype=bool)
    for b in range(nb):
        if block_p[b] >= (release if active else attack):
            active, hold = True, hold_blocks
        elif active:
            if hold > 0:
                hold -= 1
            else:
                active = False
        state[b] = active
    if preroll and nb:
        state = np.concatenate([state[preroll:], np.repeat(state[-1:], min(preroll, nb))])
    return state


def block_max(p):
    nb = len(p) // 2
    return np.maximum(np.maximum(p[0: 2 * nb: 2], p[1: 2 * nb: 2]), 0)


def block_level(frame_levels):
    nb = len(frame_levels) // 2
    e = 10 ** (frame_levels[: 2 * nb] / 10)
    return 10 * np.log10((e[0::2] + e[1::2]) / 2 + 1e-30)


class Detectors:
    """Frame scores and the blocks the effect would send, for every detector compared."""

    def __init__(self, probe, models, tmp):
        self.probe, self.models, self.tmp = probe, models, tmp
        self.silero = Silero() if "silero" in models else None
        self.names = [os.path.basename(m)[:10] for m in models] + ["energy"]

    def run(self, x):
        """Returns [(frame scores, blocks sent)] in the order of self.names."""
        out = []
        for m in self.models:
            p = self.silero.frames(x) if m == "silero" else probabilities(self.probe, x, self.tmp, m)
            attack, release = Silero.THRESHOLDS if m == "silero" else (0.9, 0.8)
            out.append((p, effect_decisions(block_max(p), attack, release)))
        e = frame_db(x)
        out.append((e, effect_decisions(block_level(e), *ENERGY_GATE, preroll=0)))
        return out


def balanced_accuracy(sent, block_lab):
    m = min(len(sent), len(block_lab))
    sent, lab = sent[:m], block_lab[:m]
    return 0.5 * (sent[lab].mean() + (~sent[~lab]).mean())


def pauses_ending(sent, block_lab, min_blocks=30):
    """Pauses of min_blocks or more after speech: (how many contain a block not sent, how many)."""
    m = min(len(sent), len(block_lab))
    ended = total = 0
    b, seen_speech = 0, False
    while b < m:
        if block_lab[b]:
            seen_speech = True
            b += 1
            continue
        e = b
        while e < m and not block_lab[e]:
            e += 1
        if seen_speech and e - b >= min_blocks:
            total += 1
            ended += int(not sent[b:e].all())
        b = e
    return ended, total


# ---- report ------------------------------------------------------------------

MUST_KINDS = ["music", "pink", "keyboard", "white"]


def evaluate_set(title, det, clean, noises, alone):
    n = len(clean)
    lab = labels_of(clean)
    block_lab = lab[: len(lab) // 2 * 2].reshape(-1, 2).any(axis=1)
    ideal = effect_decisions(block_lab.astype(float), 0.5, 0.5)  # what a perfect detector has the effect send
    speech_level = active_rms(clean)
    print(f"\n== {title}: {n / SR:.0f} s of speech track ({lab.mean() * 100:.0f}% speech frames)")
    print("frame ROC AUC and balanced accuracy of the blocks the effect sends, per detector")
    print(f"{'condition':<16}" + "".join(f"{'AUC ' + d:>16}" for d in det.names) +
          "".join(f"{'BA ' + d:>15}" for d in det.names))
    rows = [("clean", clean), ("clean -20 dB", clean * 0.1)]  # and quiet speech (a far or soft talker)
    for kind, v in noises.items():
        for snr in (15, 5, 0):
            rows.append((f"{kind} {snr} dB", clean + v[:n] * speech_level * 10 ** (-snr / 20)))
    ba = {}
    for name, x in rows:
        results = det.run(x)
        aucs = [auc(p[: len(lab)], lab) for p, _ in results]
        bas = [balanced_accuracy(sent, ideal) for _, sent in results]
        ba[name] = bas
        print(f"{name:<16}" + "".join(f"{a:>16.3f}" for a in aucs) + "".join(f"{b:>15.3f}" for b in bas))
        if name == "clean":
            clean_results = results
    print("pauses of 0.6 s or more that end a talk spurt (clean): " +
          ", ".join(f"{d} {'%d/%d' % pauses_ending(sent, block_lab)}" for d, (_, sent) in zip(det.names, clean_results)))
    kinds = [k for k in MUST_KINDS if k in noises]
    for snr in (5, 0):
        means = [np.mean([ba[f"{k} {snr} dB"][i] for k in kinds]) for i in range(len(det.names))]
        print(f"mean BA at {snr} dB over {'/'.join(kinds)}: " +
              ", ".join(f"{d} {m:.3f}" for d, m in zip(det.names, means)))
    if "silero" in det.names:
        s = det.names.index("silero")
        for i, d in enumerate(det.names):
            if d in ("silero", "energy"):
                continue
            worst = min((ba[f"{k} {snr} dB"][i] - ba[f"{k} {snr} dB"][s], f"{k} {snr} dB")
                        for k in kinds for snr in (5, 0))
            print(f"  {d} - silero, worst condition: {worst[0]:+.3f} ({worst[1]})")
    print("noise alone: share of blocks sent / blocks sent after the first second")
    print(f"{'noise alone':<22}" + "".join(f"{d:>18}" for d in det.names))
    for level in (-45, -30, -20):
        for kind, v in alone.items():
            results = det.run(v * 10 ** (level / 20))
            cells = "".join(f"{sent.mean() * 100:>10.1f}% /{int(sent[50:].sum()):>5d}" for _, sent in results)
            print(f"{kind + f' {level} dBFS':<22}{cells}")


def per_recording(det, clean, music_files, seconds, g722=False):
    """Speech over each music recording alone at 5 and 0 dB SNR: the balanced accuracy of every
    detector, with the share of speech blocks sent (hit) and of the others sent (false). With
    `g722`, the recordings that are not G.722 already are played through it (7 kHz, as music on
    hold reaches a caller)."""
    n = min(len(clean), int(seconds * SR))
    clean = clean[:n]
    lab = labels_of(clean)
    ideal = effect_decisions(lab[: len(lab) // 2 * 2].reshape(-1, 2).any(axis=1).astype(float), 0.5, 0.5)
    level = active_rms(clean)
    names = det.names[:-1]  # the energy gate does not tell music from speech
    print(f"speech over each music recording alone ({n / SR:.0f} s{', through G.722' if g722 else ''}): "
          "balanced accuracy (hit / false sends)")
    print(f"{'recording':<40}" + "".join(f"{d + f' {snr} dB':>22}" for snr in (5, 0) for d in names))
    scores = []
    for path in music_files:
        v = music_track(np.random.default_rng(zlib.crc32(path.encode())), [path], n)
        if g722 and not path.endswith(".g722"):
            v = g722_round_trip(v)
            v = v / (np.sqrt(np.mean(v ** 2)) + 1e-12)
        row = []
        for snr in (5, 0):
            for _, sent in det.run(clean + v * level * 10 ** (-snr / 20))[: len(names)]:
                m = min(len(sent), len(ideal))
                hit, false = sent[:m][ideal[:m]].mean(), sent[:m][~ideal[:m]].mean()
                row.append((0.5 * (hit + 1 - false), hit, false))
        scores.append(row)
        print(f"{os.path.relpath(path, '/usr/share')[-40:]:<40}" + "".join(
            f"{b:>10.3f} ({h:.2f}/{f:.2f})" for b, h, f in row), flush=True)
    mean = np.mean(np.array(scores), axis=0)
    print(f"{'mean':<40}" + "".join(f"{b:>10.3f} ({h:.2f}/{f:.2f})" for b, h, f in mean))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--probe")
    ap.add_argument("--seconds", type=float, default=60, help="seconds of the synthetic speech track")
    ap.add_argument("--real-seconds", type=float, default=120, help="seconds of each real speech track")
    ap.add_argument("--alone-seconds", type=float, default=20, help="seconds of every noise played alone")
    ap.add_argument("--models", default="default,reference,silero")
    ap.add_argument("--sets", default="synthetic,dev,accept")
    ap.add_argument("--per-recording", type=float, default=0, metavar="SECONDS",
                    help="also score speech over each music recording of the real sets alone (SECONDS of speech)")
    ap.add_argument("--g722", action="store_true",
                    help="with --per-recording, also play the recordings through G.722 (7 kHz)")
    args = ap.parse_args()
    sets = args.sets.split(",")
    if not shutil.which("espeak-ng"):
        sys.exit("vad_eval: espeak-ng is not installed")
    real = [s for s in sets if s != "synthetic"]
    if real and real_missing():
        sys.exit(f"vad_eval: missing {real_missing()[:3]}; install the recordings: {REAL_HINT}")
    train = training_module()
    chosen = {k: v for k, v in real_sets(train.TRAIN_VOICES).items() if k in real}
    refuse_overlap(train, chosen)
    probe = find_probe(args.probe)
    models = args.models.split(",")
    with tempfile.TemporaryDirectory() as tmp:
        det = Detectors(probe, models, tmp)
        print(f"probe {os.path.relpath(probe, ROOT)}; models {', '.join(models)}; Silero at {Silero.THRESHOLDS}, "
              f"ours at (0.9, 0.8), energy as a volume gate at {ENERGY_GATE} dBFS; 15-block hold")
        clean = None
        if "synthetic" in sets:
            rng = np.random.default_rng(20261213)
            clean = speech_track(rng, tmp, args.seconds)
            n = len(clean)
            noises = {"white": rng.standard_normal(n), "pink": pink(rng, n), "babble": babble(rng, n, tmp),
                      "music": music(rng, n), "keyboard": keyboard(rng, n)}
            noises = {k: v / np.sqrt(np.mean(v ** 2)) for k, v in noises.items()}
            na = int(args.alone_seconds * SR)
            alone = {k: v[:na] for k, v in noises.items()}
            alone["brown"] = brown(rng, na)
            alone = {k: v / np.sqrt(np.mean(v ** 2)) for k, v in alone.items()}
            synthetic_noises = noises
            evaluate_set("synthetic (espeak-ng speech, synthetic noise)", det, clean, noises, alone)
        for name, (speech, music_files, voices) in chosen.items():
            rng = np.random.default_rng([20261213, zlib.crc32(name.encode())])  # the same audio whatever else runs
            x = prompt_track(rng, speech, args.real_seconds)
            n = len(x)
            noises = {"music": music_track(rng, music_files, n), "pink": pink(rng, n), "keyboard": keyboard(rng, n),
                      "white": rng.standard_normal(n)}
            noises = {k: v / np.sqrt(np.mean(v ** 2)) for k, v in noises.items()}
            na = int(args.alone_seconds * SR)
            alone = {"white": noises["white"][:na], "pink": noises["pink"][:na], "brown": brown(rng, na),
                     "music": music_track(rng, music_files, na), "keyboard": noises["keyboard"][:na]}
            alone = {k: v / np.sqrt(np.mean(v ** 2)) for k, v in alone.items()}
            evaluate_set(f"{name} (real prompts: {', '.join(voices)}{' and held-back prompts' if name == 'dev' else ''}; "
                         f"{len(music_files)} music recordings)", det, x, noises, alone)
            if args.per_recording > 0:
                per_recording(det, x, music_files, args.per_recording)
                if args.g722:
                    per_recording(det, x, music_files, args.per_recording, g722=True)
        if clean is not None:
            encoder_section(clean, synthetic_noises)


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
