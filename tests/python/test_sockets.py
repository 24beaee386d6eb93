"""Peer sockets between two clients through the local room service: both
kinds in both directions, inbound sockets and replies matched by port, the
reliable message limit and unsent bytes, closing with data queued, sockets
used before the session exists, sockets after a reconnect, the unreliable
size limit, and bulk reliable transfer while the service drops datagrams."""

import asyncio
import hashlib
import random
import re
import time

import pytest

import room_service  # noqa: F401  (puts the repository root on sys.path)
import velk_voice
from room_server import wire
from velk_voice import VelkSocketType as T

WAIT = 15.0
MAX = 10 * 1024 * 1024


async def joined(pool, svc, uid):
    room = pool.join_room(svc.gateway_url, token=svc.mint_token(uid))
    own, _, _ = await asyncio.wait_for(room.joined(), WAIT)
    return room, own


async def receive(stream, count=1, timeout=WAIT):
    out = []
    deadline = time.monotonic() + timeout
    while len(out) < count:
        out.append(await asyncio.wait_for(stream.__anext__(), max(0.01, deadline - time.monotonic())))
    return out


async def nothing_arrives(stream, wait=0.5):
    with pytest.raises(asyncio.TimeoutError):
        await asyncio.wait_for(stream.__anext__(), wait)


async def until_received(sock, data, stream, tries=20):
    """Sends an unreliable message until one arrives (datagrams may be lost)."""
    for _ in range(tries):
        sock.send(data)
        try:
            return (await receive(stream, 1, timeout=0.5))[0]
        except asyncio.TimeoutError:
            pass
    raise AssertionError("no datagram arrived")


async def test_socket_objects(pool, room_service):
    a, id_a = await joined(pool, room_service, "a")
    s = a.create_socket(5)
    assert isinstance(s, velk_voice.VelkSocket)
    info = s.info
    assert (info.kind, info.is_inbound, info.remote_peer_id, info.priority, info.label, info.unsent_bytes) == (
        T.Reliable, False, 5, 0, 0, 0)
    assert repr(s) == f"VelkSocket(id={s.id}, remote_peer_id=5, kind=0, inbound=false)"
    u = a.create_socket(5, kind=T.Unreliable, priority=3, label=7)
    info = u.info
    assert (info.kind, info.is_inbound, info.remote_peer_id, info.priority, info.label, info.unsent_bytes) == (
        T.Unreliable, False, 5, 3, 7, 0)
    assert u.id > s.id and u.remote_peer_id == 5
    with pytest.raises(TypeError, match="kind"):
        a.create_socket(5, kind=1)
    with pytest.raises(OverflowError, match="remote_peer_id"):
        a.create_socket(2**32)
    with pytest.raises(OverflowError, match="priority"):
        a.create_socket(5, priority=2**31)
    with pytest.raises(TypeError, match="data"):
        s.send("text")
    with pytest.raises(TypeError, match="data"):
        s.send(bytearray(b"x"))
    assert isinstance(a.sockets(), velk_voice.VelkSocketStream) and a.sockets() is not a.sockets()
    for cls in (velk_voice.VelkSocket, velk_voice.VelkSocketStream, velk_voice.VelkSocketMessage,
                velk_voice.VelkSocketInfo):
        with pytest.raises(TypeError):
            cls()


async def test_both_kinds_both_ways_with_replies_matched_by_port(pool, room_service):
    a, id_a = await joined(pool, room_service, "a")
    b, id_b = await joined(pool, room_service, "b")
    a_in, b_in = a.sockets(), b.sockets()

    rel = a.create_socket(id_b, priority=2, label=11)
    rel.send(b"hello reliable")
    rel.send(b"")
    rel.send(b"second")
    msgs = await receive(b_in, 3)
    assert [m.data for m in msgs] == [b"hello reliable", b"", b"second"]
    m = msgs[0]
    assert repr(m) == f"VelkSocketMessage(socket_id={m.socket.id}, peer_id={id_a}, len=14)"
    assert m.socket is not m.socket and m.socket.id == m.socket.id == msgs[2].socket.id
    info = m.socket.info
    assert (info.kind, info.is_inbound, info.remote_peer_id, info.priority, info.label) == (
        T.Reliable, True, id_a, 2, 11)
    assert repr(m.socket).endswith(f"remote_peer_id={id_a}, kind=0, inbound=true)")
    # The answer arrives on the opener's socket (matched by port).
    m.socket.send(b"answer")
    (reply,) = await receive(a_in)
    assert reply.data == b"answer" and reply.socket.id == rel.id and not reply.socket.info.is_inbound

    unrel = a.create_socket(id_b, kind=T.Unreliable, priority=1, label=4)
    got = await until_received(unrel, b"datagram", b_in)
    assert got.data == b"datagram"
    info = got.socket.info
    assert (info.kind, info.is_inbound, info.remote_peer_id, info.priority, info.label, info.unsent_bytes) == (
        T.Unreliable, True, id_a, 1, 4, 0)
    back = await until_received(got.socket, b"datagram answer", a_in)
    assert back.data == b"datagram answer" and back.socket.id == unrel.id

    # A socket B opens itself is inbound on A's side.
    from_b = b.create_socket(id_a)
    from_b.send(b"from b")
    (m,) = await receive(a_in)
    assert m.data == b"from b" and m.socket.info.is_inbound and m.socket.remote_peer_id == id_b
    assert m.socket.id != rel.id


async def test_reliable_limits_and_close(pool, room_service):
    a, id_a = await joined(pool, room_service, "a")
    b, id_b = await joined(pool, room_service, "b")
    b_in = b.sockets()
    s = a.create_socket(id_b)
    with pytest.raises(velk_voice.VelkError, match=r"^message can be at most 10485760 bytes long$"):
        s.send(bytes(MAX + 1))
    assert s.info.unsent_bytes == 0
    big = random.Random(3).randbytes(MAX)
    s.send(big)  # exactly the limit is accepted
    queued = s.info.unsent_bytes
    assert queued <= MAX
    with pytest.raises(velk_voice.VelkError, match="10485760"):
        s.send(bytes(MAX + 1))
    assert s.info.unsent_bytes <= queued
    (m,) = await receive(b_in)
    assert len(m.data) == MAX and m.data == big

    # Closing with 1 MB queued still delivers it; later sends fail.
    mb = random.Random(4).randbytes(1_000_000)
    s.send(mb)
    s.close()
    with pytest.raises(velk_voice.VelkError, match="^socket closed$"):
        s.send(b"x")
    (m,) = await receive(b_in)
    assert m.data == mb
    deadline = time.monotonic() + WAIT
    while s.info.unsent_bytes and time.monotonic() < deadline:
        await asyncio.sleep(0.05)
    assert s.info.unsent_bytes == 0
    # Closing stops sending only: the peer's answers still arrive.
    m.socket.send(b"still open")
    (r,) = await receive(a.sockets())
    assert r.data == b"still open" and r.socket.id == s.id


async def test_messages_sent_before_the_session_go_out_in_order(pool, room_service):
    b, id_b = await joined(pool, room_service, "b")
    a = pool.join_room(room_service.gateway_url, token=room_service.mint_token("a"))
    s = a.create_socket(id_b)
    u = a.create_socket(id_b, kind=T.Unreliable)
    u.send(b"dropped while connecting")
    for i in range(5):
        s.send(b"early %d" % i)
    assert s.info.unsent_bytes == sum(len(b"early %d" % i) for i in range(5))
    id_a, _, _ = await asyncio.wait_for(a.joined(), WAIT)
    msgs = await receive(b.sockets(), 5)
    assert [m.data for m in msgs] == [b"early %d" % i for i in range(5)]
    assert msgs[0].socket.remote_peer_id == id_a


async def test_sockets_die_with_their_session(pool, room_service):
    svc = room_service
    a, id_a = await joined(pool, svc, "a")
    b, id_b = await joined(pool, svc, "b")
    a_in, b_in = a.sockets(), b.sockets()
    rel = a.create_socket(id_b)
    unrel = a.create_socket(id_b, kind=T.Unreliable)
    rel.send(b"before")
    (before,) = await receive(b_in)
    events = a.rpcs()
    await svc.aio.kick(peer_id=id_a)
    # The queue still holds the first join's statuses: wait for the loss, then the rejoin.
    for wanted in ("joining", "joined"):
        while True:
            ev = await asyncio.wait_for(events.__anext__(), WAIT)
            status = ev.get("RoomStatusChanged", {})
            if status.get("status") == wanted and status.get("message") != "initial connect":
                break
    new_a, _, _ = await asyncio.wait_for(a.joined(), WAIT)
    for old in (rel, unrel):
        with pytest.raises(velk_voice.VelkError, match="^socket closed$"):
            old.send(b"after")
    # B's inbound socket from A's old session names a peer that is gone.
    before.socket.send(b"to the old peer")
    await nothing_arrives(a_in)
    # New sockets work, both kinds, and B sees them as new inbound sockets.
    fresh = a.create_socket(id_b)
    fresh.send(b"after reconnect")
    (m,) = await receive(b_in)
    assert m.data == b"after reconnect" and m.socket.remote_peer_id == new_a and m.socket.id != before.socket.id
    u = a.create_socket(id_b, kind=T.Unreliable)
    got = await until_received(u, b"dgram after reconnect", b_in)
    assert got.socket.remote_peer_id == new_a


async def test_unreliable_limit_unmatched_replies_and_unknown_addresses(pool, room_service):
    svc = room_service
    a, id_a = await joined(pool, svc, "a")
    b, id_b = await joined(pool, svc, "b")
    a_in = a.sockets()
    u = a.create_socket(id_b, kind=T.Unreliable)

    def current_limit():
        with pytest.raises(velk_voice.VelkError, match=r"^message can be at most \d+ bytes long$") as e:
            u.send(bytes(70000))
        return int(re.search(r"\d+", str(e.value)).group())

    # The connection's datagram size grows once path MTU discovery has probed larger
    # packets: wait until it holds still before testing at its edge.
    limit, steady_since = current_limit(), time.monotonic()
    while time.monotonic() - steady_since < 0.3:
        await asyncio.sleep(0.05)
        now = current_limit()
        if now != limit:
            limit, steady_since = now, time.monotonic()
    assert 1000 < limit < 70000
    # Just under the limit (address, priority, label and prefix take a few bytes) is sent.
    u.send(bytes(limit - 16))
    with pytest.raises(velk_voice.VelkError, match=f"at most {limit} bytes"):
        u.send(bytes(limit))

    # A reply to a port on which A has no socket is dropped ...
    port = 777
    await svc.aio.send_datagram(peer_id=id_a, data=wire.encode_socket_datagram(
        wire.make_address(id_b, port, is_reply=True), b"orphan reply"))
    await nothing_arrives(a_in)
    # ... while the same address without the reply flag opens an inbound socket.
    await svc.aio.send_datagram(peer_id=id_a, data=wire.encode_socket_datagram(
        wire.make_address(id_b, port), b"new socket", priority=2, label=5))
    (m,) = await receive(a_in)
    assert m.data == b"new socket"
    info = m.socket.info
    assert (info.kind, info.is_inbound, info.remote_peer_id, info.priority, info.label) == (
        T.Unreliable, True, id_b, 2, 5)
    # Peer id 0 is never a valid sender.
    await svc.aio.send_datagram(peer_id=id_a, data=wire.encode_socket_datagram(wire.make_address(0, 9), b"x"))
    await nothing_arrives(a_in)
    with pytest.raises(ValueError, match="priority"):
        a.create_socket(id_b, kind=T.Unreliable, priority=-1)


async def test_reliable_bulk_in_order_while_datagrams_drop(pool, room_service):
    """10,000 messages (sizes log-uniform from 1 byte to 16 KiB, 50 of them
    64 KiB to 1 MiB, and one of exactly 10 MiB; about 55 MB in all) arrive
    complete and in order while the service drops 10% of datagrams, with
    unreliable traffic alongside."""
    svc = room_service
    a, id_a = await joined(pool, svc, "a")
    b, id_b = await joined(pool, svc, "b")
    await svc.aio.set_datagram_faults(drop=0.1, seed=7)
    rng = random.Random(11)
    count = 10_000
    big_at = set(rng.sample(range(count), 50))
    sizes = []
    for i in range(count):
        if i == count // 2:
            sizes.append(MAX)
        elif i in big_at:
            sizes.append(rng.randint(64 * 1024, 1024 * 1024))
        else:
            sizes.append(max(1, int(2 ** rng.uniform(0, 14))))
    digests = []
    s = a.create_socket(id_b)
    noise = a.create_socket(id_b, kind=T.Unreliable)
    data_rng = random.Random(12)
    b_in = b.sockets()

    async def produce():
        for i, n in enumerate(sizes):
            m = data_rng.randbytes(n)
            digests.append(hashlib.blake2b(m, digest_size=16).digest())
            s.send(m)
            if i % 50 == 0:
                noise.send(b"noise")
            # Keep the queued volume bounded, as an application would.
            while s.info.unsent_bytes > 32 * 1024 * 1024:
                await asyncio.sleep(0.01)
            if i % 200 == 0:
                await asyncio.sleep(0)

    producer = asyncio.create_task(produce())
    received = 0
    deadline = time.monotonic() + 240
    while received < count:
        m = await asyncio.wait_for(b_in.__anext__(), max(0.01, deadline - time.monotonic()))
        if m.socket.info.kind == T.Unreliable:
            continue
        data = m.data
        assert len(data) == sizes[received], received
        assert hashlib.blake2b(data, digest_size=16).digest() == digests[received], received
        received += 1
    await producer
    assert s.info.unsent_bytes == 0
    await svc.aio.set_datagram_faults()
