import json

import pytest

import velk_voice as vv

NS = vv.VelkNoiseSuppressionLevel
GC = vv.VelkGainControllerVersion


@pytest.fixture
def pipeline():
    if not hasattr(vv, "VelkEncoder"):
        pytest.skip("no encoder in this build")
    return vv.VelkEncoder(vv.VelkAudioEncoderConfig()).pipeline


def test_enumerations_and_their_off_alias():
    off = getattr(NS, "None")
    assert NS.Off is off and repr(off) == "VelkNoiseSuppressionLevel.None"
    assert [int(m) for m in (off, NS.Low, NS.Moderate, NS.High, NS.VeryHigh)] == [0, 1, 2, 3, 4]
    assert repr(NS.High) == str(NS.High) == "VelkNoiseSuppressionLevel.High"
    assert NS.High == 3 and NS.High != NS.Low and NS.High != GC.V2
    gc_off = getattr(GC, "None")
    assert GC.Off is gc_off and repr(gc_off) == "VelkGainControllerVersion.None"
    assert [int(m) for m in (gc_off, GC.V1, GC.V2)] == [0, 1, 2]
    assert repr(GC.V1) == "VelkGainControllerVersion.V1"
    for cls in (NS, GC):
        assert "Off" in cls.__doc__ and "getattr" in cls.__doc__
        with pytest.raises(TypeError):
            cls(1)


def test_config_defaults_properties_and_with_noise_suppression():
    c = vv.VelkApmConfig()
    assert (c.echo_canceller, c.high_pass_filter, c.transient_suppressor) == (False, False, False)
    assert c.noise_suppression_level is NS.Off and c.gain_controller_version is GC.Off

    c = vv.VelkApmConfig(True, True, True, NS.VeryHigh, GC.V2)
    assert (c.echo_canceller, c.high_pass_filter, c.transient_suppressor) == (True, True, True)
    assert (c.noise_suppression_level, c.gain_controller_version) == (NS.VeryHigh, GC.V2)
    c.noise_suppression_level = NS.Off
    c.gain_controller_version = GC.V1
    c.echo_canceller = False
    assert (c.noise_suppression_level, c.gain_controller_version, c.echo_canceller) == (NS.Off, GC.V1, False)
    with pytest.raises(TypeError):
        c.noise_suppression_level = 2
    with pytest.raises(TypeError):
        vv.VelkApmConfig(gain_controller_version=NS.Low)

    h = vv.VelkApmConfig.with_noise_suppression(NS.High)
    assert h.noise_suppression_level == NS.High
    assert (h.echo_canceller, h.high_pass_filter, h.transient_suppressor) == (False, False, False)
    assert h.gain_controller_version is GC.Off
    assert repr(h) == (
        "VelkApmConfig(echo_canceller=False, high_pass_filter=False, transient_suppressor=False, "
        "noise_suppression_level=VelkNoiseSuppressionLevel.High, "
        "gain_controller_version=VelkGainControllerVersion.None)"
    )


ZERO_COUNTS = {"nan": 0, "infinite": 0, "out_of_range": 0, "subnormal": 0, "blocks": 0}


def test_insert_dump_and_reconfigure(pipeline):
    eid = pipeline.insert_apm(0, 44100, False, vv.VelkApmConfig())
    assert eid > 0 and pipeline.get_effect_type(eid) == vv.VelkEffectType.Apm
    assert json.loads(pipeline.dump()) == [
        {
            "type": "apm",
            "sample_rate": 44100,
            "stereo": False,
            "config": {
                "echo_canceller_enabled": False,
                "high_pass_filter_enabled": False,
                "transient_suppression_enabled": False,
                "noise_suppression_level": None,
                "gain_controller_version": None,
                "pre_amplifier_enabled": False,
                "capture_level_adjustment_enabled": False,
                "voice_activity_detection_mode": None,
            },
            "cleaned_samples": ZERO_COUNTS,
            "cleaned_playback_samples": ZERO_COUNTS,
            "status": "ok",
            "errors": 0,
            "resets": 0,
            "last_error": None,
        }
    ]
    assert '"noise_suppression_level":null' in pipeline.dump()

    pipeline.set_apm_config(eid, vv.VelkApmConfig(echo_canceller=True, noise_suppression_level=NS.Moderate,
                                                  gain_controller_version=GC.V1))
    config = json.loads(pipeline.dump())[0]["config"]
    assert config["echo_canceller_enabled"] is True
    assert (config["noise_suppression_level"], config["gain_controller_version"]) == ("Moderate", "V1")

    with pytest.raises(vv.VelkError, match=r"^index 3 out of bounds for index \(max: 1\)$"):
        pipeline.insert_apm(3, 48000, True, vv.VelkApmConfig())


def test_playback_feeding(pipeline):
    np = pytest.importorskip("numpy")
    eid = pipeline.insert_apm(0, 44100, False, vv.VelkApmConfig(echo_canceller=True))
    pipeline.update_apm_playback(eid, [0.1] * 441, 30)
    pipeline.update_apm_playback(eid, np.full(441, 0.1, dtype=np.float32), 2**64 - 1)
    pipeline.update_apm_playback(eid, [], 0)
    with pytest.raises((TypeError, OverflowError)):
        pipeline.update_apm_playback(eid, [0.0], -1)
    with pytest.raises(TypeError):
        pipeline.update_apm_playback(eid, "abc", 0)


def test_wrong_kind_and_unknown_ids(pipeline):
    vad = pipeline.insert_vad(0, vv.VelkVadConfig())
    apm = pipeline.insert_apm(1, 48000, True, vv.VelkApmConfig())
    with pytest.raises(vv.VelkError, match=r"^effect is not of type Apm$"):
        pipeline.update_apm_playback(vad, [0.0] * 10, 0)
    with pytest.raises(vv.VelkError, match=r"^effect is not of type Apm$"):
        pipeline.set_apm_config(vad, vv.VelkApmConfig())
    with pytest.raises(vv.VelkError, match=r"^effect is not of type Vad$"):
        pipeline.set_vad_config(apm, vv.VelkVadConfig())
    pipeline.remove_effect(apm)
    for call in (lambda: pipeline.update_apm_playback(apm, [], 0), lambda: pipeline.set_apm_config(apm, vv.VelkApmConfig())):
        with pytest.raises(vv.VelkError, match=rf"^effect with id {apm} not found$"):
            call()
