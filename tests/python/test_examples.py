"""The examples run as users run them: the demo call in its short form (so that
`make demo` cannot rot), the token snippet, and the live call through a
stand-in audio device where the machine has none."""
import json
import os
import re
import shutil
import subprocess
import sys
import time
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
EXAMPLES = ROOT / "examples"
FAKE_AUDIO = Path(__file__).resolve().parent / "fake_audio"


def run_example(name, *args, env=None, timeout=120):
    return subprocess.run([sys.executable, str(EXAMPLES / name), *args], cwd=ROOT, env=env,
                          capture_output=True, text=True, timeout=timeout)


def env_with(**extra):
    env = dict(os.environ)
    env.update(extra)
    return env


def report_value(out, key):
    m = re.search(rf"^\s*{re.escape(key)}\s*: (.*)$", out, re.M)
    assert m, f"report line {key!r} missing in:\n{out}"
    return m.group(1)


def counters(out, key):
    return {k: int(v) for k, v in (item.rsplit(" ", 1) for item in report_value(out, key).split(", "))}


@pytest.fixture(scope="module")
def demo_calls(tmp_path_factory):
    """The demo's short call run twice at the same time (each starts its own room
    service on free ports; the calls are paced by the clock, not the CPU): without
    a quality floor, and with a floor no codec reaches. name -> (result, WAV)."""
    if shutil.which("espeak-ng") is None:
        pytest.skip("espeak-ng is not installed")
    pytest.importorskip("pesq")
    out = tmp_path_factory.mktemp("demo")
    procs = {}
    try:
        for name, floor in (("call", "0"), ("floor", "4.7")):
            wav = out / f"{name}.wav"
            procs[name] = (subprocess.Popen([sys.executable, str(EXAMPLES / "voice_call.py"), "--short",
                                             "--output", str(wav), "--min-pesq", floor],
                                            cwd=ROOT, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True), wav)
        results = {}
        deadline = time.monotonic() + 150
        for name, (p, wav) in procs.items():
            stdout, stderr = p.communicate(timeout=max(1.0, deadline - time.monotonic()))
            results[name] = (subprocess.CompletedProcess(p.args, p.returncode, stdout, stderr), wav)
        return results
    finally:
        for p, _ in procs.values():
            if p.poll() is None:
                p.kill()
                p.wait()


@pytest.mark.timeout(180)
def test_demo_call_short(demo_calls):
    r, wav = demo_calls["call"]
    assert r.returncode == 0, r.stdout + r.stderr
    out = r.stdout
    assert "call OK" in out
    sent, received = map(int, report_value(out, "datagrams sent / received").split(" / "))
    assert sent > 100 and received >= 0.9 * sent
    assert report_value(out, "B received message") == "hello bob"
    packets = counters(out, "jitter buffer, packets")
    frames = counters(out, "jitter buffer, frames out")
    rewinds = int(report_value(out, "jitter buffer, rewinds"))
    assert packets["seen"] == received
    latency = float(report_value(out, "end-to-end latency (from the signal)").split()[0])
    parts = report_value(out, "made of")
    assert "frame 20.0" in parts and "Opus lookahead 6.5" in parts
    total = float(re.search(r"= ([\d.]+) ms", parts).group(1))
    score = float(report_value(out, "PESQ (wideband, 16 kHz) B vs A").split()[0])
    assert wav.stat().st_size > 44
    if frames["lost"] == 0 and rewinds == 0 and frames["voice_accelerated"] == 0:
        # Every packet was in time: the speech must come through nearly
        # transparently, and the measured parts must add up to the latency
        # measured on the signal.
        assert score >= 3.5, out
        assert abs(total - latency) < 10, out
    else:
        # A busy machine delayed packets (concealed, or played a frame later);
        # PESQ then says more about the machine than about the library.
        assert score > 1.0, out


@pytest.mark.timeout(180)
def test_demo_fails_below_the_quality_floor(demo_calls):
    # A floor no codec reaches: the call itself works, the script must still fail.
    r, _ = demo_calls["floor"]
    assert r.returncode == 1, r.stdout + r.stderr
    failed = [line for line in r.stdout.splitlines() if line.startswith("call FAILED")]
    assert failed and "PESQ" in failed[0] and "below 4.7" in failed[0]


def test_sign_token_example():
    r = run_example("sign_token.py", timeout=60)
    assert r.returncode == 0, r.stdout + r.stderr
    assert "same key, same claims, same token: True" in r.stdout


def _no_sounddevice_env(tmp_path):
    # A sounddevice that cannot be imported, whether or not the real one is installed.
    (tmp_path / "sounddevice.py").write_text("raise ImportError('No module named sounddevice')\n")
    return env_with(PYTHONPATH=os.pathsep.join([str(tmp_path), os.environ.get("PYTHONPATH", "")]))


def test_live_call_without_sounddevice(tmp_path):
    env = _no_sounddevice_env(tmp_path)
    r = run_example("live_call.py", "--help", env=env, timeout=60)
    assert r.returncode == 0 and "--gateway" in r.stdout
    r = run_example("live_call.py", "--seconds", "1", env=env, timeout=60)
    assert r.returncode == 2
    assert "needs the sounddevice package" in r.stderr


@pytest.mark.timeout(120)
def test_live_call_hears_itself_through_the_local_room(tmp_path):
    # The stand-in device plays a tone into the microphone; the speaker must
    # get it back through encoder, room and decoder.
    report = tmp_path / "audio.json"
    env = env_with(PYTHONPATH=os.pathsep.join([str(FAKE_AUDIO), os.environ.get("PYTHONPATH", "")]),
                   FAKE_AUDIO_REPORT=str(report))
    r = run_example("live_call.py", "--seconds", "3", env=env)
    assert r.returncode == 0, r.stdout + r.stderr
    facts = json.loads(report.read_text())
    assert facts["callbacks"] >= 100
    assert facts["output_rms"] > 0.1, facts          # the tone has RMS 0.21


def test_live_call_on_a_real_device():
    try:
        import sounddevice as sd
    except (ImportError, OSError) as e:
        pytest.skip(f"sounddevice is not usable: {e}")
    try:
        sd.query_devices(kind="input")
        sd.query_devices(kind="output")
    except Exception as e:
        pytest.skip(f"no audio device: {e}")
    r = run_example("live_call.py", "--seconds", "2")
    assert r.returncode == 0, r.stdout + r.stderr
    assert "joined room" in r.stdout
