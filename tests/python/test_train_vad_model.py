"""The voice activity training leaves unlabelled frames out of the loss."""
import importlib.machinery
import importlib.util
import os

import numpy as np
import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


@pytest.fixture(scope="module")
def train():
    loader = importlib.machinery.SourceFileLoader("train_vad_model", os.path.join(ROOT, "scripts", "train-vad-model"))
    spec = importlib.util.spec_from_loader("train_vad_model", loader)
    mod = importlib.util.module_from_spec(spec)
    loader.exec_module(mod)
    return mod


def test_unlabelled_frames_are_masked_out_of_the_loss(train):
    rng = np.random.default_rng(1)
    f = rng.standard_normal((60, train.NF))
    lab = (np.arange(60) % 20 < 10).astype(np.float64)
    buried = lab.copy()
    buried[30:40] = np.nan  # speech too deep under the noise to be heard
    p = train.init_params(rng)
    (X, Y, M), = train.batches([(f, buried)], np.random.default_rng(2), seq=60, batch=1)
    assert np.isfinite(Y).all() and not M[30:40].any() and M[10:30].all() and M[40:].all()
    loss, g, _ = train.forward_backward(p, X, Y, M)
    assert np.isfinite(loss) and all(np.isfinite(v).all() for v in g.values())
    # The same as the loss of the labelled track with those frames masked by hand.
    (X2, Y2, M2), = train.batches([(f, lab)], np.random.default_rng(2), seq=60, batch=1)
    M2[30:40] = 0
    assert loss == pytest.approx(train.forward_backward(p, X2, Y2, M2)[0])


def test_music_through_g722_keeps_its_length_and_loses_the_band_above_7_khz(train):
    pytest.importorskip("G722")
    x = np.random.default_rng(3).standard_normal(train.SR)  # 1 s of white noise
    assert train.maybe_telephone(x, 0.0, 1, 0) is x  # a share of 0 leaves every track as it was
    y = train.maybe_telephone(x, 1.0, 1, 0)
    assert len(y) == len(x)
    power = np.abs(np.fft.rfft(y)) ** 2
    f = np.fft.rfftfreq(len(y), 1 / train.SR)
    assert power[f > 8000].sum() < 1e-3 * power[(f > 300) & (f < 3000)].sum()
    assert 0.3 < np.sqrt(np.mean(y ** 2)) / np.sqrt(np.mean(x ** 2)) < 0.9  # the speech band is kept
