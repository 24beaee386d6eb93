"""The type stubs (velk_voice.pyi at the repository root, shipped with the
wheel) describe the built module: every public name of the module and of each
class is in the stubs and the stubs name nothing the module lacks, the
parameters of methods match, and each callable's docstring opens with its
signature line."""
import ast
import keyword
import re
from pathlib import Path

import pytest

import velk_voice

STUB = Path(__file__).resolve().parents[2] / "velk_voice.pyi"
# Protocol methods that type checkers need; other dunders are not compared.
PROTOCOL = {"__aenter__", "__aexit__", "__aiter__", "__anext__", "__enter__", "__exit__", "__int__"}


def wanted(name):
    return not name.startswith("_") or name in PROTOCOL


@pytest.fixture(scope="module")
def stub():
    source = STUB.read_text()
    return source, ast.parse(source)


def stub_module_names(tree):
    names = {}
    for node in tree.body:
        if isinstance(node, ast.ClassDef | ast.FunctionDef):
            names[node.name] = node
        elif isinstance(node, ast.AnnAssign) and isinstance(node.target, ast.Name):
            names[node.target.id] = node
        elif isinstance(node, ast.Assign):
            for t in node.targets:
                if isinstance(t, ast.Name):
                    names[t.id] = node
    return {n: v for n, v in names.items() if not n.startswith("_") or n == "__version__"}


def stub_members(cls_node):
    members = {}
    for node in cls_node.body:
        if isinstance(node, ast.FunctionDef):
            members.setdefault(node.name, node)      # property getter before its setter
        elif isinstance(node, ast.AnnAssign) and isinstance(node.target, ast.Name):
            members[node.target.id] = node
    return {n: v for n, v in members.items() if wanted(n)}


def runtime_members(cls):
    return {n for n in vars(cls) if wanted(n)}


def stub_classes(tree):
    """(name, class node, runtime class) of every class in both the stub and the module."""
    for name, node in stub_module_names(tree).items():
        cls = getattr(velk_voice, name, None)
        if isinstance(node, ast.ClassDef) and isinstance(cls, type):
            yield name, node, cls


def mismatches(in_stub, at_runtime, prefix=""):
    return ([f"{prefix}{n}: missing in velk_voice.pyi" for n in sorted(at_runtime - in_stub)]
            + [f"{prefix}{n}: in velk_voice.pyi but not in the module" for n in sorted(in_stub - at_runtime)])


def runtime_module_names():
    return {n for n in vars(velk_voice) if not n.startswith("_")} | {"__version__"}


def test_module_names_match(stub):
    _, tree = stub
    in_stub, in_module = set(stub_module_names(tree)), runtime_module_names()
    problems = mismatches(in_stub, in_module)
    assert not problems, "\n".join(problems)


def test_class_members_match(stub):
    source, tree = stub
    problems = []
    for name, node, cls in stub_classes(tree):
        in_stub, at_runtime = set(stub_members(node)), runtime_members(cls)
        # Members named by keywords (the enumerations' None) cannot be declared;
        # the stub names them in a comment line "# None: ..." inside the class.
        segment = ast.get_source_segment(source, node) or ""
        for kw in sorted(n for n in at_runtime if keyword.iskeyword(n)):
            at_runtime.discard(kw)
            if not re.search(rf"^\s*#\s*{kw}\b", segment, re.M):
                problems.append(f"{name}.{kw}: missing comment line '# {kw}: ...' in the class")
        problems += mismatches(in_stub, at_runtime, f"{name}.")
    assert not problems, "\n".join(problems)


def test_properties_are_properties(stub):
    # Read-only runtime properties are stubbed with @property, read-write ones as
    # plain attributes or properties with a setter.
    _, tree = stub
    problems = []
    for name, node, cls in stub_classes(tree):
        for member, decl in stub_members(node).items():
            attr = vars(cls).get(member)
            if not isinstance(attr, property):
                continue
            is_prop = isinstance(decl, ast.FunctionDef) and any(
                isinstance(d, ast.Name) and d.id == "property" for d in decl.decorator_list)
            if attr.fset is None and not is_prop:
                problems.append(f"{name}.{member} is read-only: stub it with @property")
            if attr.fset is not None and is_prop and not any(
                    isinstance(n, ast.FunctionDef) and n.name == member and any(
                        isinstance(d, ast.Attribute) and d.attr == "setter" for d in n.decorator_list)
                    for n in node.body):
                problems.append(f"{name}.{member} is writable: stub it as an attribute or add a setter")
    assert not problems, "\n".join(problems)


def split_params(text):
    """Top-level comma split of a pybind11 parameter list."""
    parts, depth, cur = [], 0, ""
    for ch in text:
        if ch in "([":
            depth += 1
        elif ch in ")]":
            depth -= 1
        if ch == "," and depth == 0:
            parts.append(cur)
            cur = ""
        else:
            cur += ch
    if cur.strip():
        parts.append(cur)
    return [p.split(":")[0].split("=")[0].strip() for p in parts]


def runtime_params(func, name):
    """Parameter names from the binding's signature line, or None when it has none."""
    first = (getattr(func, "__doc__", None) or "").strip().split("\n")[0]
    m = re.match(rf"{re.escape(name)}\((.*)\)\s*->", first)
    if not m:
        return None
    params = split_params(m.group(1))
    return [p for p in params if p != "self"]


def test_method_parameters_match(stub):
    _, tree = stub
    problems = []
    for name, node, cls in stub_classes(tree):
        for member, decl in stub_members(node).items():
            if not isinstance(decl, ast.FunctionDef) or member.startswith("_"):
                continue
            raw = vars(cls).get(member)
            func = raw.__func__ if isinstance(raw, staticmethod) else raw
            if isinstance(raw, property) or func is None:
                continue
            at_runtime = runtime_params(func, member)
            if at_runtime is None:
                continue
            in_stub = [a.arg for a in decl.args.posonlyargs + decl.args.args if a.arg != "self"]
            if at_runtime != in_stub:
                problems.append(f"{name}.{member}: module has {at_runtime}, stub has {in_stub}")
        init = vars(cls).get("__init__")
        stub_init = stub_members(node).get("__init__") or next(
            (n for n in node.body if isinstance(n, ast.FunctionDef) and n.name == "__init__"), None)
        if stub_init is not None and init is not None:
            at_runtime = runtime_params(init, "__init__")
            in_stub = [a.arg for a in stub_init.args.args if a.arg != "self"]
            if at_runtime is not None and at_runtime != in_stub:
                problems.append(f"{name}.__init__: module has {at_runtime}, stub has {in_stub}")
    assert not problems, "\n".join(problems)


def test_callables_open_with_their_signature_line(stub):
    _, tree = stub
    problems = []
    for name, node in stub_module_names(tree).items():
        if not isinstance(node, ast.ClassDef):
            continue
        for decl in node.body:
            if not isinstance(decl, ast.FunctionDef) or any(
                    isinstance(d, ast.Name) and d.id == "property" for d in decl.decorator_list):
                continue
            doc = ast.get_docstring(decl)
            if decl.name in ("__eq__", "__ne__", "__hash__", "__int__") and doc is None:
                continue
            opener = name if decl.name == "__init__" else decl.name
            if not doc or not re.match(rf"{re.escape(opener)}\(.*\)$", doc.split("\n")[0]):
                problems.append(f"{name}.{decl.name}: docstring must open with '{opener}(...)'")
            elif decl.name != "__init__" and not any(
                    isinstance(d, ast.Name) and d.id == "staticmethod" for d in decl.decorator_list):
                if "($self" not in doc.split("\n")[0]:
                    problems.append(f"{name}.{decl.name}: instance method signature line lacks $self")
    assert not problems, "\n".join(problems)


@pytest.mark.timeout(300)
def test_examples_type_check_strictly_against_the_stubs(tmp_path):
    # What an application sees: mypy --strict on the examples, resolving
    # velk_voice through the stubs (numpy arrays must be accepted as PCM).
    pytest.importorskip("mypy")
    import os
    import subprocess
    import sys

    root = STUB.parent
    env = dict(os.environ, MYPYPATH=str(root))
    # mypy's incremental cache, kept in the build tree: numpy's and the standard
    # library's stubs are checked once, not on every run (mypy re-checks what changed).
    cache = root / "build" / "mypy-cache"
    r = subprocess.run([sys.executable, "-m", "mypy", "--strict", "--ignore-missing-imports",
                        "--cache-dir", str(cache), "--no-error-summary",
                        str(root / "examples")], cwd=tmp_path, env=env,
                       capture_output=True, text=True, timeout=280)
    assert r.returncode == 0, r.stdout + r.stderr
