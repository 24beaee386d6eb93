"""Reading what clients send on the room stream and in the CONNECT request:
room hello, calls, socket stream hello and the CONNECT query. Structs come as
maps or arrays, variants by name or by index; anything else is an
InvalidMessage."""

from __future__ import annotations

from typing import Any
from urllib.parse import parse_qsl

from . import wire

U32 = 0xFFFFFFFF
U64 = (1 << 64) - 1
I32 = (-(1 << 31), (1 << 31) - 1)


class InvalidMessage(ValueError):
    pass


# ---------------------------------------------------------------------------
# decoding helpers for room messages (structs as maps or arrays, variants by
# name or index)


def _variant(value, names: tuple[str, ...]) -> tuple[str, Any]:
    if not isinstance(value, dict) or len(value) != 1:
        raise InvalidMessage("expected a map with one entry")
    (key, content), = value.items()
    if isinstance(key, int) and not isinstance(key, bool) and 0 <= key < len(names):
        key = names[key]
    if key not in names:
        raise InvalidMessage(f"unknown variant {key!r}")
    return key, content


def _struct(value, fields: tuple[str, ...], required: tuple[str, ...] = ()) -> dict:
    if isinstance(value, dict):
        out = {k: v for k, v in value.items() if k in fields}
    elif isinstance(value, list):
        out = dict(zip(fields, value))
    else:
        raise InvalidMessage("expected a struct")
    for name in required:
        if name not in out:
            raise InvalidMessage(f"missing field `{name}`")
    return out


def _int(value, low: int, high: int, what: str) -> int:
    if isinstance(value, bool) or not isinstance(value, int) or not low <= value <= high:
        raise InvalidMessage(f"invalid {what}")
    return value


def _masks(value) -> list[tuple[int, int]]:
    if not isinstance(value, list):
        raise InvalidMessage("invalid channel masks")
    out = []
    for pair in value:
        if not isinstance(pair, list) or len(pair) != 2:
            raise InvalidMessage("invalid channel mask pair")
        out.append((_int(pair[0], 0, U32, "peer id"), _int(pair[1], 0, U64, "channel mask")))
    return out


MAX_VALUE_DEPTH = 512   # relayed values stay well inside every reader's nesting limit


def _depth_ok(value) -> bool:
    stack = [(value, 1)]
    while stack:
        v, d = stack.pop()
        if isinstance(v, (list, dict)):
            if d > MAX_VALUE_DEPTH:
                return False
            items = v.items() if isinstance(v, dict) else enumerate(v)
            for k, x in items:
                if isinstance(v, dict):
                    stack.append((k, d + 1))
                stack.append((x, d + 1))
    return True


def _user_data(value):
    """User data and messages are relayed as they came: bytes, or a structured
    value that every peer can read back."""
    if isinstance(value, (bytes, str, int, float, bool)) or value is None:
        return value
    if isinstance(value, (list, dict)) and _depth_ok(value):
        return value
    raise InvalidMessage("invalid user data")


HELLO_FIELDS = ("token", "room_id", "user_data", "parameters", "channel_masks", "positions",
                "platform_identifiers")
CALLS = ("Ping", "ChangeSelf", "SetChannelMasks", "SendMessage")


def decode_hello(value) -> dict:
    _, hello = _variant(value, ("Room",))
    hello = _struct(hello, HELLO_FIELDS, ("token",))
    if not isinstance(hello["token"], str):
        raise InvalidMessage("invalid token")
    room_id = hello.get("room_id")
    if room_id is not None and not isinstance(room_id, str):
        raise InvalidMessage("invalid room id")
    params = hello.get("parameters")
    if params is not None and not isinstance(params, dict):
        raise InvalidMessage("invalid parameters")
    hello["channel_masks"] = _masks(hello.get("channel_masks") or [])
    hello["user_data"] = _user_data(hello.get("user_data", b""))
    return hello


def decode_call(value) -> tuple[str, dict]:
    name, content = _variant(value, CALLS)
    if name == "Ping":
        c = _struct(content, ("id",), ("id",))
        _int(c["id"], 0, U64, "ping id")
    elif name == "ChangeSelf":
        c = _struct(content, ("user_data", "tags", "parameters"))
        if "user_data" in c:
            _user_data(c["user_data"])
        tags = c.get("tags")
        if tags is not None and not (isinstance(tags, list) and all(isinstance(t, str) for t in tags)):
            raise InvalidMessage("invalid tags")
        if c.get("parameters") is not None and not isinstance(c["parameters"], dict):
            raise InvalidMessage("invalid parameters")
    elif name == "SetChannelMasks":
        c = _struct(content, ("masks", "reset"), ("masks", "reset"))
        c["masks"] = _masks(c["masks"])
        if not isinstance(c["reset"], bool):
            raise InvalidMessage("invalid reset flag")
    else:
        c = _struct(content, ("peer_ids", "message"), ("peer_ids", "message"))
        if not isinstance(c["peer_ids"], list):
            raise InvalidMessage("invalid peer ids")
        c["peer_ids"] = [_int(p, 0, U32, "peer id") for p in c["peer_ids"]]
        _user_data(c["message"])
    return name, c


def decode_uni_hello(value) -> tuple[int, int, int]:
    _, hello = _variant(value, ("Socket",))
    h = _struct(hello, ("address", "priority", "label"), ("address", "priority", "label"))
    return (_int(h["address"], 0, wire.ADDRESS_LIMIT - 1, "address"),
            _int(h["priority"], *I32, "priority"), _int(h["label"], *I32, "label"))


def classify_query(path: bytes) -> tuple[int, dict]:
    """The CONNECT path's query: 400 when it cannot be read, 501 for an api
    version other than v1 and v2, else 200."""
    try:
        text = path.decode("utf-8")
    except UnicodeDecodeError:
        return 400, {}
    if "?" not in text:
        return 400, {}
    query_text = text.split("?", 1)[1]
    try:
        pairs = parse_qsl(query_text, keep_blank_values=True, strict_parsing=False,
                          errors="strict")
    except (ValueError, UnicodeDecodeError):
        return 400, {}
    query: dict[str, str] = {}
    for k, v in pairs:
        if k in query:
            return 400, {}
        query[k] = v
    for name in ("api-version", "version", "uid"):
        if name not in query:
            return 400, {}
    if query["api-version"] not in ("v1", "v2"):
        return 501, query
    return 200, query
