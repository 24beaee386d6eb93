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
