"""The HTTPS gateway: exchanges a customer's room token for a token that names
the room server, signed with the service's own key."""

from __future__ import annotations

import asyncio
import json
import logging
import ssl
import time

from aiohttp import web

from . import tokens

log = logging.getLogger("room_server.gateway")

TOKEN_TTL = 3600

PARSE_ERROR = -32700
INVALID_REQUEST = -32600
METHOD_NOT_FOUND = -32601
INVALID_PARAMS = -32602
UNAUTHORIZED = -32001


class Gateway:
    def __init__(self, service, host: str, port: int, ssl_context: ssl.SSLContext) -> None:
        self.service = service
        self.host = host
        self.port = port
        self._ssl = ssl_context
        self._runner: web.AppRunner | None = None
        self._next: list[tuple[int, str]] = []
        self._stalls: list[float] = []
        self._stopping = asyncio.Event()  # ends stalls early

    @property
    def url(self) -> str:
        host = f"[{self.host}]" if ":" in self.host else self.host
        return f"https://{host}:{self.port}/"

    async def start(self) -> None:
        app = web.Application(client_max_size=64 * 1024)
        app.router.add_route("*", "/{tail:.*}", self._handle)
        runner = web.AppRunner(app, access_log=None, handle_signals=False)
        await runner.setup()
        site = web.TCPSite(runner, self.host, self.port, ssl_context=self._ssl,
                           reuse_address=True)
        await site.start()
        self.port = runner.addresses[0][1]
        self._runner = runner
        log.info("gateway listening on %s", self.url)

    async def stop(self) -> None:
        self._stopping.set()
        if self._runner is not None:
            await self._runner.cleanup()
            self._runner = None

    def next_response(self, status: int, body: str) -> None:
        """Answers the next request with this status and body, whatever it asks."""
        self._next.append((int(status), body))

    def stall_next(self, seconds: float, count: int = 1) -> None:
        """Holds each of the next `count` requests this long before handling it."""
        self._stalls.extend([float(seconds)] * int(count))

    def _error(self, status: int, code: int, message: str, rid=1) -> web.Response:
        self.service.server.counters.add("gateway_rejected")
        body = {"jsonrpc": "2.0", "id": rid, "error": {"code": code, "message": message}}
        return web.json_response(body, status=status)

    async def _handle(self, request: web.Request) -> web.Response:
        counters = self.service.server.counters
        counters.add("gateway_requests")
        if self._stalls:
            try:
                await asyncio.wait_for(self._stopping.wait(), self._stalls.pop(0))
            except asyncio.TimeoutError:
                pass
        if self._next:
            status, body = self._next.pop(0)
            return web.Response(status=status, text=body, content_type="application/json")
        if request.path != "/":
            return self._error(404, INVALID_REQUEST, "not found")
        if request.method != "POST":
            return self._error(405, INVALID_REQUEST, "method not allowed")
        try:
            raw = await request.read()
        except Exception:
            return self._error(400, INVALID_REQUEST, "request body could not be read")
        try:
            call = json.loads(raw)
        except ValueError:
            return self._error(400, PARSE_ERROR, "parse error")
        rid = 1
        if isinstance(call, dict) and isinstance(call.get("id"), (int, str)) \
                and not isinstance(call.get("id"), bool):
            rid = call["id"]
        if not isinstance(call, dict) or call.get("jsonrpc") != "2.0" \
                or not isinstance(call.get("method"), str):
            return self._error(400, INVALID_REQUEST, "invalid request", rid)
        if call["method"] != "Connect":
            return self._error(404, METHOD_NOT_FOUND, "method not found", rid)
        params = call.get("params", {})
        if params is None:
            params = {}
        if not isinstance(params, dict) or params.get("protocol", "quic") != "quic":
            return self._error(400, INVALID_PARAMS, "unsupported protocol", rid)

        auth = request.headers.get("Authorization", "")
        scheme, _, token_text = auth.partition(" ")
        if scheme.lower() != "bearer" or not token_text.strip():
            return self._error(401, UNAUTHORIZED, "missing bearer token", rid)
        try:
            token = tokens.parse(token_text.strip(), keys=self.service.keys, audience="gateway",
                                 leeway=self.service.config.leeway)
        except tokens.TokenError as exc:
            return self._error(401, UNAUTHORIZED, exc.message, rid)
        c = token.claims
        claims = tokens.Claims(uid=c.uid, cid=c.cid, rid=c.rid, adr=self.service.address_for(c.rooms),
                               aud="sfu", exp=int(time.time()) + TOKEN_TTL, tgs=c.tgs)
        issued = tokens.sign_claims(claims, self.service.service_key)
        counters.add("gateway_tokens_issued")
        return web.json_response({"jsonrpc": "2.0", "id": rid, "result": {"token": issued}})
