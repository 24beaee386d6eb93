"""Rooms without any I/O: who is in which room, the events the members get,
and where a datagram goes (channel masks, socket addresses).

A member is reached through its link, an object with
`send_event(name, fields)`; the session adapter gives one per WebTransport
session, tests give a list. Routing answers with the links and bytes to send;
sending them (and injecting faults) is the caller's business.
"""

from __future__ import annotations

from collections import defaultdict
from typing import Any, Protocol

from . import tokens, wire

ALL_CHANNELS = (1 << 64) - 1


class Link(Protocol):
    def send_event(self, name: str, fields: dict) -> None: ...


class Counters:
    """Named event counters; missing names read as 0."""

    def __init__(self) -> None:
        self.values: dict[str, int] = defaultdict(int)

    def add(self, name: str, n: int = 1) -> None:
        self.values[name] += n

    def __getitem__(self, name: str) -> int:
        return self.values.get(name, 0)

    def snapshot(self) -> dict[str, int]:
        return dict(self.values)


class Rejected(Exception):
    """A room hello that is refused; the text goes back to the client."""

    def __init__(self, message: str) -> None:
        super().__init__(message)
        self.message = message


class Peer:
    def __init__(self, peer_id: int, room: "Room", link: Link, claims: tokens.Claims,
                 hello: dict) -> None:
        self.id = peer_id
        self.room = room
        self.link = link
        self.claims = claims
        self.user_id = claims.uid
        self.user_data = hello.get("user_data", b"")
        if self.user_data is None:
            self.user_data = b""
        self.tags = list(claims.tgs or [])
        self.parameters = hello.get("parameters") or {}
        self.platform_identifiers = hello.get("platform_identifiers") or []
        self.masks: dict[int, int] = {}
        self.apply_masks(hello.get("channel_masks") or [], reset=True)

    def apply_masks(self, masks, reset: bool) -> None:
        """Receive masks per sending peer; peer 0 is the default, and no
        entry at all means every channel."""
        if reset:
            self.masks.clear()
        for peer_id, mask in masks:
            self.masks[peer_id] = mask
        self.default_mask = self.masks.get(0, ALL_CHANNELS)

    def receive_mask(self, sender_id: int) -> int:
        m = self.masks.get(sender_id)
        return self.default_mask if m is None else m

    def joined_fields(self) -> dict:
        return {"peer_id": self.id, "user_id": self.user_id, "user_data": self.user_data,
                "tags": self.tags}

    def describe(self) -> dict:
        return {"peer_id": self.id, "room_id": self.room.room_id, "customer": self.room.customer,
                "user_id": self.user_id, "masks": {str(k): v for k, v in self.masks.items()}}


class Room:
    def __init__(self, key: tuple[str | None, str]) -> None:
        self.key = key
        self.customer, self.room_id = key
        self.peers: dict[int, Peer] = {}

    def others(self, peer: Peer):
        return (p for p in self.peers.values() if p is not peer)


class Rooms:
    """Every room of the service, keyed by customer and room id. Peer ids are
    unique per room and never reused while this object lives."""

    def __init__(self, keys: tokens.KeySet, leeway: float = 5.0,
                 counters: Counters | None = None) -> None:
        self.keys = keys
        self.leeway = leeway
        self.counters = counters if counters is not None else Counters()
        self.rooms: dict[tuple, Room] = {}
        self.next_peer_id: dict[tuple, int] = defaultdict(lambda: 1)

    # -- membership -----------------------------------------------------------

    def admit(self, hello: dict, now: float | None = None) -> tuple[tokens.Claims, str]:
        """The token's claims and the room a decoded hello may join; raises
        Rejected."""
        try:
            token = tokens.parse(hello["token"], keys=self.keys, audience="sfu",
                                 leeway=self.leeway, now=now)
        except tokens.TokenError as exc:
            raise Rejected(exc.message) from None
        claims = token.claims
        if not claims.is_in_audience("sfu", False):
            raise Rejected("token has invalid audience")
        rooms = claims.rooms
        room_id = hello.get("room_id")
        if room_id is None:
            if len(rooms) != 1:
                raise Rejected("token admits to several rooms; the hello must name one")
            room_id = rooms[0]
        elif room_id not in rooms:
            raise Rejected(f"token is not valid for room {room_id}")
        return claims, room_id

    def join(self, link: Link, claims: tokens.Claims, room_id: str, hello: dict) -> Peer:
        """Adds a member: it gets Joined and one PeerJoined per member already
        present; those get a PeerJoined for it."""
        key = (claims.cid, room_id)
        room = self.rooms.get(key)
        if room is None:
            room = self.rooms[key] = Room(key)
        peer_id = self.next_peer_id[key]
        self.next_peer_id[key] = peer_id + 1
        peer = Peer(peer_id, room, link, claims, hello)
        link.send_event("Joined", {"own_peer_id": peer_id, "room_id": room_id,
                                   "customer": claims.cid, "user_id": claims.uid})
        for other in room.peers.values():
            link.send_event("PeerJoined", other.joined_fields())
        announce = peer.joined_fields()
        for other in room.peers.values():
            other.link.send_event("PeerJoined", announce)
        room.peers[peer_id] = peer
        self.counters.add("hellos_accepted")
        return peer

    def leave(self, peer: Peer) -> None:
        room = peer.room
        if room.peers.get(peer.id) is not peer:
            return
        del room.peers[peer.id]
        for other in room.peers.values():
            other.link.send_event("PeerLeft", {"peer_id": peer.id})
        if not room.peers:
            self.rooms.pop(room.key, None)

    def find_peer(self, peer_id: int, room_id: str | None = None,
                  customer: str | None = None) -> Peer:
        found = [room.peers[peer_id] for room in self.rooms.values()
                 if peer_id in room.peers
                 and (room_id is None or room.room_id == room_id)
                 and (customer is None or room.customer == customer)]
        if not found:
            raise KeyError(f"no peer {peer_id}")
        if len(found) > 1:
            raise KeyError(f"peer {peer_id} is in several rooms; name the room")
        return found[0]

    def peers(self) -> list[dict]:
        return [p.describe() for p in self.members()]

    def members(self) -> list[Peer]:
        return [p for room in self.rooms.values() for p in room.peers.values()]

    def peer_count(self) -> int:
        return sum(len(r.peers) for r in self.rooms.values())

    # -- calls ------------------------------------------------------------------

    def call(self, peer: Peer, name: str, c: dict[str, Any]) -> None:
        """A decoded call from a member (messages.decode_call)."""
        self.counters.add("calls")
        room = peer.room
        if name == "Ping":
            peer.link.send_event("Pong", {"id": c["id"]})
        elif name == "ChangeSelf":
            if c.get("tags") is not None:
                peer.tags = list(c["tags"])
            if c.get("parameters") is not None:
                peer.parameters = c["parameters"]
            if "user_data" in c:
                peer.user_data = c["user_data"] if c["user_data"] is not None else b""
                fields = {"peer_id": peer.id, "user_data": peer.user_data}
                for other in room.others(peer):
                    other.link.send_event("PeerChanged", fields)
        elif name == "SetChannelMasks":
            peer.apply_masks(c["masks"], c["reset"])
        elif name == "SendMessage":
            fields = {"sender_peer_id": peer.id, "message": c["message"]}
            if c["peer_ids"]:
                targets = [room.peers[i] for i in dict.fromkeys(c["peer_ids"]) if i in room.peers]
            else:
                targets = list(room.others(peer))
            for t in targets:
                t.link.send_event("MessageReceived", fields)

    # -- datagrams and socket streams -------------------------------------------------

    def route_datagram(self, peer: Peer, data: bytes) -> list[tuple[Peer, bytes]]:
        """The members a room datagram from `peer` goes to, with the bytes
        each gets. Media and audio go unchanged to every other member whose
        receive mask for the sender shares a channel with the datagram's
        positions, and only when the header names the sender; a socket
        datagram goes to the member its address names, rewritten to name the
        sender."""
        counters = self.counters
        counters.add("datagrams_received")
        try:
            info = wire.parse_datagram(data)
        except wire.DatagramError:
            counters.add("datagrams_dropped_malformed")
            return []
        room = peer.room
        if info.kind == wire.SOCKET:
            target = room.peers.get(wire.address_peer_id(info.address))
            if target is None:
                counters.add("datagrams_dropped_unroutable")
                return []
            out = wire.rewrite_socket_address(
                data, info, wire.address_with_peer_id(info.address, peer.id))
            return [(target, out)]
        if info.peer_id is None:
            counters.add("datagrams_dropped_malformed")
            return []
        if info.peer_id != peer.id:
            counters.add("datagrams_dropped_impersonation")
            return []
        channels = info.channels
        pid = peer.id
        out = [(other, data) for other in room.peers.values()
               if other is not peer and other.receive_mask(pid) & channels]
        if not out:
            counters.add("datagrams_unrouted")
        return out

    def socket_target(self, peer: Peer, address: int) -> Peer | None:
        """The member a socket stream from `peer` to `address` goes to."""
        return peer.room.peers.get(wire.address_peer_id(address))
