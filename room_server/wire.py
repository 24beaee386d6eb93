"""Wire formats of the room protocol: QUIC varints, MessagePack framing on
streams, socket stream framing, socket addresses and room datagrams.

This is an implementation of its own (it does not use velk_voice), so that
the service cross-checks the client's encoders and decoders.
"""

from __future__ import annotations

import struct
from dataclasses import dataclass, field

import msgpack

# ---------------------------------------------------------------------------
# QUIC variable-length integers (RFC 9000 section 16)


def encode_varint(value: int) -> bytes:
    if value < 0x40:
        return bytes((value,))
    if value < 0x4000:
        return struct.pack("!H", value | 0x4000)
    if value < 0x40000000:
        return struct.pack("!I", value | 0x80000000)
    if value < 0x4000000000000000:
        return struct.pack("!Q", value | 0xC000000000000000)
    raise ValueError("varint out of range")


def decode_varint(data: bytes, pos: int = 0) -> tuple[int, int]:
    """Returns (value, position after it); raises ValueError when truncated."""
    if pos >= len(data):
        raise ValueError("truncated varint")
    first = data[pos]
    length = 1 << (first >> 6)
    if pos + length > len(data):
        raise ValueError("truncated varint")
    value = first & 0x3F
    for i in range(1, length):
        value = (value << 8) | data[pos + i]
    return value, pos + length


# ---------------------------------------------------------------------------
# MessagePack values back to back on a stream


class FramingError(ValueError):
    """The bytes on a stream can never form a MessagePack value."""


# bytes of payload that follow a marker with a fixed size
_FIXED_SKIP = {
    0xC0: 0, 0xC2: 0, 0xC3: 0,
    0xCC: 1, 0xD0: 1, 0xCD: 2, 0xD1: 2,
    0xCA: 4, 0xCE: 4, 0xD2: 4, 0xCB: 8, 0xCF: 8, 0xD3: 8,
    0xD4: 2, 0xD5: 3, 0xD6: 5, 0xD7: 9, 0xD8: 17,
}
# markers followed by a big-endian length of n bytes, then that many bytes
_LEN_SKIP = {0xC4: 1, 0xD9: 1, 0xC5: 2, 0xDA: 2, 0xC6: 4, 0xDB: 4}
_EXT_SKIP = {0xC7: 1, 0xC8: 2, 0xC9: 4}
_CONTAINER = {0xDC: (2, 1), 0xDD: (4, 1), 0xDE: (2, 2), 0xDF: (4, 2)}


class MsgPackFramer:
    """Splits a byte stream into complete MessagePack values without decoding
    them. The scan is iterative (no recursion, any nesting depth) and
    resumable: bytes already walked are not walked again when more arrive.
    """

    def __init__(self, max_frame: int = 1 << 20) -> None:
        self._buf = bytearray()
        self._pos = 0          # scan position inside the current value
        self._remaining = 1    # values still to skip for the current frame
        self.max_frame = max_frame

    @property
    def buffered(self) -> int:
        return len(self._buf)

    def feed(self, data: bytes, limit: int | None = None) -> list[bytes]:
        """Appends data and returns the values completed by it (at most
        limit of them; later bytes stay buffered, see take_rest)."""
        self._buf += data
        frames = []
        while self._buf and (limit is None or len(frames) < limit):
            if not self._scan():
                if len(self._buf) > self.max_frame:
                    raise FramingError("message too large")
                break
            frame = bytes(self._buf[: self._pos])
            if len(frame) > self.max_frame:
                raise FramingError("message too large")
            del self._buf[: self._pos]
            self._pos = 0
            self._remaining = 1
            frames.append(frame)
        return frames

    def take_rest(self) -> bytes:
        """Returns and clears the bytes after the last complete value."""
        rest = bytes(self._buf)
        self._buf.clear()
        self._pos = 0
        self._remaining = 1
        return rest

    def _scan(self) -> bool:
        buf = self._buf
        end = len(buf)
        pos = self._pos
        remaining = self._remaining
        while remaining:
            if pos >= end:
                break
            m = buf[pos]
            if m <= 0x7F or m >= 0xE0:
                step = 1
            elif m <= 0x8F:
                step = 1
                remaining += 2 * (m & 0x0F)
            elif m <= 0x9F:
                step = 1
                remaining += m & 0x0F
            elif m <= 0xBF:
                step = 1 + (m & 0x1F)
            elif m == 0xC1:
                raise FramingError("invalid MessagePack marker 0xc1")
            elif m in _FIXED_SKIP:
                step = 1 + _FIXED_SKIP[m]
            elif m in _LEN_SKIP:
                n = _LEN_SKIP[m]
                if pos + 1 + n > end:
                    break
                step = 1 + n + int.from_bytes(buf[pos + 1: pos + 1 + n], "big")
            elif m in _EXT_SKIP:
                n = _EXT_SKIP[m]
                if pos + 1 + n > end:
                    break
                step = 2 + n + int.from_bytes(buf[pos + 1: pos + 1 + n], "big")
            else:  # array16/32, map16/32
                n, mult = _CONTAINER[m]
                if pos + 1 + n > end:
                    break
                step = 1 + n
                remaining += mult * int.from_bytes(buf[pos + 1: pos + 1 + n], "big")
            if pos + step > end:
                break
            pos += step
            remaining -= 1
        self._pos = pos
        self._remaining = remaining
        return remaining == 0


def unpack_value(frame: bytes):
    """Decodes one framed value; raises ValueError on anything malformed."""
    try:
        return msgpack.unpackb(frame, raw=False, strict_map_key=False, use_list=True)
    except ValueError:
        raise
    except Exception as exc:  # msgpack raises several exception types
        raise ValueError(str(exc)) from exc


def pack_value(value) -> bytes:
    return msgpack.packb(value, use_bin_type=True)


# ---------------------------------------------------------------------------
# Socket stream framing: a MessagePack unsigned length, then that many bytes


def encode_socket_message(message: bytes) -> bytes:
    return msgpack.packb(len(message)) + message


class SocketStreamDecoder:
    """Turns the bytes of a socket stream (after its hello) into messages."""

    def __init__(self) -> None:
        self._buf = bytearray()
        self._need: int | None = None

    def feed(self, data: bytes) -> list[bytes]:
        self._buf += data
        out = []
        while True:
            if self._need is None:
                if not self._buf:
                    break
                m = self._buf[0]
                sizes = {0xCC: 1, 0xCD: 2, 0xCE: 4, 0xCF: 8, 0xD0: 1, 0xD1: 2, 0xD2: 4, 0xD3: 8}
                if m <= 0x7F:
                    self._need, hdr = m, 1
                elif m in sizes:
                    n = sizes[m]
                    if len(self._buf) < 1 + n:
                        break
                    self._need = int.from_bytes(self._buf[1: 1 + n], "big", signed=m >= 0xD0)
                    hdr = 1 + n
                    if self._need < 0:
                        raise ValueError("out of range")
                else:
                    raise ValueError("type mismatch")
                del self._buf[:hdr]
            if len(self._buf) < self._need:
                break
            out.append(bytes(self._buf[: self._need]))
            del self._buf[: self._need]
            self._need = None
        return out


# ---------------------------------------------------------------------------
# Socket addresses: 53 bits of peer id, port and reply flag, interleaved

MAX_PORT = 0xFFFFF
ADDRESS_LIMIT = 1 << 53

# (bit position in the address, bit count, bit position in the source value)
_PEER_FIELDS = ((1, 4, 0), (8, 4, 4), (24, 8, 8), (37, 16, 16))
_PORT_FIELDS = ((5, 3, 0), (12, 12, 3), (32, 5, 15))
_PEER_MASK = 0
for _at, _n, _ in _PEER_FIELDS:
    _PEER_MASK |= ((1 << _n) - 1) << _at


def make_address(peer_id: int, port: int, is_reply: bool = False) -> int:
    if not 0 <= peer_id <= 0xFFFFFFFF or not 0 <= port <= MAX_PORT:
        raise ValueError("peer id or port out of range")
    value = 1 if is_reply else 0
    for at, n, src in _PEER_FIELDS:
        value |= ((peer_id >> src) & ((1 << n) - 1)) << at
    for at, n, src in _PORT_FIELDS:
        value |= ((port >> src) & ((1 << n) - 1)) << at
    return value


def address_peer_id(address: int) -> int:
    peer = 0
    for at, n, src in _PEER_FIELDS:
        peer |= ((address >> at) & ((1 << n) - 1)) << src
    return peer


def address_port(address: int) -> int:
    port = 0
    for at, n, src in _PORT_FIELDS:
        port |= ((address >> at) & ((1 << n) - 1)) << src
    return port


def address_is_reply(address: int) -> bool:
    return bool(address & 1)


def address_with_peer_id(address: int, peer_id: int) -> int:
    """The same address (reply flag and port kept) naming another peer."""
    return (address & ~_PEER_MASK) | (make_address(peer_id, 0) & _PEER_MASK)


# ---------------------------------------------------------------------------
# Room datagrams (after the session prefix)

MEDIA, AUDIO, SOCKET = 0, 1, 2
MAX_POSITIONS = 12


class DatagramError(ValueError):
    pass


class _Reader:
    __slots__ = ("data", "pos")

    def __init__(self, data: bytes, pos: int = 0) -> None:
        self.data = data
        self.pos = pos

    def byte(self) -> int:
        if self.pos >= len(self.data):
            raise DatagramError("failed to read MessagePack marker")
        b = self.data[self.pos]
        self.pos += 1
        return b

    def take(self, n: int) -> bytes:
        if self.pos + n > len(self.data):
            raise DatagramError("failed to read MessagePack data")
        out = self.data[self.pos: self.pos + n]
        self.pos += n
        return out

    def integer(self) -> int:
        m = self.byte()
        if m <= 0x7F:
            return m
        if m >= 0xE0:
            return m - 0x100
        if 0xCC <= m <= 0xCF:
            return int.from_bytes(self.take(1 << (m - 0xCC)), "big")
        if 0xD0 <= m <= 0xD3:
            return int.from_bytes(self.take(1 << (m - 0xD0)), "big", signed=True)
        raise DatagramError("the type decoded isn't match with the expected one")

    def ranged(self, low: int, high: int) -> int:
        v = self.integer()
        if not low <= v <= high:
            raise DatagramError("out of range integral type conversion attempted")
        return v

    def array_len(self) -> int:
        m = self.byte()
        if 0x90 <= m <= 0x9F:
            return m & 0x0F
        if m == 0xDC:
            return int.from_bytes(self.take(2), "big")
        if m == 0xDD:
            return int.from_bytes(self.take(4), "big")
        raise DatagramError("the type decoded isn't match with the expected one")

    def map_len(self) -> int:
        m = self.byte()
        if 0x80 <= m <= 0x8F:
            return m & 0x0F
        if m == 0xDE:
            return int.from_bytes(self.take(2), "big")
        if m == 0xDF:
            return int.from_bytes(self.take(4), "big")
        raise DatagramError("the type decoded isn't match with the expected one")

    def skip_value(self) -> None:
        framer = MsgPackFramer(max_frame=len(self.data) + 1)
        rest = self.data[self.pos:]
        try:
            frames = framer.feed(rest)
        except FramingError as exc:
            raise DatagramError(str(exc)) from exc
        if not frames:
            raise DatagramError("failed to fill whole buffer")
        self.pos += len(frames[0])


@dataclass
class Position:
    channel: int
    x: int = 0
    y: int = 0
    z: int = 0


@dataclass
class DatagramInfo:
    """What the service needs of a room datagram."""
    kind: int                      # type byte (0..127)
    peer_id: int | None = None     # media header sender (media, audio, unknown)
    channels: int = 0              # channel mask of the header's positions
    positions: list[Position] = field(default_factory=list)
    address: int | None = None     # socket header address
    address_end: int = 0           # offset just after the address field
    priority: int = 0
    label: int = 0
    payload: bytes = b""           # socket payload / audio payload


_I32 = (-(1 << 31), (1 << 31) - 1)


def _read_media_header(r: _Reader, info: DatagramInfo) -> None:
    info.peer_id = r.ranged(0, 0xFFFFFFFF)
    count = r.array_len()
    if count > MAX_POSITIONS:
        raise DatagramError("too many channels")
    mask = 0
    for _ in range(count):
        n = r.array_len()
        if n > 4:
            raise DatagramError("only 3d position supported")
        coords = [0, 0, 0]
        channel = 0
        if n:
            channel = r.ranged(0, 255)
            if channel >= 64:
                raise DatagramError("invalid channel")
            for i in range(n - 1):
                coords[i] = r.ranged(*_I32)
        mask |= 1 << channel
        info.positions.append(Position(channel, *coords))
    info.channels = mask


def parse_datagram(data: bytes) -> DatagramInfo:
    """Reads a whole room datagram (without the session prefix) and checks it
    as strictly as a receiving client would; raises DatagramError."""
    r = _Reader(data)
    kind = r.byte()
    if kind > 0x7F:
        raise DatagramError("the type decoded isn't match with the expected one")
    info = DatagramInfo(kind=kind)
    if kind == SOCKET:
        info.address = r.ranged(0, ADDRESS_LIMIT - 1)
        info.address_end = r.pos
        info.priority = r.ranged(*_I32)
        info.label = r.ranged(*_I32)
        info.payload = data[r.pos:]
        return info
    if kind in (MEDIA, AUDIO):
        _read_media_header(r, info)
    else:
        try:
            _read_media_header(r, info)
        except DatagramError:
            info.peer_id = None
            info.positions = []
            info.channels = 0
        return info
    if kind == AUDIO:
        for _ in range(r.map_len()):
            key = r.byte()
            if key > 0x7F:
                raise DatagramError("the type decoded isn't match with the expected one")
            if key in (1, 2):
                r.ranged(0, 0xFFFFFFFF)
            elif key == 3:
                if r.byte() not in (0xC2, 0xC3):
                    raise DatagramError("the type decoded isn't match with the expected one")
            elif key == 4:
                m = r.byte()
                if m not in (0xC4, 0xC5, 0xC6):
                    raise DatagramError("the type decoded isn't match with the expected one")
                n = int.from_bytes(r.take(1 << (m - 0xC4)), "big")
                info.payload = r.take(n)
            else:
                r.skip_value()
    if r.pos != len(data):
        raise DatagramError("trailing bytes")
    return info


def _uint(value: int) -> bytes:
    return msgpack.packb(value)


def encode_position(p: Position) -> bytes:
    items = [p.channel, p.x, p.y, p.z]
    while items and items[-1] == 0:
        items.pop()
    return msgpack.packb(items)


def encode_media_header(peer_id: int, positions: list[Position]) -> bytes:
    n = len(positions)
    head = bytes((0x90 | n,)) if n < 16 else b"\xdc" + struct.pack("!H", n)
    return _uint(peer_id) + head + b"".join(encode_position(p) for p in positions)


def encode_audio_datagram(peer_id: int, positions: list[Position], payload: bytes,
                          sequence_number: int = 0, time_point: int = 0,
                          end_of_spurt: bool = False) -> bytes:
    body = bytearray(b"\x01" + encode_media_header(peer_id, positions))
    body.append(0x84 if end_of_spurt else 0x83)
    body += b"\x01\xce" + struct.pack("!I", sequence_number)
    body += b"\x02\xce" + struct.pack("!I", time_point)
    if end_of_spurt:
        body += b"\x03\xc3"
    body += b"\x04" + msgpack.packb(bytes(payload), use_bin_type=True)
    return bytes(body)


def encode_media_datagram(peer_id: int, positions: list[Position]) -> bytes:
    return b"\x00" + encode_media_header(peer_id, positions)


def encode_socket_datagram(address: int, payload: bytes, priority: int = 0,
                           label: int = 0) -> bytes:
    return b"\x02" + _uint(address) + _uint(priority) + _uint(label) + payload


def rewrite_socket_address(data: bytes, info: DatagramInfo, address: int) -> bytes:
    """The socket datagram with only its address replaced; everything after
    the address field is copied byte for byte."""
    return b"\x02" + _uint(address) + data[info.address_end:]
