"""The control handle of the room service, for tests and fault injection:
the operations (ControlHandle, coroutines on the service's loop) and the
control channel that offers them to other processes, JSON lines over TCP on
loopback.

Request:  {"id": 1, "secret": S, "op": "kick", "args": {"peer_id": 2}}
Answer:   {"id": 1, "ok": true, "result": ...} or {"id": 1, "ok": false, "error": text}

Byte strings travel as {"$bytes": base64}. S is the content of the file
control_secret_PORT.txt in the state directory (readable by its owner only).
"""

from __future__ import annotations

import asyncio
import base64
import hmac
import json
import logging
import os
import secrets
import socket
from pathlib import Path
from typing import Any

log = logging.getLogger("room_server.control")
# Room messages up to the client's bound (16 MiB + 64 KiB), base64-encoded, fit in one request.
MAX_LINE = 32 << 20


def secret_file(state_dir, port: int) -> Path:
    return Path(state_dir) / f"control_secret_{port}.txt"


# operations of the control handle, in-process and over the control channel
CONTROL_OPS = (
    "kick", "reject_next_hello", "answer_next_connect", "set_datagram_faults", "send_event",
    "send_raw", "send_datagram", "issue_reconnect_token", "stop_listening", "start_listening",
    "restart", "counters", "peers", "gateway_next_response", "gateway_stall_next", "info",
    # a hostile service (hostile.py)
    "record_datagrams", "recorded_datagrams", "stored_user_data", "answer_next_hello_raw",
)


class ControlHandle:
    """The control operations, as coroutines on the service's event loop.
    Mixed into RoomService, which provides `server` (server.RoomServer),
    `gateway` (gateway.Gateway) and `describe()`."""

    async def info(self) -> dict:
        return self.describe()

    async def kick(self, peer_id: int, room_id: str | None = None,
                   customer: str | None = None) -> None:
        self.server.kick(self.server.find_peer(peer_id, room_id, customer))

    async def reject_next_hello(self, message: str, count: int = 1) -> None:
        self.server.reject_next_hello(message, count)

    async def answer_next_connect(self, status: int, count: int = 1) -> None:
        self.server.answer_next_connect(status, count)

    async def set_datagram_faults(self, drop: float = 0.0, delay: float = 0.0,
                                  delay_ms: float = 0.0, seed: int | None = None) -> None:
        self.server.set_datagram_faults(drop, delay, delay_ms, seed)

    async def send_event(self, peer_id: int, name: str, fields: Any,
                         room_id: str | None = None, customer: str | None = None) -> None:
        peer = self.server.find_peer(peer_id, room_id, customer)
        peer.link.send_event(name, fields)

    async def send_raw(self, peer_id: int, data: bytes, room_id: str | None = None,
                       customer: str | None = None) -> None:
        """Writes bytes as they are on the peer's room stream."""
        peer = self.server.find_peer(peer_id, room_id, customer)
        peer.link.write_room(bytes(data))

    async def send_datagram(self, peer_id: int, data: bytes, room_id: str | None = None,
                            customer: str | None = None) -> bool:
        """Sends a room datagram (without prefix; the session's is added)."""
        peer = self.server.find_peer(peer_id, room_id, customer)
        return self.server.inject_datagram(peer, bytes(data))

    async def issue_reconnect_token(self, peer_id: int, room_id: str | None = None,
                                    customer: str | None = None, ttl: float = 3600,
                                    token: str | None = None) -> str:
        peer = self.server.find_peer(peer_id, room_id, customer)
        text = token if token is not None else self.server.reconnect_token(peer, ttl)
        peer.link.send_event("NewReconnectToken", {"token": text})
        return text

    async def stop_listening(self) -> None:
        await self.server.stop()

    async def start_listening(self) -> None:
        await self.server.start()

    async def restart(self) -> None:
        await self.server.stop()
        await self.server.start()

    async def counters(self) -> dict:
        return self.counters_snapshot()

    def counters_snapshot(self) -> dict:
        d = self.server.counters.snapshot()
        d["sessions_active"] = self.server.sessions_active()
        d["peers"] = self.server.rooms.peer_count()
        d["listening"] = int(self.server.listening)
        return d

    async def peers(self) -> list[dict]:
        return self.server.peers()

    async def gateway_next_response(self, status: int, body: str) -> None:
        self.gateway.next_response(status, body)

    async def gateway_stall_next(self, seconds: float, count: int = 1) -> None:
        self.gateway.stall_next(seconds, count)

    # -- a hostile service ------------------------------------------------------------

    @property
    def hostile(self):
        from .hostile import Hostile

        if getattr(self, "_hostile", None) is None:
            self._hostile = Hostile(self.server)
        return self._hostile

    async def record_datagrams(self, on: bool = True) -> None:
        self.hostile.record_datagrams(on)

    async def recorded_datagrams(self, peer_id: int) -> list[bytes]:
        return self.hostile.recorded_datagrams(peer_id)

    async def stored_user_data(self, peer_id: int, room_id: str | None = None,
                               customer: str | None = None) -> bytes:
        return self.hostile.stored_user_data(peer_id, room_id, customer)

    async def answer_next_hello_raw(self, data: bytes) -> None:
        self.hostile.answer_next_hello_raw(data)


def to_json(value):
    if isinstance(value, (bytes, bytearray, memoryview)):
        return {"$bytes": base64.b64encode(bytes(value)).decode()}
    if isinstance(value, dict):
        return {str(k): to_json(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [to_json(v) for v in value]
    return value


def from_json(value):
    if isinstance(value, dict):
        if set(value) == {"$bytes"} and isinstance(value["$bytes"], str):
            return base64.b64decode(value["$bytes"])
        return {k: from_json(v) for k, v in value.items()}
    if isinstance(value, list):
        return [from_json(v) for v in value]
    return value


class ControlServer:
    def __init__(self, service, host: str, port: int) -> None:
        self.service = service
        self.host = host
        self.port = port
        self._ops = CONTROL_OPS
        self._server: asyncio.AbstractServer | None = None
        self.secret = secrets.token_urlsafe(24)
        self.secret_file: Path | None = None

    async def start(self) -> None:
        self._server = await asyncio.start_server(self._client, self.host, self.port,
                                                  limit=MAX_LINE)
        self.port = self._server.sockets[0].getsockname()[1]
        # one file per port, so that services sharing a state directory coexist
        self.secret_file = secret_file(self.service.state.state_dir, self.port)
        fd = os.open(self.secret_file, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        with os.fdopen(fd, "w") as f:
            f.write(self.secret + "\n")

    async def stop(self) -> None:
        if self._server is not None:
            self._server.close()
            await self._server.wait_closed()
            self._server = None
        if self.secret_file is not None:
            try:
                self.secret_file.unlink()
            except OSError:
                pass
            self.secret_file = None

    async def _client(self, reader: asyncio.StreamReader, writer: asyncio.StreamWriter) -> None:
        try:
            while True:
                try:
                    line = await reader.readline()
                except (ValueError, ConnectionError):
                    break
                if not line:
                    break
                answer = await self._answer(line)
                writer.write(json.dumps(answer).encode() + b"\n")
                await writer.drain()
        except ConnectionError:
            pass
        finally:
            writer.close()

    async def _answer(self, line: bytes) -> dict:
        rid = None
        try:
            req = json.loads(line)
            if not isinstance(req, dict):
                raise ValueError("request must be an object")
            rid = req.get("id")
            secret = req.get("secret")
            if not isinstance(secret, str) or not hmac.compare_digest(secret, self.secret):
                return {"id": rid, "ok": False, "error": "not authorised"}
            op = req.get("op")
            if op not in self._ops:
                return {"id": rid, "ok": False, "error": f"unknown operation {op!r}"}
            args = from_json(req.get("args") or {})
            if not isinstance(args, dict):
                raise ValueError("args must be an object")
            result = await getattr(self.service, op)(**args)
            return {"id": rid, "ok": True, "result": to_json(result)}
        except Exception as exc:  # reported to the caller
            return {"id": rid, "ok": False, "error": f"{type(exc).__name__}: {exc}"}


class ControlError(RuntimeError):
    pass


class ControlClient:
    """Blocking client of the control channel; methods named after the
    operations: client.kick(peer_id=2), client.counters()."""

    def __init__(self, host: str, port: int, secret: str, timeout: float = 10.0) -> None:
        self._sock = socket.create_connection((host, port), timeout=timeout)
        self._file = self._sock.makefile("rwb")
        self._secret = secret
        self._next = 1

    @classmethod
    def from_state(cls, state_dir, port: int, host: str = "127.0.0.1") -> "ControlClient":
        secret = secret_file(state_dir, port).read_text().strip()
        return cls(host, port, secret)

    def call(self, op: str, /, **args):
        rid = self._next
        self._next += 1
        req = {"id": rid, "secret": self._secret, "op": op, "args": to_json(args)}
        self._file.write(json.dumps(req).encode() + b"\n")
        self._file.flush()
        line = self._file.readline()
        if not line:
            raise ControlError("control channel closed")
        answer = json.loads(line)
        if not answer.get("ok"):
            raise ControlError(answer.get("error", "failed"))
        return from_json(answer.get("result"))

    def __getattr__(self, op: str):
        if op.startswith("_"):
            raise AttributeError(op)
        return lambda *a, **kw: self.call(op, **kw) if not a else self._positional(op, a, kw)

    def _positional(self, op, args, kwargs):
        raise TypeError(f"{op}() takes keyword arguments only over the control channel")

    def close(self) -> None:
        try:
            self._file.close()
        finally:
            self._sock.close()
