"""The local room service, exercised through an aioquic WebTransport client.
Needs no part of velk_voice."""

import asyncio
import json
import ssl
import time
from pathlib import Path

import aiohttp
import pylsqpack
import pytest
from aioquic.asyncio.client import connect as quic_connect
from aioquic.asyncio.protocol import QuicConnectionProtocol
from aioquic.quic.configuration import QuicConfiguration
from aioquic.quic.events import DatagramFrameReceived, StreamDataReceived

import room_service  # noqa: F401  (puts the repository root on sys.path)
from room_server import tokens, wire
from room_server.testclient import RoomClient, open_client

P = wire.Position


async def connect(svc, **kwargs) -> RoomClient:
    return await open_client(svc.host, svc.port, svc.ca_file, **kwargs)


async def join(svc, uid, rid="room", *, others=0, **hello):
    """A joined client and its peer id; consumes Ok, Joined and the PeerJoined
    of the peers already present."""
    c = await connect(svc)
    assert await c.join(svc.mint_token(uid, rid), **hello) == {"Ok": {}}
    name, fields = await c.next_event()
    assert name == "Joined"
    for _ in range(others):
        assert (await c.next_event())[0] == "PeerJoined"
    return c, fields["own_peer_id"]


def audio(peer_id, channels, payload=b"opus", seq=1):
    return wire.encode_audio_datagram(peer_id, [P(ch, 160 * ch, -32, 7) for ch in channels],
                                      payload, seq, seq * 1800)


# ---------------------------------------------------------------------------
# session establishment


@pytest.mark.parametrize("path,status", [
    (None, 200),
    ("/?api-version=v1&version=2.1.0&platform=x86_64-linux&uid=U", 200),
    ("/room?api-version=v2&version=2.1.0&platform=x86_64-linux&uid=U", 200),
    ("/?api-version=bad&version=2.1.0&platform=x86_64-linux&uid=U", 501),
    ("/?api-version=v3&version=2.1.0&uid=U", 501),
    ("/", 400),
    ("/?api-version=v2&version=2.1.0&platform=x86_64-linux", 400),     # no uid
    ("/?api-version=v2&version=2.1.0&uid=%ff", 400),                   # not UTF-8
    ("/?api-version=v2&api-version=v1&version=2.1.0&uid=U", 400),      # repeated
])
async def test_connect_answers(room_service, path, status):
    c = await connect(room_service, path=path)
    try:
        assert c.status == status
        if status != 200:
            await asyncio.wait_for(c.session_closed.wait(), 5)
    finally:
        await c.close()


async def test_forced_connect_status_applies_once(room_service):
    room_service.answer_next_connect(status=503)
    first = await connect(room_service)
    second = await connect(room_service)
    assert (first.status, second.status) == (503, 200)
    await first.close()
    await second.close()


def _other_key():
    return tokens.AccessKey.parse(tokens.AccessKey.create())


def _tampered(token):
    head, payload, sig = token.split(".")
    claims = json.loads(tokens.b64decode(payload, url=True))
    claims["rid"] = "elsewhere"
    return ".".join([head, tokens.b64encode(json.dumps(claims).encode(), url=True), sig])


@pytest.mark.parametrize("make,room_id,message", [
    (lambda s: s.mint_token("u", "room", key=_other_key()), None, "token with unknown key id"),
    (lambda s: _tampered(s.mint_token("u", "room")), None, "token has invalid signature"),
    (lambda s: s.mint_token("u", "room", ttl=None, exp=int(time.time()) - 60), None,
     "token has expired; PT"),
    (lambda s: s.mint_token("u", "room", nbf=int(time.time()) + 600), None,
     "token is not yet valid; PT"),
    (lambda s: s.mint_token("u", "room", aud="gateway"), None, "token has invalid audience"),
    (lambda s: s.mint_token("u", "room", aud=None), None, "token has invalid audience"),
    (lambda s: s.mint_token("u", "room", sub=[]), None, "token has invalid subject"),
    (lambda s: tokens.sign(b'{"uid":"u","rid":"room","aud":"sfu"}', None), None,
     "algorithm used for signing the token is not supported"),
    (lambda s: "not-a-token", None, "token is not formatted correctly"),
    (lambda s: s.mint_token("u", "room"), "other", "token is not valid for room other"),
    (lambda s: s.mint_token("u", ["a", "b"]), None, "token admits to several rooms"),
])
async def test_hello_rejected(room_service, make, room_id, message):
    c = await connect(room_service)
    try:
        answer = await c.join(make(room_service), room_id=room_id)
        assert list(answer) == ["Rejected"]
        assert answer["Rejected"]["message"].startswith(message)
        # the room stream ends after the rejection and nobody joined
        for _ in range(50):
            if c.room_ended:
                break
            await asyncio.sleep(0.02)
        assert c.room_ended
        assert room_service.peers() == []
    finally:
        await c.close()


async def test_hello_names_room_and_customer(room_service):
    """room_id picks one of several rooms; rooms of different customers with the
    same id are separate."""
    a = await connect(room_service)
    assert await a.join(room_service.mint_token("a", ["x", "y"]), room_id="y") == {"Ok": {}}
    assert (await a.next_event()) == ("Joined", {"own_peer_id": 1, "room_id": "y",
                                                 "customer": "test", "user_id": "a"})
    b = await connect(room_service)
    assert await b.join(room_service.mint_token("b", "y", cid="other")) == {"Ok": {}}
    assert (await b.next_event())[1]["own_peer_id"] == 1
    await a.no_event()
    await a.close()
    await b.close()


async def test_malformed_hello_is_rejected(room_service):
    c = await connect(room_service)
    c.send({"Room": {"room_id": "no token"}})
    answer = await c.next_value()
    assert answer["Rejected"]["message"].startswith("invalid hello")
    await c.close()


# ---------------------------------------------------------------------------
# room events


async def test_join_leave_events_and_order(room_service):
    a, ida = await join(room_service, "alice")
    b, idb = await join(room_service, "bob", others=1)
    assert await a.next_event() == ("PeerJoined", {"peer_id": idb, "user_id": "bob",
                                                   "user_data": b"", "tags": []})
    c = await connect(room_service)
    assert await c.join(room_service.mint_token("carol", "room", tgs=["mod"]),
                        user_data=b"\x81\xa1a\x01") == {"Ok": {}}
    # the newcomer: Joined, then the peers present in join order
    assert await c.next_event() == ("Joined", {"own_peer_id": 3, "room_id": "room",
                                               "customer": "test", "user_id": "carol"})
    assert [(await c.next_event())[1]["peer_id"] for _ in range(2)] == [ida, idb]
    announce = ("PeerJoined", {"peer_id": 3, "user_id": "carol",
                               "user_data": b"\x81\xa1a\x01", "tags": ["mod"]})
    assert await a.next_event() == announce
    assert await b.next_event() == announce

    await b.close()
    assert await a.next_event() == ("PeerLeft", {"peer_id": idb})
    assert await c.next_event() == ("PeerLeft", {"peer_id": idb})
    # peer ids are not reused while the room exists
    d, idd = await join(room_service, "dave", others=2)
    assert idd == 4
    for x in (a, c, d):
        await x.close()


async def test_calls(room_service):
    a, ida = await join(room_service, "a")
    b, idb = await join(room_service, "b", others=1)
    c, idc = await join(room_service, "c", others=2)
    await a.wait_event("PeerJoined")
    await a.wait_event("PeerJoined")
    await b.wait_event("PeerJoined")

    a.send({"Ping": {"id": 2**64 - 1}})
    assert await a.next_event() == ("Pong", {"id": 2**64 - 1})

    a.send({"SendMessage": {"peer_ids": [idc], "message": b"\x01"}})
    assert await c.next_event() == ("MessageReceived", {"sender_peer_id": ida, "message": b"\x01"})
    a.send({"SendMessage": {"peer_ids": [], "message": b"all"}})
    for x in (b, c):
        assert await x.next_event() == ("MessageReceived", {"sender_peer_id": ida, "message": b"all"})

    # user data changes reach the others; a change of tags alone is silent
    b.send({"ChangeSelf": {"user_data": b"new"}})
    for x in (a, c):
        assert await x.next_event() == ("PeerChanged", {"peer_id": idb, "user_data": b"new"})
    b.send({"ChangeSelf": {"tags": ["t"]}})
    # calls may also come as arrays of fields and variants by index
    b.send({0: [7]})
    assert await b.next_event() == ("Pong", {"id": 7})
    await asyncio.gather(a.no_event(0.2), c.no_event(0.2))
    # a newcomer sees the stored user data and tags
    d, _ = await join(room_service, "d")
    fields = [(await d.next_event())[1] for _ in range(3)]
    assert fields[1] == {"peer_id": idb, "user_id": "b", "user_data": b"new", "tags": ["t"]}
    for x in (a, b, c, d):
        await x.close()


async def test_bad_calls_are_dropped_but_unreadable_stream_ends_session(room_service):
    a, ida = await join(room_service, "a")
    b, idb = await join(room_service, "b", others=1)
    await a.next_event()
    deep = 1
    for _ in range(600):   # relayed, it would be too deep for the readers
        deep = [deep]
    for bad in ({"Shout": {}}, {"Ping": {"id": -1}}, {"SendMessage": {"peer_ids": "x"}},
                [1, 2], "text", {"SetChannelMasks": {"masks": [[1]], "reset": False}},
                {"SendMessage": {"peer_ids": [], "message": deep}}):
        a.send(bad)
    a.send({"Ping": {"id": 1}})
    assert await a.next_event() == ("Pong", {"id": 1})
    assert room_service.counters()["messages_malformed"] == 7
    await b.no_event(0.1)

    a.send_raw(b"\xc1")     # can never be framed: only this session ends
    await asyncio.wait_for(a.session_closed.wait(), 5)
    assert await b.next_event() == ("PeerLeft", {"peer_id": ida})
    b.send({"Ping": {"id": 2}})
    assert await b.next_event() == ("Pong", {"id": 2})
    await a.close()
    await b.close()


# ---------------------------------------------------------------------------
# datagrams


async def test_audio_routing_by_channel_masks(room_service):
    a, ida = await join(room_service, "a")
    b, idb = await join(room_service, "b", others=1)
    c, idc = await join(room_service, "c", others=2)

    # b: nothing from a on channel 3; c: default mask of channels 0 and 5 only
    b.send({"SetChannelMasks": {"masks": [[ida, ~(1 << 3) & (2**64 - 1)]], "reset": False}})
    c.send({"SetChannelMasks": {"masks": [[0, 0b100001]], "reset": True}})
    for x in (b, c):
        x.send({"Ping": {"id": 0}})
        await x.wait_event("Pong")

    cases = [  # channels of a's datagram -> (b receives, c receives)
        ([3], (False, False)),
        ([0], (True, True)),
        ([3, 5], (True, True)),
        ([7], (True, False)),
        ([], (False, False)),     # no positions: on no channel
    ]
    for seq, (channels, (to_b, to_c)) in enumerate(cases, 1):
        d = audio(ida, channels, seq=seq)
        a.send_datagram(d)
        for client, expected in ((b, to_b), (c, to_c)):
            if expected:
                assert await client.next_datagram() == d
            else:
                await client.no_datagram(0.15)
    # far away positions are still relayed: proximity is the receivers' business
    far = wire.encode_media_datagram(ida, [P(0, 2**31 - 1, 2**31 - 1, -2**31)])
    a.send_datagram(far)
    assert await b.next_datagram() == far

    # reset clears b's per-peer entry: everything from a comes again
    b.send({"SetChannelMasks": {"masks": [], "reset": True}})
    b.send({"Ping": {"id": 0}})
    await b.wait_event("Pong")
    d = audio(ida, [3], seq=99)
    a.send_datagram(d)
    assert await b.next_datagram() == d
    for x in (a, b, c):
        await x.close()


async def test_impersonation_and_malformed_datagrams_are_dropped(room_service):
    a, ida = await join(room_service, "a")
    b, idb = await join(room_service, "b", others=1)
    before = room_service.counters()
    bad = [
        audio(idb, [0]),                      # claims to come from b
        audio(0, [0]),                        # sender not stamped
        audio(ida, [0]) + b"\x00",            # trailing bytes
        b"\x01" + audio(ida, [0])[1:-3],      # truncated payload
        b"\x00\x01\x9d" + b"\x90" * 13,       # 13 positions
        b"\x00\x01\x91\x91\x40",              # channel 64
        b"\x80",                              # type byte not a fixint
        b"",                                  # nothing at all
        b"\x05\xc1\xc1",                      # unknown type without a header
    ]
    for d in bad:
        a.send_datagram(d)
    good = audio(ida, [0], seq=5)
    a.send_datagram(good)
    assert await b.next_datagram() == good      # the session goes on
    await b.no_datagram(0.2)
    after = room_service.counters()
    assert after["datagrams_dropped_impersonation"] - before.get("datagrams_dropped_impersonation", 0) == 2
    assert after["datagrams_dropped_malformed"] - before.get("datagrams_dropped_malformed", 0) == 7
    # an unknown type carrying a valid media header is relayed like media
    unknown = b"\x05" + wire.encode_media_header(ida, [P(1)])
    a.send_datagram(unknown)
    assert await b.next_datagram() == unknown
    await a.close()
    await b.close()


async def test_datagram_bursts_share_packets_and_arrive_whole(room_service):
    # Relays to one receiver are packed several to a packet; sizes around the
    # one- and two-byte frame length boundaries and near the packet size.
    a, ida = await join(room_service, "a")
    c, idc = await join(room_service, "c", others=1)
    b, idb = await join(room_service, "b", others=2)
    b.packet_sizes = packets = []
    base = len(audio(ida, [0], b""))
    sizes = [n - base for n in (61, 62, 63, 64, 65, 100, 1100)] * 6
    sent = {ida: [], idc: []}
    for i, n in enumerate(sizes):
        for sender, pid in ((a, ida), (c, idc)):
            d = audio(pid, [0], bytes([i]) * n, seq=i)
            sent[pid].append(d)
            sender.send_datagram(d)
    got = {ida: [], idc: []}
    for _ in range(2 * len(sizes)):
        d = await b.next_datagram()
        got[wire.parse_datagram(d).peer_id].append(d)
    await b.no_datagram(0.2)
    assert got == sent
    assert len(packets) < 2 * len(sizes)
    assert max(packets) <= 1452
    for x in (a, b, c):
        await x.close()


async def test_socket_datagrams_rewrite_the_address(room_service):
    a, ida = await join(room_service, "a")
    b, idb = await join(room_service, "b", others=1)
    # a opens port 0xABCDE towards b, with priority 3 and label 9
    a.send_datagram(wire.encode_socket_datagram(wire.make_address(idb, 0xABCDE), b"ping", 3, 9))
    got = wire.parse_datagram(await b.next_datagram())
    assert (wire.address_peer_id(got.address), wire.address_port(got.address),
            wire.address_is_reply(got.address)) == (ida, 0xABCDE, False)
    assert (got.priority, got.label, got.payload) == (3, 9, b"ping")
    # b answers with the reply flag; a sees b's id, the flag and an empty payload
    b.send_datagram(wire.encode_socket_datagram(wire.make_address(ida, 0xABCDE, True), b""))
    got = wire.parse_datagram(await a.next_datagram())
    assert (wire.address_peer_id(got.address), wire.address_is_reply(got.address),
            got.payload) == (idb, True, b"")
    # a negative priority written by another writer is passed on byte for byte
    raw = b"\x02" + wire.pack_value(wire.make_address(idb, 1)) + b"\xff\xd0\x80" + b"x"
    a.send_datagram(raw)
    assert (await b.next_datagram())[-4:] == b"\xff\xd0\x80x"
    # unknown peer: dropped
    a.send_datagram(wire.encode_socket_datagram(wire.make_address(77, 1), b"lost"))
    await b.no_datagram(0.2)
    assert room_service.counters()["datagrams_dropped_unroutable"] == 1
    await a.close()
    await b.close()


async def test_rooms_are_isolated(room_service):
    """Peers with the same ids in other rooms are never reached."""
    a, ida = await join(room_service, "a", "r1")
    a2, ida2 = await join(room_service, "a2", "r1", others=1)
    b, idb = await join(room_service, "b", "r2")
    b2, idb2 = await join(room_service, "b2", "r2", others=1)
    assert (ida, ida2) == (idb, idb2) == (1, 2)
    await b.wait_event("PeerJoined")
    a.send_datagram(audio(ida, [0]))
    a.send_datagram(wire.encode_socket_datagram(wire.make_address(2, 1), b"x"))
    a.open_socket_stream(wire.make_address(2, 1), data=b"\x01x", end=True)
    a.send({"SendMessage": {"peer_ids": [], "message": b"m"}})
    await a2.wait_event("MessageReceived")
    assert len([await a2.next_datagram() for _ in range(2)]) == 2
    await asyncio.gather(b.no_datagram(0.2), b2.no_datagram(0.2), b.no_event(0.2),
                         b2.no_event(0.2))
    assert b2.uni == {} and b.uni == {}
    for x in (a, a2, b, b2):
        await x.close()


# ---------------------------------------------------------------------------
# socket streams


async def test_socket_stream_relay(room_service):
    a, ida = await join(room_service, "a")
    b, idb = await join(room_service, "b", others=1)
    big = bytes(range(256)) * 4096  # 1 MiB
    body = wire.encode_socket_message(b"one") + wire.encode_socket_message(b"") \
        + wire.encode_socket_message(big)
    sid = a.open_socket_stream(wire.make_address(idb, 42), priority=5, label=-1 & 0x7FFFFFFF,
                               data=body[:10])
    s = await b.next_uni_stream()
    a.write_stream(sid, body[10:], end=True)
    await s.wait_done(10)
    framer = wire.MsgPackFramer()
    (hello,) = framer.feed(bytes(s.data), limit=1)
    assert wire.unpack_value(hello) == {"Socket": {"address": wire.make_address(ida, 42),
                                                   "priority": 5, "label": 0x7FFFFFFF}}
    assert s.ended and not s.reset
    assert wire.SocketStreamDecoder().feed(framer.take_rest()) == [b"one", b"", big]

    # b answers on a stream of its own with the reply flag
    b.open_socket_stream(wire.make_address(ida, 42, True), data=b"\x02hi", end=True)
    r = await a.next_uni_stream()
    await r.wait_done()
    assert wire.address_is_reply(wire.unpack_value(
        wire.MsgPackFramer().feed(bytes(r.data), limit=1)[0])["Socket"]["address"])
    await a.close()
    await b.close()


async def test_socket_stream_teardown(room_service):
    a, ida = await join(room_service, "a")
    b, idb = await join(room_service, "b", others=1)
    c, idc = await join(room_service, "c", others=2)
    # the source resets: the target stream is reset
    sid = a.open_socket_stream(wire.make_address(idb, 1), data=b"\x05ab")
    s = await b.next_uni_stream()
    a.reset_stream(sid)
    await s.wait_done()
    assert s.reset
    # the source goes away mid-message: the target stream is reset
    c.open_socket_stream(wire.make_address(idb, 2), data=b"\x05ab")
    s = await b.next_uni_stream()
    await c.close()
    await s.wait_done()
    assert s.reset
    # the target goes away: the source stream is stopped
    sid = a.open_socket_stream(wire.make_address(idb, 3), data=b"\x05ab")
    await b.next_uni_stream()
    await b.close()
    for _ in range(100):
        if sid in a.stopped:
            break
        await asyncio.sleep(0.02)
    assert sid in a.stopped
    # unknown target and an unreadable hello: stopped, session intact
    bad = [a.open_socket_stream(wire.make_address(99, 1), data=b"\x01x"),
           a.open_socket_stream(0, hello=b"\xc1"),
           a.open_socket_stream(0, hello=wire.pack_value({"Socket": {"address": -1}}))]
    for _ in range(100):
        if all(x in a.stopped for x in bad):
            break
        await asyncio.sleep(0.02)
    assert all(x in a.stopped for x in bad)
    a.send({"Ping": {"id": 1}})
    assert (await a.wait_event("Pong")) == {"id": 1}
    counters = room_service.counters()
    assert counters["streams_dropped_unroutable"] == 1
    assert counters["streams_dropped_malformed"] == 2
    await a.close()


# ---------------------------------------------------------------------------
# gateway


def _ssl(svc):
    return ssl.create_default_context(cafile=svc.ca_file)


CONNECT_BODY = b'{"jsonrpc":"2.0","id":1,"method":"Connect","params":{"protocol":"quic"}}'


async def _gateway(svc, token=None, body=CONNECT_BODY, method="POST", path=""):
    headers = {"Content-Type": "application/json"}
    if token is not None:
        headers["Authorization"] = f"Bearer {token}"
    async with aiohttp.ClientSession() as http:
        async with http.request(method, svc.gateway_url + path, data=body, headers=headers,
                                ssl=_ssl(svc)) as resp:
            return resp.status, await resp.json(content_type=None)


async def test_gateway_exchanges_token(room_service):
    status, answer = await _gateway(room_service,
                                    room_service.gateway_token("gus", ["r1"], tgs=["x"]))
    assert status == 200 and answer["jsonrpc"] == "2.0" and answer["id"] == 1
    issued = answer["result"]["token"]
    service_keys = tokens.KeySet([tokens.AccessKey.parse(
        (Path(room_service.state_dir) / "service_key.txt").read_text().strip())])
    claims = tokens.parse(issued, keys=service_keys, audience="sfu").claims
    assert (claims.uid, claims.rid, claims.cid, claims.adr, claims.aud, claims.tgs) == \
        ("gus", ["r1"], "test", room_service.room_address, "sfu", ["x"])
    assert 3500 < claims.exp - time.time() <= 3600
    # a token without an audience is accepted too, and the issued token joins
    status, answer = await _gateway(room_service, room_service.mint_token("gus", "r1", aud=None))
    assert status == 200
    c = await connect(room_service)
    assert await c.join(answer["result"]["token"]) == {"Ok": {}}
    await c.close()


async def test_gateway_hands_out_the_room_servers_of_other_processes(room_service_state):
    """One service per room: a second service on the same state directory
    serves room "big"; the first one's gateway sends its tokens there."""
    state, key = room_service_state["state_dir"], room_service_state["access_key"]
    big = room_service.start_room_service(state, key)
    front = room_service.start_room_service(state, key,
                                            room_addresses={"big": big.room_address})
    try:
        issued = {}
        for rid in ("big", "small"):
            status, answer = await _gateway(front, front.gateway_token("u", rid))
            assert status == 200
            issued[rid] = answer["result"]["token"]
        adr = {rid: tokens.parse(t, keys=None, audience=None).claims.adr
               for rid, t in issued.items()}
        assert adr == {"big": big.room_address, "small": front.room_address}
        c = await connect(big)
        assert await c.join(issued["big"]) == {"Ok": {}}
        await c.close()
        assert (big.counters()["hellos_accepted"], front.counters().get("hellos_accepted", 0)) \
            == (1, 0)
    finally:
        front.close()
        big.close()


@pytest.mark.parametrize("token,body,method,status,code,message", [
    (None, CONNECT_BODY, "POST", 401, -32001, "missing bearer token"),
    ("sfu-only", CONNECT_BODY, "POST", 401, -32001, "token has invalid audience"),
    ("other-key", CONNECT_BODY, "POST", 401, -32001, "token with unknown key id"),
    ("expired", CONNECT_BODY, "POST", 401, -32001, "token has expired; PT"),
    ("good", b"<html>", "POST", 400, -32700, "parse error"),
    ("good", b'{"jsonrpc":"2.0","id":1,"method":"Join"}', "POST", 404, -32601, "method not found"),
    ("good", b'{"jsonrpc":"2.0","id":1,"method":"Connect","params":{"protocol":"tcp"}}', "POST",
     400, -32602, "unsupported protocol"),
    ("good", CONNECT_BODY, "GET", 405, -32600, "method not allowed"),
])
async def test_gateway_failures(room_service, token, body, method, status, code, message):
    made = {
        None: None,
        "good": room_service.gateway_token(),
        "sfu-only": room_service.mint_token(),
        "other-key": room_service.gateway_token(key=_other_key()),
        "expired": room_service.gateway_token(ttl=None, exp=int(time.time()) - 30),
    }[token]
    got_status, answer = await _gateway(room_service, made, body, method)
    assert got_status == status
    assert "result" not in answer
    assert answer["error"]["code"] == code
    assert answer["error"]["message"].startswith(message)


async def test_gateway_scripted_answer(room_service):
    room_service.gateway_next_response(status=500, body='{"result":{"token":"T"}}')
    assert await _gateway(room_service, room_service.gateway_token()) == (500, {"result": {"token": "T"}})
    assert (await _gateway(room_service, room_service.gateway_token()))[0] == 200


# ---------------------------------------------------------------------------
# control handle


async def test_kick_reject_and_events(room_service):
    a, ida = await join(room_service, "a")
    b, idb = await join(room_service, "b", others=1)
    await a.next_event()
    await room_service.aio.kick(peer_id=idb)
    await asyncio.wait_for(b.session_closed.wait(), 5)    # the CONNECT stream ends
    assert await a.next_event() == ("PeerLeft", {"peer_id": idb})
    with pytest.raises(KeyError):
        room_service.kick(peer_id=idb)

    room_service.reject_next_hello(message="room is full")
    c = await connect(room_service)
    assert await c.join(room_service.mint_token()) == {"Rejected": {"message": "room is full"}}
    await a.no_event(0.2)

    room_service.send_event(peer_id=ida, name="Custom", fields={"x": [1, b"\x00"]})
    assert await a.next_event() == ("Custom", {"x": [1, b"\x00"]})
    token = await room_service.aio.issue_reconnect_token(peer_id=ida)
    assert await a.next_event() == ("NewReconnectToken", {"token": token})
    d = await connect(room_service)
    assert await d.join(token) == {"Ok": {}}
    room_service.send_raw(peer_id=ida, data=b"\x91")   # half a value: waits on the stream
    for x in (a, b, c, d):
        await x.close()


async def test_datagram_faults(room_service):
    a, ida = await join(room_service, "a")
    b, _ = await join(room_service, "b", others=1)
    room_service.set_datagram_faults(drop=1.0)
    a.send_datagram(audio(ida, [0]))
    await b.no_datagram(0.2)
    room_service.set_datagram_faults(delay=1.0, delay_ms=300)
    d = audio(ida, [0], seq=2)
    start = time.monotonic()
    a.send_datagram(d)
    assert await b.next_datagram() == d
    assert time.monotonic() - start >= 0.28
    room_service.set_datagram_faults(drop=0.5, seed=1)
    for i in range(200):
        a.send_datagram(audio(ida, [0], seq=i))
    await asyncio.sleep(0.3)
    counters = room_service.counters()
    assert 60 < counters["datagrams_dropped_fault"] - 1 < 140
    assert counters["datagrams_delayed"] == 1
    assert room_service.send_datagram(peer_id=ida, data=b"\x00\x00\x90") is True
    assert await a.next_datagram() == b"\x00\x00\x90"
    await a.close()
    await b.close()


async def test_stop_and_restart_listening(room_service):
    a, _ = await join(room_service, "a")
    room_service.stop_listening()
    await asyncio.wait_for(a.connection_closed.wait(), 5)
    assert room_service.counters()["listening"] == 0
    room_service.start_listening()
    b, idb = await join(room_service, "b")
    assert idb == 2            # the room's ids are not reused
    c = room_service.counters()
    assert (c["listening"], c["peers"], c["hellos_accepted"]) == (1, 1, 2)
    await a.close()
    await b.close()


async def test_subprocess_service(room_service_process):
    """The same handle over the control channel of `python -m room_server`."""
    handle = room_service_process
    c = await open_client(handle.host, handle.port, handle.ca_file)
    assert await c.join(handle.mint_token()) == {"Ok": {}}
    await c.next_event()
    assert [p["peer_id"] for p in await handle.aio.peers()] == [1]
    await handle.aio.send_event(peer_id=1, name="Blob", fields={"b": b"\xff"})
    assert await c.next_event() == ("Blob", {"b": b"\xff"})
    await handle.aio.kick(peer_id=1)
    await asyncio.wait_for(c.session_closed.wait(), 5)
    await c.close()
    assert (await handle.aio.counters())["kicks"] == 1
    with pytest.raises(Exception, match="no peer 5"):
        await handle.aio.kick(peer_id=5)


# ---------------------------------------------------------------------------
# the exact bytes of the velk_voice client


CLIENT_CONTROL = bytes.fromhex(
    "00 04 17 08 01 33 01 80 FF D2 77 01 AB 60 37 42 01 C0 00 00 00 C6 71 70 6A 01")


def client_connect_section(path: bytes) -> bytes:
    assert len(path) < 127
    return (bytes.fromhex("00 00 CF D7 50 01 2E 51") + bytes([len(path)]) + path
            + b"\x27\x02:protocol\x0cwebtransport\x5f\x4b\x04null")


class _RawQuic(QuicConnectionProtocol):
    """QUIC only: the test writes every HTTP/3 and WebTransport byte itself."""

    def __init__(self, quic, stream_handler=None):
        super().__init__(quic, stream_handler)
        self.quic = quic
        self.streams = {}
        self.ended = set()
        self.datagrams = asyncio.Queue()
        self.changed = asyncio.Event()

    def quic_event_received(self, event):
        if isinstance(event, StreamDataReceived):
            self.streams.setdefault(event.stream_id, bytearray()).extend(event.data)
            if event.end_stream:
                self.ended.add(event.stream_id)
            self.changed.set()
        elif isinstance(event, DatagramFrameReceived):
            self.datagrams.put_nowait(event.data)

    async def until(self, predicate, timeout=5.0):
        async def wait():
            while not predicate():
                self.changed.clear()
                await self.changed.wait()
        await asyncio.wait_for(wait(), timeout)


def _frame(data: bytes):
    """(type, payload, rest) of the first complete HTTP/3 frame, or None."""
    try:
        ftype, pos = wire.decode_varint(data)
        length, pos = wire.decode_varint(data, pos)
    except ValueError:
        return None
    if len(data) < pos + length:
        return None
    return ftype, bytes(data[pos:pos + length]), bytes(data[pos + length:])


async def test_client_wire_bytes(room_service):
    """The room service understands the client's exact stream headers, SETTINGS,
    CONNECT field section and datagram prefix, and answers in forms the
    client's static-table-only reader accepts."""
    svc = room_service
    cfg = QuicConfiguration(is_client=True, alpn_protocols=["h3"], server_name="localhost",
                            max_datagram_frame_size=65536)
    cfg.load_verify_locations(cafile=svc.ca_file)
    async with quic_connect(svc.host, svc.port, configuration=cfg,
                            create_protocol=_RawQuic) as raw:
        q = raw.quic
        q.send_stream_data(q.get_next_available_stream_id(is_unidirectional=True), CLIENT_CONTROL)
        path = b"/?api-version=v2&version=2.1.0&platform=x86_64-linux&uid=" + b"A" * 36
        section = client_connect_section(path)
        assert q.get_next_available_stream_id() == 0
        q.send_stream_data(0, b"\x01" + wire.encode_varint(len(section)) + section)
        raw.transmit()
        await raw.until(lambda: _frame(raw.streams.get(0, b"")) is not None)
        ftype, payload, rest = _frame(raw.streams[0])
        assert ftype == 1 and payload[0] == 0 and rest == b""    # no dynamic table reference
        assert pylsqpack.Decoder(0, 0).feed_header(0, payload)[1] == [(b":status", b"200")]

        # the service's control stream: SETTINGS with datagrams enabled
        def control():
            for sid, data in raw.streams.items():
                if sid % 4 == 3 and data[:1] == b"\x00" and _frame(data[1:]):
                    return _frame(data[1:])
        await raw.until(lambda: control() is not None)
        ftype, payload, _ = control()
        settings, pos = {}, 0
        while pos < len(payload):
            k, pos = wire.decode_varint(payload, pos)
            settings[k], pos = wire.decode_varint(payload, pos)
        assert ftype == 4 and settings[0x33] == 1 and settings[0x08] == 1

        # room stream: 40 41 00, then MessagePack values
        token = svc.mint_token("raw", "wire")
        q.send_stream_data(4, b"\x40\x41\x00" + wire.pack_value({"Room": {"token": token}}))
        raw.transmit()
        framer = wire.MsgPackFramer()
        values = []

        def two_values():
            values.extend(framer.feed(bytes(raw.streams.pop(4, b""))))
            return len(values) >= 2
        await raw.until(two_values)
        assert wire.unpack_value(values[0]) == {"Ok": {}}
        own = wire.unpack_value(values[1])["Joined"]["own_peer_id"]

        other, oid = await join(svc, "other", "wire", others=1)
        d = audio(own, [0])
        q.send_datagram_frame(b"\x00" + d)
        raw.transmit()
        assert await other.next_datagram() == d
        back = audio(oid, [0])
        other.send_datagram(back)
        assert await asyncio.wait_for(raw.datagrams.get(), 5) == b"\x00" + back

        # socket stream out: 40 54 00, hello, then a socket message
        sid = q.get_next_available_stream_id(is_unidirectional=True)
        q.send_stream_data(sid, b"\x40\x54\x00" + wire.pack_value(
            {"Socket": {"address": wire.make_address(oid, 9), "priority": 0, "label": 0}})
            + b"\x02hi", end_stream=True)
        raw.transmit()
        s = await other.next_uni_stream()
        await s.wait_done()
        assert bytes(s.data).endswith(b"\x02hi")
        # and in: the service's stream carries type 0x54 and session id 0
        other.open_socket_stream(wire.make_address(own, 9, True), data=b"\x01!", end=True)

        def socket_stream():
            for sid, data in raw.streams.items():
                if sid % 4 == 3 and sid in raw.ended and data[:1] != b"\x00":
                    return data
        await raw.until(lambda: socket_stream() is not None)
        data = socket_stream()
        stype, pos = wire.decode_varint(data)
        session, pos = wire.decode_varint(data, pos)
        assert (stype, session) == (0x54, 0)
        framer = wire.MsgPackFramer()
        hello = wire.unpack_value(framer.feed(data[pos:], limit=1)[0])
        assert wire.address_peer_id(hello["Socket"]["address"]) == oid
        assert framer.take_rest() == b"\x01!"
        await other.close()


# ---------------------------------------------------------------------------
# the service's own wire formats and tokens (they cross-check the client)


def test_access_keys():
    assert tokens.crc8_nrsc5(b"123456789") == 0xF7
    text = tokens.AccessKey.create()
    key = tokens.AccessKey.parse(text)
    raw = tokens.b64decode(text, url=False)
    assert len(text) == 44 and raw[0] == 1 and len(raw) == 33
    kid = tokens.b64decode(key.key_id, url=False)
    assert len(key.key_id) == 12 and kid[0] == 1
    # the seed is bytes 1..32, checksum included
    assert key.private_key.private_bytes_raw() == raw[1:33]

    def enc(b):
        return tokens.b64encode(b, url=False)

    bad_crc = raw[:32] + bytes([raw[32] ^ 1])
    for broken in (enc(bad_crc), enc(b"\x00" + raw[1:]), enc(b"\x02" + raw[1:]), enc(raw[:32]),
                   enc(raw + b"\x00")):
        with pytest.raises(tokens.TokenError, match="token is not formatted correctly"):
            tokens.AccessKey.parse(broken)
    with pytest.raises(tokens.TokenError, match=r"invalid base64 encoding \(Invalid symbol 33"):
        tokens.AccessKey.parse(text[:43] + "!")


def test_token_parse_rules():
    key = tokens.AccessKey.parse(tokens.AccessKey.create())
    keys = tokens.KeySet([key])
    now = 1_700_000_000
    signed = tokens.mint(key, uid="u", rid="r", exp=now, ttl=None)
    header = tokens.b64decode(signed.split(".")[0], url=True)
    assert signed.count(".") == 2 and header == b'{"alg":"EdDSA","kid":"%s"}' % key.key_id.encode()
    assert tokens.b64decode(tokens.sign(b"{}", key).split(".")[0], url=True) == b'{"alg":"EdDSA"}'

    def err(text, **kw):
        kw.setdefault("keys", keys)
        kw.setdefault("audience", "sfu")
        with pytest.raises(tokens.TokenError) as info:
            tokens.parse(text, now=now, **kw)
        return info.value.message

    assert err(signed) == "token has expired; P0D too late"
    assert tokens.parse(signed, keys=keys, audience="sfu", leeway=1, now=now).claims.uid == "u"
    assert err("a.b") == "token is not formatted correctly"
    assert err(signed.replace(".", ".x.", 1)).startswith("token contains invalid base64")
    garbage = signed.rsplit(".", 1)[0] + ".!!"
    assert tokens.parse(garbage, keys=None, audience=None).claims.rid == "r"   # not checked
    assert err(garbage).startswith("token contains invalid base64")
    assert err(tokens.sign(b'{"uid":"u","rid":"r"}', key)) == "token with unknown key id"
    unsigned = tokens.sign(b'{"uid":"u","rid":"r"}', None)
    assert unsigned.endswith(".")
    assert err(unsigned) == "algorithm used for signing the token is not supported"
    assert tokens.parse(unsigned, keys=keys, audience="sfu", allow_unsigned=True).claims.uid == "u"
    nbf = tokens.mint(key, uid="u", rid="r", nbf=now + 90, ttl=None)
    assert err(nbf) == "token is not yet valid; PT90S too early"
    assert tokens.parse(tokens.mint(key, uid="u", rid="r", nbf=now, ttl=None), keys=keys,
                        audience="sfu", now=now)
    assert err(tokens.mint(key, uid="u", rid="r", sub=[], ttl=None)) == "token has invalid subject"
    assert err(tokens.mint(key, uid="u", rid="r", aud="sfu", ttl=None),
               audience="gateway") == "token has invalid audience"
    assert "missing field `uid`" in err(tokens.sign(b'{"rid":"r"}', key, key.key_id))
    assert "OneOrMany" in err(tokens.sign(b'{"uid":"u","rid":5}', key, key.key_id))
    assert tokens.format_duration(90_500_000_000) == "PT90.5S"
    assert tokens.format_duration(-1_000_000_000) == "-PT1S"


def test_wire_vectors():
    assert wire.make_address(0xFFFFFFFF, 0xFFFFF, True) == 2**53 - 1
    assert (wire.make_address(1, 0), wire.make_address(0, 1)) == (2, 32)
    a = wire.make_address(0x12345678, 0xABCDE, True)
    assert (wire.address_peer_id(a), wire.address_port(a)) == (0x12345678, 0xABCDE)
    assert wire.address_peer_id(wire.address_with_peer_id(a, 7)) == 7
    assert wire.address_port(wire.address_with_peer_id(a, 7)) == 0xABCDE

    assert wire.encode_media_datagram(0, []) == b"\x00\x00\x90"
    assert [wire.encode_position(p) for p in (P(5), P(0, 16), P(0))] == [b"\x91\x05", b"\x92\x00\x10", b"\x90"]
    d = wire.encode_audio_datagram(0, [], b"op", 1, 2)
    assert d == b"\x01\x00\x90\x83\x01\xce\x00\x00\x00\x01\x02\xce\x00\x00\x00\x02\x04\xc4\x02op"
    assert wire.parse_datagram(d).payload == b"op"
    # repeated key keeps the last value, unknown keys are skipped, string keys fail
    info = wire.parse_datagram(b"\x01\x00\x90\x83\x04\xc4\x01a\x09\x92\x01\x02\x04\xc4\x01b")
    assert info.payload == b"b"
    for bad, text in [(b"\x01\x00\x90\x81\xa1k\x00", "isn't match"), (b"\x00\x00\x90\x00", "trailing"),
                      (b"\x00\x00\x91\x95\x00\x00\x00\x00\x00", "only 3d"),
                      (b"\x00\x00\x91\x91\x40", "invalid channel"),
                      (b"\x00\x00\x91\x91\xcd\x01\x2c", "out of range"),
                      (b"\x02\xcf" + (2**53).to_bytes(8, "big") + b"\x00\x00", "out of range")]:
        with pytest.raises(wire.DatagramError, match=text):
            wire.parse_datagram(bad)
    assert wire.parse_datagram(b"\x05\x00\x91\x91\x07").positions == [P(7)]
    assert wire.parse_datagram(b"\x05\xc1").peer_id is None
    assert wire.parse_datagram(b"\x02\x02\xff\xff").priority == -1
    assert wire.parse_datagram(b"\x02\x02\x00\x00").payload == b""

    f = wire.MsgPackFramer()
    assert f.feed(bytes([0x81, 0xA2, 0x4F, 0x6B])) == [] and f.feed(b"\x80\x01") == [b"\x81\xa2Ok\x80", b"\x01"]
    assert wire.MsgPackFramer().feed(b"\x91" * 10000 + b"\x01")[0][-1] == 1
    assert wire.MsgPackFramer().feed(b"\xc8\x00\x05\x01" + b"x" * 5 + b"\x07") == [b"\xc8\x00\x05\x01xxxxx", b"\x07"]
    with pytest.raises(wire.FramingError):
        wire.MsgPackFramer().feed(b"\xc1")
    assert wire.SocketStreamDecoder().feed(bytes([3, 0x61, 0x62, 0x63, 0, 1, 0x7A])) == [b"abc", b"", b"z"]
