"""End-to-end encryption against the local room service: VelkCipher and its statuses,
voice, messages and user data between peers with the same and with different passwords,
password changes, reconnects, binding rules, and interoperability with items sealed and
opened here with hashlib's PBKDF2 and the `cryptography` package's AES-GCM."""

import asyncio
import gc
import os
import sys
import time

import msgpack
import pytest
from cryptography.hazmat.primitives.ciphers.aead import AESGCM

import room_service  # noqa: F401  (puts the repository root on sys.path)
import velk_voice
from room_server import wire

P = wire.Position
S = velk_voice.VelkCryptoPeerStatus
WAIT = 10.0

# the encrypted formats' independent implementation, shared with the C++ vector generator
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "cpp", "crypto"))
from gen_vectors import (  # noqa: E402
    KIND_DATAGRAM, KIND_MESSAGE, KIND_USER_DATA, MAGIC, bin_header, data_key, master_key, nonce,
)


# ---- an independent implementation of the encrypted formats ----------------------

def seal(key: bytes, counter: int, kind: int, head: bytes, plaintext: bytes) -> bytes:
    """head + counter + bin header, then AES-GCM of the plaintext with all of that as AAD."""
    aad = head + msgpack.packb(counter) + bin_header(len(plaintext) + 16)
    return aad + AESGCM(key).encrypt(nonce(counter, kind), plaintext, aad)


def open_item(key: bytes, kind: int, item: bytes, head_len: int) -> bytes:
    """Reads the counter and bin header after head_len bytes and opens the rest."""
    unpacker = msgpack.Unpacker()
    unpacker.feed(item[head_len:])
    counter = unpacker.unpack()
    pos = head_len + unpacker.tell()
    assert item[pos] == 0xC4
    n = item[pos + 1]
    pos += 2
    assert len(item) == pos + n
    return AESGCM(key).decrypt(nonce(counter, kind), item[pos:], item[:pos])


def open_user_data(master: bytes, item: bytes):
    """(plaintext, the sender's data key)."""
    prefix = MAGIC + b"\x93\xc4\x20"
    assert item.startswith(prefix), item[:16]
    key = data_key(master, item[len(prefix):len(prefix) + 32])
    return open_item(key, KIND_USER_DATA, item, len(prefix) + 32), key


class Ghost:
    """A peer that exists only here: its items are sealed with hashlib and AESGCM."""

    def __init__(self, password: bytes, peer_id: int):
        self.peer_id = peer_id
        self.material = os.urandom(32)
        self.key = data_key(master_key(password), self.material)
        self.counters = [0, 0, 0]

    def _next(self, kind):
        self.counters[kind] += 1
        return self.counters[kind]

    def user_data(self, value) -> bytes:
        head = MAGIC + b"\x93\xc4\x20" + self.material
        return seal(self.key, self._next(KIND_USER_DATA), KIND_USER_DATA, head, msgpack.packb(value))

    def message(self, value) -> bytes:
        return seal(self.key, self._next(KIND_MESSAGE), KIND_MESSAGE, MAGIC + b"\x92", msgpack.packb(value))

    def datagram(self, payload: bytes, counter=None):
        """(encrypted room datagram without prefix, the plain datagram it stands for)."""
        plain = wire.encode_audio_datagram(self.peer_id, [P(0, 0)], payload)
        header = b"\x01" + wire.encode_media_header(self.peer_id, [P(0, 0)])
        content = plain[len(header):]
        counter = self._next(KIND_DATAGRAM) if counter is None else counter
        return seal(self.key, counter, KIND_DATAGRAM, header + b"\x81\x06\x93\xceVELK", content), plain


# ---- helpers ------------------------------------------------------------------------

def audio(peer_id=0, payload=b"opus", seq=0):
    return b"\x00" + wire.encode_audio_datagram(peer_id, [P(0, 0)], payload, sequence_number=seq)


async def next_event(stream, name=None, timeout=WAIT, where=None):
    deadline = time.monotonic() + timeout
    while True:
        ev = await asyncio.wait_for(stream.__anext__(), max(0.01, deadline - time.monotonic()))
        if (name is None or name in ev) and (where is None or where(ev[name] if name else ev)):
            return ev


async def until_status(cipher, peer_id, status, timeout=WAIT):
    deadline = time.monotonic() + timeout
    while cipher.peer_status(peer_id) != status:
        assert time.monotonic() < deadline, f"peer {peer_id}: {cipher.peer_status(peer_id)!r}, not {status!r}"
        await asyncio.sleep(0.02)


async def nothing_arrives(stream, timeout=0.5):
    with pytest.raises(asyncio.TimeoutError):
        await asyncio.wait_for(stream.__anext__(), timeout)


async def joined(pool, svc, uid, **kwargs):
    room = pool.join_room(svc.gateway_url, token=svc.mint_token(uid), **kwargs)
    own, _, _ = await asyncio.wait_for(room.joined(), WAIT)
    return room, own


# ---- tests --------------------------------------------------------------------------

def test_cipher_object_and_status_enum():
    c = velk_voice.VelkCipher()
    assert c.peer_status(5) == S.Unknown
    assert [(v, int(getattr(S, v))) for v in ("Unknown", "Encrypted", "Unencrypted", "PasswordMismatch")] == [
        ("Unknown", 0), ("Encrypted", 2), ("Unencrypted", 1), ("PasswordMismatch", -1)]
    assert repr(S.PasswordMismatch) == "VelkCryptoPeerStatus.PasswordMismatch"
    assert S.__doc__.startswith("Encryption status of a peer in an encrypted room.")
    for bad in (3, 1.5, object(), {"a": 1}, [256], [-1], [1, "a"]):
        with pytest.raises(TypeError, match="^password must be str or bytes$"):
            velk_voice.VelkCipher(bad)
        with pytest.raises(TypeError, match="^password must be str or bytes$"):
            c.set_password(bad)
    for bad in (-1, 2**32):
        with pytest.raises(OverflowError):
            c.peer_status(bad)
    with pytest.raises(TypeError):
        c.peer_status("1")
    # Byte sequences of every accepted kind; the empty password is a password.
    for pw in (bytearray(b"x"), [0, 255], b"", None):
        assert c.set_password(pw) is None
    assert c.peer_status(5) == S.Unknown


async def test_same_password_hears_each_other(pool, room_service):
    svc = room_service
    # A str password and its UTF-8 bytes are the same password.
    ca, cb = velk_voice.VelkCipher("pässwörd"), velk_voice.VelkCipher("pässwörd".encode())
    a, id_a = await joined(pool, svc, "a", user_data={"name": "a"}, cipher=ca)
    ev_a = a.rpcs()
    b, id_b = await joined(pool, svc, "b", user_data={"name": "b"}, cipher=cb)
    await until_status(ca, id_b, S.Encrypted)
    await until_status(cb, id_a, S.Encrypted)
    assert a.dump()["cipher"] is True
    joined_b = await next_event(ev_a, "PeerJoined", where=lambda f: f["peer_id"] == id_b)
    assert joined_b["PeerJoined"]["user_data"] == {"name": "b"}

    # A peer without a cipher gets what the server relays: sealed items that open with
    # hashlib and AESGCM. To A it is a mismatch.
    c, id_c = await joined(pool, svc, "c")
    ev_c, dg_c = c.rpcs(), c.datagrams()
    seen = await next_event(ev_c, "PeerJoined", where=lambda f: f["peer_id"] == id_a)
    plain, key_a = open_user_data(master_key("pässwörd".encode()), bytes(seen["PeerJoined"]["user_data"]))
    assert msgpack.unpackb(plain) == {"name": "a"}
    await until_status(ca, id_c, S.PasswordMismatch)

    # Voice: stamped, encrypted on the way, delivered as sent. Media datagrams go unchanged.
    dg_b = b.datagrams()
    a.send_datagram(audio(0, b"voice"))
    got = await asyncio.wait_for(dg_b.__anext__(), WAIT)
    assert got.peer_id == id_a and got.data == audio(id_a, b"voice")
    sealed = (await asyncio.wait_for(dg_c.__anext__(), WAIT)).data
    header = b"\x00\x01" + wire.encode_media_header(id_a, [P(0, 0)])
    assert sealed.startswith(header + b"\x81\x06\x93\xceVELK")
    # The session prefix is outside the sealed item.
    content = open_item(key_a, KIND_DATAGRAM, sealed[1:], len(header) - 1 + 8)
    assert header + content == audio(id_a, b"voice")
    media = b"\x00" + wire.encode_media_datagram(0, [P(0, 0)])
    a.send_datagram(media)
    got = await asyncio.wait_for(dg_b.__anext__(), WAIT)
    assert got.data == b"\x00" + wire.encode_media_datagram(id_a, [P(0, 0)])

    ev_b = b.rpcs()
    a.send_rpc({"SendMessage": {"message": {"text": "hi"}, "peer_ids": [id_b, id_c]}})
    msg = await next_event(ev_b, "MessageReceived")
    assert msg["MessageReceived"]["message"] == {"text": "hi"} and msg["MessageReceived"]["sender_peer_id"] == id_a
    sealed = bytes((await next_event(ev_c, "MessageReceived"))["MessageReceived"]["message"])
    assert sealed.startswith(MAGIC + b"\x92")
    assert msgpack.unpackb(open_item(key_a, KIND_MESSAGE, sealed, len(MAGIC) + 1)) == {"text": "hi"}

    with pytest.raises(velk_voice.VelkError, match="^invalid format$"):
        a.send_datagram(b"")

    # A cipher serves one room.
    with pytest.raises(velk_voice.VelkError, match="^cipher is already bound to another room$"):
        pool.join_room(svc.gateway_url, token=svc.mint_token("c"), cipher=ca)
    with pytest.raises(TypeError):
        pool.join_room(svc.gateway_url, token=svc.mint_token("c"), cipher="pässwörd")

    # A peer that leaves is unknown again.
    b.close()
    await until_status(ca, id_b, S.Unknown)


async def test_different_passwords_then_switch(pool, room_service):
    svc = room_service
    ca, cb = velk_voice.VelkCipher("one"), velk_voice.VelkCipher("two")
    a, id_a = await joined(pool, svc, "a", user_data={"name": "a"}, cipher=ca)
    b, id_b = await joined(pool, svc, "b", user_data={"name": "b"}, cipher=cb)
    ev_a, ev_b, dg_a, dg_b = a.rpcs(), b.rpcs(), a.datagrams(), b.datagrams()
    await until_status(ca, id_b, S.PasswordMismatch)
    await until_status(cb, id_a, S.PasswordMismatch)
    a.send_datagram(audio(0, b"unheard"))
    b.send_datagram(audio(0, b"unheard"))
    a.send_rpc({"SendMessage": {"message": "unread", "peer_ids": [id_b]}})
    await nothing_arrives(dg_b)
    await nothing_arrives(dg_a, 0.1)
    with pytest.raises(asyncio.TimeoutError):
        await next_event(ev_b, "MessageReceived", timeout=0.3)

    # B takes A's password: A's stored user data becomes readable at once and is announced,
    # and B's re-sent user data lets A read B.
    cb.set_password("one")
    assert cb.peer_status(id_a) == S.Encrypted
    changed = await next_event(ev_b, "PeerChanged", where=lambda f: f["peer_id"] == id_a)
    assert changed["PeerChanged"]["user_data"] == {"name": "a"}
    await until_status(ca, id_b, S.Encrypted)
    changed = await next_event(ev_a, "PeerChanged", where=lambda f: f["peer_id"] == id_b)
    assert changed["PeerChanged"]["user_data"] == {"name": "b"}
    a.send_datagram(audio(0, b"heard"))
    assert (await asyncio.wait_for(dg_b.__anext__(), WAIT)).data == audio(id_a, b"heard")
    b.send_datagram(audio(0, b"back"))
    assert (await asyncio.wait_for(dg_a.__anext__(), WAIT)).data == audio(id_b, b"back")

    # A turns encryption off: it sends plain, and B (with a password) calls that a mismatch.
    ca.set_password(None)
    assert ca.peer_status(id_b) == S.PasswordMismatch
    await until_status(cb, id_a, S.PasswordMismatch)
    a.send_datagram(audio(0, b"plain"))
    await nothing_arrives(dg_b)


async def test_reconnect_forgets_peers_and_foreign_items_decrypt(pool, room_service):
    svc = room_service
    ca, cb = velk_voice.VelkCipher(b"shared"), velk_voice.VelkCipher(b"shared")
    a, id_a = await joined(pool, svc, "a", cipher=ca)
    b, id_b = await joined(pool, svc, "b", cipher=cb)
    ev_a, dg_a = a.rpcs(), a.datagrams()
    await until_status(ca, id_b, S.Encrypted)

    # A peer sealed with hashlib and AESGCM: user data, a message and a voice datagram.
    ghost = Ghost(b"shared", 999)
    await svc.aio.send_event(peer_id=id_a, name="PeerJoined",
                             fields={"peer_id": 999, "user_data": ghost.user_data({"name": "ghost"})})
    ev = await next_event(ev_a, "PeerJoined", where=lambda f: f["peer_id"] == 999)
    assert ev["PeerJoined"]["user_data"] == {"name": "ghost"}
    assert ca.peer_status(999) == S.Encrypted
    await svc.aio.send_event(peer_id=id_a, name="MessageReceived",
                             fields={"sender_peer_id": 999, "message": ghost.message(["boo", 1])})
    ev = await next_event(ev_a, "MessageReceived")
    assert ev["MessageReceived"]["message"] == ["boo", 1]
    sealed, plain = ghost.datagram(b"from afar")
    assert await svc.aio.send_datagram(peer_id=id_a, data=sealed)
    got = await asyncio.wait_for(dg_a.__anext__(), WAIT)
    assert got.peer_id == 999 and got.data == b"\x00" + plain
    # The same datagram again is a replay: dropped, the next one arrives.
    assert await svc.aio.send_datagram(peer_id=id_a, data=sealed)
    sealed2, plain2 = ghost.datagram(b"again")
    assert await svc.aio.send_datagram(peer_id=id_a, data=sealed2)
    assert (await asyncio.wait_for(dg_a.__anext__(), WAIT)).data == b"\x00" + plain2

    # A reconnect forgets every peer; real peers come back through their user data.
    await svc.aio.kick(peer_id=id_a)
    await next_event(ev_a, "RoomStatusChanged", where=lambda f: f["status"] == "joining")
    assert ca.peer_status(999) == S.Unknown
    new_id_a, _, _ = await asyncio.wait_for(a.joined(), WAIT)
    await until_status(ca, id_b, S.Encrypted)
    await until_status(cb, new_id_a, S.Encrypted)
    await until_status(cb, id_a, S.Unknown)
    assert ca.peer_status(999) == S.Unknown
    sealed3, _ = ghost.datagram(b"forgotten")
    assert await svc.aio.send_datagram(peer_id=new_id_a, data=sealed3)
    b.send_datagram(audio(0, b"after"))
    assert (await asyncio.wait_for(dg_a.__anext__(), WAIT)).data == audio(id_b, b"after")


async def test_cipher_stays_bound_after_its_room_is_gone(pool, room_service):
    svc = room_service
    c = velk_voice.VelkCipher()
    room = pool.join_room(svc.gateway_url, token=svc.mint_token("a"), cipher=c)
    await asyncio.wait_for(room.joined(), WAIT)
    del room
    gc.collect()
    with pytest.raises(velk_voice.VelkError, match="^cipher is already bound to another room$"):
        pool.join_room(svc.gateway_url, token=svc.mint_token("b"), cipher=c)
    # The orphaned state keeps answering.
    c.set_password("late")
    assert c.peer_status(1) == S.Unknown


@pytest.mark.skipif(not hasattr(velk_voice, "_testing"), reason="needs the module's test hooks")
async def test_password_change_without_a_new_key_keeps_encrypting(pool, room_service):
    svc = room_service
    ca, cb = velk_voice.VelkCipher("pw"), velk_voice.VelkCipher("pw")
    a, id_a = await joined(pool, svc, "a", cipher=ca)
    b, id_b = await joined(pool, svc, "b", cipher=cb)
    await until_status(cb, id_a, S.Encrypted)
    # The random source fails while the new own key is made: the change is refused with the
    # error and the previous password stays in force (nothing is sent in the clear).
    velk_voice._testing.fail_random_draws(1)
    try:
        with pytest.raises(velk_voice.VelkError, match="^failed to get randomized value$"):
            ca.set_password("new")
    finally:
        velk_voice._testing.fail_random_draws(0)
    dg_b = b.datagrams()
    a.send_datagram(audio(0, b"still sealed"))
    got = await asyncio.wait_for(dg_b.__anext__(), WAIT)
    assert got.data == audio(id_a, b"still sealed")
    assert cb.peer_status(id_a) == S.Encrypted


async def test_socket_traffic_passes_the_cipher_unchanged(pool, room_service):
    svc = room_service
    a, id_a = await joined(pool, svc, "a", cipher=velk_voice.VelkCipher("pw"))
    c, id_c = await joined(pool, svc, "c")
    c_in = c.sockets()
    # A peer without the password reads A's socket messages as sent, both kinds.
    for kind in (velk_voice.VelkSocketType.Unreliable, velk_voice.VelkSocketType.Reliable):
        s = a.create_socket(id_c, kind=kind)
        for _ in range(20):
            s.send(b"plain " + str(int(kind)).encode())
            try:
                got = await asyncio.wait_for(c_in.__anext__(), 0.5)
                break
            except asyncio.TimeoutError:
                continue
        else:
            pytest.fail(f"nothing arrived over {kind!r}")
        assert got.data == b"plain " + str(int(kind)).encode()
        assert got.socket.remote_peer_id == id_a
        while True:  # drain repeats of an unreliable send
            try:
                await asyncio.wait_for(c_in.__anext__(), 0.3)
            except asyncio.TimeoutError:
                break
