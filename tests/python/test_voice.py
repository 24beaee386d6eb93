"""Voice: encoder, decoder, jitter buffer and effect pipeline from Python, and
end-to-end round trips through Opus."""
import array
import ctypes
import ctypes.util
import json
import math
import random
import threading

import numpy as np
import pytest

import velk_voice as vv
from speech import espeak, needs_espeak, resample
from velk_voice import (VelkAudioDecoderConfig, VelkAudioEncoderConfig, VelkDecoder, VelkEffectType,
                        VelkEncoder, VelkError)

BLOCK = 960  # frames per 20 ms at 48 kHz


def speech_like(seconds, rate, seed=1):
    """Harmonics of a gliding 110-220 Hz pitch under two formant bumps, with a 4 Hz syllable envelope."""
    rng = np.random.default_rng(seed)
    t = np.arange(int(seconds * rate)) / rate
    pitch = 150 + 50 * np.sin(2 * np.pi * 0.7 * t) + 10 * np.sin(2 * np.pi * 3.1 * t)
    phase = 2 * np.pi * np.cumsum(pitch) / rate
    sig = np.zeros_like(t)
    for h in range(1, 30):
        f = pitch * h
        amp = np.exp(-((f - 700) / 300) ** 2) + 0.6 * np.exp(-((f - 1800) / 500) ** 2) + 0.05
        sig += np.where(f < rate / 2 - 500, amp / h ** 0.3, 0) * np.sin(h * phase + rng.uniform(0, 6.28))
    env = 0.55 + 0.45 * np.sin(2 * np.pi * 4 * t)
    sig = sig * env
    return (0.3 * sig / np.max(np.abs(sig))).astype(np.float32)


def encode_all(pcm, rate=48000, stereo=False, **kw):
    enc = VelkEncoder(VelkAudioEncoderConfig(sample_rate=rate, stereo=stereo, **kw))
    out = []
    step = rate // 50 * (2 if stereo else 1)
    for i in range(0, len(pcm), step):
        enc.push(pcm[i:i + step])
        while (r := enc.pop()) is not None:
            out.append(r[0])
    return out


def decode_all(datagrams, rate=48000, stereo=False, extra_frames=4):
    dec = VelkDecoder(VelkAudioDecoderConfig(sample_rate=rate, stereo=stereo))
    n = rate // 50 * (2 if stereo else 1)
    out = []
    for d in datagrams:
        dec.push(d)
        out.append(np.asarray(dec.pop(n)[0], dtype=np.float32))
    for _ in range(extra_frames):
        out.append(np.asarray(dec.pop(n)[0], dtype=np.float32))
    return np.concatenate(out)


def aligned_snr(ref, got, max_lag=4000):
    """SNR in dB after the best integer alignment (the codec and resamplers delay the signal)."""
    ref = np.asarray(ref, dtype=np.float64)
    got = np.asarray(got, dtype=np.float64)
    n = len(ref) - max_lag
    seg = ref[:n]
    corr = [np.dot(seg, got[lag:lag + n]) for lag in range(max_lag)]
    lag = int(np.argmax(corr))
    a = got[lag:lag + n]
    g = np.dot(seg, a) / np.dot(a, a)
    noise = seg - g * a
    return 10 * np.log10(np.dot(seg, seg) / np.dot(noise, noise)), lag


# ---- configuration ----------------------------------------------------------------------

VOICE_BITRATE = 64000  # the mono default: in-band FEC at the default 15 % leaves speech clear (README)


def test_encoder_config_defaults_and_constructors():
    assert VelkAudioEncoderConfig().bitrate_bps == VOICE_BITRATE
    assert VelkAudioEncoderConfig(stereo=True).bitrate_bps == 128000
    assert VelkAudioEncoderConfig(stereo=True, bitrate_bps=64000).bitrate_bps == 64000
    c = VelkAudioEncoderConfig()
    assert (c.sample_rate, c.stereo, c.application_voip, c.packet_loss_perc, c.position_update_interval_ms) == (
        48000, False, True, 15, 0)
    c.stereo = True
    assert c.bitrate_bps == VOICE_BITRATE  # resolved once, at construction
    with pytest.raises(TypeError):
        c.bitrate_bps = None
    v = VelkAudioEncoderConfig.voice_mono(16000)
    assert (v.sample_rate, v.stereo, v.application_voip, v.bitrate_bps) == (16000, False, True, VOICE_BITRATE)
    m = VelkAudioEncoderConfig.music_stereo(44100)
    assert (m.sample_rate, m.stereo, m.application_voip, m.bitrate_bps) == (44100, True, False, 128000)
    d = VelkAudioDecoderConfig()
    assert (d.sample_rate, d.stereo) == (48000, False)
    d.sample_rate, d.stereo = 44100, True
    assert (d.sample_rate, d.stereo) == (44100, True)


# ---- encoder ----------------------------------------------------------------------------

def test_encoder_block_boundary_and_first_datagram():
    enc = VelkEncoder(VelkAudioEncoderConfig(), peer_id=9)
    assert enc.is_silent and enc.sample_rate == 48000 and enc.stereo is False
    enc.push([0.1] * 959)
    assert enc.pop() is None
    enc.push([0.1])
    data, changed, silent = enc.pop()
    assert isinstance(data, bytes) and data[0] == 0 and data[1] == 1 and data[2] == 9
    assert (changed, silent) == (True, False)
    enc.push([0.1] * 960)
    assert enc.pop()[1:] == (False, False)
    assert enc.pop() is None


@pytest.mark.parametrize("make", [
    lambda n: np.full(n, 0.2, dtype=np.float32),
    lambda n: array.array("f", [0.2] * n),
    lambda n: memoryview(np.full(n, 0.2, dtype=np.float32)),
    lambda n: np.full((n // 2, 2), 0.2, dtype=np.float32),  # contiguous 2-D: taken as interleaved
    lambda n: np.full(n, 0.2, dtype=np.float64),  # not float32: converted per element
    lambda n: tuple([0.2] * n),
])
def test_push_accepts_float_buffers_and_sequences(make):
    a = VelkEncoder(VelkAudioEncoderConfig())
    b = VelkEncoder(VelkAudioEncoderConfig())
    a.push(make(960))
    b.push([0.2] * 960)
    assert a.dump()["queue"] == b.dump()["queue"] == {"entries": 1, "size": 1920}


def test_push_rejects_text_and_non_sequences():
    enc = VelkEncoder(VelkAudioEncoderConfig())
    for bad in ["0.1", 1.5, None, {"a": 1}]:
        with pytest.raises(TypeError):
            enc.push(bad)
    with pytest.raises(TypeError):
        enc.push([0.1, "x"])


def test_encoder_positions():
    enc = VelkEncoder(VelkAudioEncoderConfig())
    with pytest.raises(VelkError, match=r"^invalid channel; must be in range 0\.\.=63$"):
        enc.set_position(1, 2, 3, channel=64)
    with pytest.raises(VelkError, match=r"^invalid channel; must be in range 0\.\.=63$"):
        enc.clear_position(64)
    with pytest.raises((TypeError, OverflowError)):
        enc.set_position(1, 2, 3, channel=256)
    for ch in range(1, 12):
        enc.set_position(ch, 0, 0, channel=ch)
    with pytest.raises(VelkError, match=r"^position limit reached \(12\)$"):
        enc.set_position(0, 0, 0, channel=40)
    enc.set_position(5, 5, 5, channel=3)  # an active channel can be set again
    enc.clear_position(3)
    enc.set_position(0, 0, 0, channel=40)


def test_encoder_dump_layout():
    enc = VelkEncoder(VelkAudioEncoderConfig.music_stereo(48000))
    enc.push([0.0] * 1920 * 2)
    d = enc.dump()
    assert list(d) == sorted(d) == ["cleaned_samples", "encoder", "pipeline", "queue", "sample_rate", "stereo"]
    assert d["cleaned_samples"] == {"blocks": 0, "infinite": 0, "nan": 0, "out_of_range": 0, "subnormal": 0}
    assert d["queue"] == {"entries": 2, "size": 3840}
    assert d["pipeline"] == []
    opus = d["encoder"]["opus"]
    assert sorted(opus) == ["bandwidth", "bitrate", "final_range", "inband_fec", "lookahead", "packet_loss_perc",
                            "sample_rate", "signal", "vbr", "vbr_constraint"]
    assert (opus["bitrate"], opus["signal"], opus["vbr"], opus["vbr_constraint"], opus["sample_rate"]) == (
        "Bits(128000)", "Music", False, False, 48000)
    assert -2**31 <= d["encoder"]["timestamp"] < 2**31 and d["encoder"]["is_silent"] is True


def test_expected_loss_follows_the_path_unless_pinned():
    enc = VelkEncoder(VelkAudioEncoderConfig())
    enc.pin_redundancy(False)  # the expected loss alone first; redundancy below
    opus_loss = lambda: enc.dump()["encoder"]["opus"]["packet_loss_perc"]  # noqa: E731
    assert enc.packet_loss_perc == opus_loss() == 15 and not enc.packet_loss_pinned
    # room.stats-shaped figures: cumulative datagrams sent and the percentage of them lost.
    assert enc.observe_path_loss(0, 0.0) == 15  # a baseline only
    assert enc.observe_path_loss(100, 10.0) == 10 == opus_loss()  # the first window replaces the start
    assert enc.observe_path_loss(200, 20.0) == 20  # 30 % in this window: half way up
    enc.pin_packet_loss(3)
    assert enc.packet_loss_pinned and enc.observe_path_loss(300, 13.33) == 3 == opus_loss()
    enc.pin_packet_loss(None)  # back to the estimate kept meanwhile (20 -> 18 on a clean window)
    assert not enc.packet_loss_pinned and enc.packet_loss_perc == 18 == opus_loss()
    for bad in (-1.0, 100.5, float("nan"), float("inf")):
        with pytest.raises(VelkError, match="invalid udp_tx_loss"):
            enc.observe_path_loss(400, bad)
    with pytest.raises(VelkError, match="invalid udp_tx_datagrams"):
        enc.observe_path_loss(-1, 0.0)
    for bad in ("1", None, True):
        with pytest.raises(TypeError):
            enc.observe_path_loss(bad, 0.0)
    with pytest.raises(VelkError, match="invalid packet_loss_perc"):
        enc.pin_packet_loss(101)
    assert enc.packet_loss_perc == 18 and not enc.packet_loss_pinned
    # Redundancy follows the measured expected loss once unpinned: copies at 5/8 of the bitrate and
    # Opus's FEC tuned for their residual loss.
    assert not enc.redundancy and enc.redundancy_pinned
    enc.pin_redundancy(None)
    opus = enc.dump()["encoder"]["opus"]
    assert enc.redundancy and not enc.redundancy_pinned and (opus["bitrate"], opus["packet_loss_perc"]) == (
        "Bits(40000)", 1)
    assert enc.dump()["encoder"]["redundancy"] == {"on": True, "pinned": False, "copies_sent": 0,
                                                   "copies_dropped": 0, "copies_waiting": 0}
    for bad in (1, "yes"):
        with pytest.raises(TypeError):
            enc.pin_redundancy(bad)
    assert enc.redundancy and not enc.redundancy_pinned


def test_mono_source_travels_as_one_channel_and_stereo_as_two():
    for stereo, channels in ((False, 1), (True, 2)):
        datagrams = encode_all(np.zeros(960 * (2 if stereo else 1), dtype=np.float32), stereo=stereo)
        toc = _payload(datagrams[0])[0]
        assert (2 if toc & 0x04 else 1) == channels


def test_position_refresh_interval():
    enc = VelkEncoder(VelkAudioEncoderConfig(position_update_interval_ms=1000))
    # Without a voice activity effect every block is voiced: a datagram per block.
    enc.push([0.0] * 960 * 2)
    assert enc.pop() is not None and enc.pop() is not None and enc.pop() is None


def test_encoder_and_decoder_are_bound_to_their_thread():
    enc = VelkEncoder(VelkAudioEncoderConfig())
    dec = VelkDecoder(VelkAudioDecoderConfig())
    pipeline = enc.pipeline
    errors, ok = [], []

    def other():
        for call in (lambda: enc.push([0.0] * 10), enc.pop, lambda: dec.pop(10), lambda: dec.push(b"\0")):
            try:
                call()
            except RuntimeError as e:
                errors.append(str(e))
        ok.append(pipeline.effect_count)  # pipelines are not bound

    t = threading.Thread(target=other)
    t.start()
    t.join()
    assert len(errors) == 4 and ok == [0]
    enc.push([0.0] * 960)
    assert enc.pop() is not None


# ---- decoder ----------------------------------------------------------------------------

def test_decoder_rejects_malformed_datagrams():
    dec = VelkDecoder(VelkAudioDecoderConfig())
    for bad, detail in [(b"", "h3 frame id must be zero"), (b"\x01\x01\x00\x90", "h3 frame id must be zero"),
                        (b"\x00\x02\x05\x01\x02", "not a media datagram"),
                        (b"\x00\x00\x00\x90\x00", "trailing bytes")]:
        with pytest.raises(VelkError) as e:
            dec.push(bad)
        assert str(e.value) == "failed to decode packet; " + detail
    for wrong in [bytearray(b"\x00"), "x", [0]]:
        with pytest.raises(TypeError):
            dec.push(wrong)


def test_decoder_positions_and_properties():
    dec = VelkDecoder(VelkAudioDecoderConfig())
    samples, silent = dec.pop(960)
    assert samples == [0.0] * 960 and silent is True
    assert dec.peer_id == 0 and dec.ssrc_id == 0 and dec.positions == [] and dec.is_silent
    media = b"\x00\x00\x07\x92\x94\x00\x10\x28\xd0\xd0\x91\x3f"  # peer 7: ch 0 at (1, 2.5, -3), ch 63 at origin
    assert dec.push(media) is True
    assert dec.push(media) is False
    assert dec.peer_id == 7 and dec.active_channels == 2**63 + 1
    p = dec.position(0)
    assert (p.x, p.y, p.z, p.channel) == (1.0, 2.5, -3.0, 0)
    assert repr(p) == "VelkPosition(channel=0, x=1, y=2.5, z=-3)"
    assert [q.channel for q in dec.positions] == [0, 63]
    assert dec.position(5) is None
    with pytest.raises(VelkError, match=r"^invalid channel; must be in range 0\.\.=63$"):
        dec.position(64)
    assert dec.push(b"\x00\x00\x07\x92\x94\x00\x11\x28\xd0\xd0\x91\x3f") is True  # x moved by 1/16
    with pytest.raises(TypeError):
        vv.VelkPosition()
    d = dec.dump()
    assert sorted(d) == ["decoder", "pipeline", "sample_rate", "stereo"]
    assert d["decoder"]["sequence_number"] is None
    assert sorted(d["decoder"]["jitter_buffer"]) == sorted([
        "packets_seen", "packets_invalid", "packets_too_late", "packets_too_early", "packets_repeated",
        "packets_dropped", "packets_processed", "packets_lost", "rewinds", "audio_voice",
        "audio_voice_accelerated", "audio_silence", "audio_silence_accelerated", "audio_lost", "audio_lost_fec"])


def test_pop_441_at_44100_and_pop_into():
    pcm = speech_like(1.0, 48000)
    datagrams = encode_all(pcm)
    dec = VelkDecoder(VelkAudioDecoderConfig(sample_rate=44100))
    got = []
    for d in datagrams:
        dec.push(d)
        for _ in range(2):
            samples, _ = dec.pop(441)
            assert len(samples) == 441
            got.extend(samples)
    ref = VelkDecoder(VelkAudioDecoderConfig(sample_rate=44100))
    buf = np.empty(441, dtype=np.float32)
    into = []
    for d in datagrams:
        ref.push(d)
        for _ in range(2):
            ref.pop_into(buf)
            into.extend(buf.tolist())
    assert np.array_equal(np.float32(got), np.float32(into))
    with pytest.raises(TypeError):
        ref.pop_into(np.empty(10, dtype=np.float64))
    with pytest.raises(TypeError):
        ref.pop_into(b"\0" * 40)


def test_stereo_block_of_equal_channels_mixes_down_without_halving():
    enc = VelkEncoder(VelkAudioEncoderConfig(stereo=True))
    stereo = np.repeat(speech_like(0.5, 48000), 2)
    datagrams = []
    for i in range(0, len(stereo), 1920):
        enc.push(stereo[i:i + 1920])
        datagrams.append(enc.pop()[0])
    st = VelkDecoder(VelkAudioDecoderConfig(stereo=True))
    mono = VelkDecoder(VelkAudioDecoderConfig())
    for d in datagrams:
        st.push(d)
        mono.push(d)
        s = np.asarray(st.pop(1920)[0], dtype=np.float32).reshape(-1, 2)
        m = np.asarray(mono.pop(960)[0], dtype=np.float32)
        expect = (s[:, 0] * np.float32(1.4142135) + s[:, 1] * np.float32(1.4142135)) * np.float32(0.5)
        assert np.array_equal(m, expect)


# ---- pipeline ---------------------------------------------------------------------------

def test_pipeline_errors_and_effect_type():
    enc = VelkEncoder(VelkAudioEncoderConfig())
    p = enc.pipeline
    assert p.effect_count == 0 and p.dump() == "[]"
    with pytest.raises(VelkError, match=r"^index 0 out of bounds for index \(max: 0\)$"):
        p.get_effect_id(0)
    with pytest.raises(VelkError, match=r"^effect with id 123 not found$"):
        p.remove_effect(123)
    with pytest.raises(VelkError, match=r"^index 1 out of bounds for new_index \(max: 0\)$"):
        p.move_effect(5, 1)
    with pytest.raises(VelkError, match=r"^effect with id 5 not found$"):
        p.get_effect_index(5)
    with pytest.raises(VelkError, match=r"^effect with id 5 not found$"):
        p.get_effect_type(5)
    with pytest.raises(TypeError):
        p.get_effect_id(-1)
    assert [int(t) for t in (VelkEffectType.Vad, VelkEffectType.Apm, VelkEffectType.Vi, VelkEffectType.Custom)] == [
        0, 1, 2, 3]
    assert VelkEffectType.Vi == 2 and VelkEffectType.Vi == VelkEffectType.Vi and VelkEffectType.Vi != 1
    assert str(VelkEffectType.Custom) == "VelkEffectType.Custom"
    dec = VelkDecoder(VelkAudioDecoderConfig())
    assert dec.pipeline.dump() == "[]"


@pytest.mark.skipif(not hasattr(vv.VelkPipeline, "insert_vad"), reason="voice activity effect not built")
def test_pipeline_shared_and_reconfigured_from_another_thread():
    enc = VelkEncoder(VelkAudioEncoderConfig())
    a, b = enc.pipeline, enc.pipeline
    stop = threading.Event()
    failures = []

    def mutate():
        try:
            while not stop.is_set():
                i = b.insert_vad(0, vv.VelkVadConfig())
                assert b.get_effect_type(i) == VelkEffectType.Vad
                b.move_effect(i, b.effect_count)
                b.remove_effect(i)
        except Exception as e:  # noqa: BLE001
            failures.append(e)

    t = threading.Thread(target=mutate)
    t.start()
    try:
        pcm = speech_like(1.0, 48000)
        for i in range(0, len(pcm), 960):
            enc.push(pcm[i:i + 960])
            while enc.pop() is not None:
                pass
    finally:
        stop.set()
        t.join()
    assert failures == [] and a.effect_count == 0
    first = a.insert_vad(0, vv.VelkVadConfig())
    assert b.get_effect_id(0) == first and json.loads(b.dump())[0]["type"] == "vad"


# ---- end to end -------------------------------------------------------------------------

def _libopus():
    path = ctypes.util.find_library("opus")
    if path is None:
        pytest.skip("libopus not found for the reference decoder")
    lib = ctypes.CDLL(path)
    lib.opus_decoder_create.restype = ctypes.c_void_p
    lib.opus_decoder_create.argtypes = [ctypes.c_int, ctypes.c_int, ctypes.POINTER(ctypes.c_int)]
    lib.opus_decode_float.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int32,
                                      ctypes.POINTER(ctypes.c_float), ctypes.c_int, ctypes.c_int]
    lib.opus_decoder_destroy.argtypes = [ctypes.c_void_p]
    lib.opus_decoder_ctl.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int]
    return lib


DECODER_COMPLEXITY = (4010, 5)  # OPUS_SET_COMPLEXITY as our decoder sets it (libraries without it refuse)


def _payload(datagram):
    # prefix, type, peer id 0, one position (0x91 0x90), map, 1 -> uint32, 2 -> uint32, [3 -> true], 4 -> bin8
    i = 1 + 1 + 1 + 2 + 1 + 6 + 6
    if datagram[i] == 0x03:
        i += 2
    assert datagram[i] == 0x04 and datagram[i + 1] in (0xC4, 0xC5)
    if datagram[i + 1] == 0xC4:
        n, start = datagram[i + 2], i + 3
    else:
        n, start = int.from_bytes(datagram[i + 2:i + 4], "big"), i + 4
    assert start + n == len(datagram)
    return datagram[start:start + n]


def raw_decode(payloads, lost=()):
    """Reference: libopus at our decoder settings, loss concealment only for the frames in `lost`."""
    lib = _libopus()
    err = ctypes.c_int()
    dec = lib.opus_decoder_create(48000, 2, ctypes.byref(err))
    lib.opus_decoder_ctl(dec, *DECODER_COMPLEXITY)
    out = []
    buf = (ctypes.c_float * 1920)()
    for i, p in enumerate(payloads):
        if i in lost:
            n = lib.opus_decode_float(dec, None, 0, buf, 960, 0)
        else:
            n = lib.opus_decode_float(dec, p, len(p), buf, 960, 0)
        assert n == 960
        out.append(np.frombuffer(buf, dtype=np.float32).copy())
    lib.opus_decoder_destroy(dec)
    return out


@pytest.mark.parametrize("stereo", [False, True])
def test_round_trip_is_bit_exact_to_libopus_at_48k(stereo):
    mono = speech_like(2.0, 48000)
    datagrams = encode_all(np.repeat(mono, 2) if stereo else mono, stereo=stereo)
    got = decode_all(datagrams, stereo=True, extra_frames=0).reshape(-1, 1920)
    want = raw_decode([_payload(d) for d in datagrams])
    assert np.array_equal(got[0], np.zeros(1920, dtype=np.float32))  # the jitter buffer's lead
    for i in range(1, len(got)):
        assert np.array_equal(got[i], want[i - 1]), i


@pytest.mark.parametrize("enc_rate,enc_stereo,dec_rate,dec_stereo,min_snr", [
    # Opus keeps about 17.4 dB of waveform SNR on this signal for mono input (one channel, wideband,
    # 64 kbit/s) and 17.7 dB for stereo input (128 kbit/s); the resamplers on either side must not
    # lose more than 1 dB.
    (48000, False, 48000, False, 16.4),
    (16000, False, 16000, False, 16.4),
    (16000, False, 44100, True, 16.4),
    (44100, True, 44100, True, 16.7),
    (44100, True, 16000, False, 16.7),
    (48000, True, 16000, True, 16.7),
])
def test_round_trip_quality(enc_rate, enc_stereo, dec_rate, dec_stereo, min_snr):
    mono = speech_like(2.0, 48000)
    # The same signal at every rate: generated at 48 kHz and decimated/interpolated by numpy.
    src = np.interp(np.arange(int(2.0 * enc_rate)) * 48000 / enc_rate, np.arange(len(mono)), mono).astype(np.float32)
    pcm = np.repeat(src, 2) if enc_stereo else src
    out = decode_all(encode_all(pcm, rate=enc_rate, stereo=enc_stereo), rate=dec_rate, stereo=dec_stereo)
    if dec_stereo:
        out = out.reshape(-1, 2).mean(axis=1)
    ref = np.interp(np.arange(int(2.0 * dec_rate)) * 48000 / dec_rate, np.arange(len(mono)), mono)
    # Level: mono input is spread at 0.70710677 per channel; mono output sums both channels at 1.4142135 / 2.
    snr, lag = aligned_snr(ref[dec_rate // 10:], out[dec_rate // 10:], max_lag=dec_rate // 10)
    print(f"SNR {enc_rate} Hz {'stereo' if enc_stereo else 'mono'} -> {dec_rate} Hz "
          f"{'stereo' if dec_stereo else 'mono'}: {snr:.1f} dB")
    assert snr >= min_snr, (snr, lag)


def _lossy(datagrams, rate, seed):
    rng = random.Random(seed)
    lost = {i for i in range(2, len(datagrams) - 2) if rng.random() < rate}
    return [d for i, d in enumerate(datagrams) if i not in lost], lost


def test_packet_loss_fec_beats_concealment_alone():
    pesq = pytest.importorskip("pesq")
    pcm = speech_like(6.0, 48000, seed=3)
    datagrams = encode_all(pcm)
    kept, lost = _lossy(datagrams, 0.10, seed=7)
    assert 0.05 < len(lost) / len(datagrams) < 0.15
    # Ours: datagrams pushed as they arrive, one frame popped per datagram slot, FEC from the next packet.
    dec = VelkDecoder(VelkAudioDecoderConfig(sample_rate=48000, stereo=True))
    frames = []
    for i, d in enumerate(datagrams):
        if i not in lost:
            dec.push(d)
        frames.append(np.asarray(dec.pop(1920)[0], dtype=np.float32))
    ours = np.concatenate(frames[1:]).reshape(-1, 2)[:, 0]
    counters = dec.dump()["decoder"]["jitter_buffer"]
    assert counters["audio_lost"] == len(lost)
    assert counters["audio_lost_fec"] == len([i for i in lost if i + 1 not in lost])
    # Baseline: the same packets decoded by libopus with concealment only.
    plc = np.concatenate(raw_decode([_payload(d) for d in datagrams], lost=lost)).reshape(-1, 2)[:, 0]
    clean = np.concatenate(raw_decode([_payload(d) for d in datagrams])).reshape(-1, 2)[:, 0]

    def score(x):
        ref16 = clean[::3].astype(np.float64)
        deg16 = x[::3].astype(np.float64)
        n = min(len(ref16), len(deg16))
        return pesq.pesq(16000, ref16[:n], deg16[:n], "wb")

    s_fec, s_plc = score(ours[:len(plc)]), score(plc)
    print(f"PESQ vs lossless decode at 10% loss: FEC {s_fec:.2f}, concealment only {s_plc:.2f}")
    assert s_fec > s_plc


@needs_espeak
@pytest.mark.parametrize("loss,burst,copies,floor", [(0.0, 1, True, 3.8), (0.10, 1, False, 3.0),
                                                     (0.10, 1, True, 3.0), (0.10, 3, True, 2.5)])
def test_default_voice_config_keeps_speech_clear(tmp_path, loss, burst, copies, floor):
    # Speech through the default voice configuration (redundancy following the expected loss;
    # without `copies`, pinned off): the sender pops until nothing is left every 20 ms and feeds its measured loss
    # once a second, as an application does with room.stats; the path loses `loss` of all datagrams
    # (copies too), in bursts of `burst` consecutive ones; the decoder plays one frame per 20 ms.
    pesq = pytest.importorskip("pesq")
    text = ("Please call me back tomorrow afternoon, I will be in the office until five o'clock. "
            "My sister bought fresh bread, cheese and a bottle of milk at the market on Sunday.")
    speech = (espeak(text, tmp_path) * 0.8).astype(np.float32)
    speech = speech[:len(speech) // BLOCK * BLOCK]
    rng = random.Random(5)
    start = loss / (burst - (burst - 1) * loss)  # a burst starting with this probability loses `loss`
    enc = VelkEncoder(VelkAudioEncoderConfig())
    if not copies:
        enc.pin_redundancy(False)
    dec = VelkDecoder(VelkAudioDecoderConfig())
    frames, sent, lost, left = [], 0, 0, 0
    for i in range(len(speech) // BLOCK):
        enc.push(speech[i * BLOCK:(i + 1) * BLOCK])
        while (r := enc.pop()) is not None:
            sent += 1
            if left == 0 and rng.random() < start:
                left = burst
            if left:
                left -= 1
                lost += 1
            else:
                dec.push(r[0])
        frames.append(np.asarray(dec.pop(BLOCK)[0], dtype=np.float32))
        if i % 50 == 49:
            enc.observe_path_loss(sent, 100.0 * lost / sent)
    # The estimate rises fast and falls slowly, so it leans towards the lossiest recent seconds.
    assert enc.packet_loss_perc == 0 if loss == 0 else 100 * loss - 4 <= enc.packet_loss_perc <= 2 * 100 * loss
    assert enc.redundancy == (copies and loss > 0)  # a clean link keeps one datagram per block
    out = np.concatenate(frames)
    score = pesq.pesq(16000, resample(speech, 48000, 16000), resample(out, 48000, 16000), "wb")
    print(f"PESQ at {loss:.0%} loss in bursts of {burst}, copies {copies}: {score:.2f}")
    assert score >= floor


def test_reordered_and_duplicated_datagrams_play_in_order():
    pcm = speech_like(1.0, 48000)
    datagrams = encode_all(pcm)
    clean = decode_all(datagrams, extra_frames=0)  # one push, one pop: a leading frame of silence
    dec = VelkDecoder(VelkAudioDecoderConfig())
    out = []
    for i in range(0, len(datagrams) - 1, 2):
        # Neighbours swapped, every third pair's first packet twice.
        dec.push(datagrams[i + 1])
        dec.push(datagrams[i])
        if i % 6 == 0:
            dec.push(datagrams[i])
        out.append(np.asarray(dec.pop(1920)[0], dtype=np.float32))
    got = np.concatenate(out)
    jb = dec.dump()["decoder"]["jitter_buffer"]
    assert jb["packets_repeated"] > 0
    assert jb["audio_lost"] == jb["packets_lost"] == jb["packets_too_late"] == 0
    # The swapped first pair re-anchors on the later packet, so playback starts one frame earlier.
    n = min(len(got), len(clean) - 960)
    assert np.array_equal(got[:n], clean[960:960 + n])


def test_jitter_trace_is_owner_only(tmp_path, monkeypatch):
    import os
    import stat
    monkeypatch.setenv("VELK_JITTER_LOG", str(tmp_path))
    old = os.umask(0)
    try:
        dec = VelkDecoder(VelkAudioDecoderConfig())
        for d in encode_all(speech_like(0.1, 48000)):
            dec.push(d)
            dec.pop(960)
    finally:
        os.umask(old)
    files = list(tmp_path.iterdir())
    assert len(files) == 1 and files[0].name.startswith("jitter_0_") and files[0].suffix == ".json"
    assert stat.S_IMODE(files[0].stat().st_mode) == 0o600
    lines = files[0].read_text().splitlines()
    assert len(lines) == 5
    first = json.loads(lines[0])
    assert list(first) == ["time", "timestamp", "pushes"] and len(first["pushes"]) == 1
    assert list(first["pushes"][0]) == ["ssrc_id", "sequence_number", "time_point", "payload", "is_end_of_spurt",
                                        "full_rtt_hint", "qos"]
