"""Speech for the tests: espeak-ng utterances at 48 kHz."""
import shutil
import subprocess
import wave

import numpy as np
import pytest

needs_espeak = pytest.mark.skipif(shutil.which("espeak-ng") is None, reason="espeak-ng is not installed")


def resample(x, rate_in, rate_out):
    """Band-limited resampling through the FFT (the files are short)."""
    n_out = int(round(len(x) * rate_out / rate_in))
    spec = np.fft.rfft(x)
    out = np.zeros(n_out // 2 + 1, dtype=complex)
    k = min(len(spec), len(out))
    out[:k] = spec[:k]
    return np.fft.irfft(out, n_out) * (n_out / len(x))


def espeak(text, tmp_path, voice="en", speed=150, pitch=None):
    """`text` read by espeak-ng, mono float64 at 48 kHz, unscaled."""
    path = tmp_path / "speech.wav"
    pitch_args = [] if pitch is None else ["-p", str(pitch)]
    subprocess.run(["espeak-ng", "-v", voice, "-s", str(speed), *pitch_args, "-w", str(path), text], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    with wave.open(str(path)) as w:
        rate = w.getframerate()
        x = np.frombuffer(w.readframes(w.getnframes()), dtype="<i2").astype(np.float64) / 32768.0
    return resample(x, rate, 48000)
