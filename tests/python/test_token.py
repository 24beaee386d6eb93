"""VelkTokenGenerator: access keys and signed tokens, checked against an
independent Ed25519 implementation (the `cryptography` package)."""

import base64
import hashlib
import json

import pytest
from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey, Ed25519PublicKey

import velk_voice
from velk_voice import VelkError, VelkTokenGenerator

# bytes 1..31 = 0x01..0x1F, checksum 0x5C
FIXED_KEY = "AQECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh9c"


def b64url(data: bytes) -> str:
    return base64.urlsafe_b64encode(data).decode().rstrip("=")


def b64url_decode(text: str) -> bytes:
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def crc8(data: bytes) -> int:
    crc = 0xFF
    for b in data:
        crc ^= b
        for _ in range(8):
            crc = ((crc << 1) ^ 0x31) & 0xFF if crc & 0x80 else (crc << 1) & 0xFF
    return crc


def independent_key(access_key: str):
    """The private key, raw public key and key id, computed without the module."""
    raw = base64.b64decode(access_key, validate=True)
    private = Ed25519PrivateKey.from_private_bytes(raw[1:33])
    public = private.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
    digest = hashlib.sha512(public).digest()
    folded = bytes([1])
    for i in range(8):
        x = 0
        for j in range(8):
            x ^= digest[8 * j + i]
        folded += bytes([x])
    return private, public, base64.b64encode(folded).decode()


def independent_token(private, kid, payload: bytes) -> str:
    header = json.dumps({"alg": "EdDSA", "kid": kid}, separators=(",", ":")).encode()
    signing_input = b64url(header) + "." + b64url(payload)
    return signing_input + "." + b64url(private.sign(signing_input.encode()))


def make_key(raw31: bytes, version: int = 1, checksum=None) -> str:
    body = bytes([version]) + raw31
    return base64.b64encode(body + bytes([crc8(raw31) if checksum is None else checksum])).decode()


def test_crc_check_value():
    assert crc8(b"123456789") == 0xF7


@pytest.mark.parametrize("access_key", [FIXED_KEY] + [VelkTokenGenerator.generate().access_key for _ in range(4)])
def test_key_id_and_public_key_match_independent_derivation(access_key):
    g = VelkTokenGenerator.from_access_key(access_key)
    _, public, key_id = independent_key(access_key)
    assert g.access_key == access_key
    assert g.key_id == key_id
    assert g.public_key == b64url(public)


def test_generated_key_shape():
    g = VelkTokenGenerator.generate()
    assert len(g.access_key) == 44
    assert base64.b64decode(g.access_key)[0] == 1
    assert len(g.key_id) == 12 and g.key_id[0] == "A"
    assert base64.b64decode(g.key_id)[0] == 1
    assert len(g.public_key) == 43
    assert set(g.public_key) <= set("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_")
    assert VelkTokenGenerator.generate().access_key != g.access_key


def test_token_verifies_with_cryptography():
    g = VelkTokenGenerator.generate()
    payload = json.dumps({"uid": "alice", "rid": ["a", "b"], "exp": 2000000000})
    token = g.sign(payload)
    header, body, signature = token.split(".")
    assert b64url_decode(header) == ('{"alg":"EdDSA","kid":"%s"}' % g.key_id).encode()
    assert b64url_decode(body) == payload.encode()
    assert len(signature) == 86
    public = Ed25519PublicKey.from_public_bytes(b64url_decode(g.public_key))
    public.verify(b64url_decode(signature), (header + "." + body).encode())
    with pytest.raises(InvalidSignature):
        public.verify(b64url_decode(signature), (header + "." + body + "x").encode())


def test_same_key_same_tokens():
    a = VelkTokenGenerator.from_access_key(FIXED_KEY)
    b = VelkTokenGenerator.from_access_key(FIXED_KEY)
    assert (a.key_id, a.public_key) == (b.key_id, b.public_key)
    assert a.sign('{"uid":"u","rid":"r"}') == b.sign('{"uid":"u","rid":"r"}')
    private, _, key_id = independent_key(FIXED_KEY)
    payload = '{"uid":"u","rid":"r","exp":2000000000}'
    assert a.sign(payload) == independent_token(private, key_id, payload.encode())


def test_payload_is_used_verbatim():
    g = VelkTokenGenerator.from_access_key(FIXED_KEY)
    for payload in ["not json at all", "", "{}", "h\u00e9llo \u2603 \U0001f600", '{"uid": 5}']:
        token = g.sign(payload)
        assert token.count(".") == 2
        assert b64url_decode(token.split(".")[1]) == payload.encode()


@pytest.mark.parametrize("mode", ["signature", "full"])
def test_independently_signed_token_verifies_in_ours(mode):
    g = VelkTokenGenerator.generate()
    private, _, key_id = independent_key(g.access_key)
    token = independent_token(private, key_id, b'{"uid":"bob","rid":"room","exp":2000000000,"x":[1]}')
    parsed = VelkTokenGenerator._parse(token, mode, {key_id: g.access_key}, now=1700000000)
    assert parsed == {"uid": "bob", "rid": "room", "kid": key_id, "exp": 2000000000}
    # A signature by another key, or over other bytes, is rejected.
    other, _, _ = independent_key(VelkTokenGenerator.generate().access_key)
    forged = independent_token(other, key_id, b'{"uid":"bob","rid":"room"}')
    with pytest.raises(VelkError, match="^token has invalid signature$"):
        VelkTokenGenerator._parse(forged, mode, {key_id: g.access_key}, now=1700000000)
    with pytest.raises(VelkError, match="^token with unknown key id$"):
        VelkTokenGenerator._parse(token, mode, {}, now=1700000000)
    with pytest.raises(VelkError, match="^token has expired; P0D too late$"):
        VelkTokenGenerator._parse(token, "full", {key_id: g.access_key}, now=2000000000)


def test_unsigned_tokens():
    token = b64url(b'{"alg":"none"}') + "." + b64url(b'{"uid":"u","rid":"r"}') + "."
    with pytest.raises(VelkError, match="^algorithm used for signing the token is not supported$"):
        VelkTokenGenerator._parse(token, "signature", {})
    assert VelkTokenGenerator._parse(token, "signature", {}, allow_unsigned=True)["uid"] == "u"


def test_invalid_access_keys():
    raw31 = bytes(range(1, 32))
    malformed = "invalid access key: token is not formatted correctly"
    cases = [
        (make_key(raw31, checksum=crc8(raw31) ^ 1), malformed),
        (make_key(raw31, version=0), malformed),
        (make_key(raw31, version=2), malformed),
        (base64.b64encode(bytes([1]) + raw31).decode(), malformed),  # 32 bytes
        (base64.b64encode(base64.b64decode(make_key(raw31)) + b"\0").decode(), malformed),  # 34 bytes
        ("", malformed),
        (FIXED_KEY[:10] + "-" + FIXED_KEY[11:], "invalid access key: token contains invalid base64 encoding "
         "(Invalid symbol 45, offset 10.)"),
        (FIXED_KEY[:43], "invalid access key: token contains invalid base64 encoding (Invalid padding)"),
        (FIXED_KEY + "\n", "invalid access key: token contains invalid base64 encoding (Invalid symbol 10, offset 44.)"),
        ("\u00e9" * 44, "invalid access key: token contains invalid base64 encoding (Invalid symbol 195, offset 0.)"),
    ]
    for text, message in cases:
        with pytest.raises(VelkError) as info:
            VelkTokenGenerator.from_access_key(text)
        assert str(info.value) == message, text
        assert info.value.args == (message,)


def test_changed_last_character_is_rejected():
    key = FIXED_KEY
    for c in "ABCD":
        changed = key[:-1] + c
        if changed == key:
            continue
        with pytest.raises(VelkError, match="^invalid access key: "):
            VelkTokenGenerator.from_access_key(changed)


def test_argument_types():
    g = VelkTokenGenerator.from_access_key(FIXED_KEY)
    with pytest.raises(TypeError):
        VelkTokenGenerator()
    for bad in [None, b"AQEC", 5, ["x"]]:
        with pytest.raises(TypeError, match="access_key"):
            VelkTokenGenerator.from_access_key(bad)
    for bad in [b"{}", None, 1.5, bytearray(b"{}")]:
        with pytest.raises(TypeError, match="payload"):
            g.sign(bad)
    with pytest.raises(TypeError):
        g.sign()
    with pytest.raises(TypeError):
        VelkTokenGenerator.generate(1)
    with pytest.raises(AttributeError):
        g.access_key = FIXED_KEY
    # A str that cannot be encoded as UTF-8 fails in the interpreter's own way.
    with pytest.raises(UnicodeEncodeError):
        g.sign("\ud800")


def test_surface():
    import inspect

    assert velk_voice.VelkTokenGenerator is VelkTokenGenerator
    assert str(inspect.signature(VelkTokenGenerator.from_access_key)) == "(access_key)"
    assert str(inspect.signature(VelkTokenGenerator.generate)) == "()"
    assert VelkTokenGenerator.sign.__text_signature__ == "($self, payload)"
    assert VelkTokenGenerator.from_access_key.__doc__.startswith("Creates")


MAX_TIME = 253402300799  # 9999-12-31T23:59:59Z


def test_sign_refuses_instants_out_of_range():
    g = VelkTokenGenerator.from_access_key(FIXED_KEY)
    private, _, key_id = independent_key(FIXED_KEY)
    # Whole seconds from 0 to the end of year 9999 sign as before; other claims are not looked at.
    for claims in [{"exp": 0, "nbf": 0, "tsp": 0}, {"exp": MAX_TIME, "nbf": MAX_TIME, "tsp": MAX_TIME},
                   {"exp": None, "nbf": None}, {"iat": -5, "x": {"exp": 1e300}}]:
        payload = json.dumps({"uid": "u", "rid": "r", **claims})
        assert g.sign(payload) == independent_token(private, key_id, payload.encode())
    parsed = VelkTokenGenerator._parse(g.sign(json.dumps({"uid": "u", "rid": "r", "exp": MAX_TIME})), "skip", {})
    assert parsed["exp"] == MAX_TIME

    bad = [
        ("exp", 2**63 - 1, "9223372036854775807"),
        ("exp", 2**64 - 1, "18446744073709551615"),
        ("exp", 2**64, "1.8446744073709552e+19"),
        ("exp", -2**63, "-9223372036854775808"),
        ("exp", -1, "-1"),
        ("exp", MAX_TIME + 1, "253402300800"),
        ("exp", 1e300, "1e+300"),
        ("exp", 1.7e9, "1700000000.0"),
        ("exp", "1700000000", '"1700000000"'),
        ("exp", True, "true"),
        ("nbf", 2**63 - 1, "9223372036854775807"),
        ("nbf", -1, "-1"),
        ("tsp", [1], "[1]"),
    ]
    for name, value, shown in bad:
        payload = json.dumps({"uid": "u", "rid": "r", "exp": 2000000000, name: value})
        with pytest.raises(VelkError) as info:
            g.sign(payload)
        assert str(info.value) == (f"invalid token claims: `{name}` must be a whole number of seconds from 0 to "
                                   f"253402300799 (9999-12-31T23:59:59Z), not {shown}"), (name, value)
    # A claim given twice would not read in clients either.
    with pytest.raises(VelkError, match=r"^invalid token claims: duplicate field `exp`"):
        g.sign('{"uid":"u","rid":"r","exp":5,"exp":1e300}')
