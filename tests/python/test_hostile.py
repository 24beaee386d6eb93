"""Hostile input and misuse: what a careless caller and a malicious room service can throw at
the module. Misuse that once crashed the process runs in a fresh interpreter; the malicious
service is the local one driven through its control handle (room_server/hostile.py): it
replays what peers sent, forges events and answers with bytes that are not UTF-8."""

import asyncio
import logging
import math
import os
import subprocess
import sys
import textwrap
import threading
import time
from array import array

import msgpack
import numpy as np
import pytest

import room_service  # noqa: F401  (puts the repository root on sys.path)
import velk_voice
from room_server import wire

P = wire.Position
S = velk_voice.VelkCryptoPeerStatus
WAIT = 10.0


def run_isolated(code: str, *args: str) -> str:
    """Runs `code` in a fresh interpreter; its output, or a failure when it dies."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(code), *args], capture_output=True,
                          text=True, timeout=120, env=env)
    assert done.returncode == 0, f"exit status {done.returncode}\n{done.stdout}\n{done.stderr}"
    return done.stdout


def audio(peer_id=0, payload=b"opus", seq=0, time_point=0):
    return b"\x00" + wire.encode_audio_datagram(peer_id, [P(0, 0)], payload, sequence_number=seq,
                                                time_point=time_point)


async def next_event(stream, name, where=None, timeout=WAIT):
    deadline = time.monotonic() + timeout
    while True:
        ev = await asyncio.wait_for(stream.__anext__(), max(0.01, deadline - time.monotonic()))
        if name in ev and (where is None or where(ev[name])):
            return ev


async def joined(pool, svc, uid, **kwargs):
    room = pool.join_room(svc.gateway_url, token=svc.mint_token(uid), **kwargs)
    own, _, _ = await asyncio.wait_for(room.joined(), WAIT)
    return room, own


# ---- misuse that used to end the process ---------------------------------------------------

def test_misuse_raises_and_the_session_goes_on(room_service):
    """Empty datagrams, deep and cyclic values in every argument that takes one, malformed
    commands: each fails at the call with a clear error; the room stays joined throughout."""
    out = run_isolated('''
        import asyncio, sys, velk_voice
        gateway, token = sys.argv[1:3]
        deep = []
        for _ in range(40000):
            deep = [deep]
        cyclic = []
        cyclic.append(cyclic)
        looped = {"token": token}
        looped["user_data"] = {"again": looped}

        async def main():
            pool = velk_voice.VelkConnectionPool()
            room = pool.join_room(gateway, token=token)
            await asyncio.wait_for(room.joined(), 10)
            events = room.rpcs()
            cases = [
                ("empty datagram", lambda: room.send_datagram(b"")),
                ("deep rpc", lambda: room.send_rpc({"SendMessage": {"peer_ids": [], "message": deep}})),
                ("cyclic rpc", lambda: room.send_rpc({"SendMessage": {"peer_ids": [], "message": cyclic}})),
                ("cyclic user data", lambda: pool.join_room(gateway, token=token, user_data=cyclic)),
                ("deep parameters", lambda: pool.join_room(gateway, token=token, parameters={"p": deep})),
                ("cyclic authorization", lambda: pool.join_room(gateway, authorization=looped)),
                ("deep authorization", lambda: pool.join_room(gateway, authorization=deep)),
                ("unknown command", lambda: room.send_rpc({"Bogus": {}})),
                ("bare string", lambda: room.send_rpc("Ping")),
                ("negative peer id", lambda: room.send_rpc({"SendMessage": {"peer_ids": [-1], "message": 1}})),
            ]
            for name, call in cases:
                try:
                    call()
                    print(name, "| accepted")
                except Exception as e:
                    print(name, "|", type(e).__name__, "|", e)
            await asyncio.sleep(0.5)  # an abort in the network thread would happen now
            room.send_rpc({"Ping": {"id": 7}})
            statuses = []
            while True:
                ev = await asyncio.wait_for(events.__anext__(), 10)
                if "RoomStatusChanged" in ev:
                    statuses.append(ev["RoomStatusChanged"]["status"])
                if "Pong" in ev:
                    print("pong |", ev["Pong"]["id"])
                    break
            print("statuses |", statuses)
            pool.shutdown()

        asyncio.run(main())
    ''', room_service.gateway_url, room_service.mint_token("misuse"))
    lines = dict(line.split(" | ", 1) for line in out.splitlines())
    deep = "ValueError | value nested deeper than 512 levels"
    cycle = "ValueError | value contains a reference cycle"
    assert lines == {
        "empty datagram": "ValueError | argument 'data': a datagram cannot be empty",
        "deep rpc": deep,
        "cyclic rpc": cycle,
        "cyclic user data": cycle,
        "deep parameters": deep,
        "cyclic authorization": cycle,
        "deep authorization": deep,
        "unknown command": lines["unknown command"],
        "bare string": lines["bare string"],
        "negative peer id": lines["negative peer id"],
        "pong": "7",
        "statuses": "['joining', 'joined']",  # the first join only: the session never ended
    }, out
    for name in ("unknown command", "bare string", "negative peer id"):
        assert lines[name].startswith("PyVelkError | invalid rpc format: "), (name, lines[name])


def test_no_class_is_usable_without_its_constructor():
    out = run_isolated('''
        import velk_voice
        refused, made = [], []
        for name in sorted(dir(velk_voice)):
            cls = getattr(velk_voice, name)
            if not isinstance(cls, type) or issubclass(cls, BaseException):
                continue
            try:
                obj = cls.__new__(cls)
            except TypeError:
                refused.append(name)
                continue
            made.append(name)
            for attr in dir(obj):  # what used to crash or hang
                try:
                    value = getattr(obj, attr)
                    if callable(value) and not attr.startswith("__"):
                        value()
                except Exception:
                    pass
        class Mine(velk_voice.VelkCipher):
            pass
        try:
            Mine.__new__(Mine)
        except TypeError:
            refused.append("subclass")
        assert Mine().peer_status(1) == velk_voice.VelkCryptoPeerStatus.Unknown  # calling still works
        print("made:", made)
        print("refused:", len(refused), "subclass" in refused)
    ''')
    assert "made: []" in out and "True" in out, out


# ---- values that have no form on the wire ----------------------------------------------------

async def test_values_without_a_wire_form_raise_proper_exceptions(pool):
    room = pool.join_room("https://127.0.0.1:1/", token="t")
    cases = [
        ({"SendMessage": {"peer_ids": [], "message": 2**64}}, OverflowError),
        ({"SendMessage": {"peer_ids": [], "message": -2**63 - 1}}, OverflowError),
        ({"SendMessage": {"peer_ids": [], "message": "\ud800"}}, UnicodeEncodeError),
        ({"SendMessage": {"peer_ids": [], "message": {"\udfff": 1}}}, UnicodeEncodeError),
        ({"SendMessage": {"peer_ids": [], "message": b"raw"}}, TypeError),
    ]
    for value, error in cases:
        with pytest.raises(error):
            room.send_rpc(value)
    for authorization in ("tok\ud800en", {"token": "\ud800"}):
        with pytest.raises(UnicodeEncodeError):
            pool.join_room("https://127.0.0.1:1/", authorization=authorization)
    room.send_rpc({"SendMessage": {"peer_ids": [], "message": 2**64 - 1}})  # the largest that fits
    room.close()


# ---- secrets ------------------------------------------------------------------------------------

async def test_gateway_urls_carry_no_secret_in_clear(pool, caplog):
    caplog.set_level(logging.DEBUG, logger="velk_voice")
    cleartext = "invalid gateway URL: the gateway must use https (plain http only to a loopback address)"
    credentials = "invalid gateway URL: credentials in the URL are not accepted"
    for url, error in [("http://example.com/", cleartext), ("http://10.1.2.3:8080/", cleartext),
                       ("ws://127.0.0.1/", cleartext), ("https://user:s3cret@127.0.0.1:1/", credentials),
                       ("s3cret@127.0.0.1:1", credentials), ("http://:s3cret@127.0.0.1:1/", credentials)]:
        with pytest.raises(velk_voice.VelkError) as raised:
            pool.join_room(url, token="tok")
        assert str(raised.value) == error, url
    for url in ("http://127.0.0.1:1/", "http://[::1]:1/", "http://localhost:1/"):
        pool.join_room(url, token="tok").close()  # development against a local gateway
    await asyncio.sleep(0.3)
    assert not [r for r in caplog.records if "s3cret" in r.getMessage()]


# ---- a malicious service -------------------------------------------------------------------------

async def test_bytes_that_are_not_utf8_never_freeze_anything(pool, room_service):
    """A hello answer naming a variant in raw bytes: the joining room fails with a readable
    error, its dump works, and another room's events keep flowing."""
    svc = room_service
    other, other_id = await joined(pool, svc, "bystander")
    events = other.rpcs()
    for _ in range(3):  # every attempt of the initial connect
        await svc.aio.answer_next_hello_raw(data=b"\x81\xa2\xff\xfe\x80")
    victim = pool.join_room(svc.gateway_url, token=svc.mint_token("victim"))
    await svc.aio.send_event(peer_id=other_id, name="Pong", fields={"id": 1})
    with pytest.raises(velk_voice.VelkError, match=r"\\xff\\xfe") as raised:
        await asyncio.wait_for(victim.joined(), WAIT)
    str(raised.value).encode("utf-8")
    assert victim.dump()["join"].startswith("failed: ")
    assert (await next_event(events, "Pong"))["Pong"]["id"] == 1
    await svc.aio.send_event(peer_id=other_id, name="Pong", fields={"id": 2})
    assert (await next_event(events, "Pong"))["Pong"]["id"] == 2


async def test_room_messages_are_bounded(pool, room_service):
    """A message announcing more than the maximum ends the session at its header; the room
    rejoins. A message under the bound, binary included, still arrives whole."""
    svc = room_service
    room, own = await joined(pool, svc, "a")
    events = room.rpcs()
    blob = os.urandom(512 * 1024)
    await svc.aio.send_event(peer_id=own, name="Pong", fields={"id": 1, "blob": blob})
    ev = await next_event(events, "Pong")
    assert bytes(ev["Pong"]["blob"]) == blob
    await svc.aio.send_raw(peer_id=own, data=b"\xdb\xff\xff\xff\xff" + b"x" * 1000)
    ev = await next_event(events, "RoomStatusChanged", where=lambda f: f["status"] == "joining")
    assert "message larger than 16842752 bytes" in ev["RoomStatusChanged"]["message"]
    new_own, _, _ = await asyncio.wait_for(room.joined(), WAIT)
    await svc.aio.send_event(peer_id=new_own, name="Pong", fields={"id": 2})
    assert (await next_event(events, "Pong"))["Pong"]["id"] == 2


def _str(raw: bytes) -> bytes:
    """A MessagePack str holding `raw` as it is (UTF-8 or not)."""
    return bytes([0xA0 | len(raw)]) + raw


def _event(name: bytes, fields: list[tuple[object, bytes]]) -> bytes:
    """A room event {name: {key: value...}} from packed parts."""
    body = b"".join(msgpack.packb(k) + v for k, v in fields)
    return b"\x81" + name + bytes([0x80 | len(fields)]) + body


_PACK = msgpack.packb
_LIMIT = 1 << 20  # elements per received message
# (what the service sends, what the application sees: None when the event is dropped and
# counted, else a check of the delivered event)
_HOSTILE_EVENTS = [
    ("not a map", b"\x92\x01\x02", None),
    ("empty map", b"\x80", None),
    ("name not UTF-8", b"\x81\xa2\xff\xfe\x80", None),
    ("name not text", b"\x81\x01\x80", None),
    ("fields not a map", _PACK({"Pong": 3}), None),
    ("text not UTF-8 in a field", _event(_PACK("PeerJoined"), [
        ("peer_id", _PACK(9)), ("user_id", _str(b"\xed\xa0")), ("user_data", _PACK(b"")), ("tags", _PACK([]))]), None),
    ("key not UTF-8", _event(_PACK("Pong"), [("id", _PACK(3)), ("x", b"\x81" + _str(b"\xff") + _PACK(1))]), None),
    # A peer's user data that decodes to text that is not UTF-8 arrives as its bytes (as any
    # user data that does not decode).
    ("user data with text not UTF-8", _event(_PACK("PeerJoined"), [
        ("peer_id", _PACK(10)), ("user_id", _PACK("u")), ("user_data", _PACK(_str(b"\xff"))), ("tags", _PACK([]))]),
     lambda ev: ev["PeerJoined"]["user_data"] == [0xA1, 0xFF]),
    ("floats JSON has no number for", _PACK({"Pong": {"id": 4, "f": [math.nan, math.inf, -math.inf, 1.5]}}),
     lambda ev: (math.isnan(ev["Pong"]["f"][0]) and ev["Pong"]["f"][1:] == [math.inf, -math.inf, 1.5])),
    # map, "Pong", fields, "id", 5, "blob", the array: 7 elements besides the array's
    ("elements at the limit", _PACK({"Pong": {"id": 5, "blob": [0] * (_LIMIT - 7)}}),
     lambda ev: len(ev["Pong"]["blob"]) == _LIMIT - 7),
    ("one element over the limit", _PACK({"Pong": {"id": 6, "blob": [0] * (_LIMIT - 6)}}), None),
]


async def test_hostile_events_are_dropped_and_counted_or_delivered_whole(pool, room_service):
    """Whatever the shape of an event, it is delivered as documented or dropped and counted in
    dump()["dropped_events"]; the session goes on throughout."""
    svc = room_service
    room, own = await joined(pool, svc, "target")
    events = room.rpcs()
    for _, data, _ in _HOSTILE_EVENTS:
        await svc.aio.send_raw(peer_id=own, data=data)
    await svc.aio.send_event(peer_id=own, name="Pong", fields={"id": 99})
    seen = []
    while True:
        ev = await asyncio.wait_for(events.__anext__(), WAIT)
        if "Pong" in ev and ev["Pong"]["id"] == 99:
            break
        if "RoomStatusChanged" not in ev and "Joined" not in ev:
            seen.append(ev)
    delivered = [(name, check) for name, _, check in _HOSTILE_EVENTS if check]
    assert len(seen) == len(delivered), [list(ev) for ev in seen]
    for ev, (name, check) in zip(seen, delivered):
        assert check(ev), name
    assert room.dump()["dropped_events"] == len(_HOSTILE_EVENTS) - len(delivered)
    assert room.dump()["join"] == "joined" and room.own_peer_id == own  # no reconnect


async def recording_encrypted_pair(pool, svc):
    """Two peers of a password room that hear each other encrypted, with the
    service recording what they send."""
    a, id_a = await joined(pool, svc, "a", cipher=velk_voice.VelkCipher("pw"))
    cb = velk_voice.VelkCipher("pw")
    b, id_b = await joined(pool, svc, "b", cipher=cb)
    while cb.peer_status(id_a) != S.Encrypted:
        await asyncio.sleep(0.02)
    await svc.aio.record_datagrams()
    return a, id_a, b, id_b, cb


async def _forge_peer_left_and_rejoin(svc, victim_id, sender_id, user_data):
    await svc.aio.send_event(peer_id=victim_id, name="PeerLeft", fields={"peer_id": sender_id})
    await svc.aio.send_event(peer_id=victim_id, name="PeerJoined",
                             fields={"peer_id": sender_id, "user_id": "a", "user_data": user_data, "tags": []})


async def _forge_status_and_change(svc, victim_id, sender_id, user_data):
    await svc.aio.send_event(peer_id=victim_id, name="RoomStatusChanged",
                             fields={"message": "", "status": "joined"})
    await svc.aio.send_event(peer_id=victim_id, name="PeerChanged",
                             fields={"peer_id": sender_id, "user_data": user_data})


@pytest.mark.parametrize("forge", [_forge_peer_left_and_rejoin, _forge_status_and_change])
async def test_replayed_voice_stays_rejected_whatever_the_service_says(pool, room_service, forge):
    svc = room_service
    a, id_a, b, id_b, cb = await recording_encrypted_pair(pool, svc)
    voice, events = b.datagrams(), b.rpcs()
    for i in range(20):
        a.send_datagram(audio(0, b"voice %d" % i, seq=i))
    heard = {(await asyncio.wait_for(voice.__anext__(), WAIT)).data for _ in range(20)}
    assert len(heard) == 20
    recorded = await svc.aio.recorded_datagrams(peer_id=id_a)
    assert len(recorded) == 20 and all(b"voice" not in d for d in recorded)

    user_data = await svc.aio.stored_user_data(peer_id=id_a)
    await forge(svc, id_b, id_a, user_data)
    await svc.aio.send_event(peer_id=id_b, name="Pong", fields={"id": 1})
    await next_event(events, "Pong")
    for d in recorded:
        assert await svc.aio.send_datagram(peer_id=id_b, data=d)
    a.send_datagram(audio(0, b"fresh", seq=99))
    got = await asyncio.wait_for(voice.__anext__(), WAIT)
    assert got.data == audio(id_a, b"fresh", seq=99), "a replayed datagram was accepted"
    if forge is _forge_status_and_change:
        assert b.dump()["dropped_events"] == 1
    assert cb.peer_status(id_a) == S.Encrypted


async def test_reconnect_keeps_replay_protection(pool, room_service):
    """The room's own reconnect forgets its peers; their recorded voice stays rejected."""
    svc = room_service
    a, id_a, b, id_b, cb = await recording_encrypted_pair(pool, svc)
    voice, events = b.datagrams(), b.rpcs()
    for i in range(5):
        a.send_datagram(audio(0, b"voice %d" % i, seq=i))
    for _ in range(5):
        await asyncio.wait_for(voice.__anext__(), WAIT)
    recorded = await svc.aio.recorded_datagrams(peer_id=id_a)
    await svc.aio.kick(peer_id=id_b)
    await next_event(events, "RoomStatusChanged", where=lambda f: f["status"] == "joining"
                     and f["message"] != "initial connect")
    new_b, _, _ = await asyncio.wait_for(b.joined(), WAIT)
    while cb.peer_status(id_a) != S.Encrypted:
        await asyncio.sleep(0.02)
    for d in recorded:
        assert await svc.aio.send_datagram(peer_id=new_b, data=d)
    a.send_datagram(audio(0, b"fresh", seq=99))
    got = await asyncio.wait_for(voice.__anext__(), WAIT)
    assert got.data == audio(id_a, b"fresh", seq=99), "a replayed datagram was accepted"


# ---- audio from other peers ------------------------------------------------------------------

def test_undecodable_opus_is_concealed_and_counted():
    dec = velk_voice.VelkDecoder(velk_voice.VelkAudioDecoderConfig(48000, False))
    bad = [b"\xff" * 7, b"\x0b" + b"\x00" * 3, b"\xfc" + b"\xff" * 200]  # invalid or longer than a block
    for i in range(30):
        dec.push(audio(3, bad[i % len(bad)], seq=i, time_point=i * 960))
        samples, _ = dec.pop(960)
        assert len(samples) == 960 and all(math.isfinite(s) for s in samples)
    assert dec.dump()["decoder"]["undecodable_packets"] > 0


# ---- bounds on the caller's numbers and samples -------------------------------------------------

def test_counts_rates_thresholds_and_sample_types_are_checked():
    dec = velk_voice.VelkDecoder(velk_voice.VelkAudioDecoderConfig(16000, True))
    assert len(dec.pop(320000)[0]) == 320000  # ten seconds
    for n in (320001, 2**31 - 1, 2**63 - 1):
        with pytest.raises(ValueError, match="at most 320000 samples"):
            dec.pop(n)
    for rate in (0, 1, 63, 187, 48000 * 256 + 1):
        with pytest.raises(velk_voice.VelkError, match="unsupported sample rate"):
            velk_voice.VelkDecoder(velk_voice.VelkAudioDecoderConfig(rate, False))
        with pytest.raises(velk_voice.VelkError, match="unsupported sample rate"):
            velk_voice.VelkEncoder(velk_voice.VelkAudioEncoderConfig(sample_rate=rate))
    velk_voice.VelkDecoder(velk_voice.VelkAudioDecoderConfig(188, False))
    for attack, release in ((math.nan, 0.5), (0.5, math.nan)):
        with pytest.raises(ValueError, match="cannot be NaN"):
            velk_voice.VelkVadSensitivity(attack, release)
    s = velk_voice.VelkVadSensitivity()
    with pytest.raises(ValueError, match="cannot be NaN"):
        s.release_threshold = math.nan
    enc = velk_voice.VelkEncoder(velk_voice.VelkAudioEncoderConfig())
    for samples in (b"\x00\x01" * 480, bytearray(960), np.zeros(960, np.int16), array("h", [0] * 960),
                    memoryview(np.zeros(960, np.int32))):
        with pytest.raises(TypeError, match="integer samples"):
            enc.push(samples)
    enc.push(np.zeros(960, np.float64))  # floats of another width are converted
    enc.push([0.0] * 960)


def test_peer_status_waits_without_the_interpreter_lock():
    cipher = velk_voice.VelkCipher()
    ticks = []
    stop = threading.Event()

    def tick():
        while not stop.is_set():
            ticks.append(time.monotonic())
            time.sleep(0.001)

    calling = threading.Event()

    def derive():
        calling.set()
        cipher.set_password("pw")  # holds the cipher while it derives the key (600,000 PBKDF2 rounds)

    ticker = threading.Thread(target=tick)
    ticker.start()
    deriver = threading.Thread(target=derive)
    deriver.start()
    calling.wait()
    time.sleep(0.005)
    started = time.monotonic()
    cipher.peer_status(1)
    returned = time.monotonic()
    stop.set()
    ticker.join()
    deriver.join()
    if returned - started < 0.05:
        pytest.skip("the derivation ended before peer_status had to wait")
    waiting = [t for t in ticks if started < t < returned]
    assert len(waiting) >= 3, "other threads stood still while peer_status waited"


async def test_reliable_sockets_bound_what_waits_to_be_sent(pool, room_service):
    svc = room_service
    a, _ = await joined(pool, svc, "a")
    b, id_b = await joined(pool, svc, "b")
    s = a.create_socket(id_b)
    chunk = b"\x00" * (10 * 1024 * 1024)
    with pytest.raises(velk_voice.VelkError, match="send buffer full"):
        for _ in range(20):
            s.send(chunk)
    assert s.info.unsent_bytes <= 64 * 1024 * 1024
