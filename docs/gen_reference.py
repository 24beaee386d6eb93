#!/usr/bin/env python3
"""Generates the HTML API reference of velk_voice into a directory (default build/docs).

    python docs/gen_reference.py [OUT_DIR]

Sources: the type stubs velk_voice.pyi (every class, method, property and
constant, with parameters, defaults, types and return types), the docstrings of
the built module when it can be imported (else those of the stubs), the README's
"A tour of the API" (the landing page) and docs/events.md (the room events).
One page per class family: the families are the "# ---- name ----" sections of
the stubs. No dependency beyond the standard library.
"""
from __future__ import annotations

import ast
import html
import re
import sys
from dataclasses import dataclass, field
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
STUB = ROOT / "velk_voice.pyi"
README = ROOT / "README.md"
EVENTS = ROOT / "docs" / "events.md"

# Page file names and titles of the stub sections; the part before the first
# section is the module page.
FAMILY_TITLES = {
    "module": "Module, errors and value types",
    "rooms": "Rooms and connections",
    "room events": "Room events and datagrams",
    "peer sockets": "Peer sockets",
    "voice": "Voice: encoder and decoder",
    "effects": "Effects",
    "tokens": "Tokens",
    "end-to-end encryption": "End-to-end encryption",
}
SIGNATURE_LINE = re.compile(r"^[A-Za-z_][A-Za-z0-9_]*\(.*\)$")
# "Raises" entries: an exception class, optionally followed by its quoted message.
RAISES = re.compile(r'\b(VelkError|ValueError|TypeError|StopAsyncIteration)\b((?:\s*"[^"]*")?)')


# ---- the stubs ---------------------------------------------------------------

@dataclass
class Param:
    name: str
    annotation: str | None
    default: str | None
    kind: str = ""          # "", "*", "**" or "/" and "*" markers


@dataclass
class Member:
    name: str
    kind: str                  # "method", "staticmethod", "property", "attribute", "constant"
    doc: str = ""
    params: list[Param] = field(default_factory=list)
    returns: str | None = None
    annotation: str | None = None
    writable: bool = False


@dataclass
class Entity:
    name: str
    kind: str                  # "class", "exception", "constant", "type"
    family: str
    doc: str = ""
    bases: list[str] = field(default_factory=list)
    final: bool = False
    members: list[Member] = field(default_factory=list)
    annotation: str | None = None


def public(name: str) -> bool:
    return not name.startswith("_") or name == "__version__"


def shown_member(name: str) -> bool:
    """Public names, plus the protocol methods a reader needs (async with, async for, int())."""
    return not name.startswith("_") or name in {
        "__init__", "__aenter__", "__aexit__", "__aiter__", "__anext__", "__enter__", "__exit__", "__int__"}


def unparse(node: ast.AST | None) -> str | None:
    return None if node is None else ast.unparse(node)


def params_of(fn: ast.FunctionDef) -> list[Param]:
    a = fn.args
    out: list[Param] = []
    positional = a.posonlyargs + a.args
    defaults = [None] * (len(positional) - len(a.defaults)) + list(a.defaults)
    for i, (arg, default) in enumerate(zip(positional, defaults)):
        if i == 0 and arg.arg in ("self", "cls"):
            continue
        out.append(Param(arg.arg, unparse(arg.annotation), unparse(default)))
        if a.posonlyargs and arg is a.posonlyargs[-1]:
            out.append(Param("/", None, None, "/"))
    if a.vararg:
        out.append(Param(a.vararg.arg, unparse(a.vararg.annotation), None, "*"))
    elif a.kwonlyargs:
        out.append(Param("*", None, None, "*"))
    for arg, default in zip(a.kwonlyargs, a.kw_defaults):
        out.append(Param(arg.arg, unparse(arg.annotation), unparse(default)))
    if a.kwarg:
        out.append(Param(a.kwarg.arg, unparse(a.kwarg.annotation), None, "**"))
    return out


def decorators(fn: ast.FunctionDef) -> set[str]:
    names = set()
    for d in fn.decorator_list:
        names.add(ast.unparse(d))
    return names


def following_docstring(body: list[ast.stmt], i: int) -> str:
    """The string literal right after body[i] (how attributes are documented)."""
    if i + 1 < len(body):
        nxt = body[i + 1]
        if isinstance(nxt, ast.Expr) and isinstance(nxt.value, ast.Constant) and isinstance(nxt.value.value, str):
            return nxt.value.value
    return ""


def families_by_line(source: str) -> list[tuple[int, str]]:
    """(line number, family) of each "# ---- name ----" section comment of the stubs."""
    out = []
    for n, line in enumerate(source.splitlines(), 1):
        m = re.match(r"#\s*-{3,}\s*(.+?)\s*-{3,}\s*$", line)
        if m:
            out.append((n, m.group(1).strip()))
    return out


def family_at(sections: list[tuple[int, str]], lineno: int) -> str:
    fam = "module"
    for n, name in sections:
        if n < lineno:
            fam = name
    return fam


def read_stubs(source: str) -> list[Entity]:
    tree = ast.parse(source)
    sections = families_by_line(source)
    entities: list[Entity] = []
    for i, node in enumerate(tree.body):
        lineno = node.lineno
        if isinstance(node, ast.ClassDef):
            if not public(node.name):
                continue
            bases = [ast.unparse(b) for b in node.bases]
            ent = Entity(node.name, "exception" if any(b.endswith(("Exception", "Error")) for b in bases) else "class",
                         family_at(sections, lineno), ast.get_docstring(node) or "", bases,
                         any(ast.unparse(d) == "final" for d in node.decorator_list))
            seen: dict[str, Member] = {}
            for j, sub in enumerate(node.body):
                if isinstance(sub, ast.FunctionDef) and shown_member(sub.name):
                    decs = decorators(sub)
                    if any(d.endswith(".setter") for d in decs):
                        if sub.name in seen:
                            seen[sub.name].writable = True
                        continue
                    if "property" in decs:
                        m = Member(sub.name, "property", ast.get_docstring(sub) or "", returns=unparse(sub.returns))
                    else:
                        m = Member(sub.name, "staticmethod" if "staticmethod" in decs else "method",
                                   ast.get_docstring(sub) or "", params_of(sub), unparse(sub.returns))
                    seen[sub.name] = m
                    ent.members.append(m)
                elif isinstance(sub, ast.AnnAssign) and isinstance(sub.target, ast.Name) and shown_member(sub.target.id):
                    ann = unparse(sub.annotation)
                    is_const = ann.startswith("ClassVar[")
                    m = Member(sub.target.id, "constant" if is_const else "attribute", following_docstring(node.body, j),
                               annotation=ann[len("ClassVar["):-1] if is_const else ann, writable=not is_const)
                    seen[m.name] = m
                    ent.members.append(m)
            entities.append(ent)
        elif isinstance(node, ast.AnnAssign) and isinstance(node.target, ast.Name) and public(node.target.id):
            entities.append(Entity(node.target.id, "constant", family_at(sections, lineno),
                                   following_docstring(tree.body, i), annotation=unparse(node.annotation)))
        elif isinstance(node, ast.Assign) and len(node.targets) == 1 and isinstance(node.targets[0], ast.Name):
            name = node.targets[0].id
            # the private aliases of value types (_Samples, _Json) are documented as types
            if name in ("_Samples", "_Json"):
                entities.append(Entity(name, "type", family_at(sections, lineno),
                                       following_docstring(tree.body, i), annotation=unparse(node.value)))
    return entities


def module_text(doc: str | None) -> str:
    """A docstring of the built module without the signature lines pybind11 writes."""
    lines = [ln for ln in (doc or "").strip().splitlines()
             if not re.match(r"^\s*(\d+\.\s*)?[A-Za-z_]\w*\(.*\)( -> .*)?$", ln) and ln.strip() != "Overloaded function."]
    return "\n".join(lines).strip()


def merged(stub_doc: str, module_doc: str | None) -> str:
    """The stub's docstring (the maintained text, checked against the module by the
    tests), else the module's, without its signature lines."""
    return stub_doc if stub_doc.strip() else module_text(module_doc)


def module_docstrings(entities: list[Entity]) -> bool:
    """Fills the entries the stubs leave without a docstring from the built module.
    Returns whether the module could be imported."""
    try:
        import velk_voice
    except ImportError:
        return False
    for ent in entities:
        obj = getattr(velk_voice, ent.name, None)
        if obj is None:
            continue
        if isinstance(obj, type):
            ent.doc = merged(ent.doc, obj.__doc__)
        for m in ent.members:
            attr = vars(obj).get(m.name) if isinstance(obj, type) else None
            doc = getattr(attr, "__doc__", None) if attr is not None else None
            if m.kind == "constant" or not doc or doc == type(attr).__doc__:
                continue
            sig, body = split_doc(m.doc)
            m.doc = ((sig + "\n\n") if sig else "") + merged(body, doc)
    return True


def split_doc(doc: str) -> tuple[str | None, str]:
    """(signature line, body) of a docstring whose first line is a signature."""
    doc = (doc or "").strip("\n")
    lines = doc.splitlines()
    if lines and SIGNATURE_LINE.match(lines[0].strip()):
        return lines[0].strip(), "\n".join(lines[1:]).strip()
    return None, doc.strip()


# ---- HTML --------------------------------------------------------------------

class Linker:
    """Turns class names and Class.member names into links to their entries."""

    def __init__(self, entities: list[Entity]):
        self.page: dict[str, str] = {}
        for ent in entities:
            page = page_name(ent.family)
            self.page[ent.name] = page
            for m in ent.members:
                self.page[f"{ent.name}.{m.name}"] = page
        names = sorted(self.page, key=len, reverse=True)
        self.pattern = re.compile(r"(?<![\w.])(" + "|".join(re.escape(n) for n in names) + r")(?![\w])")

    def href(self, name: str, here: str) -> str:
        page = self.page[name]
        return (f"#{name}" if page == here else f"{page}#{name}")

    def text(self, escaped: str, here: str, skip: str | None = None) -> str:
        """Links known names in already escaped text (not inside tags)."""
        parts = re.split(r"(<[^>]+>)", escaped)
        depth = 0
        for k, part in enumerate(parts):
            if part.startswith("<a "):
                depth += 1
            elif part == "</a>":
                depth -= 1
            elif not part.startswith("<") and depth == 0:
                parts[k] = self.pattern.sub(
                    lambda m: m.group(1) if m.group(1) == skip
                    else f'<a href="{self.href(m.group(1), here)}">{m.group(1)}</a>', part)
        return "".join(parts)


def shown_name(ent: Entity) -> str:
    """Type aliases are private names in the stubs (_Json); the reference calls them Json."""
    return ent.name.lstrip("_") if ent.kind == "type" else ent.name


def page_name(family: str) -> str:
    return ("module" if family == "module" else re.sub(r"[^a-z0-9]+", "-", family.lower()).strip("-")) + ".html"


def inline_md(text: str) -> str:
    """Escapes text and renders `code`, **bold** and [text](url)."""
    out = []
    for k, chunk in enumerate(re.split(r"(`[^`]+`)", text)):
        if k % 2:
            out.append(f"<code>{html.escape(chunk[1:-1], quote=False)}</code>")
        else:
            s = html.escape(chunk, quote=False)
            s = re.sub(r"\*\*(.+?)\*\*", r"<strong>\1</strong>", s)
            s = re.sub(r"\[([^\]]+)\]\(([^)\s]+)\)", r'<a href="\2">\1</a>', s)
            out.append(s)
    return "".join(out)


def markdown(text: str) -> str:
    """The Markdown the README and docs/events.md use: headings, paragraphs, fenced
    code, tables, bullet lists, inline code, bold and links."""
    out: list[str] = []
    lines = text.splitlines()
    i = 0
    para: list[str] = []

    def flush() -> None:
        if para:
            out.append("<p>" + inline_md(" ".join(para)) + "</p>")
            para.clear()

    while i < len(lines):
        line = lines[i]
        if line.startswith("```"):
            flush()
            lang = line[3:].strip()
            j = i + 1
            while j < len(lines) and not lines[j].startswith("```"):
                j += 1
            code = html.escape("\n".join(lines[i + 1:j]), quote=False)
            out.append(f'<pre class="code {lang}"><code>{code}</code></pre>')
            i = j + 1
            continue
        m = re.match(r"^(#{1,6})\s+(.*)$", line)
        if m:
            flush()
            level = len(m.group(1))
            title = m.group(2).strip()
            anchor = re.sub(r"[^a-z0-9]+", "-", title.lower()).strip("-")
            out.append(f'<h{level} id="{anchor}">{inline_md(title)}</h{level}>')
            i += 1
            continue
        if line.startswith("|"):
            flush()
            rows = []
            while i < len(lines) and lines[i].startswith("|"):
                rows.append([c.strip() for c in lines[i].strip().strip("|").split("|")])
                i += 1
            head, body = rows[0], [r for r in rows[1:] if not all(re.fullmatch(r":?-+:?", c) for c in r)]
            out.append("<table><thead><tr>" + "".join(f"<th>{inline_md(c)}</th>" for c in head) + "</tr></thead><tbody>"
                       + "".join("<tr>" + "".join(f"<td>{inline_md(c)}</td>" for c in r) + "</tr>" for r in body)
                       + "</tbody></table>")
            continue
        if re.match(r"^\s*[-*] ", line):
            flush()
            items: list[str] = []
            while i < len(lines) and (re.match(r"^\s*[-*] ", lines[i]) or (lines[i].startswith("  ") and items)):
                if re.match(r"^\s*[-*] ", lines[i]):
                    items.append(re.sub(r"^\s*[-*] ", "", lines[i]))
                else:
                    items[-1] += " " + lines[i].strip()
                i += 1
            out.append("<ul>" + "".join(f"<li>{inline_md(it)}</li>" for it in items) + "</ul>")
            continue
        if not line.strip():
            flush()
        else:
            para.append(line.strip())
        i += 1
    flush()
    return "\n".join(out)


def doc_html(body: str, linker: Linker, here: str, skip: str | None = None, cls: str | None = None) -> str:
    """A docstring body: paragraphs split on blank lines, `code` and quoted messages kept;
    names of classes and members linked, and name() of a member of `cls` too."""
    paras = [p for p in re.split(r"\n\s*\n", body.strip()) if p.strip()]
    out = []
    for p in paras:
        text = linker.text(inline_md(" ".join(line.strip() for line in p.splitlines())), here, skip)
        if cls:
            text = re.sub(r"(?<![\w.>])(\w+)\(\)",
                          lambda m: (f'<a href="{linker.href(f"{cls}.{m.group(1)}", here)}">{m.group(0)}</a>'
                                     if f"{cls}.{m.group(1)}" in linker.page and f"{cls}.{m.group(1)}" != skip
                                     else m.group(0)), text)
        out.append("<p>" + text + "</p>")
    return "\n".join(out)


def type_html(ann: str | None, linker: Linker, here: str) -> str:
    if ann is None:
        return ""
    linked = linker.text(html.escape(ann, quote=False), here)
    linked = re.sub(r">_(Json|Samples)<", r">\1<", linked)
    return f'<span class="type">{linked}</span>'


def signature_html(ent: Entity, m: Member, linker: Linker, here: str) -> str:
    call = ent.name if m.name == "__init__" else m.name
    parts = []
    for p in m.params:
        if p.kind in ("/", "*") and p.name in ("/", "*"):
            parts.append(p.name)
            continue
        s = f'{p.kind}<span class="param">{html.escape(p.name)}</span>'
        if p.annotation:
            s += ": " + type_html(p.annotation, linker, here)
        if p.default is not None:
            s += " = " + html.escape(p.default)
        parts.append(s)
    sig = f'<span class="name">{html.escape(call)}</span>({", ".join(parts)})'
    if m.returns and m.name != "__init__":
        sig += " → " + type_html(m.returns, linker, here)
    prefix = "static " if m.kind == "staticmethod" else ""
    return f'<code class="sig">{prefix}{sig}</code>'


def raises_of(body: str) -> list[tuple[str, str]]:
    found: list[tuple[str, str]] = []
    for m in RAISES.finditer(body):
        name, msg = m.group(1), m.group(2).strip()
        if (name, msg) not in found:
            found.append((name, msg))
    return found


def member_html(ent: Entity, m: Member, linker: Linker, here: str) -> str:
    anchor = f"{ent.name}.{m.name}"
    _, body = split_doc(m.doc)
    rows = []
    if m.kind in ("method", "staticmethod"):
        head = signature_html(ent, m, linker, here)
        params = [p for p in m.params if p.name not in ("/", "*")]
        if params:
            items = []
            for p in params:
                d = "" if p.default is None else f" (default <code>{html.escape(p.default)}</code>)"
                items.append(f'<li><span class="param">{p.kind}{html.escape(p.name)}</span>: '
                             f'{type_html(p.annotation, linker, here) or "any"}{d}</li>')
            rows.append(f'<div class="field"><span class="label">Parameters</span><ul>{"".join(items)}</ul></div>')
        if m.name != "__init__" and m.returns and m.returns != "None":
            rows.append(f'<div class="field"><span class="label">Returns</span> {type_html(m.returns, linker, here)}</div>')
    elif m.kind == "property":
        access = "read-write property" if m.writable else "read-only property"
        head = (f'<code class="sig"><span class="name">{html.escape(m.name)}</span>: '
                f'{type_html(m.returns, linker, here)}</code> <span class="tag">{access}</span>')
    elif m.kind == "constant":
        head = (f'<code class="sig"><span class="name">{html.escape(ent.name)}.{html.escape(m.name)}</span>: '
                f'{type_html(m.annotation, linker, here)}</code> <span class="tag">member</span>')
    else:
        head = (f'<code class="sig"><span class="name">{html.escape(m.name)}</span>: '
                f'{type_html(m.annotation, linker, here)}</code> '
                f'<span class="tag">{"read-write attribute" if m.writable else "attribute"}</span>')
    raises = raises_of(body)
    if raises:
        items = "".join(f'<li>{linker.text(html.escape(n), here)}{(" " + html.escape(msg, quote=False)) if msg else ""}</li>'
                        for n, msg in raises)
        rows.append(f'<div class="field"><span class="label">Raises</span><ul>{items}</ul></div>')
    text = doc_html(body, linker, here, skip=anchor, cls=ent.name) if body else ""
    return (f'<div class="member" id="{anchor}"><h3><a class="self" href="#{anchor}">#</a> {head}</h3>'
            f'{text}{"".join(rows)}</div>')


def entity_html(ent: Entity, linker: Linker, here: str) -> str:
    _, body = split_doc(ent.doc)
    if ent.kind in ("constant", "type"):
        label = "type alias" if ent.kind == "type" else "module constant"
        name = ent.name.lstrip("_") if ent.kind == "type" else ent.name
        sep = " = " if ent.kind == "type" else ": "
        return (f'<section class="entity" id="{ent.name}"><h2><a class="self" href="#{ent.name}">#</a> '
                f'<code class="sig"><span class="name">{html.escape(name)}</span>{sep}{type_html(ent.annotation, linker, here)}</code> '
                f'<span class="tag">{label}</span></h2>{doc_html(body, linker, here, skip=ent.name)}</section>')
    tags = ["exception" if ent.kind == "exception" else "class"]
    if ent.bases:
        tags.append("subclass of " + ", ".join(ent.bases))
    if ent.final:
        tags.append("final")
    out = [f'<section class="entity" id="{ent.name}"><h2><a class="self" href="#{ent.name}">#</a> '
           f'<code class="name">{ent.name}</code> <span class="tag">{html.escape(", ".join(tags))}</span></h2>',
           doc_html(body, linker, here, skip=ent.name, cls=ent.name)]
    order = {"constant": 0, "method": 1, "staticmethod": 1, "property": 2, "attribute": 2}
    init = [m for m in ent.members if m.name == "__init__"]
    rest = sorted((m for m in ent.members if m.name != "__init__"),
                  key=lambda m: (order[m.kind], m.name.startswith("__")))
    if init or rest:
        out.append('<div class="members">')
        out.extend(member_html(ent, m, linker, here) for m in init + rest)
        out.append("</div>")
    if ent.kind == "class" and not init and not any(m.kind == "staticmethod" for m in ent.members) \
            and not any(m.kind == "constant" for m in ent.members):
        out.insert(2, '<p class="note">Not constructed by the application: the library returns its instances.</p>')
    out.append("</section>")
    return "\n".join(out)


CSS = """
:root { --fg:#1d2330; --muted:#5b6473; --accent:#1f5fbf; --bg:#ffffff; --side:#f4f6f9; --code:#f2f4f7; --line:#dde2ea; }
* { box-sizing: border-box; }
body { margin:0; font: 16px/1.55 system-ui, -apple-system, "Segoe UI", Roboto, "DejaVu Sans", sans-serif; color:var(--fg); background:var(--bg); }
nav { position:fixed; top:0; left:0; bottom:0; width:260px; overflow-y:auto; background:var(--side); border-right:1px solid var(--line); padding:18px 16px; font-size:14.5px; }
nav .brand { font-weight:700; font-size:18px; display:block; margin-bottom:2px; color:var(--fg); text-decoration:none; }
nav .version { color:var(--muted); font-size:13px; margin-bottom:14px; }
nav h4 { margin:14px 0 4px; font-size:12.5px; text-transform:uppercase; letter-spacing:.04em; color:var(--muted); }
nav h4 a { color:inherit; }
nav ul { list-style:none; margin:0; padding:0 0 0 4px; }
nav li { margin:1px 0; }
nav a { color:var(--accent); text-decoration:none; }
nav a:hover, main a:hover { text-decoration:underline; }
nav .current > h4 a { color:var(--fg); }
main { margin-left:260px; padding:28px 40px 60px; max-width:1060px; }
main a { color:var(--accent); text-decoration:none; }
h1 { font-size:30px; margin:0 0 10px; }
h2 { font-size:21px; margin:34px 0 8px; }
section.entity { border-top:2px solid var(--line); margin-top:34px; }
section.entity > h2 { margin-top:16px; }
h3 { font-size:16px; font-weight:600; margin:0 0 6px; }
.members { margin-left:14px; }
.member { border-left:3px solid var(--line); padding:6px 0 6px 14px; margin:16px 0; }
.member p, section.entity p { margin:6px 0; }
code, pre { font-family: "DejaVu Sans Mono", Menlo, Consolas, monospace; font-size:14px; }
code { background:var(--code); padding:1px 4px; border-radius:3px; }
code.sig { background:none; padding:0; font-size:14.5px; word-break:break-word; }
code.sig .name, code.name { font-weight:700; color:#0b3a75; }
code.name { background:none; font-size:19px; }
.param { font-style:italic; color:#6b2a8a; }
.type { color:#2f6b3a; }
.type a { color:#2f6b3a; text-decoration:underline dotted; }
.tag { font-size:12.5px; font-weight:500; color:var(--muted); background:var(--side); border:1px solid var(--line); border-radius:10px; padding:0 7px; white-space:nowrap; }
.field { margin:6px 0; font-size:15px; }
.field ul { margin:2px 0 2px 0; padding-left:22px; }
.label { font-weight:600; font-size:13px; text-transform:uppercase; letter-spacing:.03em; color:var(--muted); }
.note { color:var(--muted); font-style:italic; }
a.self { color:var(--line); text-decoration:none; font-weight:400; }
a.self:hover { color:var(--accent); }
pre.code { background:var(--code); padding:10px 12px; border-radius:5px; overflow-x:auto; line-height:1.4; }
pre.code code { background:none; padding:0; }
table { border-collapse:collapse; margin:10px 0; font-size:14.5px; }
th, td { border:1px solid var(--line); padding:4px 8px; text-align:left; vertical-align:top; }
th { background:var(--side); }
.families { display:grid; grid-template-columns:repeat(auto-fill,minmax(300px,1fr)); gap:10px; padding:0; list-style:none; }
.families li { border:1px solid var(--line); border-radius:6px; padding:10px 12px; }
.families li a { font-weight:600; }
.families li span { display:block; color:var(--muted); font-size:14px; }
"""


def nav_html(entities: list[Entity], families: list[str], here: str, version: str) -> str:
    out = ['<nav><a class="brand" href="index.html">velk_voice</a>',
           f'<div class="version">API reference, version {html.escape(version)}</div>',
           '<ul><li><a href="index.html">A tour of the API</a></li></ul>']
    for fam in families:
        page = page_name(fam)
        cls = ' class="current"' if page == here else ""
        out.append(f'<div{cls}><h4><a href="{page}">{html.escape(FAMILY_TITLES.get(fam, fam.capitalize()))}</a></h4><ul>')
        for ent in entities:
            if ent.family == fam:
                shown = shown_name(ent)
                out.append(f'<li><a href="{page}#{ent.name}">{html.escape(shown)}</a></li>')
        out.append("</ul></div>")
    out.append("</nav>")
    return "\n".join(out)


def page_html(title: str, nav: str, body: str) -> str:
    return ("<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
            f"<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\"><title>{html.escape(title)}</title>"
            f"<link rel=\"stylesheet\" href=\"style.css\"></head><body>\n{nav}\n<main>\n{body}\n</main></body></html>\n")


def link_code(text: str, linker: Linker, here: str) -> str:
    """Links code spans that name a class or a member (`velk_voice.VelkRoom`, `VelkRoom.rpcs()`)."""
    return re.sub(r"<code>(?:velk_voice\.)?([A-Z]\w+(?:\.\w+)?)(?:\(\))?</code>",
                  lambda m: (f'<a href="{linker.href(m.group(1), here)}">{m.group(0)}</a>'
                             if m.group(1) in linker.page else m.group(0)), text)


def readme_tour(text: str) -> str:
    m = re.search(r"^## A tour of the API\n(.*?)(?=^## )", text, re.S | re.M)
    if not m:
        raise SystemExit("README.md has no '## A tour of the API' section")
    return m.group(1)


def generate(out: Path, stub_source: str | None = None) -> list[Path]:
    stub_source = STUB.read_text() if stub_source is None else stub_source
    entities = read_stubs(stub_source)
    from_module = module_docstrings(entities)
    families: list[str] = []
    for ent in entities:
        if ent.family not in families:
            families.append(ent.family)
    # the module page last: it is the least read
    families.sort(key=lambda f: f == "module")
    linker = Linker(entities)
    version = next((e.doc.split('"')[1] for e in entities if e.name == "__version__" and '"' in e.doc), "")
    out.mkdir(parents=True, exist_ok=True)
    (out / "style.css").write_text(CSS.lstrip())
    written = [out / "style.css"]

    source_note = ("the built module's docstrings where the stubs have none" if from_module
                   else "their docstrings (the module could not be imported)")
    for fam in families:
        page = page_name(fam)
        ents = [e for e in entities if e.family == fam]
        body = [f"<h1>{html.escape(FAMILY_TITLES.get(fam, fam.capitalize()))}</h1>",
                f'<p class="note">Errors, unless an entry says more: failures of the library raise '
                f'<a href="{linker.href("VelkError", page)}">VelkError</a> carrying the message text; '
                f'arguments of the wrong type raise TypeError.</p>']
        if fam == "module":
            # the module's docstring, without its sentences about the stub file itself
            doc = ast.get_docstring(ast.parse(stub_source)) or ""
            doc = " ".join(x for x in re.split(r"(?<=[.)])\s+(?=[A-Z])", " ".join(doc.split()))
                           if "stub" not in x.lower() and "docstring" not in x.lower())
            body.append(doc_html(doc + " Wrong argument types raise TypeError.", linker, page))
        if fam == "room events" and EVENTS.exists():
            body.append('<section class="entity" id="events">' + link_code(markdown(EVENTS.read_text()), linker, page)
                        + "</section>")
        body.extend(entity_html(e, linker, page) for e in ents)
        body.append(f'<p class="note">Generated from velk_voice.pyi and {source_note}.</p>')
        path = out / page
        path.write_text(page_html(f"{FAMILY_TITLES.get(fam, fam)} — velk_voice", nav_html(entities, families, page, version),
                                  "\n".join(body)))
        written.append(path)

    # Landing page: the README's tour, with the names in its code spans linked.
    tour = markdown(readme_tour(README.read_text()))
    tour = link_code(tour, linker, "index.html")
    cards = "".join(
        f'<li><a href="{page_name(f)}">{html.escape(FAMILY_TITLES.get(f, f))}</a><span>'
        f'{html.escape(", ".join(shown_name(e) for e in entities if e.family == f))}</span></li>'
        for f in families)
    body = (f"<h1>velk_voice {html.escape(version)}</h1>"
            "<p>Real-time voice rooms over QUIC, HTTP/3 and WebTransport: Opus voice with 3D positions, audio effects, "
            "end-to-end encryption. This reference lists every class, method, property and constant of the module, "
            "with their parameters, return values and errors; the room events are listed under "
            f'<a href="{page_name("room events")}#events">Room events</a>.</p>'
            f'<ul class="families">{cards}</ul>'
            f'<h2 id="a-tour-of-the-api">A tour of the API</h2>{tour}')
    path = out / "index.html"
    path.write_text(page_html("velk_voice API reference", nav_html(entities, families, "index.html", version), body))
    written.append(path)
    return written


def main(argv: list[str]) -> int:
    out = Path(argv[1]) if len(argv) > 1 else ROOT / "build" / "docs"
    written = generate(out)
    print(f"API reference: {len(written) - 1} pages in {out} (open {out / 'index.html'})")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
