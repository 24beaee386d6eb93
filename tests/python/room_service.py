"""Run the local room service for tests, in a background thread or as a
subprocess, behind one handle.

    handle = start_room_service(state_dir, access_key)   # thread
    handle = start_room_service_process(state_dir, access_key)  # subprocess
    token = handle.mint_token(uid="alice", rid="room1")
    handle.kick(peer_id=1); await handle.aio.kick(peer_id=1)
    handle.close()

The fixtures in conftest.py (room_service_state, room_service) wrap these.
"""

from __future__ import annotations

import asyncio
import json
import os
import subprocess
import sys
import threading
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
if str(ROOT) not in sys.path:
    sys.path.insert(0, str(ROOT))

from room_server import CONTROL_OPS, RoomService, ServiceThread, certs, tokens  # noqa: E402
from room_server.control import ControlClient  # noqa: E402

DEFAULT_CUSTOMER = "test"


class _ThreadBackend:
    def __init__(self, thread: ServiceThread) -> None:
        self.thread = thread

    def call(self, op, /, **kwargs):
        return self.thread.call(op, **kwargs)

    async def acall(self, op, /, **kwargs):
        return await self.thread.acall(op, **kwargs)

    def close(self) -> None:
        self.thread.stop()


class _ProcessBackend:
    def __init__(self, proc: subprocess.Popen, client: ControlClient) -> None:
        self.proc = proc
        self.client = client
        self._lock = threading.Lock()

    def call(self, op, /, **kwargs):
        with self._lock:
            return self.client.call(op, **kwargs)

    async def acall(self, op, /, **kwargs):
        return await asyncio.to_thread(self.call, op, **kwargs)

    def close(self) -> None:
        try:
            self.client.close()
        finally:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


class _Aio:
    def __init__(self, backend) -> None:
        self._backend = backend

    def __getattr__(self, op):
        if op not in CONTROL_OPS:
            raise AttributeError(op)

        async def run(**kwargs):
            return await self._backend.acall(op, **kwargs)

        return run


class RoomServiceHandle:
    """Addresses of a running room service, token minting, and the control
    operations: synchronous as methods (handle.kick(peer_id=2)), awaitable
    under handle.aio (await handle.aio.kick(peer_id=2)). Arguments are
    keywords.

    Control operations: kick(peer_id, room_id=None, customer=None),
    reject_next_hello(message, count=1), answer_next_connect(status, count=1),
    set_datagram_faults(drop=0.0, delay=0.0, delay_ms=0.0, seed=None),
    send_event(peer_id, name, fields, room_id=None), send_raw(peer_id, data),
    send_datagram(peer_id, data), issue_reconnect_token(peer_id, ttl=3600, token=None),
    stop_listening(), start_listening(), restart(), counters(), peers(),
    gateway_next_response(status, body), gateway_stall_next(seconds, count=1), info(); a hostile
    service: record_datagrams(on=True), recorded_datagrams(peer_id), stored_user_data(peer_id),
    answer_next_hello_raw(data)."""

    def __init__(self, backend, info: dict, access_key: tokens.AccessKey) -> None:
        self._backend = backend
        self.info = info
        self.access_key = access_key.text          # 44-character text
        self.key = access_key                      # parsed AccessKey
        self.ca_file: str = info["ca_file"]
        self.state_dir: str = info["state_dir"]
        self.host: str = info["host"]
        self.port: int = info["room_port"]
        self.room_address: str = info["room_address"]   # "127.0.0.1:PORT", the adr claim
        self.room_url: str = info["room_url"]           # "https://127.0.0.1:PORT"
        self.gateway_url: str = info["gateway_url"]     # "https://127.0.0.1:PORT/"
        self.aio = _Aio(backend)

    def mint_token(self, uid: str = "user", rid="room", *, cid: str | None = DEFAULT_CUSTOMER,
                   aud="sfu", adr: str | None = "", ttl: float | None = 3600,
                   key: tokens.AccessKey | str | None = None, **claims) -> str:
        """A room server token (aud "sfu", adr = this room server) signed with
        the trusted test key; pass aud=None, adr=None etc. to leave claims out,
        exp=/nbf= for explicit instants, key= for another access key."""
        if isinstance(key, str):
            key = tokens.AccessKey.parse(key)
        return tokens.mint(key or self.key, uid=uid, rid=rid, cid=cid, aud=aud,
                           adr=self.room_address if adr == "" else adr, ttl=ttl, **claims)

    def gateway_token(self, uid: str = "user", rid="room", **claims) -> str:
        """A token for the gateway (aud "gateway", no adr)."""
        claims.setdefault("aud", "gateway")
        claims.setdefault("adr", None)
        return self.mint_token(uid, rid, **claims)

    def __getattr__(self, op):
        if op not in CONTROL_OPS:
            raise AttributeError(op)
        return lambda **kwargs: self._backend.call(op, **kwargs)

    def close(self) -> None:
        self._backend.close()


def start_room_service(state_dir, access_key: tokens.AccessKey | str | None = None,
                       **options) -> RoomServiceHandle:
    """Starts the service on free loopback ports in a background thread.
    Options are RoomService's (host, port, gateway_port, leeway, ...)."""
    key = _key(access_key)
    options.setdefault("port", 0)
    options.setdefault("gateway_port", 0)
    service = RoomService(state_dir, trusted_keys=[key], **options)
    thread = ServiceThread(service).start()
    return RoomServiceHandle(_ThreadBackend(thread), service.describe(), key)


def start_room_service_process(state_dir, access_key: tokens.AccessKey | str | None = None,
                               *extra_args: str, timeout: float = 30.0) -> RoomServiceHandle:
    """Starts `python -m room_server` on free loopback ports as a subprocess
    and talks to it over its control channel."""
    key = _key(access_key)
    cmd = [sys.executable, "-m", "room_server", "--port", "0", "--gateway-port", "0",
           "--control-port", "0", "--state-dir", str(state_dir), "--trusted-key", key.text,
           *extra_args]
    env = dict(os.environ)
    env["PYTHONPATH"] = str(ROOT) + os.pathsep + env.get("PYTHONPATH", "")
    proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env,
                            text=True)
    info = None
    for line in proc.stdout:
        if line.startswith("READY "):
            info = json.loads(line[6:])
            break
    if info is None:
        proc.wait(timeout)
        raise RuntimeError("room service did not start: " + proc.stderr.read())
    threading.Thread(target=proc.stdout.read, daemon=True).start()   # keep the pipe drained
    threading.Thread(target=proc.stderr.read, daemon=True).start()
    client = ControlClient.from_state(state_dir, info["control_port"])
    return RoomServiceHandle(_ProcessBackend(proc, client), info, key)


def prepare_state(state_dir) -> str:
    """Creates the CA and certificate in state_dir; returns the CA file."""
    return str(certs.ensure_state(state_dir).ca_file)


def _key(access_key) -> tokens.AccessKey:
    if access_key is None:
        access_key = tokens.AccessKey.create()
    if isinstance(access_key, str):
        access_key = tokens.AccessKey.parse(access_key)
    return access_key
