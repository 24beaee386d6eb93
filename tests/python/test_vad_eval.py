"""The voice activity evaluation refuses to score audio the training used."""
import importlib.util
import os
from types import SimpleNamespace

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


@pytest.fixture(scope="module")
def vad_eval():
    spec = importlib.util.spec_from_file_location("vad_eval", os.path.join(ROOT, "bench", "vad_eval.py"))
    mod = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(mod)
    return mod


SETS = {
    "dev": (["/s/ru/a.g722", "/s/es/held.g722"], ["/m/simplicity.g722"], ("ru",)),
    "accept": (["/s/en/a.g722", "/s/fr/b.g722"], ["/m/coffee.g722"], ("en", "fr")),
}


@pytest.mark.parametrize("voices, speech, music, clash", [
    (("es", "it"), ["/s/es/a.g722", "/s/it/b.g722"], ["/m/cold.g722"], None),
    (("es", "it"), ["/s/es/a.g722", "/s/es/held.g722"], ["/m/cold.g722"], "dev"),
    (("es",), ["/s/es/a.g722"], ["/m/cold.g722", "/m/coffee.g722"], "accept"),
    (("es", "fr"), ["/s/es/a.g722"], ["/m/cold.g722"], "accept"),  # a speaker, even with other recordings
])
def test_refuses_sets_the_training_used(vad_eval, voices, speech, music, clash):
    train = SimpleNamespace(TRAIN_VOICES=voices, training_recordings=lambda: (speech, music),
                            check_held_out=lambda ev: None, ev=None)
    if clash is None:
        vad_eval.refuse_overlap(train, SETS)
    else:
        with pytest.raises(SystemExit, match=f"the {clash} set"):
            vad_eval.refuse_overlap(train, SETS)


def test_training_script_keeps_off_the_held_out_recordings(vad_eval):
    if vad_eval.real_missing():
        pytest.skip(f"recordings not installed: {vad_eval.REAL_HINT}")
    train = vad_eval.training_module()
    sets = vad_eval.real_sets(train.TRAIN_VOICES)
    vad_eval.refuse_overlap(train, sets)
    speech, music = train.training_recordings()
    assert speech and music and all(s and m for s, m, _ in sets.values())
    names = {os.path.basename(p) for p in music}
    assert not names & {m + ".g722" for m in vad_eval.ACCEPT_MUSIC + vad_eval.DEV_MUSIC}


WZ = "/usr/share/games/warzone2100/music"
ST = "/usr/share/games/supertux2/music"


@pytest.mark.parametrize("versions", [
    # The same piece in two albums, once "enhanced".
    lambda t: [f"{WZ}/albums/a/{t}.opus", f"{WZ}/albums/b/{t}_enhanced.opus", f"{WZ}/{t}.opus"],
    # An old, a remixed, a numbered and a differently cased version, in other folders.
    lambda t: [f"{ST}/forest/{t}.ogg", f"{ST}/retro/{t}_old.ogg", f"{ST}/misc/{t}2.ogg",
               f"{ST}/misc/{t}_remix.ogg", f"{ST}/misc/{t.capitalize()}-old.ogg"],
    # The versioned folder of another Debian release.
    lambda t: [f"/usr/share/games/wesnoth/{v}/data/core/music/{t}.ogg" for v in ("1.16", "1.18")],
])
def test_versions_of_a_game_track_stay_on_one_side_of_the_split(vad_eval, versions):
    pieces = [f"piece_{chr(97 + n % 26)}{chr(97 + n // 26)}" for n in range(40)]
    for t in pieces:  # several pieces, so that both sides of the split occur
        assert len({vad_eval.held_back(p) for p in versions(t)}) == 1, versions(t)
    assert len({vad_eval.held_back(versions(t)[0]) for t in pieces}) == 2
