"""Voice isolation: the streaming DeepFilterNet3 runner against ONNX Runtime
running the published networks over whole files, the effect's quality on
noisy speech, its configuration, failure and model-sharing rules."""
import gc
import json
import os

import numpy as np
import pytest

import velk_voice as vv
from dfn3_published import open_networks
from speech import espeak, needs_espeak, resample

HOP = 480
FFT = 960
LATENCY = 3 * HOP  # STFT overlap plus two frames of lookahead

testing = getattr(vv, "_testing", None)
needs_hooks = pytest.mark.skipif(testing is None or not hasattr(testing, "vi_run"),
                                 reason="module built without test hooks")

SENTENCES = [
    "The quick brown fox jumps over the lazy dog near the river bank.",
    "Please call Stella and ask her to bring these things with her from the store.",
    "A voice chat needs clear speech even when the room is full of noise.",
]


# ---- signals ----------------------------------------------------------------

def speech(text, tmp_path):
    x = espeak(text, tmp_path)
    x = np.concatenate([np.zeros(24000), x, np.zeros(12000)])
    return (0.3 * x / np.max(np.abs(x))).astype(np.float32)


def noise(kind, n, seed):
    rng = np.random.default_rng(seed)
    white = rng.standard_normal(n)
    f = np.fft.rfftfreq(n, 1 / 48000)
    if kind == "white":
        x = white
    elif kind == "pink":
        shape = 1 / np.sqrt(np.maximum(f, 20.0))
        x = np.fft.irfft(np.fft.rfft(white) * shape, n)
    elif kind == "babble":  # band-limited noise with a syllable-rate envelope
        shape = np.exp(-((f - 700) / 600) ** 2) + 0.3 * np.exp(-((f - 2500) / 1200) ** 2)
        x = np.fft.irfft(np.fft.rfft(white) * shape, n)
        t = np.arange(n) / 48000
        x *= 1 + 0.8 * np.sin(2 * np.pi * 3.7 * t) * np.sin(2 * np.pi * 0.9 * t + 1)
    elif kind == "hum":  # mains hum with harmonics plus a little hiss
        t = np.arange(n) / 48000
        x = sum(np.sin(2 * np.pi * 50 * h * t + h) / h for h in range(1, 12)) + 0.05 * white
    else:
        raise ValueError(kind)
    return x / np.sqrt(np.mean(x ** 2))


def mix(clean, kind, snr_db, seed=1):
    nz = noise(kind, len(clean), seed)
    p_s = np.mean(clean.astype(np.float64) ** 2)
    nz *= np.sqrt(p_s / 10 ** (snr_db / 10))
    return (clean + nz).astype(np.float32)


# ---- reference: ONNX Runtime over the whole file, numpy signal processing --------

def erb_widths(sr=48000, fft_size=FFT, nb_bands=32, min_nb_freqs=2):
    f32 = np.float32
    freq2erb = lambda f: f32(9.265) * np.log1p(f32(f) / (f32(24.7) * f32(9.265)), dtype=f32)
    erb2freq = lambda e: f32(24.7) * f32(9.265) * (np.exp(f32(e) / f32(9.265), dtype=f32) - f32(1))
    lo, hi = freq2erb(f32(0)), freq2erb(f32(sr // 2))
    step = (hi - lo) / f32(nb_bands)
    widths, prev, over = [], 0, 0
    for i in range(1, nb_bands + 1):
        fb = int(np.round(erb2freq(lo + f32(i) * step) / f32(sr / fft_size)))
        nb = fb - prev - over
        if nb < min_nb_freqs:
            over, nb = min_nb_freqs - nb, min_nb_freqs
        else:
            over = 0
        widths.append(nb)
        prev = fb
    widths[-1] += 1
    widths[-1] -= max(0, sum(widths) - (fft_size // 2 + 1))
    return widths


@pytest.fixture(scope="module")
def onnx_sessions(tmp_path_factory):
    ort = pytest.importorskip("onnxruntime")
    nets = open_networks(ort)
    if nets is None:
        pytest.skip("the model wheel is not in the download cache (build the module first)")
    return nets


def reference(nets, x, atten_lim_db=100.0):
    """The whole file through the published networks, enhanced frame by frame
    exactly as the streaming runner does (2 frames of lookahead)."""
    n = len(x) // HOP
    i = np.arange(FFT)
    s = np.sin(0.5 * np.pi * (i + 0.5) / (FFT / 2))
    window = np.sin(0.5 * np.pi * s * s).astype(np.float32)
    frames = np.concatenate([np.zeros(HOP, np.float32), x[: n * HOP]]).astype(np.float32)
    spec = np.stack([np.fft.rfft(frames[t * HOP: t * HOP + FFT] * window) / FFT for t in range(n)])
    widths = erb_widths()
    alpha = 0.99
    erb_state = np.linspace(-60.0, -90.0, 32)
    unit_state = np.linspace(0.001, 0.0001, 96)
    feat_erb = np.zeros((n, 32), np.float32)
    feat_spec = np.zeros((2, n, 96), np.float32)
    edges = np.cumsum([0] + widths)
    for t in range(n):
        power = np.abs(spec[t]) ** 2
        e = np.array([power[edges[b]:edges[b + 1]].mean() for b in range(32)])
        db = 10 * np.log10(e + 1e-10)
        erb_state = db * (1 - alpha) + erb_state * alpha
        feat_erb[t] = (db - erb_state) / 40
        unit_state = np.abs(spec[t, :96]) * (1 - alpha) + unit_state * alpha
        c = spec[t, :96] / np.sqrt(unit_state)
        feat_spec[0, t], feat_spec[1, t] = c.real, c.imag
    e0, e1, e2, e3, emb, c0, lsnr = nets["enc"].run(None, {"feat_erb": feat_erb[None, None],
                                                          "feat_spec": feat_spec[None]})
    mask = nets["erb_dec"].run(None, {"emb": emb, "e3": e3, "e2": e2, "e1": e1, "e0": e0})[0][0, 0]
    coefs = nets["df_dec"].run(None, {"emb": emb, "c0": c0})[0][0]
    coefs = coefs[..., 0::2] + 1j * coefs[..., 1::2]  # [t, bin, tap]
    lsnr = lsnr[0, :, 0]
    lim = abs(atten_lim_db)
    mix_w = 0.0 if lim >= 100 else 1.0 if lim < 0.01 else 10 ** (-lim / 20)
    padded = np.concatenate([np.zeros((4, spec.shape[1]), complex), spec])  # padded[t + 4] = spec[t]
    out = np.zeros(n * HOP)
    mem = np.zeros(HOP)
    beta = 0.02
    for t in range(n):
        noisy = padded[t + 2]  # the frame two hops back
        y = noisy.copy()
        if lsnr[t] < -10:
            y[:] = 0
        elif lsnr[t] <= 30:
            g = mask[t].astype(np.float64)
            gs = g * np.sin(np.pi * g / 2)
            g = g * (1 + beta) / (1 + beta * (g / np.maximum(gs, 1e-12)) ** 2)
            gains = np.repeat(g, widths)
            if lsnr[t] > 20:  # no deep filter: its bins keep their values
                gains[:96] = 1
            y *= gains
            if lsnr[t] <= 20:
                y[:96] = np.einsum("kf,fk->f", padded[t: t + 5, :96], coefs[t])
        y = y * (1 - mix_w) + noisy * mix_w
        td = np.fft.irfft(y, FFT) * FFT * window
        out[t * HOP:(t + 1) * HOP] = td[:HOP] + mem
        mem = td[HOP:]
    return out.astype(np.float32), lsnr


def run(x, atten_lim_db=100.0):
    out, lsnr = testing.vi_run(np.ascontiguousarray(x, np.float32), atten_lim_db)
    return np.asarray(out, np.float32), np.asarray(lsnr, np.float32)


# ---- fidelity -----------------------------------------------------------------

@needs_hooks
@needs_espeak
@pytest.mark.timeout(300)
@pytest.mark.parametrize("sentence,kind,snr", [(0, "white", 0), (1, "pink", 5), (2, "babble", 10), (0, "hum", 5)])
def test_streaming_runner_matches_onnx_runtime(onnx_sessions, tmp_path, sentence, kind, snr):
    x = mix(speech(SENTENCES[sentence], tmp_path), kind, snr, seed=sentence + 7)
    ours, lsnr = run(x)
    ref, ref_lsnr = reference(onnx_sessions, x)
    assert ours.shape == ref.shape
    lsnr_err = float(np.max(np.abs(lsnr - ref_lsnr)))
    err = np.abs(ours - ref)
    max_abs = float(err.max())
    rel = max_abs / float(np.max(np.abs(ref)))
    snr_vs_ref = 10 * np.log10(np.sum(ref.astype(np.float64) ** 2) / max(np.sum(err.astype(np.float64) ** 2), 1e-30))
    print(f"\n{kind} {snr} dB: lsnr max err {lsnr_err:.2e} dB, output max abs err {max_abs:.2e}, "
          f"relative to peak {rel:.2e}, SNR against the reference {snr_vs_ref:.1f} dB")
    assert lsnr_err < 1e-2
    assert rel < 1e-3
    assert snr_vs_ref > 60


# ---- the effect -----------------------------------------------------------------

@pytest.fixture
def pipeline():
    if not hasattr(vv, "VelkEncoder"):
        pytest.skip("no encoder in this build")
    return vv.VelkEncoder(vv.VelkAudioEncoderConfig()).pipeline


def stereo(mono_left, mono_right=None):
    right = mono_left if mono_right is None else mono_right
    n = len(mono_left) // 960 * 960
    out = np.empty(2 * n, np.float32)
    out[0::2], out[1::2] = mono_left[:n], right[:n]
    return out


def process(pipeline, samples):
    return np.asarray(testing.pipeline_process(pipeline, samples), np.float32)


def pesq_wb(clean48, degraded48):
    from pesq import pesq
    return pesq(16000, resample(clean48, 48000, 16000), resample(degraded48, 48000, 16000), "wb")


def test_config_defaults_properties_and_repr():
    c = vv.VelkViConfig()
    assert c.enabled is True and c.attenuation_limit_db == 100.0
    c = vv.VelkViConfig(enabled=False, attenuation_limit_db=12.5)
    assert (c.enabled, c.attenuation_limit_db) == (False, 12.5)
    c.enabled, c.attenuation_limit_db = True, 3.0
    assert repr(c) == "VelkViConfig(enabled=True, attenuation_limit_db=3.0)"
    with pytest.raises(TypeError):
        vv.VelkViConfig(attenuation_limit_db="loud")


def test_insert_dump_reconfigure_and_wrong_kinds(pipeline):
    vi = pipeline.insert_vi(0, vv.VelkViConfig(enabled=False, attenuation_limit_db=20.0))
    assert pipeline.get_effect_type(vi) == vv.VelkEffectType.Vi
    zero = {"blocks": 0, "infinite": 0, "nan": 0, "out_of_range": 0, "subnormal": 0}
    health = {"failures": 0, "resets": 0, "last_error": None, "cleaned_samples": zero}
    assert json.loads(pipeline.dump()) == [
        {"attenuation_limit_db": 20.0, "enabled": False, "failed": False, "status": "disabled", "type": "vi",
         **health}]
    assert pipeline.dump() == (
        '[{"attenuation_limit_db":20.0,"cleaned_samples":{"blocks":0,"infinite":0,"nan":0,"out_of_range":0,'
        '"subnormal":0},"enabled":false,"failed":false,"failures":0,"last_error":null,"resets":0,'
        '"status":"disabled","type":"vi"}]')
    pipeline.set_vi_config(vi, vv.VelkViConfig(attenuation_limit_db=6.0))
    assert json.loads(pipeline.dump())[0] == {"attenuation_limit_db": 6.0, "enabled": True, "failed": False,
                                              "status": "ok", "type": "vi", **health}
    vad = pipeline.insert_vad(1, vv.VelkVadConfig()) if hasattr(vv, "VelkVadConfig") else None
    if vad is not None:
        with pytest.raises(vv.VelkError, match="^effect is not of type Vi$"):
            pipeline.set_vi_config(vad, vv.VelkViConfig())
        with pytest.raises(vv.VelkError, match="^effect is not of type Vad$"):
            pipeline.set_vad_config(vi, vv.VelkVadConfig())
    with pytest.raises(vv.VelkError, match="^effect with id 0 not found$"):
        pipeline.set_vi_config(0, vv.VelkViConfig())
    with pytest.raises(vv.VelkError, match=r"^index 9 out of bounds"):
        pipeline.insert_vi(9, vv.VelkViConfig())


@needs_hooks
def test_disabled_effect_is_bit_exact_and_enabling_starts_processing(pipeline):
    rng = np.random.default_rng(5)
    x = stereo((0.1 * rng.standard_normal(48000)).astype(np.float32),
               (0.05 * rng.standard_normal(48000)).astype(np.float32))
    vi = pipeline.insert_vi(0, vv.VelkViConfig(enabled=False))
    assert np.array_equal(process(pipeline, x), x)
    pipeline.set_vi_config(vi, vv.VelkViConfig(enabled=True))
    y = process(pipeline, x)
    assert not np.array_equal(y, x)
    # Different channels come out identical.
    assert np.array_equal(y[0::2], y[1::2])
    # Disabling again freezes the effect: audio passes unchanged.
    pipeline.set_vi_config(vi, vv.VelkViConfig(enabled=False))
    assert np.array_equal(process(pipeline, x), x)


@needs_hooks
def test_zero_attenuation_limit_leaves_the_signal_unchanged_while_the_model_runs(pipeline):
    rng = np.random.default_rng(6)
    mono = (0.2 * rng.standard_normal(48000)).astype(np.float32)
    pipeline.insert_vi(0, vv.VelkViConfig(attenuation_limit_db=0.0))
    y = process(pipeline, stereo(mono))
    left = y[0::2]
    # The model's latency, nothing else: equal channels keep their level.
    assert np.max(np.abs(left[LATENCY:] - mono[: len(left) - LATENCY])) < 1e-5
    assert np.max(np.abs(left[:LATENCY])) < 1e-5


@needs_hooks
def test_a_failing_model_is_reset_at_once_and_a_failing_reset_is_retried(pipeline):
    rng = np.random.default_rng(7)
    x = stereo((0.1 * rng.standard_normal(96000)).astype(np.float32))
    vi = pipeline.insert_vi(0, vv.VelkViConfig())
    process(pipeline, x[:3840])
    testing.vi_inject_failure(pipeline, vi, "model exploded")
    y = process(pipeline, x)
    # Only the hop the model failed on passes unchanged; the model runs again at once.
    assert np.array_equal(y[:960], x[:960]) and not np.array_equal(y[960:1920], x[960:1920])
    assert rms(y[48000:]) < 0.1 * rms(x[48000:])
    d = json.loads(pipeline.dump())[0]
    assert (d["failed"], d["status"], d["failures"], d["resets"], d["last_error"]) == (
        False, "ok", 1, 1, "model exploded")
    # A reset that fails leaves it passing audio through until a retry works (1 s later).
    testing.vi_inject_failure(pipeline, vi, "model exploded")
    testing.vi_inject_failure(pipeline, vi, "no memory", on_reset=True)
    y = process(pipeline, x[:1920 * 10])
    assert np.array_equal(y, x[:1920 * 10])
    d = json.loads(pipeline.dump())[0]
    assert (d["failed"], d["status"], d["failures"], d["last_error"]) == (True, "failed", 3, "no memory")
    process(pipeline, x)
    d = json.loads(pipeline.dump())[0]
    assert (d["failed"], d["status"], d["resets"]) == (False, "ok", 2)
    y = process(pipeline, x)
    assert rms(y[48000:]) < 0.1 * rms(x[48000:])
    # Disabling and enabling resets the model too (not counted as a recovery).
    pipeline.set_vi_config(vi, vv.VelkViConfig(enabled=False))
    pipeline.set_vi_config(vi, vv.VelkViConfig(enabled=True))
    assert json.loads(pipeline.dump())[0]["resets"] == 2


def rms(x):
    return float(np.sqrt(np.mean(np.square(x, dtype=np.float64))))


BAD_BLOCKS = {
    "one NaN": lambda b: b.__setitem__(100, np.nan),
    "all NaN": lambda b: b.fill(np.nan),
    "+inf": lambda b: b.fill(np.inf),
    "-inf": lambda b: b.fill(-np.inf),
    "+-1e30": lambda b: b.__setitem__(slice(None), np.where(np.arange(len(b)) % 4 < 2, 1e30, -1e30)),
}


@needs_hooks
@needs_espeak
@pytest.mark.timeout(300)
def test_noise_is_still_removed_after_bad_samples_and_the_dump_counts_them(tmp_path):
    if not hasattr(vv, "VelkEncoder"):
        pytest.skip("no encoder in this build")
    pytest.importorskip("pesq")
    clean = speech(" ".join(SENTENCES[:2]), tmp_path)
    # Noise alone for 2 s (the bad block lands in it), then the speech in noise.
    clean = np.concatenate([np.zeros(96000, np.float32), clean])
    noisy = stereo(mix(clean, "white", 5, seed=21))
    bad_block = 40  # at 0.8 s, more than 1 s before the speech
    runs = {}
    for name, spoil in [("clean", None), *BAD_BLOCKS.items()]:
        pipeline = vv.VelkEncoder(vv.VelkAudioEncoderConfig()).pipeline
        pipeline.insert_vi(0, vv.VelkViConfig())
        x = noisy.copy()
        if spoil is not None:
            spoil(x[bad_block * 1920:(bad_block + 1) * 1920])
        y = process(pipeline, x)[0::2]
        assert np.all(np.isfinite(y))
        d = json.loads(pipeline.dump())[0]
        assert (d["failed"], d["status"], d["failures"]) == (False, "ok", 0)
        runs[name] = (y, d["cleaned_samples"])
    expected = {"one NaN": {"nan": 1}, "all NaN": {"nan": 1920}, "+inf": {"infinite": 1920},
                "-inf": {"infinite": 1920}, "+-1e30": {"out_of_range": 1920}}
    ref_y = runs["clean"][0]
    start = (bad_block + 51) * 960  # 1 s after the bad block
    speech_from = 96000 + LATENCY
    noise_end = 96000 + 20000  # the speech starts 0.5 s after the noise alone
    ref_noise = rms(ref_y[start:noise_end])
    ref_pesq = pesq_wb(clean[96000:len(ref_y) - LATENCY], ref_y[speech_from:])
    for name, counts in expected.items():
        y, cleaned = runs[name]
        assert cleaned == {"nan": 0, "infinite": 0, "out_of_range": 0, "subnormal": 0, "blocks": 1, **counts}, name
        # Noise before the speech stays removed: within 1 dB of the run without the bad block.
        assert abs(20 * np.log10(max(rms(y[start:noise_end]), 1e-6) / max(ref_noise, 1e-6))) < 1.0, name
        assert rms(y[start:noise_end]) < 0.1 * rms(noisy[0::2][start:noise_end]), name
        # The speech after it is enhanced as well as without it.
        score = pesq_wb(clean[96000:len(y) - LATENCY], y[speech_from:])
        print(f"{name}: noise {20 * np.log10(max(rms(y[start:noise_end]), 1e-9)):.1f} dB "
              f"(without {20 * np.log10(max(ref_noise, 1e-9)):.1f}), PESQ {score:.3f} (without {ref_pesq:.3f})")
        assert abs(score - ref_pesq) < 0.05, name


@needs_hooks
def test_effects_alive_together_share_one_loaded_model():
    if not hasattr(vv, "VelkEncoder"):
        pytest.skip("no encoder in this build")
    gc.collect()
    p1 = vv.VelkEncoder(vv.VelkAudioEncoderConfig()).pipeline
    p2 = vv.VelkDecoder(vv.VelkAudioDecoderConfig()).pipeline if hasattr(vv, "VelkDecoder") else \
        vv.VelkEncoder(vv.VelkAudioEncoderConfig()).pipeline
    start = testing.vi_model_loads()
    a = p1.insert_vi(0, vv.VelkViConfig())
    after_first = testing.vi_model_loads()
    b = p2.insert_vi(0, vv.VelkViConfig(enabled=False))  # loaded even when disabled
    c = p1.insert_vi(1, vv.VelkViConfig())
    # Another test's effect may still hold the template; at most one load here.
    assert after_first - start <= 1
    assert testing.vi_model_loads() == after_first
    p1.remove_effect(a)
    assert testing.vi_model_loads() == after_first
    p2.remove_effect(b)
    p1.remove_effect(c)
    gc.collect()
    d = p2.insert_vi(0, vv.VelkViConfig())
    assert testing.vi_model_loads() == after_first + 1
    p2.remove_effect(d)
    # Dropping the pipeline releases its effects just as removing them does.
    p3 = vv.VelkEncoder(vv.VelkAudioEncoderConfig()).pipeline
    p3.insert_vi(0, vv.VelkViConfig())
    assert testing.vi_model_loads() == after_first + 2
    del p3
    gc.collect()
    p1.insert_vi(0, vv.VelkViConfig())
    assert testing.vi_model_loads() == after_first + 3


@needs_hooks
@needs_espeak
@pytest.mark.timeout(300)
@pytest.mark.parametrize("snr", [0, 5, 10])
def test_pesq_improves_on_noisy_speech(pipeline, tmp_path, snr):
    pytest.importorskip("pesq")
    clean = speech(" ".join(SENTENCES[:2]), tmp_path)
    gains = []
    for kind in ("white", "babble"):
        if pipeline_len(pipeline):
            pipeline.remove_effect(pipeline.get_effect_id(0))
        pipeline.insert_vi(0, vv.VelkViConfig())  # fresh state per file
        noisy = mix(clean, kind, snr, seed=snr + 11)
        y = process(pipeline, stereo(noisy))[0::2]
        enhanced = y[LATENCY:]
        ref = clean[: len(enhanced)]
        before = pesq_wb(ref, noisy[: len(enhanced)])
        after = pesq_wb(ref, enhanced)
        sdr_before, sdr_after = si_sdr(ref, noisy[: len(enhanced)]), si_sdr(ref, enhanced)
        print(f"\n{kind} {snr} dB: PESQ {before:.2f} -> {after:.2f}, SI-SDR {sdr_before:.1f} -> {sdr_after:.1f} dB")
        gains.append((after - before, sdr_after - sdr_before))
    # Frames the network rates below -10 dB local SNR are muted, which costs
    # speech at 0 dB: PESQ gains little there while the SI-SDR gain is large.
    min_pesq_gain = {0: 0.05, 5: 0.25, 10: 0.5}[snr]
    assert min(g[0] for g in gains) > min_pesq_gain
    assert min(g[1] for g in gains) > 3.0


def si_sdr(ref, est):
    ref, est = ref.astype(np.float64), est.astype(np.float64)
    target = np.dot(est, ref) / np.dot(ref, ref) * ref
    return 10 * np.log10(np.sum(target ** 2) / np.sum((est - target) ** 2))


@needs_hooks
@needs_espeak
def test_speech_at_high_snr_is_not_distorted(tmp_path):
    # Frames clean enough to skip the deep filter keep their low bins as they
    # are: the network's gains there are not meant to be used alone.
    clean = speech(SENTENCES[0], tmp_path)
    for snr in (20, 40):
        noisy = mix(clean, "white", snr, seed=3)
        out, _ = run(noisy)
        enhanced = out[LATENCY:]
        ref = clean[: len(enhanced)]
        sdr = si_sdr(ref, enhanced)
        print(f"\nwhite {snr} dB: SI-SDR after {sdr:.1f} dB")
        assert sdr > 20.0


def pipeline_len(pipeline):
    return len(json.loads(pipeline.dump()))
