"""What a member that stops reading may cost the local room service: its
relayed voice beyond a bound is dropped and counted, its room stream beyond a
bound ends its session, a socket stream to it beyond a bound is reset. The
stalled client (RoomClient.stall) behaves as a stopped process: it neither
reads nor acknowledges nor sends. Members that read are not affected."""

import asyncio
import contextlib

import room_service  # noqa: F401  (puts the repository root on sys.path)
from room_server import wire
from room_server.server import RoomServerConfig
from test_room_server import audio, join

DEFAULTS = RoomServerConfig()


async def wait_for(predicate, timeout=10.0):
    deadline = asyncio.get_running_loop().time() + timeout
    while not predicate():
        assert asyncio.get_running_loop().time() < deadline, "timed out"
        await asyncio.sleep(0.02)


@contextlib.asynccontextmanager
async def members(svc, *uids):
    """Joined clients and their peer ids, each having seen the others join;
    closed at the end (a stalled one is resumed first)."""
    clients = []
    try:
        for i, uid in enumerate(uids):
            clients.append(await join(svc, uid, others=i))
        for i, (c, _) in enumerate(clients):
            for _ in range(len(uids) - 1 - i):
                assert (await c.next_event())[0] == "PeerJoined"
        yield [x for pair in clients for x in pair]
    finally:
        for c, _ in clients:
            if c.held is not None:
                c.resume()
            await c.close()


def peer_entry(svc, peer_id):
    (entry,) = [p for p in svc.peers() if p["peer_id"] == peer_id]
    return entry


async def test_voice_to_a_stalled_member_is_bounded_and_counted(room_service):
    async with members(room_service, "a", "b", "s") as (a, ida, b, idb, s, ids):
        await _voice_to_a_stalled_member_is_bounded_and_counted(room_service, a, ida, b, idb, s, ids)


async def _voice_to_a_stalled_member_is_bounded_and_counted(room_service, a, ida, b, idb, s, ids):
    s.stall()
    def voice(seq):
        return audio(ida, [0], seq.to_bytes(4, "big") + bytes(176), seq=seq)

    def seq_of(d):
        return int.from_bytes(wire.parse_datagram(d).payload[:4], "big")

    size = len(voice(0)) + 1
    count = 3 * DEFAULTS.max_unacked_datagram_bytes // size
    received = []
    b.datagram_handler = received.append
    for seq in range(count):
        a.send_datagram(voice(seq))
        if seq % 20 == 19:
            await asyncio.sleep(0.005)
    await wait_for(lambda: len(received) == count)
    # the member that reads got everything, in order; nothing was dropped for it
    assert [seq_of(d) for d in received] == list(range(count))
    entry_b, entry_s = peer_entry(room_service, idb), peer_entry(room_service, ids)
    assert entry_b["datagrams_dropped_slow"] == 0
    # the stalled one holds at most the bound; the rest was dropped and counted
    assert entry_s["datagram_unacked"] <= DEFAULTS.max_unacked_datagram_bytes
    dropped = entry_s["datagrams_dropped_slow"]
    assert count - DEFAULTS.max_unacked_datagram_bytes // size <= dropped < count
    assert room_service.counters()["datagrams_dropped_slow_receiver"] == dropped

    # once it reads again, it acknowledges and gets new voice
    s.resume()
    while not s.datagrams.empty():
        s.datagrams.get_nowait()
    await wait_for(lambda: peer_entry(room_service, ids)["datagram_unacked"] < 10 * size)
    a.send_datagram(voice(count))
    d = await s.next_datagram()
    while seq_of(d) != count:
        d = await s.next_datagram()
    assert peer_entry(room_service, ids)["datagrams_dropped_slow"] == dropped


async def test_room_stream_of_a_stalled_member_ends_its_session(room_service):
    async with members(room_service, "a", "b", "s") as (a, ida, b, idb, s, ids):
        await _room_stream_of_a_stalled_member_ends_its_session(room_service, a, ida, b, idb, s, ids)


async def _room_stream_of_a_stalled_member_ends_its_session(room_service, a, ida, b, idb, s, ids):
    s.stall()
    message = bytes(64 << 10)
    total = 0
    # messages to both: the reader gets them all, the stalled member's session
    # ends once its unacknowledged room stream is over the bound
    left_for_b = []
    # (the bound holds once the stalled member has also acknowledged nothing
    # for room_stall_seconds: the sending goes on, paced, until it has ended)
    deadline = asyncio.get_running_loop().time() + DEFAULTS.room_stall_seconds + 10
    while total <= 3 * DEFAULTS.max_unacked_room_bytes or not left_for_b:
        assert asyncio.get_running_loop().time() < deadline, "the stalled member's session did not end"
        if total > 3 * DEFAULTS.max_unacked_room_bytes:
            await asyncio.sleep(0.05)
        a.send({"SendMessage": {"peer_ids": [idb, ids], "message": message}})
        name, fields = await b.next_event()
        if name == "PeerLeft":
            left_for_b.append(fields)
            name, fields = await b.next_event()
        assert name == "MessageReceived" and fields["message"] == message
        total += len(message)
    assert (await a.wait_event("PeerLeft")) == {"peer_id": ids}
    assert left_for_b == [{"peer_id": ids}]
    counters = room_service.counters()
    assert counters["sessions_ended_slow_reader"] == 1
    assert [p["peer_id"] for p in room_service.peers()] == [ida, idb]
    # the reader is still a member and answered
    b.send({"Ping": {"id": 7}})
    assert (await b.wait_event("Pong")) == {"id": 7}
    # the stalled client, once it reads, finds its session over
    s.resume()
    await asyncio.wait_for(s.session_closed.wait(), 10)


async def test_a_reader_sent_many_large_events_at_once_stays(room_service):
    """Far more than the room stream's bound queued at once for a member that
    reads does not end its session: it acknowledges as it goes."""
    async with members(room_service, "a", "b") as (a, ida, b, idb):
        message = bytes(256 << 10)
        count = 4 * DEFAULTS.max_unacked_room_bytes // len(message)
        for _ in range(count):
            a.send({"SendMessage": {"peer_ids": [idb], "message": message}})
        for _ in range(count):
            name, fields = await b.next_event()
            assert name == "MessageReceived" and fields["message"] == message
        assert room_service.counters().get("sessions_ended_slow_reader", 0) == 0
        b.send({"Ping": {"id": 1}})
        assert (await b.wait_event("Pong")) == {"id": 1}


async def test_socket_stream_to_a_stalled_member_is_reset(room_service):
    async with members(room_service, "a", "b", "s") as (a, ida, b, idb, s, ids):
        await _socket_stream_to_a_stalled_member_is_reset(room_service, a, ida, b, idb, s, ids)


async def _socket_stream_to_a_stalled_member_is_reset(room_service, a, ida, b, idb, s, ids):
    chunk = wire.encode_socket_message(bytes(64 << 10))
    to_b = a.open_socket_stream(wire.make_address(idb, 1))
    to_s = a.open_socket_stream(wire.make_address(ids, 1))
    sb = await b.next_uni_stream()
    await s.next_uni_stream()
    s.stall()
    written = 0
    while written <= 3 * DEFAULTS.max_unacked_stream_bytes and to_s not in a.stopped:
        for sid in (to_b, to_s):
            if sid not in a.stopped:
                a.write_stream(sid, chunk)
        written += len(chunk)
        await asyncio.sleep(0.01)
    await wait_for(lambda: to_s in a.stopped)
    assert room_service.counters()["streams_reset_slow_reader"] == 1
    assert to_b not in a.stopped
    # the stream to the member that reads goes on to its end, whole
    a.write_stream(to_b, b"", end=True)
    await sb.wait_done(20)
    assert sb.ended and not sb.reset
    body = wire.MsgPackFramer()
    body.feed(bytes(sb.data), limit=1)
    messages = wire.SocketStreamDecoder().feed(body.take_rest())
    assert len(messages) == written // len(chunk) and set(map(len, messages)) == {64 << 10}
    # the stalled member, once it reads, sees its copy reset; its session goes on
    s.resume()
    ss = s.uni[max(s.uni)]
    await ss.wait_done(10)
    assert ss.reset
    s.send({"Ping": {"id": 1}})
    assert (await s.wait_event("Pong")) == {"id": 1}
    assert peer_entry(room_service, ids)["stream_unacked"] == {}
