"""Local room service for velk_voice: a room server (QUIC, HTTP/3,
WebTransport) and an HTTPS gateway on loopback, with a control handle for
tests. Run it with `python -m room_server`."""

from .control import CONTROL_OPS
from .service import RoomService, ServiceThread
from .tokens import AccessKey, Claims, KeySet, TokenError

__all__ = ["RoomService", "ServiceThread", "CONTROL_OPS", "AccessKey", "Claims", "KeySet",
           "TokenError"]
