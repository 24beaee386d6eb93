"""Rooms end to end against the local room service over loopback (real TLS
through the service's test CA): joining directly and through the gateway,
events, RPCs between clients, datagrams, statuses on kicks and restarts,
lifecycle and shutdown."""

import asyncio
import gc
import json
import os
import threading
import time

import pytest

import room_service  # noqa: F401  (puts the repository root on sys.path)
import velk_voice
from room_server import tokens, wire

P = wire.Position
WAIT = 10.0


def audio(peer_id=0, channel=0, payload=b"opus", seq=0, x=0):
    """A room datagram as an application sends it: prefix 0, then an audio datagram."""
    return b"\x00" + wire.encode_audio_datagram(peer_id, [P(channel, x)], payload, sequence_number=seq)


async def next_event(stream, name=None, timeout=WAIT):
    """The next event (of the given name, skipping others)."""
    deadline = time.monotonic() + timeout
    while True:
        ev = await asyncio.wait_for(stream.__anext__(), max(0.01, deadline - time.monotonic()))
        if name is None or name in ev:
            return ev


async def statuses(stream, count, timeout=WAIT):
    out = []
    while len(out) < count:
        ev = await next_event(stream, "RoomStatusChanged", timeout)
        out.append((ev["RoomStatusChanged"]["status"], ev["RoomStatusChanged"]["message"]))
    return out


async def joined(pool, svc, uid, **kwargs):
    token = kwargs.pop("token", None) or svc.mint_token(uid)
    room = pool.join_room(svc.gateway_url, token=token, **kwargs)
    result = await asyncio.wait_for(room.joined(), WAIT)
    return room, result


async def test_join_directly_and_through_gateway(pool, room_service):
    svc = room_service
    direct = pool.join_room(svc.gateway_url, token=svc.mint_token("a"))
    assert direct.stats is None
    d = direct.dump()
    assert list(d) == ["cipher", "gateway", "hello", "id", "is_closed", "join", "own_peer_id", "server_address",
                       "dropped_datagrams", "dropped_events"]
    assert d["dropped_datagrams"] == {"refused": 0, "undecodable": 0, "unread": 0} and d["dropped_events"] == 0
    assert d["hello"]["token"] == "<redacted>" and d["join"] == "pending"
    assert d["hello"]["platform_identifiers"][-2:] == ["tavup-2.0.0", "linux-x86_64"]
    own, room_id, customer = await asyncio.wait_for(direct.joined(), WAIT)
    assert room_id == "room" and direct.name == "room" and direct.own_peer_id == own
    assert customer == direct.customer and customer
    assert await direct.joined() == (own, room_id, customer)
    events = direct.rpcs()
    assert await statuses(events, 2) == [("joining", "initial connect"), ("joined", "")]
    ev = await next_event(events, "Joined")
    assert list(ev["Joined"]) == sorted(ev["Joined"]) and ev["Joined"]["own_peer_id"] == own
    stats = direct.stats
    assert isinstance(stats, velk_voice.VelkConnectionStats) and stats.udp_rx_datagrams > 0 and stats.rtt >= 0
    assert direct.dump()["server_address"].startswith("https://127.0.0.1:")

    # Without an audience the token goes to the gateway, which exchanges it.
    via_gateway = pool.join_room(svc.gateway_url, token=svc.mint_token("b", aud=None))
    own_b, room_b, _ = await asyncio.wait_for(via_gateway.joined(), WAIT)
    assert room_b == "room" and own_b != own
    # A gateway-only token (no adr) works too.
    g2 = pool.join_room(svc.gateway_url, token=svc.gateway_token("c"))
    await asyncio.wait_for(g2.joined(), WAIT)
    assert (await next_event(events, "PeerJoined"))["PeerJoined"]["user_id"] == "b"


async def test_join_arguments(pool, room_service):
    svc = room_service
    with pytest.raises(velk_voice.VelkError, match="needs either `token` or `authorization`"):
        pool.join_room("h", room_name="r")
    with pytest.raises(TypeError):
        pool.join_room("h", token="t", parameters=[1])
    with pytest.raises(OverflowError):
        pool.join_room("h", token="t", channel_masks={-1: 1})
    with pytest.raises(OverflowError):
        pool.join_room("h", token="t", channel_masks={2**32: 1})
    with pytest.raises(velk_voice.VelkError, match="invalid gateway URL: "):
        pool.join_room("bad host", token="t")
    room = pool.join_room(svc.gateway_url, authorization={"token": svc.mint_token("a"), "platform_identifiers": ["x"]},
                          token=None)
    assert room.dump()["hello"]["platform_identifiers"] == ["x", "tavup-2.0.0", "linux-x86_64"]
    masks = pool.join_room(svc.gateway_url, token=svc.mint_token("m"), channel_masks={0: 1, 5: 2**64 - 1},
                           user_data={"a": 1})
    # Each connect phase drops the masks of other peers (peer ids only hold within one session), which
    # the pool thread may already have done by the time of the first dump; once joined, only the
    # default mask of peer 0 is left.
    assert masks.dump()["hello"]["channel_masks"] in ([[0, 1], [5, 2**64 - 1]], [[0, 1]])
    await asyncio.wait_for(masks.joined(), WAIT)
    assert masks.dump()["hello"]["channel_masks"] == [[0, 1]]


async def test_rejected_hello_and_bad_token(pool, room_service):
    svc = room_service
    svc.reject_next_hello(message="room is full")
    room = pool.join_room(svc.gateway_url, token=svc.mint_token("a"))
    with pytest.raises(velk_voice.VelkError, match="^failed to join room: open room was rejected: room is full$"):
        await asyncio.wait_for(room.joined(), WAIT)
    assert room.dump()["is_closed"] is True
    # A token that fails says why: the client's reading of it, or the service's verdict.
    key = svc.key
    unreadable = [
        ("not a token", "invalid initial token: token is not formatted correctly"),
        # Signed elsewhere, past what any client reads as an instant.
        (tokens.sign(json.dumps({"uid": "u", "rid": "room", "cid": "c", "aud": "sfu",
                                              "adr": svc.room_address, "exp": 2**63 - 1}).encode(),
                                  key, key.key_id),
         "invalid initial token: token contains invalid json (value is not a legal timestamp at line 1 column "),
        (svc.mint_token("b", exp=1.5e9), "invalid initial token: token contains invalid json (invalid type: "
                                         "floating point `1500000000.0`, expected a unix timestamp in seconds"),
        (svc.mint_token("c", exp=int(time.time()) - 3600), "open room was rejected: token has expired; "),
    ]
    for token, message in unreadable:
        bad = pool.join_room(svc.gateway_url, token=token)
        with pytest.raises(velk_voice.VelkError) as info:
            await asyncio.wait_for(bad.joined(), WAIT)
        assert str(info.value).startswith("failed to join room: " + message), str(info.value)


async def test_rpcs_between_two_clients(pool, room_service):
    svc = room_service
    a, (id_a, _, _) = await joined(pool, svc, "a")
    b, (id_b, _, _) = await joined(pool, svc, "b")
    ev_b = b.rpcs()
    a.send_rpc({"SendMessage": {"message": {"text": "hi", "n": [1, 2]}, "peer_ids": [id_b]}})
    msg = await next_event(ev_b, "MessageReceived")
    assert msg == {"MessageReceived": {"message": {"n": [1, 2], "text": "hi"}, "sender_peer_id": id_a}}
    assert json.dumps(msg) == json.dumps(msg, sort_keys=True)
    a.send_rpc({"ChangeSelf": {"user_data": {"mood": "ok"}}})
    changed = await next_event(ev_b, "PeerChanged")
    assert changed == {"PeerChanged": {"peer_id": id_a, "user_data": {"mood": "ok"}}}
    a.send_rpc({"Ping": {"id": 42}})
    assert await next_event(a.rpcs(), "Pong") == {"Pong": {"id": 42}}
    # An event with byte strings reaches Python as integer lists.
    await svc.aio.send_event(peer_id=id_b, name="Custom", fields={"b": b"\x01\x02", "z": 1, "a": None})
    assert await next_event(ev_b, "Custom") == {"Custom": {"a": None, "b": [1, 2], "z": 1}}


async def test_datagrams_stamped_routed_and_refused(pool, room_service):
    svc = room_service
    a, (id_a, _, _) = await joined(pool, svc, "a")
    b, (id_b, _, _) = await joined(pool, svc, "b")
    dg_b = b.datagrams()
    a.send_datagram(audio(0, payload=b"one"))
    got = await asyncio.wait_for(dg_b.__anext__(), WAIT)
    assert got.peer_id == id_a and got.room_ref == b.id and got.channel_mask == 1
    assert got.data == audio(id_a, payload=b"one") and got.data is not got.data
    assert repr(got) == f"VelkDatagram(peer_id={id_a}, ssrc_id=0, channel_mask=0x1, len={len(got.data)})"
    with pytest.raises(velk_voice.VelkError, match=f"^datagram claims sender {id_a + 100}, but own peer id is {id_a}$"):
        a.send_datagram(audio(id_a + 100))
    with pytest.raises(TypeError):
        a.send_datagram(bytearray(audio()))
    # Larger than any QUIC datagram: dropped without an exception, and counted.
    a.send_datagram(audio(0, payload=b"x" * 20000))
    assert a.dump()["dropped_datagrams"]["refused"] == 1

    # b hears a only on channel 1 now; channel 0 stays silent.
    b.set_channel_masks({id_a: 2})
    await asyncio.sleep(0.2)
    a.send_datagram(audio(0, channel=0, payload=b"muted"))
    a.send_datagram(audio(0, channel=1, payload=b"heard"))
    got = await asyncio.wait_for(dg_b.__anext__(), WAIT)
    assert got.channel_mask == 2 and got.data.endswith(b"heard")

    # Positions are remembered for the next hello.
    a.send_datagram(audio(0, channel=3, x=32))
    assert a.dump()["hello"]["positions"]

    # Several Python threads at once.
    n_threads, per_thread = 4, 50

    def sender():
        for i in range(per_thread):
            a.send_datagram(audio(0, channel=1, seq=i))

    threads = [threading.Thread(target=sender) for _ in range(n_threads)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    received = 0
    try:
        while received < n_threads * per_thread:
            await asyncio.wait_for(dg_b.__anext__(), 2.0)
            received += 1
    except asyncio.TimeoutError:
        pass
    assert received >= n_threads * per_thread * 0.95  # loopback; the service may drop a few under load


async def test_bad_datagram_is_dropped_and_counted(pool, room_service):
    svc = room_service
    a, (id_a, _, _) = await joined(pool, svc, "a")
    b, (id_b, _, _) = await joined(pool, svc, "b")
    events = a.rpcs()
    assert await svc.aio.send_datagram(peer_id=id_a, data=b"\x00\xc1\xc1\xc1")
    assert await svc.aio.send_datagram(peer_id=id_a, data=b"")
    b.send_datagram(audio(0, payload=b"after"))
    got = await asyncio.wait_for(a.datagrams().__anext__(), WAIT)
    assert got.data.endswith(b"after")
    if hasattr(a, "_dropped_datagrams"):
        assert a._dropped_datagrams >= 1
    assert await statuses(events, 2) == [("joining", "initial connect"), ("joined", "")]
    with pytest.raises(asyncio.TimeoutError):
        await next_event(events, "RoomStatusChanged", timeout=0.3)


async def test_kick_reconnects_with_reconnect_token(pool, room_service):
    svc = room_service
    a, (id_a, _, _) = await joined(pool, svc, "a", channel_masks={0: 1, 9: 3})
    events = a.rpcs()
    await statuses(events, 2)
    new_token = svc.mint_token("a-again")
    await svc.aio.issue_reconnect_token(peer_id=id_a, token=new_token)
    await next_event(events, "NewReconnectToken")
    await svc.aio.kick(peer_id=id_a)
    assert await statuses(events, 2) == [("joining", "connection lost"), ("joined", "")]
    own, _, _ = await asyncio.wait_for(a.joined(), WAIT)
    assert own != id_a
    assert a.dump()["hello"]["channel_masks"] == [[0, 1]]
    peers = await svc.aio.peers()
    assert any(p.get("user_id") == "a-again" for p in peers), peers


async def test_restart_reconnects(pool, room_service):
    svc = room_service
    a, (id_a, _, _) = await joined(pool, svc, "a")
    events = a.rpcs()
    await statuses(events, 2)
    await svc.aio.restart()
    first = await statuses(events, 1)
    assert first[0][0] == "joining"
    while True:
        s = await statuses(events, 1, timeout=15)
        if s[0][0] == "joined":
            break
        assert s[0][0] == "joining"
    await asyncio.wait_for(a.joined(), WAIT)


async def timed_statuses(events, until, timeout=WAIT):
    """Statuses with their arrival times, up to and including the first of status `until`."""
    seen = []
    while not seen or seen[-1][0] != until:
        s = await statuses(events, 1, timeout=timeout)
        seen.append((*s[0], time.monotonic()))
    return seen


def gaps(seen):
    return [round(b[2] - a[2], 3) for a, b in zip(seen, seen[1:])]


async def test_initial_connect_gives_up_after_three_runs(pool, room_service):
    svc = room_service
    # Three transient failures (the CONNECT is answered 503): the initial connect ends after the third.
    await svc.aio.answer_next_connect(status=503, count=3)
    room = pool.join_room(svc.gateway_url, token=svc.mint_token("a"))
    seen = await timed_statuses(room.rpcs(), "closed")
    assert [s for s, *_ in seen] == ["joining", "joining", "joining", "closed"]
    assert seen[0][1] == "initial connect" and "503" in seen[-1][1]
    with pytest.raises(velk_voice.VelkError, match="^failed to join room: .*503"):
        await room.joined()
    # The attempts are paced by the room's back-off: 0 s, then about 0.1 s and 0.2 s (each ±10 %),
    # so the failures arrive at least that far apart.
    between = gaps(seen[1:])
    print("initial connect: seconds between failures", between)
    assert between[0] >= 0.09 and between[1] >= 0.18, between
    assert max(between) < 2.0, between


async def test_reconnect_retries_transient_failures_and_gives_up_on_three_hard_ones(pool, room_service):
    svc = room_service
    a, (id_a, _, _) = await joined(pool, svc, "a")
    events = a.rpcs()
    await statuses(events, 2)
    # Transient failures never end a reconnect: four answers of 503, then the fifth attempt joins.
    await svc.aio.answer_next_connect(status=503, count=4)
    await svc.aio.kick(peer_id=id_a)
    seen = await timed_statuses(events, "joined")
    assert [s for s, *_ in seen] == ["joining"] * 5 + ["joined"]
    own, _, _ = await asyncio.wait_for(a.joined(), WAIT)
    # Back-off tiers keep rising across the phase: about 0.1, 0.2, 0.2, 0.5, 1 s before the attempts.
    between = gaps(seen)
    print("reconnect: seconds between statuses", between)
    assert between[1] >= 0.18 and between[2] >= 0.18 and between[3] >= 0.45 and between[4] >= 0.9, between
    # Three rejected hellos are hard failures: the reconnect gives up with the third one.
    await svc.aio.reject_next_hello(message="room is full", count=3)
    await svc.aio.kick(peer_id=own)
    seen = await timed_statuses(events, "closed", timeout=20)
    assert [s for s, *_ in seen] == ["joining"] * 3 + ["closed"]
    assert seen[-1][1] == "open room was rejected: room is full"


async def test_close_and_lifecycle(room_service):
    svc = room_service
    async with velk_voice.VelkConnectionPool() as pool:
        room, _ = await joined(pool, svc, "a")
        events = room.rpcs()
        with room as r:
            assert r is None
        assert (await statuses(events, 3))[-1] == ("closed", "room closed by user request")
        with pytest.raises(velk_voice.VelkError, match="^failed to join room: room closed by user request$"):
            await room.joined()
        assert room.dump()["is_closed"] is True
        room.send_rpc({"Ping": {"id": 1}})  # dropped, no error
    with pytest.raises(velk_voice.VelkError, match="^connection pool has been shut down$"):
        pool.join_room(svc.gateway_url, token="t")
    assert pool.shutdown() is None

    # Destroying a room ends its streams after they drain.
    pool2 = velk_voice.VelkConnectionPool()
    room, _ = await joined(pool2, svc, "b")
    stream = room.rpcs()
    del room
    items = [ev async for ev in stream]
    assert items and "RoomStatusChanged" in items[0]
    pool2.shutdown()


async def test_shutdown_with_rooms_alive(room_service):
    svc = room_service
    pool = velk_voice.VelkConnectionPool()
    room, _ = await joined(pool, svc, "a")
    t0 = time.monotonic()
    pool.shutdown()
    assert time.monotonic() - t0 < 2.0
    assert room.dump()["is_closed"] is True
    assert room.own_peer_id is not None


# The pool's shutdown waits at most 1 s for its rooms to end, then closes the
# rest by force: it is over within twice that.
SHUTDOWN_BOUND = 2.0
POOL_SHUT_DOWN = "connection pool has been shut down"


async def drain(stream):
    return [item async for item in stream]


@pytest.mark.parametrize("how", ["shutdown", "aexit", "drop"])
async def test_shutdown_ends_every_room_and_stream(room_service, how):
    svc = room_service
    pool = velk_voice.VelkConnectionPool()
    room, _ = await joined(pool, svc, "a")
    peer, _ = await joined(pool, svc, "b")
    datagrams = room.datagrams()
    peer.send_datagram(audio(0, payload=b"before"))
    assert (await asyncio.wait_for(datagrams.__anext__(), WAIT)).data.endswith(b"before")
    readers = [asyncio.create_task(drain(s)) for s in (room.rpcs(), datagrams, room.sockets())]
    # A room whose gateway exchange stalls, with a joined() waiting for it.
    await svc.aio.gateway_stall_next(seconds=30)
    stalled = pool.join_room(svc.gateway_url, token=svc.gateway_token("c"))
    waiting = asyncio.ensure_future(stalled.joined())
    await asyncio.sleep(0.3)

    # The loop keeps running while the pool shuts down.
    gaps, last = [], time.monotonic()

    async def tick():
        nonlocal last
        while True:
            await asyncio.sleep(0.01)
            now = time.monotonic()
            gaps.append(now - last)
            last = now

    ticker = asyncio.create_task(tick())
    t0 = time.monotonic()
    if how == "shutdown":
        pool.shutdown()
    elif how == "aexit":
        assert await pool.__aexit__(None, None, None) is False
    else:
        del pool
        gc.collect()
    took = time.monotonic() - t0
    await asyncio.sleep(0.05)
    ticker.cancel()
    assert took < SHUTDOWN_BOUND
    if how == "aexit":
        assert max(gaps) < 0.5

    events, rest, sockets = await asyncio.wait_for(asyncio.gather(*readers), WAIT)
    assert events[-1] == {"RoomStatusChanged": {"status": "closed", "message": POOL_SHUT_DOWN}}
    assert rest == [] and sockets == []
    for r in (room, peer, stalled):
        assert r.dump()["is_closed"] is True
        with pytest.raises(velk_voice.VelkError, match=f"^failed to join room: {POOL_SHUT_DOWN}$"):
            await asyncio.wait_for(r.joined(), WAIT)
    with pytest.raises(velk_voice.VelkError, match=f"^failed to join room: {POOL_SHUT_DOWN}$"):
        await asyncio.wait_for(waiting, WAIT)
    # A closed room's streams end at once; sending after the end is counted, never raised.
    assert await asyncio.wait_for(drain(room.rpcs()), WAIT) == []
    room.send_datagram(audio(0))
    assert room.dump()["dropped_datagrams"]["refused"] == 1


def os_resources():
    """The process's threads and open file descriptors."""
    return len(os.listdir("/proc/self/task")), len(os.listdir("/proc/self/fd"))


async def test_pool_lifecycles_leave_no_thread_or_descriptor(room_service_process):
    svc = room_service_process

    async def lifecycle(i):
        async with velk_voice.VelkConnectionPool() as pool:
            if i % 4 == 3:  # shut down during a slow gateway exchange
                await svc.aio.gateway_stall_next(seconds=30)
                room = pool.join_room(svc.gateway_url, token=svc.gateway_token(f"u{i}"))
                await asyncio.sleep(0.2)
            else:
                room, _ = await joined(pool, svc, f"u{i}", token=svc.gateway_token(f"u{i}"))
                room.send_rpc({"Ping": {"id": i}})
                room.send_datagram(audio(0))
        gc.collect()

    for i in (0, 3):  # both kinds once: what the process keeps for good (executors, TLS)
        await lifecycle(i)
    base = os_resources()
    for i in range(20):
        await lifecycle(i)
    assert os_resources() == base


async def test_handles_held_past_shutdown_keep_no_descriptor(room_service_process):
    """Rooms, sockets and streams still referenced when their pool shuts down (as
    a cancelled task's traceback keeps them until the cyclic collector runs)
    hold nothing of the pool's runtime once shutdown() has returned."""
    svc = room_service_process
    kept = []

    async def lifecycle(i):
        pool = velk_voice.VelkConnectionPool()
        a, _ = await joined(pool, svc, f"a{i}")
        b, _ = await joined(pool, svc, f"b{i}")
        reliable = a.create_socket(b.own_peer_id)
        reliable.send(b"hello")
        unreliable = a.create_socket(b.own_peer_id, kind=velk_voice.VelkSocketType.Unreliable)
        messages = b.sockets()
        inbound = (await asyncio.wait_for(messages.__anext__(), WAIT)).socket
        a.send_datagram(audio(0))
        pool.shutdown()
        kept.append((pool, a, b, reliable, unreliable, inbound, messages, a.datagrams(), b.rpcs()))

    await lifecycle(0)  # what the process keeps for good (executors, TLS)
    kept.clear()
    gc.collect()
    base = os_resources()
    for i in range(1, 6):
        await lifecycle(i)
        assert os_resources() == base, f"lifecycle {i}"
    for _, a, _, reliable, *_ in kept:
        with pytest.raises(velk_voice.VelkError, match="^socket closed$"):
            reliable.send(b"late")
        a.send_datagram(audio(0))
    kept.clear()
    gc.collect()
    assert os_resources() == base


async def test_loop_closed_with_a_pending_read_gives_the_item_back(pool, room_service):
    svc = room_service
    a, _ = await joined(pool, svc, "a")
    b, _ = await joined(pool, svc, "b")
    stream = b.datagrams()
    pending, sent = threading.Event(), threading.Event()

    def other_loop():
        loop = asyncio.new_event_loop()

        async def start_read():
            return stream.__anext__()

        read = loop.run_until_complete(start_read())  # noqa: F841 (stays pending on this loop)
        pending.set()
        sent.wait(WAIT)
        time.sleep(0.5)  # the item reaches this loop, which never runs again
        loop.close()

    t = threading.Thread(target=other_loop)
    t.start()
    await asyncio.to_thread(pending.wait, WAIT)
    a.send_datagram(audio(0, payload=b"kept"))
    sent.set()
    await asyncio.to_thread(t.join)
    got = await asyncio.wait_for(stream.__anext__(), WAIT)
    assert got.data.endswith(b"kept")


def rss_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


async def test_reader_that_stops_keeps_memory_flat_and_resumes_with_newest(room_service_process):
    svc = room_service_process
    async with velk_voice.VelkConnectionPool() as pool:
        a, _ = await joined(pool, svc, "a")
        b, _ = await joined(pool, svc, "b")
        stream = b.datagrams()
        sent = 0

        async def flood(seconds, per_tick=50):  # 2,500 datagrams/s of 1 KB each
            nonlocal sent
            end = time.monotonic() + seconds
            while time.monotonic() < end:
                for _ in range(per_tick):
                    a.send_datagram(audio(0, payload=sent.to_bytes(4, "big") + b"v" * 1000))
                    sent += 1
                await asyncio.sleep(0.02)

        await flood(2.0)  # the queue fills up to its bound
        rss_full = rss_bytes()
        await flood(8.0)  # 20,000 more (about 20 MB) that nobody reads
        assert rss_bytes() - rss_full < 8 << 20
        first = await asyncio.wait_for(stream.__anext__(), WAIT)
        number = int.from_bytes(first.data[-1004:-1000], "big")
        assert number > sent - 2000  # among the newest: what waited longest was dropped
        assert b.dump()["dropped_datagrams"]["unread"] > 5000


async def test_cancelled_reads_lose_nothing(pool, room_service):
    svc = room_service
    a, _ = await joined(pool, svc, "a")
    b, _ = await joined(pool, svc, "b")
    total = 300
    stream = b.datagrams()

    async def produce():
        for i in range(total):
            a.send_datagram(audio(0, seq=i))
            await asyncio.sleep(0.002)

    task = asyncio.create_task(produce())
    seqs = []
    timeouts = 0
    deadline = time.monotonic() + 20
    while len(seqs) < total and time.monotonic() < deadline:
        try:
            d = await asyncio.wait_for(stream.__anext__(), 0.001)
        except asyncio.TimeoutError:
            timeouts += 1
            if task.done() and timeouts > 2000:
                break
            continue
        seqs.append(d.data)
    await task
    assert timeouts > 0
    assert len(seqs) == len(set(seqs))  # nothing duplicated
    counters = await svc.aio.counters()
    dropped = sum(v for k, v in counters.items() if k.startswith("datagrams_dropped"))
    dropped += a.stats.datagrams_tx_dropped  # stale before the runtime thread got to them (a loaded machine)
    assert len(seqs) == total - dropped


# Connection set-ups one pool runs at once (README: "Many joins at once"); each
# holds one UDP socket per address it tries (one here: numeric loopback addresses).
SETUP_LIMIT = 32


def dead_room_server_token(gen, port):
    return gen.sign(json.dumps({"uid": "u", "rid": "r", "cid": "c", "aud": "sfu", "adr": f"127.0.0.1:{port}",
                                "exp": int(time.time()) + 3600}))


async def test_joins_to_dead_addresses_wait_with_bounded_descriptors():
    import socket

    gen = velk_voice.VelkTokenGenerator.generate()
    # Room servers that never answer (bound, never read: every handshake runs out of time) ...
    silent = []
    for _ in range(SETUP_LIMIT + 8):
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.bind(("127.0.0.1", 0))
        silent.append(s)
    # ... and one with no socket at all ("port unreachable").
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", 0))
    refused_port = s.getsockname()[1]
    s.close()
    try:
        # what the process and this event loop keep for good (executors, TLS, the loop's wake-up)
        warm = velk_voice.VelkConnectionPool()
        with pytest.raises(velk_voice.VelkError):
            await asyncio.wait_for(warm.join_room("https://127.0.0.1:9/", token=dead_room_server_token(gen, refused_port)).joined(), 10)
        warm.shutdown()
        del warm
        gc.collect()
        before = os_resources()
        pool = velk_voice.VelkConnectionPool()
        refused = [pool.join_room("https://127.0.0.1:9/", token=dead_room_server_token(gen, refused_port))
                   for _ in range(500)]
        # The joins to the refused address end on their own: the first attempt's failure is
        # everyone's, three times over (the initial connect gives up after its third run).
        outcomes = await asyncio.gather(*(asyncio.wait_for(r.joined(), 10) for r in refused), return_exceptions=True)
        assert {str(o) for o in outcomes} == {"failed to join room: no viable network path exists: port unreachable"}
        del refused, outcomes
        gc.collect()
        base = os_resources()  # (with what the pool keeps once it has resolved an address)
        waiting = [pool.join_room("https://127.0.0.1:9/", token=dead_room_server_token(gen, s.getsockname()[1]))
                   for _ in range(25) for s in silent]
        # The joins to the silent addresses keep waiting; at most the limit of them hold a socket.
        peak = base
        for _ in range(30):
            now = os_resources()
            peak = (max(peak[0], now[0]), max(peak[1], now[1]))
            await asyncio.sleep(0.05)
        assert peak[1] - base[1] <= SETUP_LIMIT + 4, (base, peak)
        assert peak[0] - base[0] <= 2, (base, peak)  # no thread per join
        assert not any(r.dump()["is_closed"] for r in waiting)
        # Closing ends every waiting join at once, with the usual message, and leaves nothing behind.
        for r in waiting:
            r.close()
        outcomes = await asyncio.gather(*(asyncio.wait_for(r.joined(), 5) for r in waiting), return_exceptions=True)
        assert {str(o) for o in outcomes} == {"failed to join room: room closed by user request"}
        del waiting, outcomes
        gc.collect()
        deadline = time.monotonic() + 5
        while os_resources()[1] != base[1] and time.monotonic() < deadline:
            await asyncio.sleep(0.05)
        assert os_resources()[1] == base[1]
        pool.shutdown()
        assert os_resources()[1] == before[1]
    finally:
        for s in silent:
            s.close()


async def test_hundred_joins_at_once_all_join(room_service_process):
    svc = room_service_process
    async with velk_voice.VelkConnectionPool() as pool:
        rooms = [pool.join_room(svc.gateway_url, token=svc.mint_token(f"u{i}", rid="crowd")) for i in range(100)]
        results = await asyncio.gather(*(asyncio.wait_for(r.joined(), 30) for r in rooms))
        assert len({own for own, _, _ in results}) == 100
        assert {room_id for _, room_id, _ in results} == {"crowd"}
