"""The HTML API reference (make docs, docs/gen_reference.py) covers the stubs:
every public name of velk_voice.pyi has its entry, each method's entry names
all of its parameters, and every link between the pages resolves."""
import ast
import importlib.util
import re
import sys
from html.parser import HTMLParser
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
STUB = ROOT / "velk_voice.pyi"


class Page(HTMLParser):
    """The ids of a page, its local links, and the text inside each element with an id."""

    def __init__(self, text):
        super().__init__(convert_charrefs=True)
        self.ids, self.links, self.text_of = set(), [], {}
        self._open = []              # [id, depth] of the elements with an id being read
        self._depth = 0
        self.feed(text)

    def handle_starttag(self, tag, attrs):
        a = dict(attrs)
        if tag == "a" and a.get("href") and not re.match(r"^[a-z]+:", a["href"]):
            self.links.append(a["href"])
        if tag in ("meta", "link", "br", "img", "hr", "input"):
            return
        self._depth += 1
        if "id" in a:
            self.ids.add(a["id"])
            self.text_of[a["id"]] = ""
            self._open.append([a["id"], self._depth])

    def handle_endtag(self, tag):
        if tag in ("meta", "link", "br", "img", "hr", "input"):
            return
        while self._open and self._open[-1][1] >= self._depth:
            self._open.pop()
        self._depth -= 1

    def handle_data(self, data):
        for ident, _ in self._open:
            self.text_of[ident] += data


def stub_names():
    """{entry id: parameter names} of every public name of the stubs: module-level
    names, and each class's methods, properties, attributes and members."""
    tree = ast.parse(STUB.read_text())
    names = {}
    for node in tree.body:
        if isinstance(node, ast.ClassDef) and not node.name.startswith("_"):
            names[node.name] = []
            for sub in node.body:
                if isinstance(sub, ast.FunctionDef) and (not sub.name.startswith("_") or sub.name == "__init__"):
                    a = sub.args
                    params = [p.arg for p in a.posonlyargs + a.args + a.kwonlyargs][1:] if not any(
                        ast.unparse(d) == "staticmethod" for d in sub.decorator_list) else \
                        [p.arg for p in a.posonlyargs + a.args + a.kwonlyargs]
                    names[f"{node.name}.{sub.name}"] = params
                elif isinstance(sub, ast.AnnAssign) and not sub.target.id.startswith("_"):
                    names[f"{node.name}.{sub.target.id}"] = []
        elif isinstance(node, ast.AnnAssign) and (not node.target.id.startswith("_") or node.target.id == "__version__"):
            names[node.target.id] = []
    return names


def problems(pages):
    """What the reference lacks: missing entries, parameters an entry does not name,
    and links to a page or an anchor that does not exist."""
    found = {}
    for page in pages.values():
        for ident in page.ids:
            found[ident] = page.text_of[ident]
    out = []
    for name, params in stub_names().items():
        if name not in found:
            out.append(f"no entry for {name}")
            continue
        for p in params:
            if not re.search(rf"(?<![\w]){re.escape(p)}(?![\w])", found[name]):
                out.append(f"{name}: parameter {p} not described")
    for fname, page in pages.items():
        for href in page.links:
            target, _, frag = href.partition("#")
            target = target or fname
            if target not in pages:
                out.append(f"{fname}: link to missing page {href}")
            elif frag and frag not in pages[target].ids:
                out.append(f"{fname}: link to missing anchor {href}")
    return out


@pytest.fixture(scope="module")
def reference(tmp_path_factory):
    spec = importlib.util.spec_from_file_location("gen_reference", ROOT / "docs" / "gen_reference.py")
    gen = importlib.util.module_from_spec(spec)
    sys.modules["gen_reference"] = gen       # its dataclasses look their module up
    spec.loader.exec_module(gen)
    out = tmp_path_factory.mktemp("docs")
    gen.generate(out)
    return {p.name: p.read_text() for p in out.glob("*.html")}


def test_reference_covers_the_stubs(reference):
    pages = {name: Page(text) for name, text in reference.items()}
    assert "index.html" in pages and "A tour of the API" in reference["index.html"]
    assert len(stub_names()) > 100
    assert problems(pages) == []


@pytest.mark.parametrize("cut", [
    # an entry gone, a parameter left out of its entry, a link to a missing anchor
    ("rooms.html", 'id="VelkConnectionPool.join_room"', 'id="x"', "no entry for VelkConnectionPool.join_room"),
    ("rooms.html", '<span class="param">room_name</span>', "<span></span>",
     "VelkConnectionPool.join_room: parameter room_name not described"),
    ("index.html", 'href="rooms.html#VelkRoom"', 'href="rooms.html#VelkRoomX"', "link to missing anchor rooms.html#VelkRoomX"),
])
def test_check_reports_what_is_missing(reference, cut):
    page, old, new, expected = cut
    assert old in reference[page]
    pages = {name: Page(text.replace(old, new) if name == page else text) for name, text in reference.items()}
    assert any(expected in p for p in problems(pages)), problems(pages)
