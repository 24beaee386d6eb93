import json

import numpy as np
import pytest

import velk_voice as vv
from speech import espeak, needs_espeak

SENTENCES = [
    "Can you hear me now, or should I move closer to the microphone?",
    "We will meet at the north gate when the bell rings twice.",
    "Bring the blue map and some water for the long walk home.",
]


@pytest.fixture
def make_pipeline():
    if not hasattr(vv, "VelkEncoder"):
        pytest.skip("no encoder in this build")
    return lambda: vv.VelkEncoder(vv.VelkAudioEncoderConfig()).pipeline


def test_sensitivity_defaults_and_properties():
    s = vv.VelkVadSensitivity()
    assert s.attack_threshold == pytest.approx(0.9)
    assert s.release_threshold == pytest.approx(0.8)
    s.attack_threshold = 2  # no range check
    s.release_threshold = -1.5
    assert (s.attack_threshold, s.release_threshold) == (2.0, -1.5)
    s2 = vv.VelkVadSensitivity(release_threshold=0.25)
    assert (s2.attack_threshold, s2.release_threshold) == (pytest.approx(0.9), 0.25)


@pytest.mark.parametrize("make", [lambda: vv.VelkVadConfig(), lambda: vv.VelkVadConfig(voice_activity=None)])
def test_default_config_has_voice_activity_and_no_gate(make):
    c = make()
    assert c.voice_activity.attack_threshold == pytest.approx(0.9)
    assert c.voice_activity.release_threshold == pytest.approx(0.8)
    assert c.volume_gate is None


def test_disabled_and_assigning_none():
    d = vv.VelkVadConfig.disabled()
    assert d.voice_activity is None and d.volume_gate is None
    c = vv.VelkVadConfig(volume_gate=vv.VelkVadSensitivity(-30, -40))
    assert c.volume_gate.attack_threshold == -30
    c.voice_activity = None
    c.volume_gate = None
    assert c.voice_activity is None and c.volume_gate is None
    with pytest.raises(TypeError):
        vv.VelkVadConfig(voice_activity=0.5)


def test_pipeline_insert_and_configure_vad(make_pipeline):
    p = make_pipeline()
    with pytest.raises(vv.VelkError, match=r"^index 1 out of bounds for index \(max: 0\)$"):
        p.insert_vad(1, vv.VelkVadConfig())
    effect = p.insert_vad(0, vv.VelkVadConfig())
    assert effect != 0
    assert p.get_effect_type(effect) == vv.VelkEffectType.Vad
    assert json.loads(p.dump()) == [
        {"type": "vad", "voice_activity": {"attack_threshold": 0.9, "release_threshold": 0.8},
         "volume_gate": None, "buffer_size": 0,
         "cleaned_samples": {"nan": 0, "infinite": 0, "out_of_range": 0, "subnormal": 0, "blocks": 0}}
    ]
    p.set_vad_config(effect, vv.VelkVadConfig(voice_activity=None, volume_gate=vv.VelkVadSensitivity(-30, -40)))
    assert json.loads(p.dump())[0]["volume_gate"] == {"attack_threshold": -30.0, "release_threshold": -40.0}
    p.set_vad_config(effect, vv.VelkVadConfig.disabled())
    assert json.loads(p.dump())[0]["voice_activity"] is None
    with pytest.raises(vv.VelkError, match=r"^effect with id 12345 not found$"):
        p.set_vad_config(12345, vv.VelkVadConfig())


def _talk(tmp_path, pause_s=1.5):
    """Three sentences read by espeak-ng at about -20 dBFS, each followed by a
    pause of quiet room noise (-70 dBFS); returns the signal and, per 20 ms
    block, whether the clean speech is active in it."""
    parts, active = [], []
    pause = int(pause_s * 48000) // 960 * 960
    for text in SENTENCES:
        x = espeak(text, tmp_path)
        x = np.concatenate([x, np.zeros(-len(x) % 960)])
        x *= 0.1 / np.sqrt(np.mean(x[np.abs(x) > 0.01 * np.abs(x).max()] ** 2))
        parts += [x, np.zeros(pause)]
    speech = np.concatenate(parts)
    blocks = speech.reshape(-1, 960)
    active = 10 * np.log10(np.mean(blocks ** 2, axis=1) + 1e-12) > -50
    room = np.random.default_rng(3).standard_normal(len(speech)) * 10 ** (-70 / 20)
    return speech + room, active


def _run_encoder(samples, with_vad):
    """Pushes 20 ms blocks; returns (block index, is_silent) of every datagram."""
    enc = vv.VelkEncoder(vv.VelkAudioEncoderConfig())
    if with_vad:
        enc.pipeline.insert_vad(0, vv.VelkVadConfig())
    sent = []
    for k, i in enumerate(range(0, len(samples) - 959, 960)):
        enc.push([float(v) for v in samples[i:i + 960]])
        out = []
        while (d := enc.pop()) is not None:
            out.append(d[2])  # is_silent: True only on the end-of-spurt datagram
        # datagrams popped after block k are blocks k - n + 1 .. k (a spurt starts with its pre-roll)
        sent += [(k - len(out) + 1 + n, silent) for n, silent in enumerate(out)]
    return sent


@needs_espeak
def test_encoder_sends_talk_spurts_and_nothing_for_noise(make_pipeline, tmp_path):
    speech, active = _talk(tmp_path)
    blocks = len(active)
    assert len(_run_encoder(speech, with_vad=False)) == blocks
    sent = _run_encoder(speech, with_vad=True)
    blocks_sent = {k for k, _ in sent}
    ends = [k for k, silent in sent if silent]
    # Every spoken block goes out; each pause ends a talk spurt after the hold
    # and then sends nothing.
    assert np.mean([k in blocks_sent for k in np.flatnonzero(active)]) >= 0.97
    assert 3 <= len(ends) <= 6
    last_spoken = [int(np.flatnonzero(active[:end + 1])[-1]) for end in
                   np.flatnonzero(active[1:] < active[:-1]) + 1]
    pause_ends = [int(k) for k in np.flatnonzero(active[1:] > active[:-1]) + 1] + [blocks]
    for spoken, resume in zip(last_spoken, pause_ends):
        if resume - spoken < 40:
            continue  # a short gap inside a sentence
        assert any(spoken < e <= spoken + 2 + 15 + 1 for e in ends)
        assert not blocks_sent & set(range(spoken + 2 + 15 + 2, resume - 2))
    print(f"speech with pauses, {blocks} blocks: {len(sent)} datagrams with voice activity, "
          f"{blocks} without; {int(active.sum())} blocks of speech, {len(ends)} talk spurts")


@pytest.mark.parametrize("kind", ["clicks", "white", "chords"])
def test_noise_alone_sends_nothing_after_the_hold(make_pipeline, kind):
    noise = {"clicks": lambda: _clicks() * 0.1,   # about -43 dBFS overall
             "white": lambda: np.random.default_rng(2).standard_normal(5 * 48000) * 10 ** (-40 / 20),
             "chords": lambda: _chords(5.0)}[kind]()
    sent = _run_encoder(noise, with_vad=True)
    assert not [k for k, _ in sent if k >= 2 + 15 + 1]
    print(f"{kind} alone, {len(noise) // 960} blocks: {len(sent)} datagrams with voice activity")


def _clicks(seed=5):
    """25 keyboard-like clicks in 5 s, bursts near -10 dBFS (about -33 dBFS overall)."""
    rng = np.random.default_rng(seed)
    clicks = np.zeros(5 * 48000)
    for start in rng.integers(0, len(clicks) - 600, 25):
        clicks[start:start + 576] += rng.standard_normal(576) * np.exp(-np.arange(576) / 96.0) * 0.3
    return clicks


def _chords(seconds, level_dbfs=-30.0, seed=11):
    """Music-like sound: three-note chords of decaying harmonic tones, a new chord every 0.4 s."""
    rng = np.random.default_rng(seed)
    n, step = int(seconds * 48000), int(0.4 * 48000)
    t = np.arange(step) / 48000.0
    env = np.exp(-t * 3) * np.minimum(1, t / 0.01)
    out = np.zeros(n + step)
    for start in range(0, n, step):
        for f0 in rng.choice([196.0, 246.9, 293.7, 329.6, 392.0, 440.0, 493.9], 3, replace=False):
            out[start:start + step] += env * sum(np.sin(2 * np.pi * f0 * h * t) / h ** 1.5 for h in range(1, 7))
    out = out[:n]
    return out / np.sqrt(np.mean(out ** 2)) * 10 ** (level_dbfs / 20)


@needs_espeak
@pytest.mark.skipif(not hasattr(vv, "_testing"), reason="test hooks not built")
def test_default_model_is_trained_and_reference_stays_selectable(tmp_path):
    speech, active = _talk(tmp_path)
    speech = list(speech * 32768)
    default = np.array(vv._testing.vad_probabilities(speech))
    reference = np.array(vv._testing.vad_probabilities(speech, model="reference"))
    assert len(default) == len(reference) == 2 * len(active)
    assert ((default >= 0) & (default <= 1)).all() and ((reference >= 0) & (reference <= 1)).all()
    assert not np.array_equal(default, reference)
    # Both models hear the speech; the quiet pauses are silence to both.
    spoken, pauses = np.repeat(active, 2), ~np.repeat(active, 2)
    for p in (default, reference):
        assert np.mean(p[spoken] >= 0.9) > 0.6
        assert np.mean(p[pauses] >= 0.9) < 0.1
    # Music-like chords alone: the reference model fires on them, the trained default does not.
    chords = list(_chords(6.0) * 32768)
    assert np.mean(np.array(vv._testing.vad_probabilities(chords)) >= 0.9) < 0.05
    assert np.mean(np.array(vv._testing.vad_probabilities(chords, model="reference")) >= 0.9) > 0.3
    # Loud isolated clicks: neither model reaches the attack threshold on them.
    for model in ("default", "reference"):
        assert max(vv._testing.vad_probabilities(list(_clicks() * 32768), model=model)) < 0.9
    with pytest.raises(ValueError):
        vv._testing.vad_probabilities(speech[:960], model="other")
