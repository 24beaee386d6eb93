"""The room service's rooms on their own: membership, events and datagram
routing, driven directly without sockets or sessions."""

import pytest

import room_service  # noqa: F401  (puts the repository root on sys.path)
from room_server import tokens, wire
from room_server.rooms import Rejected, Rooms

P = wire.Position
ALL = 2**64 - 1
KEY = tokens.AccessKey.parse(tokens.AccessKey.create())
NOW = 1_800_000_000


class Link:
    """A member's side: the events it was sent."""

    def __init__(self):
        self.events = []

    def send_event(self, name, fields):
        self.events.append((name, fields))

    def take(self):
        events, self.events = self.events, []
        return events


def make_rooms():
    return Rooms(tokens.KeySet([KEY]), leeway=5.0)


def enter(rooms, uid, rid="room", cid="acme", **hello):
    token = tokens.mint(KEY, uid=uid, rid=rid, cid=cid, aud="sfu", now=NOW)
    hello = {"token": token, "channel_masks": [], **hello}
    claims, room_id = rooms.admit(hello, now=NOW)
    link = Link()
    return rooms.join(link, claims, room_id, hello), link


def audio(peer_id, channels, seq=1):
    return wire.encode_audio_datagram(peer_id, [P(ch) for ch in channels], b"opus", seq, 0)


def test_membership_events_and_ids():
    rooms = make_rooms()
    a, la = enter(rooms, "alice", user_data=b"A")
    assert la.take() == [("Joined", {"own_peer_id": 1, "room_id": "room", "customer": "acme",
                                     "user_id": "alice"})]
    b, lb = enter(rooms, "bob")
    assert lb.take() == [
        ("Joined", {"own_peer_id": 2, "room_id": "room", "customer": "acme", "user_id": "bob"}),
        ("PeerJoined", {"peer_id": 1, "user_id": "alice", "user_data": b"A", "tags": []})]
    assert la.take() == [("PeerJoined", {"peer_id": 2, "user_id": "bob", "user_data": b"",
                                         "tags": []})]
    # same room id, other customer: a room of its own
    other, lo = enter(rooms, "olga", cid="other")
    assert other.id == 1 and la.take() == [] and lb.take() == []

    rooms.call(b, "ChangeSelf", {"user_data": b"B2", "tags": ["t"]})
    rooms.call(b, "SendMessage", {"peer_ids": [1, 1, 9], "message": b"m"})
    rooms.call(b, "Ping", {"id": 5})
    assert la.take() == [("PeerChanged", {"peer_id": 2, "user_data": b"B2"}),
                         ("MessageReceived", {"sender_peer_id": 2, "message": b"m"})]
    assert lb.take() == [("Pong", {"id": 5})]

    rooms.leave(a)
    rooms.leave(a)                      # a second leave changes nothing
    assert lb.take() == [("PeerLeft", {"peer_id": 1})]
    rooms.leave(b)                      # the room is empty now; its ids stay used
    c, _ = enter(rooms, "carol")
    assert c.id == 3
    assert [p["peer_id"] for p in rooms.peers()] == [1, 3]
    assert rooms.find_peer(1) is other
    e, _ = enter(rooms, "erin", rid="r2")
    with pytest.raises(KeyError, match="several rooms"):
        rooms.find_peer(1)
    assert rooms.find_peer(1, room_id="r2") is e
    assert rooms.find_peer(1, customer="other") is other
    with pytest.raises(KeyError, match="no peer 2"):
        rooms.find_peer(2)


@pytest.mark.parametrize("claims, room_id, now, error", [
    ({"rid": "r"}, None, NOW, None),
    ({"rid": ["r", "s"]}, "s", NOW, None),
    ({"rid": ["r", "s"]}, None, NOW, "token admits to several rooms"),
    ({"rid": "r"}, "s", NOW, "token is not valid for room s"),
    ({"rid": "r", "aud": ["gateway", "sfu"]}, None, NOW, None),
    ({"rid": "r", "aud": "gateway"}, None, NOW, "token has invalid audience"),
    ({"rid": "r", "exp": NOW - 4}, None, NOW, None),                    # within the leeway
    ({"rid": "r", "exp": NOW - 6}, None, NOW, "token has expired; PT6S too late"),
    ({"rid": "r", "nbf": NOW + 60}, None, NOW, "token is not yet valid"),
])
def test_admission(claims, room_id, now, error):
    claims = {"aud": "sfu", "exp": NOW + 60, **claims}
    token = tokens.mint(KEY, uid="u", cid="c", ttl=None, **claims)
    hello = {"token": token, "room_id": room_id}
    if error is None:
        assert make_rooms().admit(hello, now=now)[1] == (room_id or claims["rid"])
    else:
        with pytest.raises(Rejected) as caught:
            make_rooms().admit(hello, now=now)
        assert caught.value.message.startswith(error)


def test_datagram_routing():
    rooms = make_rooms()
    a, _ = enter(rooms, "a")
    b, _ = enter(rooms, "b")
    c, _ = enter(rooms, "c")
    rooms.call(b, "SetChannelMasks", {"masks": [(a.id, ALL & ~(1 << 3))], "reset": False})
    rooms.call(c, "SetChannelMasks", {"masks": [(0, 0b100001)], "reset": True})

    def targets(sender, data):
        return sorted(p.id for p, out in rooms.route_datagram(sender, data))

    cases = [  # (sender, datagram) -> ids it reaches
        (a, audio(a.id, [3]), []),
        (a, audio(a.id, [0]), [b.id, c.id]),
        (a, audio(a.id, [3, 5]), [b.id, c.id]),
        (a, audio(a.id, [7]), [b.id]),
        (a, audio(a.id, []), []),                       # no positions: no channel
        (b, audio(b.id, [7]), [a.id]),                  # c's default mask applies to b too
        (a, audio(b.id, [0]), []),                      # names another sender
        (a, wire.encode_media_datagram(a.id, [P(9)]), [b.id]),
        (a, b"\x01\xc1", []),                           # malformed
    ]
    for sender, data, expected in cases:
        assert targets(sender, data) == expected, (sender.id, data)
    counters = rooms.counters
    assert (counters["datagrams_dropped_impersonation"], counters["datagrams_dropped_malformed"],
            counters["datagrams_unrouted"]) == (1, 1, 2)

    # masks reset: c hears everything again
    rooms.call(c, "SetChannelMasks", {"masks": [], "reset": True})
    assert targets(a, audio(a.id, [7])) == [b.id, c.id]

    # socket datagrams: to the addressed member, rewritten to name the sender
    out = rooms.route_datagram(a, wire.encode_socket_datagram(wire.make_address(c.id, 77, True),
                                                              b"x", -2, 4))
    assert [p.id for p, _ in out] == [c.id]
    got = wire.parse_datagram(out[0][1])
    assert (wire.address_peer_id(got.address), wire.address_port(got.address),
            wire.address_is_reply(got.address), got.priority, got.label, got.payload) == \
        (a.id, 77, True, -2, 4, b"x")
    assert rooms.route_datagram(a, wire.encode_socket_datagram(wire.make_address(99, 1), b"")) == []
    assert counters["datagrams_dropped_unroutable"] == 1
