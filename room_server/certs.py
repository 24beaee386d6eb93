"""The service's test CA, its localhost certificate and its signing key, kept
in a state directory and created on first use."""

from __future__ import annotations

import datetime
import ipaddress
import os
from dataclasses import dataclass
from pathlib import Path

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID

from .tokens import AccessKey

CA_FILE = "ca.pem"
CA_KEY_FILE = "ca.key"
CERT_FILE = "localhost.pem"
KEY_FILE = "localhost.key"
SERVICE_KEY_FILE = "service_key.txt"
DEV_ACCESS_KEY_FILE = "access_key.txt"

_SAN = [
    x509.DNSName("localhost"),
    x509.IPAddress(ipaddress.ip_address("127.0.0.1")),
    x509.IPAddress(ipaddress.ip_address("::1")),
]


@dataclass
class StateFiles:
    state_dir: Path
    ca_file: Path
    cert_file: Path
    key_file: Path
    service_key: AccessKey


def _write_private(path: Path, data: bytes) -> None:
    tmp = path.with_suffix(path.suffix + ".tmp")
    fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "wb") as f:
        f.write(data)
    os.replace(tmp, path)


def _write_public(path: Path, data: bytes) -> None:
    tmp = path.with_suffix(path.suffix + ".tmp")
    tmp.write_bytes(data)
    os.replace(tmp, path)


def _pem_key(key) -> bytes:
    return key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                             serialization.NoEncryption())


def _now() -> datetime.datetime:
    return datetime.datetime.now(datetime.timezone.utc)


def _expiry(cert) -> datetime.datetime:
    after = getattr(cert, "not_valid_after_utc", None)   # cryptography 42 and later
    if after is None:
        after = cert.not_valid_after.replace(tzinfo=datetime.timezone.utc)
    return after


def _make_ca(state: Path):
    key = ec.generate_private_key(ec.SECP256R1())
    name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "velk_voice local room service test CA")])
    now = _now()
    cert = (
        x509.CertificateBuilder()
        .subject_name(name).issuer_name(name).public_key(key.public_key())
        .serial_number(x509.random_serial_number())
        .not_valid_before(now - datetime.timedelta(days=1))
        .not_valid_after(now + datetime.timedelta(days=3650))
        .add_extension(x509.BasicConstraints(ca=True, path_length=0), critical=True)
        .add_extension(x509.KeyUsage(digital_signature=True, key_cert_sign=True, crl_sign=True,
                                     content_commitment=False, key_encipherment=False,
                                     data_encipherment=False, key_agreement=False,
                                     encipher_only=False, decipher_only=False), critical=True)
        .add_extension(x509.SubjectKeyIdentifier.from_public_key(key.public_key()), critical=False)
        .sign(key, hashes.SHA256())
    )
    _write_private(state / CA_KEY_FILE, _pem_key(key))
    _write_public(state / CA_FILE, cert.public_bytes(serialization.Encoding.PEM))
    return cert, key


def _make_leaf(state: Path, ca_cert, ca_key) -> None:
    key = ec.generate_private_key(ec.SECP256R1())
    now = _now()
    cert = (
        x509.CertificateBuilder()
        .subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "localhost")]))
        .issuer_name(ca_cert.subject).public_key(key.public_key())
        .serial_number(x509.random_serial_number())
        .not_valid_before(now - datetime.timedelta(days=1))
        .not_valid_after(now + datetime.timedelta(days=365))
        .add_extension(x509.SubjectAlternativeName(_SAN), critical=False)
        .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True)
        .add_extension(x509.KeyUsage(digital_signature=True, key_cert_sign=False, crl_sign=False,
                                     content_commitment=False, key_encipherment=False,
                                     data_encipherment=False, key_agreement=False,
                                     encipher_only=False, decipher_only=False), critical=True)
        .add_extension(x509.ExtendedKeyUsage([ExtendedKeyUsageOID.SERVER_AUTH]), critical=False)
        .add_extension(x509.AuthorityKeyIdentifier.from_issuer_public_key(ca_key.public_key()),
                       critical=False)
        .sign(ca_key, hashes.SHA256())
    )
    _write_private(state / KEY_FILE, _pem_key(key))
    _write_public(state / CERT_FILE, cert.public_bytes(serialization.Encoding.PEM))


def _load_ca(state: Path):
    try:
        cert = x509.load_pem_x509_certificate((state / CA_FILE).read_bytes())
        key = serialization.load_pem_private_key((state / CA_KEY_FILE).read_bytes(), None)
    except (OSError, ValueError):
        return None
    if _expiry(cert) < _now() + datetime.timedelta(days=30):
        return None
    return cert, key


def _leaf_usable(state: Path, ca_cert) -> bool:
    try:
        cert = x509.load_pem_x509_certificate((state / CERT_FILE).read_bytes())
        serialization.load_pem_private_key((state / KEY_FILE).read_bytes(), None)
    except (OSError, ValueError):
        return False
    if cert.issuer != ca_cert.subject or _expiry(cert) < _now() + datetime.timedelta(days=7):
        return False
    try:
        cert.verify_directly_issued_by(ca_cert)
    except Exception:
        return False
    return True


def load_or_create_key(path: Path) -> AccessKey:
    try:
        return AccessKey.parse(path.read_text().strip())
    except (OSError, ValueError, Exception):
        pass
    text = AccessKey.create()
    _write_private(path, (text + "\n").encode())
    return AccessKey.parse(text)


def ensure_state(state_dir: str | os.PathLike) -> StateFiles:
    """Loads the CA, certificate and service key, creating what is missing or
    about to expire."""
    state = Path(state_dir)
    state.mkdir(parents=True, exist_ok=True, mode=0o700)
    loaded = _load_ca(state)
    if loaded is None:
        loaded = _make_ca(state)
    ca_cert, ca_key = loaded
    if not _leaf_usable(state, ca_cert):
        _make_leaf(state, ca_cert, ca_key)
    service_key = load_or_create_key(state / SERVICE_KEY_FILE)
    return StateFiles(state, state / CA_FILE, state / CERT_FILE, state / KEY_FILE, service_key)
