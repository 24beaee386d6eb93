"""Cost of the password key derivation: VelkCipher(password) and set_password against
hashlib.pbkdf2_hmac (OpenSSL) with the same parameters (SHA-256, 600,000 iterations,
32 bytes), measured alternately in the same run; best of N each, ratio printed.
Goal: ratio <= 1.05.

The per-datagram cost of the cipher is measured by bench/crypto_datagram.cpp
(BM_CipherRoundTrip against raw Nettle AES-256-GCM).

    PYTHONPATH=build/<dir>/python python bench/cipher_bench.py [--rounds 5]
"""

from __future__ import annotations

import argparse
import hashlib
import time

import velk_voice

SALT = b"pwhash_domain_label_v1"


def timed(f) -> float:
    t = time.perf_counter()
    f()
    return time.perf_counter() - t


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=5)
    args = ap.parse_args()
    password = "correct horse battery staple"
    cipher = velk_voice.VelkCipher()
    ours_new, ours_set, base = [], [], []
    for i in range(args.rounds):
        pw = f"{password} {i}"
        base.append(timed(lambda: hashlib.pbkdf2_hmac("sha256", pw.encode(), SALT, 600_000, 32)))
        ours_new.append(timed(lambda: velk_voice.VelkCipher(pw)))
        ours_set.append(timed(lambda: cipher.set_password(pw)))
    b = min(base)
    print(f"hashlib.pbkdf2_hmac (baseline): best {b * 1e3:.1f} ms of {args.rounds}")
    for name, runs in (("VelkCipher(password)", ours_new), ("set_password", ours_set)):
        best = min(runs)
        print(f"{name:<30} best {best * 1e3:.1f} ms  ratio {best / b:.3f}  (goal <= 1.05)")


if __name__ == "__main__":
    main()
