"""A stand-in for the sounddevice package with one duplex "device": the
microphone plays a 440 Hz tone, the speaker records what it is given. Used by
the live example's test on machines without audio hardware. When the
environment names FAKE_AUDIO_REPORT, the stream writes there, on close, the
number of callbacks and the RMS of the speaker output after the first second.
"""
import json
import os
import threading
import time

import numpy as np


class PortAudioError(Exception):
    pass


def query_devices(device=None, kind=None):
    return {"name": "fake duplex", "max_input_channels": 1, "max_output_channels": 1,
            "default_samplerate": 48000.0}


class Stream:
    def __init__(self, samplerate, blocksize, channels, dtype, latency=None, callback=None):
        self.rate, self.block, self.channels, self.callback = int(samplerate), blocksize, channels, callback
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, name="fake audio", daemon=True)
        self.calls = 0
        self.output: list[np.ndarray] = []

    def _run(self):
        start, n = time.monotonic(), 0
        while not self._stop.is_set():
            t = (np.arange(self.block) + n * self.block) / self.rate
            indata = np.repeat((0.3 * np.sin(2 * np.pi * 440 * t)).astype(np.float32)[:, None], self.channels, 1)
            outdata = np.zeros((self.block, self.channels), dtype=np.float32)
            self.callback(indata, outdata, self.block, None, None)
            self.output.append(outdata[:, 0].copy())
            n += 1
            self.calls = n
            time.sleep(max(0.0, start + n * self.block / self.rate - time.monotonic()))

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join()
        report = os.environ.get("FAKE_AUDIO_REPORT")
        if report:
            out = np.concatenate(self.output) if self.output else np.zeros(0)
            tail = out[self.rate:]
            rms = float(np.sqrt(np.mean(tail ** 2))) if len(tail) else 0.0
            with open(report, "w") as f:
                json.dump({"callbacks": self.calls, "output_rms": rms}, f)
        return False
