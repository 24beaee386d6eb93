import json

import pytest

import velk_voice as vv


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
         "volume_gate": None, "buffer_size": 0}
    ]
    p.set_vad_config(effect, vv.VelkVadConfig(voice_activity=None, volume_gate=vv.VelkVadSensitivity(-30, -40)))
    assert json.loads(p.dump())[0]["volume_gate"] == {"attack_threshold": -30.0, "release_threshold": -40.0}
    p.set_vad_config(effect, vv.VelkVadConfig.disabled())
    assert json.loads(p.dump())[0]["voice_activity"] is None
    with pytest.raises(vv.VelkError, match=r"^effect with id 12345 not found$"):
        p.set_vad_config(12345, vv.VelkVadConfig())


def _voiced(seconds, f0=140.0, level_dbfs=-20.0):
    """A steady vowel-like sound: harmonics of f0 with a slow vibrato, mono 48 kHz."""
    np = pytest.importorskip("numpy")
    t = np.arange(int(seconds * 48000)) / 48000.0
    phase = 2 * np.pi * np.cumsum(f0 * (1 + 0.03 * np.sin(2 * np.pi * 5 * t))) / 48000.0
    x = sum(np.sin(h * phase) / h for h in range(1, 25))
    return x / np.sqrt(np.mean(x ** 2)) * 10 ** (level_dbfs / 20)


def _run_encoder(samples, with_vad):
    enc = vv.VelkEncoder(vv.VelkAudioEncoderConfig())
    if with_vad:
        enc.pipeline.insert_vad(0, vv.VelkVadConfig())
    sent = []
    for i in range(0, len(samples), 960):
        enc.push([float(v) for v in samples[i:i + 960]])
        while (out := enc.pop()) is not None:
            sent.append(out[2])  # is_silent: True only on the end-of-spurt datagram
    return sent


def test_encoder_sends_talk_spurts_and_nothing_for_noise(make_pipeline):
    np = pytest.importorskip("numpy")
    # Three 1 s talk spurts separated by 1 s pauses of digital silence, then 1 s of silence.
    on, off = _voiced(1.0), np.zeros(48000)
    speech = np.concatenate([on, off, on, off, on, off, off])
    blocks = len(speech) // 960
    assert len(_run_encoder(speech, with_vad=False)) == blocks
    sent = _run_encoder(speech, with_vad=True)
    # Each spurt: about 50 blocks of voice, 2 blocks of pre-roll, the 15-block hold, one end-of-spurt packet.
    assert sent.count(True) == 3
    assert 3 * 50 <= len(sent) <= 3 * (50 + 2 + 15 + 1) + 3
    # Keyboard-like clicks alone (about -43 dBFS overall): nothing is transmitted.
    assert _run_encoder(_clicks() * 0.1, with_vad=True) == []


def _clicks(seed=5):
    """25 keyboard-like clicks in 5 s, bursts near -10 dBFS (about -33 dBFS overall)."""
    np = pytest.importorskip("numpy")
    rng = np.random.default_rng(seed)
    clicks = np.zeros(5 * 48000)
    for start in rng.integers(0, len(clicks) - 600, 25):
        clicks[start:start + 576] += rng.standard_normal(576) * np.exp(-np.arange(576) / 96.0) * 0.3
    return clicks


def _chords(seconds, level_dbfs=-30.0, seed=11):
    """Music-like sound: three-note chords of decaying harmonic tones, a new chord every 0.4 s."""
    np = pytest.importorskip("numpy")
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


@pytest.mark.skipif(not hasattr(vv, "_testing"), reason="test hooks not built")
def test_default_model_is_trained_and_reference_stays_selectable():
    np = pytest.importorskip("numpy")
    voiced = list(_voiced(2.0) * 32768)
    default = np.array(vv._testing.vad_probabilities(voiced))
    reference = np.array(vv._testing.vad_probabilities(voiced, model="reference"))
    assert len(default) == len(reference) == 200
    assert ((default >= 0) & (default <= 1)).all() and ((reference >= 0) & (reference <= 1)).all()
    assert not np.array_equal(default, reference)
    # Both models hear the vowel as speech once settled.
    assert np.mean(default[20:] >= 0.9) > 0.8 and np.mean(reference[20:] >= 0.9) > 0.8
    # Music-like chords alone: the reference model fires on them, the trained default does not.
    chords = list(_chords(6.0) * 32768)
    assert np.mean(np.array(vv._testing.vad_probabilities(chords)) >= 0.9) < 0.05
    assert np.mean(np.array(vv._testing.vad_probabilities(chords, model="reference")) >= 0.9) > 0.3
    # Loud isolated clicks: the reference model never reaches the attack threshold on them.
    # (The trained model comes close and may open one short spurt at this level.)
    assert max(vv._testing.vad_probabilities(list(_clicks() * 32768), model="reference")) < 0.9
    with pytest.raises(ValueError):
        vv._testing.vad_probabilities(voiced, model="other")
