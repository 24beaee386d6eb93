"""Calls over impaired paths: an impairment relay between one client and the
room service (bursty loss, corruption, jitter, blackouts), the service killed
and restarted, hostile input from the service. Each test prints its figures.

Short forms run with the other tests; `make reliability` runs the full forms
(VELK_RELIABILITY=full) and, with SOAK_MINUTES=N, the soak."""

import asyncio
import os
import statistics
import subprocess
import time

import numpy as np
import pytest

import room_service
import velk_voice
from call_harness import FRAME_S, OneWay, process_figures, recovery, voice_like
from impairment_relay import Bursty

FULL = os.environ.get("VELK_RELIABILITY") == "full"
SOAK_MINUTES = float(os.environ.get("VELK_SOAK_MINUTES", "0") or 0)
WAIT = 10.0
IDLE_BOUND = 5.0         # a connection that hears nothing back for this long ends

pytestmark = pytest.mark.reliability


def report(title, **figures):
    print(f"\n[reliability] {title}: " + "; ".join(f"{k} {v}" for k, v in figures.items()))


class Watch:
    """Collects a room's events (statuses with their times, peers) in the
    background."""

    def __init__(self, room):
        self.room = room
        self.statuses = []     # (time, status, message)
        self.events = []       # (time, event dict)
        self.task = asyncio.ensure_future(self._run())

    async def _run(self):
        async for ev in self.room.rpcs():
            now = time.monotonic()
            self.events.append((now, ev))
            if "RoomStatusChanged" in ev:
                s = ev["RoomStatusChanged"]
                self.statuses.append((now, s["status"], s["message"]))

    def joined_since(self, t):
        return [at for at, status, _ in self.statuses if status == "joined" and at >= t]

    def peers_present(self):
        """user id -> peer ids present now (joined and not left)."""
        present = {}
        for _, ev in self.events:
            if "PeerJoined" in ev:
                present[ev["PeerJoined"]["peer_id"]] = ev["PeerJoined"]["user_id"]
            elif "PeerLeft" in ev:
                present.pop(ev["PeerLeft"]["peer_id"], None)
        by_user = {}
        for peer, user in present.items():
            by_user.setdefault(user, []).append(peer)
        return by_user

    def close(self):
        self.task.cancel()


async def join(pool, gateway, token, **kwargs):
    room = pool.join_room(gateway, token=token, **kwargs)
    watch = Watch(room)
    await asyncio.wait_for(room.joined(), WAIT)
    return room, watch


# ---------------------------------------------------------------------------

async def test_join_under_bursty_loss(pool, relay):
    """30 % loss in bursts of 4 packets on average, both directions: every
    join but at most one in 50 completes within the connect bounds."""
    attempts = 50 if FULL else 6
    relay.set(burst=Bursty.from_loss(0.3, 4))
    svc = relay.service
    times, failures = [], []
    for i in range(attempts):
        t0 = time.monotonic()
        room = pool.join_room(svc.gateway_url, token=relay.mint_token(f"u{i}"))
        try:
            await asyncio.wait_for(room.joined(), 40)
            times.append(time.monotonic() - t0)
        except (velk_voice.VelkError, asyncio.TimeoutError) as exc:
            failures.append(str(exc) or type(exc).__name__)
        room.close()
    s = relay.stats()
    report("join under 30 % bursty loss", joined=f"{len(times)}/{attempts}",
           median=f"{statistics.median(times):.2f} s", p90=f"{np.percentile(times, 90):.2f} s",
           slowest=f"{max(times):.2f} s", failures=failures,
           relay_loss=f"up {s['up'].lost / max(1, s['up'].received):.0%} "
                      f"down {s['down'].lost / max(1, s['down'].received):.0%}")
    assert len(times) >= attempts - 1


@pytest.mark.parametrize("rate", [0.02, 0.3] if FULL else [0.3])
async def test_corruption(pool, relay, rate):
    """Corrupted packets on one client's path are dropped (the QUIC layer
    authenticates every packet) and counted; the call goes on."""
    svc = relay.service
    a, wa = await join(pool, svc.gateway_url, relay.mint_token("a"))
    b, wb = await join(pool, svc.gateway_url, svc.mint_token("b"))
    relay.set(corrupt=rate)
    seconds = 15 if FULL else 4
    ab, ba = OneWay(a, b, voice_like()), OneWay(b, a, voice_like(f0=190))
    await asyncio.gather(ab.run(seconds), ba.run(seconds))
    s = relay.stats()
    corrupted = s["up"].corrupted + s["down"].corrupted
    report(f"{rate:.0%} corruption", corrupted=corrupted,
           a_to_b=f"{ab.received}/{ab.sent}", b_to_a=f"{ba.received}/{ba.sent}",
           invalid_at_decoders=ab.counters().get("packets_invalid", 0) + ba.counters().get("packets_invalid", 0),
           a_statuses=[st for _, st, _ in wa.statuses])
    assert corrupted > 0
    # voice keeps flowing (corrupted packets are simply lost), nothing reaches a decoder broken
    assert ab.received > 0.5 * ab.sent and ba.received > 0.5 * ba.sent
    assert ab.counters().get("packets_invalid", 0) == 0 and ba.counters().get("packets_invalid", 0) == 0
    assert [st for _, st, _ in wa.statuses + wb.statuses].count("closed") == 0
    for w in (wa, wb):
        w.close()


@pytest.mark.parametrize("seconds", [2, 4, 8, 20] if FULL else [2, 8])
async def test_blackout_during_a_call(pool, relay, seconds):
    """A blackout on one client's path during a call with voice both ways,
    messages and a reliable socket transfer: fresh voice plays soon after the
    link returns, no stale voice is played after it, the listener's delay
    comes back, socket data arrives in order and without gaps, and the other
    client sees the blacked-out one exactly once."""
    svc = relay.service
    a, wa = await join(pool, svc.gateway_url, relay.mint_token("a"))
    b, wb = await join(pool, svc.gateway_url, svc.mint_token("b"))
    id_b = b.own_peer_id
    before, after = 4.0, 11.0
    total = before + seconds + after
    ab, ba = OneWay(a, b, voice_like()), OneWay(b, a, voice_like(f0=190))

    messages_sent = 0
    sockets_sent = {}       # socket id -> count sent

    async def chatter():
        nonlocal messages_sent
        sock = None
        end = time.monotonic() + total
        while time.monotonic() < end:
            a.send_rpc({"SendMessage": {"message": {"n": messages_sent}, "peer_ids": [id_b]}})
            messages_sent += 1
            try:
                if sock is None:
                    sock = a.create_socket(id_b)
                    sockets_sent[sock.id] = 0
                for _ in range(4):
                    sock.send(sockets_sent[sock.id].to_bytes(4, "big") + bytes(1000))
                    sockets_sent[sock.id] += 1
            except velk_voice.VelkError:
                sock = None          # the session was replaced: a new socket for the new one
            await asyncio.sleep(0.1)

    received = {}           # socket id -> list of sequence numbers

    async def sink():
        async for m in b.sockets():
            received.setdefault(m.socket.id, []).append(int.from_bytes(m.data[:4], "big"))

    sink_task = asyncio.ensure_future(sink())
    t0 = time.monotonic()
    relay.script([(before, {"blackout": True}), (before + seconds, {"blackout": False})])
    await asyncio.gather(ab.run(total), ba.run(total), chatter())
    await asyncio.sleep(1.0)
    sink_task.cancel()
    outage, back = t0 + before, t0 + before + seconds

    rec_ab, rec_ba = recovery(ab, outage, back), recovery(ba, outage, back)
    messages = [ev["MessageReceived"]["message"]["n"] for _, ev in wb.events if "MessageReceived" in ev]
    in_order = all(seq == list(range(len(seq))) for seq in received.values())
    complete = sum(len(v) for v in received.values()) == sum(sockets_sent.values())
    peers = wb.peers_present()
    report(f"{seconds} s blackout", a_to_b=rec_ab.line(), b_to_a=rec_ba.line(),
           a_statuses=[(round(at - t0, 1), st, msg) for at, st, msg in wa.statuses],
           messages=f"{len(messages)}/{messages_sent}",
           socket=f"{sum(len(v) for v in received.values())}/{sum(sockets_sent.values())} messages "
                  f"over {len(sockets_sent)} socket(s), in order {in_order}",
           peers_seen_by_b=peers, a_addresses_seen_by_relay=len(relay.clients()),
           a_path_changes=a.stats.path_changes)
    assert in_order
    assert peers.get("a") is not None and len(peers["a"]) == 1
    assert messages == sorted(set(messages))
    for rec in (rec_ab, rec_ba):
        assert rec.fresh_after is not None and rec.stale_played == 0
        if seconds < IDLE_BOUND:
            # The session survives: the blacked-out client hears the service
            # again while its own sending is stuck behind the packets lost in the
            # outage, and moves to a new port (fresh congestion state) rather
            # than wait for its next probe, whose time-out doubled with every
            # unanswered one.
            assert rec.fresh_after < 1.5
        else:
            # A new session, joined as soon as the path carries the handshake.
            assert rec.fresh_after < 3.0
    if seconds < IDLE_BOUND:   # nothing is lost on the socket either
        assert complete and len(sockets_sent) == 1
        # every new address the relay saw is a path change the client counted
        assert a.stats.path_changes == len(relay.clients()) - 1
    for w in (wa, wb):
        w.close()


async def test_restart_during_encrypted_call(pool, room_service_state):
    """The room service killed and started again on the same port during an
    encrypted call: both clients are joined again and hear each other soon
    after it is ready."""
    state, key = room_service_state["state_dir"], room_service_state["access_key"]
    svc = room_service.start_room_service_process(state, key)
    port, gw_port = svc.port, int(svc.gateway_url.rsplit(":", 1)[1].strip("/"))
    try:
        a, wa = await join(pool, svc.gateway_url, svc.mint_token("a"), cipher=velk_voice.VelkCipher("pw"))
        b, wb = await join(pool, svc.gateway_url, svc.mint_token("b"), cipher=velk_voice.VelkCipher("pw"))
        ab, ba = OneWay(a, b, voice_like()), OneWay(b, a, voice_like(f0=190))
        total = 14.0

        async def crash_and_restart():
            nonlocal svc
            await asyncio.sleep(3.0)
            svc._backend.proc.kill()
            svc._backend.proc.wait()
            await asyncio.sleep(0.5)
            svc = await asyncio.to_thread(room_service.start_room_service_process, state, key,
                                          "--port", str(port), "--gateway-port", str(gw_port))
            return time.monotonic()

        t0 = time.monotonic()
        _, _, ready = await asyncio.gather(ab.run(total), ba.run(total), crash_and_restart())
        joined_a, joined_b = wa.joined_since(ready - 1.0), wb.joined_since(ready - 1.0)
        rec = [recovery(w, t0 + 3.0, ready, settle=3.0) for w in (ab, ba)]
        both_joined = max(joined_a[0], joined_b[0]) - ready if joined_a and joined_b else None
        report("service killed and restarted (encrypted call)",
               both_joined=f"{both_joined:.2f} s after ready" if both_joined is not None else "never",
               a_to_b=rec[0].line(), b_to_a=rec[1].line(),
               a_statuses=[(round(at - t0, 1), st, msg) for at, st, msg in wa.statuses],
               b_statuses=[(round(at - t0, 1), st, msg) for at, st, msg in wb.statuses])
        assert both_joined is not None and both_joined < 5.0
        for r in rec:
            assert r.fresh_after is not None and r.fresh_after < 5.0
        for w in (wa, wb):
            w.close()
    finally:
        svc.close()


def spoken(text, tmp_path):
    """The text spoken by espeak-ng (mono float32 at 48 kHz, scaled by 0.7); the
    test is skipped where espeak-ng is missing."""
    from speech import espeak
    try:
        return (espeak(text, tmp_path) * 0.7).astype(np.float32)
    except (FileNotFoundError, subprocess.CalledProcessError):
        pytest.skip("espeak-ng is not installed")


@pytest.mark.skipif(not FULL, reason="full reliability run only (make reliability)")
async def test_jitter_and_bursty_loss_call_quality(pool, relay, tmp_path):
    """60 s of speech with 40 +- 30 ms jitter and 5 % bursty loss on the
    sender's path, against the same call on a clean path: concealment and FEC
    counts, delay and wideband PESQ. The sender feeds its path statistics to its
    encoder, as the README shows."""
    from call_measure import pesq_wideband, signal_delay

    svc = relay.service
    text = ("The quick brown fox jumps over the lazy dog. A voice call over a network "
            "that loses packets and delivers them late still sounds clear. ") * 2
    pcm = spoken(text, tmp_path)
    seconds = 60.0
    results = {}
    for label, impaired in (("clean", False), ("impaired", True)):
        relay.reset()
        if impaired:
            relay.set(delay_ms=40, jitter_ms=30, burst=Bursty.from_loss(0.05, 2))
        a, wa = await join(pool, svc.gateway_url, relay.mint_token(f"a-{label}", rid=label))
        b, wb = await join(pool, svc.gateway_url, svc.mint_token(f"b-{label}", rid=label))
        way = OneWay(a, b, pcm, packet_loss_perc=15, feed_loss=True)
        await way.run(seconds)
        out = np.concatenate(way.played)
        ref = way.sent_signal(len(out))
        # PESQ of 8 s pieces, each aligned on its own: the jitter buffer moves
        # playback by whole frames now and then, which one alignment for the
        # whole minute would count as distortion
        piece, scores = 8 * 48000, []
        for k in range(len(ref) // piece - 1):
            r = ref[k * piece: (k + 1) * piece]
            window = out[k * piece: (k + 1) * piece + 48000]
            lag, _ = signal_delay(r, window)
            scores.append(pesq_wideband(r, window, lag))
        score = float(np.mean(scores))
        c = way.counters()
        results[label] = score
        report(f"60 s call, {label}", pesq=f"{score:.2f}",
               delay=f"{way.delay(0, float('inf')) * 1000:.0f} ms",
               received=f"{way.received}/{way.sent}",
               concealed=c.get("audio_lost", 0), fec=c.get("audio_lost_fec", 0),
               too_late=c.get("packets_too_late", 0), rewinds=c.get("rewinds", 0))
        a.close()
        b.close()
        for w in (wa, wb):
            w.close()
    # The floor the loss bench holds for twice this loss spread at random; the
    # gap to the clean call is in the report (a clean call scores ~4.5, so a
    # fixed gap would say more about the clean call than about this one).
    assert results["impaired"] >= 3.0, results


@pytest.mark.skipif(not FULL, reason="full reliability run only (make reliability)")
async def test_redundancy_under_bursty_loss(pool, relay, tmp_path):
    """60 s of speech with ~10 % loss in bursts of 3 UDP datagrams on average on
    the sender's path, the sender feeding its path statistics to its encoder: the
    default (redundancy following the expected loss) and redundancy pinned off.
    Wideband PESQ, frames concealed, the receiver's adaptive lead, and what went
    on the wire. QUIC often packs a copy with another block's datagram into one
    UDP datagram, so a burst of UDP datagrams here is an outage in time. The
    sender's measured loss counts lost UDP packets, not the datagrams packed in
    them: it stays near what the relay dropped. The receiver's lead grows once,
    early in the call, which costs the first 8 s piece; the call is long enough
    for the pieces after it to show the steady state."""
    from call_measure import pesq_wideband, signal_delay

    svc = relay.service
    text = ("Please call me back tomorrow afternoon, I will be in the office until five o'clock. "
            "My sister bought fresh bread, cheese and a bottle of milk at the market on Sunday. ") * 2
    pcm = spoken(text, tmp_path)
    seconds = 60.0
    results, concealed = {}, {}
    for label, rule in (("default", True), ("no copies", False)):
        relay.reset()
        relay.set("up", burst=Bursty.from_loss(0.10, 3))
        before = relay.stats()["up"]
        rid = label.replace(" ", "-")
        a, wa = await join(pool, svc.gateway_url, relay.mint_token(f"a-{rid}", rid=rid))
        b, wb = await join(pool, svc.gateway_url, svc.mint_token(f"b-{rid}", rid=rid))
        way = OneWay(a, b, pcm, feed_loss=True)
        if not rule:
            way.enc.pin_redundancy(False)
        await way.run(seconds)
        out = np.concatenate(way.played)
        ref = way.sent_signal(len(out))
        piece, scores = 8 * 48000, []  # pieces aligned on their own, as in the jitter test
        for k in range(len(ref) // piece - 1):
            r = ref[k * piece: (k + 1) * piece]
            window = out[k * piece: (k + 1) * piece + 48000]
            lag, _ = signal_delay(r, window)
            scores.append(pesq_wideband(r, window, lag))
        results[label] = float(np.mean(scores))
        c, stats, red = way.counters(), a.stats, way.enc.dump()["encoder"]["redundancy"]
        lead = {k: sum(d.dump()["decoder"]["lead"][k] for d in way.decoders.values())
                for k in ("holds", "extra_frames", "late_concealed")}
        concealed[label] = c.get("audio_lost", 0) - c.get("audio_lost_fec", 0)
        relay_up = relay.stats()["up"]
        dropped = (relay_up.lost - before.lost) / max(1, relay_up.received - before.received) * 100
        report(f"{seconds:.0f} s call, bursty loss, {label}", pesq=f"{results[label]:.2f}",
               pieces=" ".join(f"{x:.2f}" for x in scores),
               expected_loss=f"{way.enc.packet_loss_perc} %", copies=red["copies_sent"],
               dropped_on_path=f"{dropped:.1f} %", received=f"{way.received}/{way.sent}",
               lost=c.get("audio_lost", 0), fec=c.get("audio_lost_fec", 0),
               repeated=c.get("packets_repeated", 0), too_late=c.get("packets_too_late", 0),
               rewinds=c.get("rewinds", 0), accelerated=c.get("audio_voice_accelerated", 0),
               silence_accelerated=c.get("audio_silence_accelerated", 0), holds=lead["holds"],
               extra_lead=lead["extra_frames"], late_concealed=lead["late_concealed"],
               delay=f"{way.delay(0, float('inf')) * 1000:.0f} ms",
               udp_kbit_s=f"{stats.udp_tx_bytes * 8 / seconds / 1000:.1f}",
               udp_datagrams=stats.udp_tx_datagrams, tx_dropped=stats.datagrams_tx_dropped,
               congestion_events=stats.congestion_events, cwnd=stats.cwnd, udp_tx_loss=f"{stats.udp_tx_loss:.1f} %")
        a.close()
        b.close()
        for w in (wa, wb):
            w.close()
        # Datagrams in flight at the end, and the odd spurious loss, make up the tolerance.
        assert abs(stats.udp_tx_loss - dropped) < 3.0, (stats.udp_tx_loss, dropped)
    assert concealed["default"] < concealed["no copies"]


async def test_hostile_service_input(pool, room_service):
    """Malformed events and datagrams from the service leave a client's
    session as it was; a room stream announcing huge lengths may cost the
    session (the client joins again), never the process; a client pair in
    another room keeps hearing each other throughout."""
    svc = room_service
    a, wa = await join(pool, svc.gateway_url, svc.mint_token("a", rid="hostile"))
    c, _ = await join(pool, svc.gateway_url, svc.mint_token("c", rid="calm"))
    d, _ = await join(pool, svc.gateway_url, svc.mint_token("d", rid="calm"))
    peer = a.own_peer_id
    cd = OneWay(c, d, voice_like())
    harmless = [
        ("send_event", {"name": "PeerJoined", "fields": {"peer_id": "not a number"}}),
        ("send_event", {"name": "NoSuchEvent", "fields": {}}),
        ("send_event", {"name": "MessageReceived", "fields": {"sender_peer_id": -1, "message": [1] * 1000}}),
        ("send_datagram", {"data": b""}),
        ("send_datagram", {"data": b"\x00\xff" * 600}),
        ("send_datagram", {"data": os.urandom(900)}),
    ]
    fatal = [
        ("send_raw", {"data": b"\xdd\xff\xff\xff\xff"}),              # array announcing 4 G entries
        ("send_raw", {"data": b"\xc6\x7f\xff\xff\xff" + b"x" * 16}),  # bin announcing 2 GB
    ]

    async def attack():
        for op, args in harmless:
            await getattr(svc.aio, op)(peer_id=peer, room_id="hostile", **args)
            await asyncio.sleep(0.2)
        # a's session is still the one it had: a newcomer shows up in it
        b, _ = await join(pool, svc.gateway_url, svc.mint_token("b", rid="hostile"))
        deadline = time.monotonic() + WAIT
        while not any("PeerJoined" in ev and ev["PeerJoined"]["peer_id"] == b.own_peer_id for _, ev in wa.events):
            assert time.monotonic() < deadline, "a no longer hears its room"
            await asyncio.sleep(0.05)
        assert [st for _, st, _ in wa.statuses] == ["joining", "joined"] and a.own_peer_id == peer
        for op, args in fatal:
            try:
                await getattr(svc.aio, op)(peer_id=a.own_peer_id, room_id="hostile", **args)
            except Exception:     # a already left after the previous one
                pass
            await asyncio.sleep(0.5)

    await asyncio.gather(cd.run(5.0), attack())
    deadline = time.monotonic() + WAIT
    while not (wa.statuses and wa.statuses[-1][1] == "joined"):
        assert time.monotonic() < deadline, "a did not join again"
        await asyncio.sleep(0.05)
    report("hostile input", a_statuses=[(st, msg) for _, st, msg in wa.statuses], c_to_d=f"{cd.received}/{cd.sent}")
    assert cd.received > 0.9 * cd.sent
    wa.close()


@pytest.mark.skipif(SOAK_MINUTES <= 0, reason="soak only with SOAK_MINUTES (make reliability SOAK_MINUTES=30)")
async def test_soak(room_service_process):
    """Several rooms with voice both ways, sockets, encryption, joins and
    leaves, and one pool lifecycle a minute; RSS, threads and file
    descriptors sampled every minute stay flat after the warm-up."""
    svc = room_service_process
    samples = []
    t_end = time.monotonic() + SOAK_MINUTES * 60
    minute = 0
    while time.monotonic() < t_end:
        async with velk_voice.VelkConnectionPool() as pool:
            rooms = []
            for r in range(3):
                cipher = (lambda: velk_voice.VelkCipher("soak")) if r == 0 else (lambda: None)
                pair = []
                for who in ("x", "y"):
                    room, watch = await join(pool, svc.gateway_url, svc.mint_token(f"{who}{minute}", rid=f"soak{r}"),
                                             cipher=cipher())
                    pair.append((room, watch))
                rooms.append(pair)
            ways, sockets = [], []
            for (x, _), (y, _) in rooms:
                ways += [OneWay(x, y, voice_like()), OneWay(y, x, voice_like(f0=190))]
                sockets.append(x.create_socket(y.own_peer_id))
                for i in range(50):
                    sockets[-1].send(bytes(2000))
            await asyncio.gather(*(w.run(50.0) for w in ways))
            for pair in rooms:
                for room, watch in pair:
                    watch.close()
                    room.close()
        # Sockets and rooms outlive their pool, as an application's may.
        sockets.clear()
        rooms.clear()
        minute += 1
        await asyncio.sleep(1.0)
        figures = process_figures()
        samples.append(figures)
        report(f"soak minute {minute}", **figures, heard=sum(w.received for w in ways), sent=sum(w.sent for w in ways))
    warm = samples[min(2, len(samples) - 1):]
    report("soak", threads=[s["threads"] for s in samples], fds=[s["fds"] for s in samples],
           rss_mb=[round(s["rss_mb"], 1) for s in samples])
    assert len({s["threads"] for s in warm}) == 1 and len({s["fds"] for s in warm}) == 1
    assert warm[-1]["rss_mb"] - warm[0]["rss_mb"] < 5.0
