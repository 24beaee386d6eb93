#!/usr/bin/env python3
"""Cost of the voice isolation effect.

- Real-time factor: processing time of one 20 ms block (two 480-sample hops of
  the streaming DeepFilterNet3 runner, one thread) divided by 20 ms; goal 0.10.
  With a test build (velk_voice._testing) the runner is timed directly;
  otherwise an encoder with the effect is timed against the same encoder
  without it on the same audio, alternately, and the difference is taken.
- Baseline in the same run: ONNX Runtime (one intra-op thread) evaluating the
  published encoder and both decoders for one frame, per hop, without the
  signal processing around them; printed with the ratio ours / ONNX Runtime.
- Memory: resident set growth for the first effect (which loads the shared
  model) and per additional effect while 32 more are inserted.

usage: vi_bench.py [--seconds N]
"""
import argparse
import gc
import os
import sys
import time

import numpy as np

import velk_voice as vv

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tests", "python"))
from dfn3_published import open_networks  # noqa: E402

HOP = 480


def rss_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def test_signal(seconds):
    rng = np.random.default_rng(1)
    t = np.arange(int(seconds * 48000)) / 48000
    voice = 0.2 * np.sin(2 * np.pi * 180 * t) * (np.sin(2 * np.pi * 3 * t) > 0)
    return (voice + 0.05 * rng.standard_normal(len(t))).astype(np.float32)


def best_of(n, fn):
    best = float("inf")
    for _ in range(n):
        t0 = time.process_time()
        fn()
        best = min(best, time.process_time() - t0)
    return best


def ours_per_block(x):
    testing = getattr(vv, "_testing", None)
    blocks = len(x) // 960
    if testing is not None and hasattr(testing, "vi_run"):
        return best_of(3, lambda: testing.vi_run(x)) / blocks, "runner, direct"
    stereo = np.repeat(x, 2)

    def encode(with_vi):
        enc = vv.VelkEncoder(vv.VelkAudioEncoderConfig(sample_rate=48000, stereo=True))
        if with_vi:
            enc.pipeline.insert_vi(0, vv.VelkViConfig())
        def run():
            for i in range(0, len(stereo), 1920):
                enc.push(stereo[i:i + 1920])
                while enc.pop() is not None:
                    pass
        return run

    with_vi, without = encode(True), encode(False)
    a = b = float("inf")
    for _ in range(3):
        a = min(a, best_of(1, with_vi))
        b = min(b, best_of(1, without))
    return (a - b) / blocks, "encoder with effect minus encoder without"


def onnx_per_hop(frames):
    try:
        import onnxruntime as ort
    except ImportError:
        return None
    nets = open_networks(ort, inter_op_threads=1)
    if nets is None:
        return None
    rng = np.random.default_rng(2)
    erb = rng.standard_normal((1, 1, 1, 32)).astype(np.float32) * 0.1
    spec = rng.standard_normal((1, 2, 1, 96)).astype(np.float32) * 0.1

    def hop():
        e0, e1, e2, e3, emb, c0, _ = nets["enc"].run(None, {"feat_erb": erb, "feat_spec": spec})
        nets["erb_dec"].run(None, {"emb": emb, "e3": e3, "e2": e2, "e1": e1, "e0": e0})
        nets["df_dec"].run(None, {"emb": emb, "c0": c0})

    for _ in range(20):
        hop()

    def many():
        for _ in range(frames):
            hop()
    return best_of(3, many) / frames


def memory_per_instance(extra=32):
    pipes = [vv.VelkEncoder(vv.VelkAudioEncoderConfig()).pipeline for _ in range(extra + 1)]
    gc.collect()
    start = rss_bytes()
    pipes[0].insert_vi(0, vv.VelkViConfig())
    before = rss_bytes()
    for p in pipes[1:]:
        p.insert_vi(0, vv.VelkViConfig())
    after = rss_bytes()
    return (after - before) / extra, before - start


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--seconds", type=float, default=6.0)
    args = ap.parse_args()
    if not hasattr(vv, "VelkViConfig"):
        print("voice isolation is not in this build")
        return
    per_instance, first = memory_per_instance()
    x = test_signal(args.seconds)
    per_block, how = ours_per_block(x)
    rtf = per_block / 0.020
    print(f"voice isolation, one thread: {per_block * 1e3:.3f} ms per 20 ms block ({how}), "
          f"real-time factor {rtf:.3f} (goal <= 0.10){'' if rtf <= 0.10 else '  ABOVE GOAL'}")
    ort_hop = onnx_per_hop(int(args.seconds * 100))
    if ort_hop is None:
        print("ONNX Runtime baseline: skipped (onnxruntime or the model wheel is missing)")
    else:
        print(f"ONNX Runtime, three networks for one frame: {ort_hop * 1e3:.3f} ms per hop, "
              f"{2 * ort_hop * 1e3:.3f} ms per block (RTF {2 * ort_hop / 0.020:.3f}); "
              f"ours / ONNX Runtime = {per_block / (2 * ort_hop):.2f}")
    print(f"memory: first effect (loads the shared model) {first / 1048576:.1f} MiB resident, "
          f"each additional effect instance {per_instance / 1024:.0f} KiB")


if __name__ == "__main__":
    sys.exit(main())
