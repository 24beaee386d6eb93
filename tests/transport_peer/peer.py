"""A small HTTP/3 + WebTransport echo peer for the transport tests.

Listens on loopback with several certificates (all made here with a test CA):
  good4 / good6  certificate for "localhost", 127.0.0.1 and ::1, signed by the CA
  wrong          certificate for "other.invalid", signed by the CA
  self           self-signed certificate for "localhost" and 127.0.0.1
and prints one line "READY good4=P good6=P wrong=P self=P" when listening.

WebTransport behaviour, chosen by the request path:
  /status/NNN        answer the CONNECT with status NNN
  /end-session       accept, then finish the CONNECT stream after 200 ms
  /push-uni/N        accept, then open N unidirectional streams, each carrying a
                     socket hello (MessagePack, address i, label 7) and then
                     "payload<i>", and finish them
  /push-bidi         accept, then open one bidirectional WebTransport stream
  anything else      accept (status 200)
Every accepted session echoes: data on a bidirectional stream is written back
on it (finished when the client finishes); a unidirectional stream from the
client is answered on a new unidirectional stream once it ends; datagrams are
sent back unchanged. A request whose api-version is not v1 or v2 gets 501.
"""

import argparse
import asyncio
import datetime
import ipaddress
import os
import sys
from urllib.parse import parse_qs, urlsplit

import msgpack
from aioquic.asyncio import serve
from aioquic.asyncio.protocol import QuicConnectionProtocol
from aioquic.h3.connection import H3_ALPN, H3Connection
from aioquic.h3.events import DatagramReceived, HeadersReceived, WebTransportStreamDataReceived
from aioquic.quic.configuration import QuicConfiguration
from aioquic.quic.events import ProtocolNegotiated
from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import NameOID


def _name(cn):
    return x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, cn)])


def _write(path, cert, key):
    with open(path + ".pem", "wb") as f:
        f.write(cert.public_bytes(serialization.Encoding.PEM))
    if key is not None:
        with open(path + ".key", "wb") as f:
            f.write(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                      serialization.NoEncryption()))


def _cert(subject_cn, sans, key, issuer_name, issuer_key, ca=False):
    now = datetime.datetime.now(datetime.timezone.utc)
    b = (x509.CertificateBuilder().subject_name(_name(subject_cn)).issuer_name(issuer_name)
         .public_key(key.public_key()).serial_number(x509.random_serial_number())
         .not_valid_before(now - datetime.timedelta(days=1)).not_valid_after(now + datetime.timedelta(days=30))
         .add_extension(x509.BasicConstraints(ca=ca, path_length=None), critical=True))
    if ca:
        b = b.add_extension(x509.KeyUsage(digital_signature=True, content_commitment=False, key_encipherment=False,
                                          data_encipherment=False, key_agreement=False, key_cert_sign=True,
                                          crl_sign=True, encipher_only=False, decipher_only=False), critical=True)
    if sans:
        names = []
        for s in sans:
            try:
                names.append(x509.IPAddress(ipaddress.ip_address(s)))
            except ValueError:
                names.append(x509.DNSName(s))
        b = b.add_extension(x509.SubjectAlternativeName(names), critical=False)
    return b.sign(issuer_key, hashes.SHA256())


def make_certs(d):
    """Writes ca.pem, good.pem/.key, wrong.pem/.key, self.pem/.key into d (once)."""
    if os.path.exists(os.path.join(d, "self.key")):
        return
    os.makedirs(d, exist_ok=True)
    ca_key = ec.generate_private_key(ec.SECP256R1())
    ca = _cert("velk transport test CA", None, ca_key, _name("velk transport test CA"), ca_key, ca=True)
    _write(os.path.join(d, "ca"), ca, None)
    for name, sans in (("good", ["localhost", "127.0.0.1", "::1"]), ("wrong", ["other.invalid"])):
        key = ec.generate_private_key(ec.SECP256R1())
        _write(os.path.join(d, name), _cert(sans[0], sans, key, ca.subject, ca_key), key)
    key = ec.generate_private_key(ec.SECP256R1())
    _write(os.path.join(d, "self"), _cert("localhost", ["localhost", "127.0.0.1"], key, _name("localhost"), key), key)


class Peer(QuicConnectionProtocol):
    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self._http = None
        self._sessions = set()
        self._uni_buffers = {}

    def quic_event_received(self, event):
        if isinstance(event, ProtocolNegotiated):
            self._http = H3Connection(self._quic, enable_webtransport=True)
        if self._http is None:
            return
        for ev in self._http.handle_event(event):
            self._h3_event(ev)
        self.transmit()

    def _h3_event(self, ev):
        if isinstance(ev, HeadersReceived):
            self._on_request(ev)
        elif isinstance(ev, WebTransportStreamDataReceived):
            sid = ev.stream_id
            if sid % 4 == 2 or sid % 4 == 3:  # unidirectional from the client
                buf = self._uni_buffers.setdefault(sid, bytearray())
                buf += ev.data
                if ev.stream_ended:
                    out = self._http.create_webtransport_stream(ev.session_id, is_unidirectional=True)
                    self._quic.send_stream_data(out, bytes(self._uni_buffers.pop(sid)), end_stream=True)
            else:
                self._quic.send_stream_data(sid, ev.data, end_stream=ev.stream_ended)
        elif isinstance(ev, DatagramReceived):
            self._http.send_datagram(ev.stream_id, ev.data)

    def _on_request(self, ev):
        headers = dict(ev.headers)
        if headers.get(b":method") != b"CONNECT" or headers.get(b":protocol") != b"webtransport":
            self._http.send_headers(ev.stream_id, [(b":status", b"400")], end_stream=True)
            return
        url = urlsplit(headers.get(b":path", b"/").decode())
        query = parse_qs(url.query)
        status = b"200"
        if url.path.startswith("/status/"):
            status = url.path[len("/status/"):].encode()
        elif query.get("api-version", [""])[0] not in ("v1", "v2"):
            status = b"501"
        self._http.send_headers(ev.stream_id, [(b":status", status)])
        if status != b"200":
            return
        session = ev.stream_id
        loop = asyncio.get_running_loop()
        if url.path == "/end-session":
            loop.call_later(0.2, self._end_session, session)
        elif url.path.startswith("/push-uni/"):
            for i in range(int(url.path[len("/push-uni/"):])):
                sid = self._http.create_webtransport_stream(session, is_unidirectional=True)
                hello = msgpack.packb({"Socket": {"address": i, "priority": 0, "label": 7}})
                self._quic.send_stream_data(sid, hello + f"payload{i}".encode(), end_stream=True)
        elif url.path == "/push-bidi":
            sid = self._http.create_webtransport_stream(session, is_unidirectional=False)
            self._quic.send_stream_data(sid, b"hello", end_stream=False)

    def _end_session(self, session):
        self._quic.send_stream_data(session, b"", end_stream=True)
        self.transmit()


async def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--certdir", required=True)
    args = ap.parse_args()
    make_certs(args.certdir)
    ports = {}
    servers = []
    for label, host, cert in (("good4", "127.0.0.1", "good"), ("good6", "::1", "good"),
                              ("wrong", "127.0.0.1", "wrong"), ("self", "127.0.0.1", "self")):
        cfg = QuicConfiguration(alpn_protocols=H3_ALPN, is_client=False, max_datagram_frame_size=65536)
        cfg.load_cert_chain(os.path.join(args.certdir, cert + ".pem"), os.path.join(args.certdir, cert + ".key"))
        try:
            server = await serve(host, 0, configuration=cfg, create_protocol=Peer)
        except OSError:
            ports[label] = 0  # no IPv6 loopback here
            continue
        servers.append(server)
        ports[label] = server._transport.get_extra_info("sockname")[1]
    print("READY " + " ".join(f"{k}={v}" for k, v in ports.items()), flush=True)
    # Ends when the parent closes our standard input (or kills us).
    loop = asyncio.get_running_loop()
    await loop.run_in_executor(None, sys.stdin.read)


if __name__ == "__main__":
    asyncio.run(main())
