"""The local room service: room server, gateway and control handle together."""

from __future__ import annotations

import asyncio
import logging
import os
import ssl
import threading
from pathlib import Path
from typing import Any, Iterable

from . import certs, tokens
from .gateway import Gateway
from .server import RoomServer, RoomServerConfig

log = logging.getLogger("room_server")

# operations of the control handle, in-process and over the control channel
CONTROL_OPS = (
    "kick", "reject_next_hello", "answer_next_connect", "set_datagram_faults", "send_event",
    "send_raw", "send_datagram", "issue_reconnect_token", "stop_listening", "start_listening",
    "restart", "counters", "peers", "gateway_next_response", "info",
    # a hostile service (room_server/hostile.py)
    "record_datagrams", "recorded_datagrams", "stored_user_data", "answer_next_hello_raw",
)


class RoomService:
    """Room server and gateway on loopback plus the control handle.

    Every control operation is a coroutine to be awaited on the service's
    event loop; ServiceThread and the control channel call them from
    elsewhere."""

    def __init__(self, state_dir: str | os.PathLike, *, host: str = "127.0.0.1",
                 port: int = 4433, gateway_port: int = 4434, control_port: int | None = None,
                 trusted_keys: Iterable = (), advertise: str | None = None,
                 leeway: float = 5.0, dev_key: bool = True) -> None:
        self.state = certs.ensure_state(state_dir)
        self.keys = tokens.KeySet()
        self.trusted: list = []
        for k in trusted_keys:
            k = tokens.parse_trusted_key(k) if isinstance(k, str) else k
            self.trusted.append(k)
            self.keys.add(k)
        self.dev_key: tokens.AccessKey | None = None
        if dev_key and not self.trusted:
            # a developer key kept in the state directory, trusted when no key is given
            self.dev_key = certs.load_or_create_key(self.state.state_dir / certs.DEV_ACCESS_KEY_FILE)
            self.keys.add(self.dev_key)
        self.service_key = self.state.service_key
        self.keys.add(self.service_key)
        self.config = RoomServerConfig(host=host, port=port, advertise=advertise,
                                       cert_file=str(self.state.cert_file),
                                       key_file=str(self.state.key_file), leeway=leeway)
        self.server = RoomServer(self.config, self.keys, self.service_key)
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.minimum_version = ssl.TLSVersion.TLSv1_2
        ctx.load_cert_chain(str(self.state.cert_file), str(self.state.key_file))
        ctx.set_alpn_protocols(["http/1.1"])
        self.gateway = Gateway(self, host, gateway_port, ctx)
        self._control_port = control_port
        self.control = None
        self.loop: asyncio.AbstractEventLoop | None = None

    # -- life cycle -------------------------------------------------------------

    async def start(self) -> None:
        self.loop = asyncio.get_running_loop()
        await self.server.start()
        try:
            await self.gateway.start()
            if self._control_port is not None:
                from .control import ControlServer

                self.control = ControlServer(self, self.config.host if self.config.host in (
                    "127.0.0.1", "::1") else "127.0.0.1", self._control_port)
                await self.control.start()
        except BaseException:
            await self.close()
            raise

    async def close(self) -> None:
        if self.control is not None:
            await self.control.stop()
            self.control = None
        await self.gateway.stop()
        await self.server.stop()

    async def __aenter__(self) -> "RoomService":
        await self.start()
        return self

    async def __aexit__(self, *exc) -> None:
        await self.close()

    # -- addresses ------------------------------------------------------------

    @property
    def ca_file(self) -> str:
        return str(self.state.ca_file)

    @property
    def host(self) -> str:
        return self.config.host

    @property
    def port(self) -> int:
        return self.server.port

    @property
    def room_address(self) -> str:
        """host:port of the room server as put into tokens (the `adr` claim)."""
        return self.server.address

    @property
    def room_url(self) -> str:
        return "https://" + self.room_address

    @property
    def gateway_url(self) -> str:
        return self.gateway.url

    def describe(self) -> dict:
        d = {
            "ca_file": self.ca_file,
            "state_dir": str(self.state.state_dir),
            "host": self.host,
            "room_port": self.port,
            "room_address": self.room_address,
            "room_url": self.room_url,
            "gateway_url": self.gateway_url,
            "service_key_id": self.service_key.key_id,
        }
        if self.dev_key is not None:
            d["access_key_file"] = str(self.state.state_dir / certs.DEV_ACCESS_KEY_FILE)
        if self.control is not None:
            d["control_port"] = self.control.port
            d["control_secret_file"] = str(self.control.secret_file)
        return d

    # -- tokens ---------------------------------------------------------------

    def mint_token(self, key: tokens.AccessKey | str | None = None, **claims) -> str:
        """A token signed with key (default: the developer key, else the
        service key); see tokens.mint for the claims."""
        if isinstance(key, str):
            key = tokens.AccessKey.parse(key)
        key = key or self.dev_key or self.service_key
        return tokens.mint(key, **claims)

    # -- control operations ---------------------------------------------------------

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
        peer.session.send_event(name, fields)

    async def send_raw(self, peer_id: int, data: bytes, room_id: str | None = None,
                       customer: str | None = None) -> None:
        """Writes bytes as they are on the peer's room stream."""
        peer = self.server.find_peer(peer_id, room_id, customer)
        peer.session.write_room(bytes(data))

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
        peer.session.send_event("NewReconnectToken", {"token": text})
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
        d["sessions_active"] = sum(
            1 for p in self.server.protocols if p.session is not None and p.session.open)
        d["peers"] = sum(len(r.peers) for r in self.server.rooms.values())
        d["listening"] = int(self.server.listening)
        return d

    async def peers(self) -> list[dict]:
        return self.server.peers()

    async def gateway_next_response(self, status: int, body: str) -> None:
        self.gateway.next_response(status, body)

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


class ServiceThread:
    """Runs a RoomService on an event loop of its own in a background thread.
    call() is for synchronous code, acall() for coroutines on another loop."""

    def __init__(self, service: RoomService) -> None:
        self.service = service
        self.loop = asyncio.new_event_loop()
        self._thread = threading.Thread(target=self._run, name="room service", daemon=True)
        self._started = threading.Event()
        self._error: BaseException | None = None

    def _run(self) -> None:
        asyncio.set_event_loop(self.loop)

        async def boot():
            try:
                await self.service.start()
            except BaseException as exc:  # reported to start()
                self._error = exc
            finally:
                self._started.set()

        self.loop.run_until_complete(boot())
        if self._error is None:
            self.loop.run_forever()
        self.loop.run_until_complete(self.loop.shutdown_asyncgens())
        self.loop.close()

    def start(self) -> "ServiceThread":
        self._thread.start()
        self._started.wait()
        if self._error is not None:
            self._thread.join()
            raise self._error
        return self

    def _submit(self, op: str, /, *args, **kwargs):
        if op not in CONTROL_OPS:
            raise AttributeError(op)
        coro = getattr(self.service, op)(*args, **kwargs)
        return asyncio.run_coroutine_threadsafe(coro, self.loop)

    def call(self, op: str, /, *args, timeout: float = 10.0, **kwargs):
        return self._submit(op, *args, **kwargs).result(timeout)

    async def acall(self, op: str, /, *args, **kwargs):
        return await asyncio.wrap_future(self._submit(op, *args, **kwargs))

    def stop(self) -> None:
        if not self._thread.is_alive():
            return
        fut = asyncio.run_coroutine_threadsafe(self.service.close(), self.loop)
        try:
            fut.result(10)
        finally:
            self.loop.call_soon_threadsafe(self.loop.stop)
            self._thread.join(10)
