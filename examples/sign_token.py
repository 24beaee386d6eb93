#!/usr/bin/env python3
"""What a trusted backend does before any call: create an access key, tell the
room service which key to trust (key id and public key), and sign a room token
for a user.
"""
import base64
import json
import sys
import time

import velk_voice


def b64url_decode(part: str) -> bytes:
    return base64.urlsafe_b64decode(part + "=" * (-len(part) % 4))


def main() -> int:
    print(f"velk_voice {velk_voice.__version__}")
    gen = velk_voice.VelkTokenGenerator.generate()
    print(f"access key  : {gen.access_key[:6]}… ({len(gen.access_key)} characters; keep it secret)")
    print(f"key id      : {gen.key_id}")
    print(f"public key  : {gen.public_key}")
    now = int(time.time())
    claims = {"uid": "demo-user", "rid": ["demo-room"], "cid": "demo", "iat": now, "exp": now + 3600}
    token = gen.sign(json.dumps(claims))
    header, payload, signature = token.split(".")
    print(f"token       : {token[:40]}… ({len(token)} characters)")
    print(f"  header    : {b64url_decode(header).decode()}")
    print(f"  claims    : {b64url_decode(payload).decode()}")
    print(f"  signature : {len(b64url_decode(signature))} bytes (Ed25519)")
    again = velk_voice.VelkTokenGenerator.from_access_key(gen.access_key)
    ok = again.sign(json.dumps(claims)) == token
    print(f"same key, same claims, same token: {ok}")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
