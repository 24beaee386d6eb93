"""Access keys and signed room tokens (compact JWTs signed with Ed25519).

The byte layouts interoperate with keys and tokens made by the client
library's token generator; error texts are the ones clients show.
"""

from __future__ import annotations

import hashlib
import json
import os
import time
from dataclasses import dataclass, field
from typing import Iterable

from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives.asymmetric.ed25519 import (
    Ed25519PrivateKey,
    Ed25519PublicKey,
)
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat

# ---------------------------------------------------------------------------
# errors


class TokenError(Exception):
    """A token or access key failed to parse or verify; str() is the text."""

    def __init__(self, kind: str, message: str) -> None:
        super().__init__(message)
        self.kind = kind
        self.message = message


def _malformed() -> TokenError:
    return TokenError("Malformed", "token is not formatted correctly")


def _base64_error(detail: str) -> TokenError:
    return TokenError("Base64", f"token contains invalid base64 encoding ({detail})")


def _json_error(detail: str) -> TokenError:
    return TokenError("Json", f"token contains invalid json ({detail})")


def format_duration(nanos: int) -> str:
    """ISO 8601 duration text: P0D, PT5S, PT90.5S, -PT1S."""
    if nanos == 0:
        return "P0D"
    sign = "-" if nanos < 0 else ""
    nanos = abs(nanos)
    secs, frac = divmod(nanos, 1_000_000_000)
    text = f"{secs}"
    if frac:
        text += "." + f"{frac:09d}".rstrip("0")
    return f"{sign}PT{text}S"


# ---------------------------------------------------------------------------
# base64 with strict checks

_STD = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"
_URL = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"
_STD_MAP = {c: i for i, c in enumerate(_STD)}
_URL_MAP = {c: i for i, c in enumerate(_URL)}


def b64decode(text: str, *, url: bool) -> bytes:
    """Standard alphabet: padding required; URL-safe: padding rejected.
    Trailing bits must be zero. Raises ValueError with the decoder's text."""
    table = _URL_MAP if url else _STD_MAP
    body = text.rstrip("=") if not url else text
    for i, c in enumerate(body):
        if c not in table:
            raise ValueError(f"Invalid symbol {ord(c)}, offset {i}.")
    if len(body) % 4 == 1:
        raise ValueError(f"Invalid input length: {len(body)}")
    if not url and len(text) - len(body) != (4 - len(body) % 4) % 4:
        raise ValueError("Invalid padding")
    bits = 0
    nbits = 0
    out = bytearray()
    for c in body:
        bits = (bits << 6) | table[c]
        nbits += 6
        if nbits >= 8:
            nbits -= 8
            out.append((bits >> nbits) & 0xFF)
            bits &= (1 << nbits) - 1
    if bits:
        i = len(body) - 1
        raise ValueError(f"Invalid last symbol {ord(body[i])}, offset {i}.")
    return bytes(out)


def b64encode(data: bytes, *, url: bool) -> str:
    import base64

    if url:
        return base64.urlsafe_b64encode(data).rstrip(b"=").decode()
    return base64.b64encode(data).decode()


# ---------------------------------------------------------------------------
# access keys


def crc8_nrsc5(data: bytes) -> int:
    crc = 0xFF
    for b in data:
        crc ^= b
        for _ in range(8):
            crc = ((crc << 1) ^ 0x31) & 0xFF if crc & 0x80 else (crc << 1) & 0xFF
    return crc


def key_id_for(public_key: bytes) -> str:
    digest = hashlib.sha512(public_key).digest()
    folded = bytearray(8)
    for i in range(8):
        for j in range(8):
            folded[i] ^= digest[8 * j + i]
    return b64encode(bytes([1]) + bytes(folded), url=False)


def public_bytes(key: Ed25519PublicKey) -> bytes:
    return key.public_bytes(Encoding.Raw, PublicFormat.Raw)


@dataclass(frozen=True)
class AccessKey:
    key_id: str
    private_key: Ed25519PrivateKey
    text: str = field(repr=False)

    @property
    def public_key(self) -> Ed25519PublicKey:
        return self.private_key.public_key()

    @property
    def public_key_bytes(self) -> bytes:
        return public_bytes(self.public_key)

    @staticmethod
    def create() -> str:
        """Text of a fresh access key (44 characters)."""
        body = os.urandom(31)
        return b64encode(bytes([1]) + body + bytes([crc8_nrsc5(body)]), url=False)

    @staticmethod
    def parse(text: str) -> "AccessKey":
        try:
            raw = b64decode(text, url=False)
        except ValueError as exc:
            raise _base64_error(str(exc)) from None
        if len(raw) != 33 or raw[0] != 1 or raw[32] != crc8_nrsc5(raw[1:32]):
            raise _malformed()
        try:
            private = Ed25519PrivateKey.from_private_bytes(raw[1:33])
        except ValueError:
            raise _malformed() from None
        return AccessKey(key_id_for(public_bytes(private.public_key())), private, text)


# ---------------------------------------------------------------------------
# claims

AUDIENCES = ("sfu", "gateway")
SUBJECTS = ("connect",)
_TIMESTAMP_LIMIT = 8_210_298_412_799  # the calendar range of the claim type


def _duplicate_check(pairs):
    seen = {}
    for k, v in pairs:
        if k in seen:
            raise ValueError(f"duplicate field `{k}`")
        seen[k] = v
    return seen


def _opt_str(obj, name):
    v = obj.get(name)
    if v is None:
        return None
    if not isinstance(v, str):
        raise ValueError(f"invalid type for `{name}`, expected a string")
    return v


def _one_or_many(obj, name, allowed=None):
    v = obj.get(name)
    if v is None:
        return None

    def ok(x):
        return isinstance(x, str) and (allowed is None or x in allowed)

    if ok(v) or (isinstance(v, list) and all(ok(x) for x in v)):
        return v
    raise ValueError("data did not match any variant of untagged enum OneOrMany")


def _timestamp(obj, name):
    v = obj.get(name)
    if v is None:
        return None
    if isinstance(v, bool) or not isinstance(v, int):
        raise ValueError(f"invalid type for `{name}`, expected a timestamp")
    if abs(v) > _TIMESTAMP_LIMIT:
        raise ValueError("value is not a legal timestamp")
    return v


def _as_list(v) -> list:
    if v is None:
        return []
    return v if isinstance(v, list) else [v]


@dataclass
class Claims:
    uid: str
    rid: str | list
    cid: str | None = None
    nsp: str | None = None
    adr: str | None = None
    ups: str | None = None
    sub: str | list | None = None
    aud: str | list | None = None
    exp: int | None = None
    nbf: int | None = None
    tgs: list | None = None
    tsp: int | None = None
    pid: int | None = None

    ORDER = ("uid", "cid", "rid", "nsp", "adr", "ups", "sub", "aud", "exp", "nbf",
             "tgs", "tsp", "pid")

    @staticmethod
    def from_json(data: bytes) -> "Claims":
        try:
            obj = json.loads(data, object_pairs_hook=_duplicate_check)
        except (ValueError, UnicodeDecodeError) as exc:
            raise _json_error(str(exc)) from None
        try:
            if not isinstance(obj, dict):
                raise ValueError("invalid type, expected struct Claims")
            for name in ("uid", "rid"):
                if name not in obj:
                    raise ValueError(f"missing field `{name}`")
            uid = obj["uid"]
            if not isinstance(uid, str):
                raise ValueError("invalid type for `uid`, expected a string")
            rid = _one_or_many(obj, "rid")
            if rid is None:
                raise ValueError("data did not match any variant of untagged enum OneOrMany")
            tgs = obj.get("tgs")
            if tgs is not None and not (isinstance(tgs, list) and all(isinstance(t, str) for t in tgs)):
                raise ValueError("invalid type for `tgs`, expected a sequence of strings")
            pid = obj.get("pid")
            if pid is not None and (isinstance(pid, bool) or not isinstance(pid, int)
                                    or not 0 <= pid <= 0xFFFFFFFF):
                raise ValueError("invalid value for `pid`, expected u32")
            return Claims(
                uid=uid, rid=rid, cid=_opt_str(obj, "cid"), nsp=_opt_str(obj, "nsp"),
                adr=_opt_str(obj, "adr"), ups=_opt_str(obj, "ups"),
                sub=_one_or_many(obj, "sub", SUBJECTS),
                aud=_one_or_many(obj, "aud", AUDIENCES),
                exp=_timestamp(obj, "exp"), nbf=_timestamp(obj, "nbf"), tgs=tgs,
                tsp=_timestamp(obj, "tsp"), pid=pid,
            )
        except ValueError as exc:
            raise _json_error(str(exc)) from None

    def to_json(self) -> bytes:
        obj = {}
        for name in self.ORDER:
            v = getattr(self, name)
            if v is not None:
                obj[name] = v
        return json.dumps(obj, separators=(",", ":"), ensure_ascii=False).encode()

    @property
    def rooms(self) -> list[str]:
        return _as_list(self.rid)

    def is_in_audience(self, audience: str, default: bool) -> bool:
        if self.aud is None:
            return default
        return audience in _as_list(self.aud)

    def verify(self, leeway_ns: int, audience: str, now_ns: int) -> None:
        if isinstance(self.sub, list) and not self.sub:
            raise TokenError("InvalidSubject", "token has invalid subject")
        if self.aud is not None and audience not in _as_list(self.aud):
            raise TokenError("InvalidAudience", "token has invalid audience")
        if self.nbf is not None:
            early = self.nbf * 1_000_000_000 - now_ns
            if early > leeway_ns:
                raise TokenError("NotYetValid",
                                 f"token is not yet valid; {format_duration(early)} too early")
        if self.exp is not None:
            late = now_ns - self.exp * 1_000_000_000
            if late >= leeway_ns:
                raise TokenError("Expired",
                                 f"token has expired; {format_duration(late)} too late")


# ---------------------------------------------------------------------------
# tokens


@dataclass
class Token:
    claims: Claims
    text: str
    kid: str | None


def sign(payload: bytes, key: AccessKey | None, kid: str | None = None) -> str:
    """Signs the payload bytes as they are; key None gives an unsigned token."""
    header = '{"alg":' + ('"EdDSA"' if key is not None else '"none"')
    if kid is not None:
        header += ',"kid":' + json.dumps(kid, ensure_ascii=False)
    header += "}"
    signing_input = b64encode(header.encode(), url=True) + "." + b64encode(payload, url=True)
    signature = ""
    if key is not None:
        signature = b64encode(key.private_key.sign(signing_input.encode()), url=True)
    return signing_input + "." + signature


def sign_claims(claims: Claims, key: AccessKey) -> str:
    return sign(claims.to_json(), key, key.key_id)


class KeySet:
    """Verification keys by key id."""

    def __init__(self, keys: Iterable[AccessKey | tuple[str, Ed25519PublicKey]] = ()) -> None:
        self._keys: dict[str, Ed25519PublicKey] = {}
        for k in keys:
            self.add(k)

    def add(self, key) -> None:
        if isinstance(key, AccessKey):
            self._keys[key.key_id] = key.public_key
        else:
            kid, public = key
            self._keys[kid] = public

    def get(self, kid: str | None) -> Ed25519PublicKey | None:
        return self._keys.get(kid) if kid is not None else None

    def __contains__(self, kid) -> bool:
        return kid in self._keys

    def __len__(self) -> int:
        return len(self._keys)


def parse_trusted_key(text: str):
    """An access key text, or "KEYID:PUBLICKEY" with the 32-byte public key in
    standard or URL-safe base64."""
    text = text.strip()
    if ":" in text:
        kid, pub = text.split(":", 1)
        raw = None
        for url in (False, True):
            try:
                raw = b64decode(pub.strip(), url=url)
                break
            except ValueError:
                continue
        if raw is None or len(raw) != 32:
            raise ValueError("public key must be 32 bytes in base64")
        return kid.strip(), Ed25519PublicKey.from_public_bytes(raw)
    return AccessKey.parse(text)


def parse(text: str, *, keys: KeySet | None, audience: str | None, leeway: float = 0.0,
          now: float | None = None, allow_unsigned: bool = False) -> Token:
    """Parses a token. keys None skips the signature check; audience None skips
    the claims check. Checks run in a fixed order; the first failure wins."""
    last = text.rfind(".")
    first = text.rfind(".", 0, last) if last > 0 else -1
    if last < 0 or first < 0:
        raise _malformed()
    try:
        header_raw = b64decode(text[:first], url=True)
    except ValueError as exc:
        raise _base64_error(str(exc)) from None
    try:
        header = json.loads(header_raw, object_pairs_hook=_duplicate_check)
        if not isinstance(header, dict):
            raise ValueError("invalid type, expected struct Header")
        if "alg" not in header:
            raise ValueError("missing field `alg`")
        alg = header["alg"]
        if alg not in ("EdDSA", "none"):
            raise ValueError("unknown variant of Algorithm")
        kid = header.get("kid")
        if kid is not None and not isinstance(kid, str):
            raise ValueError("invalid type for `kid`, expected a string")
    except (ValueError, UnicodeDecodeError) as exc:
        raise _json_error(str(exc)) from None

    if keys is not None:
        try:
            signature = b64decode(text[last + 1:], url=True)
        except ValueError as exc:
            raise _base64_error(str(exc)) from None
        if alg == "EdDSA":
            public = keys.get(kid)
            if public is None:
                raise TokenError("UnknownKeyId", "token with unknown key id")
            try:
                public.verify(signature, text[:last].encode())
            except InvalidSignature:
                raise TokenError("InvalidSignature", "token has invalid signature") from None
        elif not allow_unsigned:
            raise TokenError("UnsupportedAlgorithm",
                             "algorithm used for signing the token is not supported")
    try:
        payload = b64decode(text[first + 1: last], url=True)
    except ValueError as exc:
        raise _base64_error(str(exc)) from None
    claims = Claims.from_json(payload)
    if audience is not None:
        now_ns = time.time_ns() if now is None else int(now * 1_000_000_000)
        claims.verify(int(leeway * 1_000_000_000), audience, now_ns)
    return Token(claims, text, kid)


def mint(key: AccessKey, *, uid: str, rid, cid: str | None = None,
         aud=None, adr: str | None = None, ttl: float | None = 3600,
         nbf: int | None = None, exp: int | None = None, tgs: list | None = None,
         now: float | None = None, **extra) -> str:
    """Convenience: a signed token with the usual claims."""
    now = time.time() if now is None else now
    if exp is None and ttl is not None:
        exp = int(now + ttl)
    claims = Claims(uid=uid, rid=rid, cid=cid, adr=adr, aud=aud, exp=exp, nbf=nbf,
                    tgs=tgs, **extra)
    return sign_claims(claims, key)
