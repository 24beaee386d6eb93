"""The impairment relay itself: its loss statistics with a seed, and real
forwarding through it on loopback (per-client upstream sockets, delay and
reordering, blackouts scripted over time, rate limit)."""

import random
import socket
import time

import pytest

from impairment_relay import Bursty, ImpairmentRelay, Link, _Direction


def run_plan(link, n=20000, seed=1, size=100):
    d = _Direction(link, random.Random(seed))
    outcomes = [d.decide(bytes(size), now=i * 0.02) for i in range(n)]
    return d, outcomes


def burst_lengths(outcomes):
    runs, current = [], 0
    for out in outcomes:
        if not out:
            current += 1
        elif current:
            runs.append(current)
            current = 0
    return runs


@pytest.mark.parametrize("link, loss, mean_burst", [
    (Link(loss=0.05), 0.05, 1.05),
    (Link(burst=Bursty.from_loss(0.3, 4)), 0.3, 4.0),
    (Link(burst=Bursty.from_loss(0.05, 2)), 0.05, 2.0),
    (Link(loss=0.1, burst=Bursty.from_loss(0.1, 3)), 0.19, None),
])
def test_loss_statistics(link, loss, mean_burst):
    d, outcomes = run_plan(link)
    rate = d.counters.lost / len(outcomes)
    assert rate == pytest.approx(loss, abs=0.02)
    if mean_burst is not None:
        runs = burst_lengths(outcomes)
        assert sum(runs) / len(runs) == pytest.approx(mean_burst, rel=0.15)
    assert d.counters.passed + d.counters.lost == len(outcomes)
    # the same seed makes the same choices
    assert [bool(o) for o in run_plan(link)[1]] == [bool(o) for o in outcomes]
    assert [bool(o) for o in run_plan(link, seed=2)[1]] != [bool(o) for o in outcomes]


def test_bursty_parameters():
    b = Bursty.from_loss(0.3, 4)
    assert b.mean_loss == pytest.approx(0.3) and b.p_bg == 0.25
    for bad in [(1.0, 4), (0.3, 0.5), (-0.1, 2)]:
        with pytest.raises(ValueError):
            Bursty.from_loss(*bad)


def test_duplication_corruption_jitter_rate():
    d, outcomes = run_plan(Link(duplicate=0.1, corrupt=0.2, delay_ms=40, jitter_ms=30), n=5000)
    c = d.counters
    assert c.duplicated / 5000 == pytest.approx(0.1, abs=0.02)
    assert c.corrupted / c.passed == pytest.approx(0.2, abs=0.03)
    changed = sum(pkt != bytes(100) for out in outcomes for _, pkt in out)
    assert changed == c.corrupted
    delays = [delay for out in outcomes for delay, _ in out]
    assert 0.010 <= min(delays) < 0.012 and 0.068 < max(delays) <= 0.070

    # 100-byte packets every 20 ms against 20 kbit/s (40 kbit/s offered) and a 100 ms queue:
    # about half pass and the queue never holds more than its limit
    d, outcomes = run_plan(Link(rate_kbps=20, queue_ms=100), n=1000)
    assert d.counters.rate_dropped / 1000 == pytest.approx(0.5, abs=0.05)
    assert max(delay for out in outcomes for delay, _ in out) <= 0.1 + 0.04


class Echo:
    """A UDP echo service on loopback that records the source ports it saw."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.settimeout(0.2)
        self.port = self.sock.getsockname()[1]
        self.sources = set()

    def pump(self, seconds):
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            try:
                data, addr = self.sock.recvfrom(2048)
            except socket.timeout:
                continue
            self.sources.add(addr)
            self.sock.sendto(data, addr)


def client(relay):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.settimeout(0.05)
    s.connect(("127.0.0.1", relay.port))
    return s


def drain(sock, seconds):
    got, end = [], time.monotonic() + seconds
    while time.monotonic() < end:
        try:
            got.append(sock.recv(2048))
        except socket.timeout:
            pass
    return got


def test_forwarding_through_sockets():
    echo = Echo()
    import threading
    stop = threading.Event()
    t = threading.Thread(target=lambda: [echo.pump(0.1) for _ in iter(stop.is_set, True)], daemon=True)
    t.start()
    with ImpairmentRelay(("127.0.0.1", echo.port), seed=3).start() as relay:
        a, b = client(relay), client(relay)
        a.send(b"a0")
        b.send(b"b0")
        assert drain(a, 0.3) == [b"a0"] and drain(b, 0.3) == [b"b0"]
        assert len(echo.sources) == 2 and relay.address == f"127.0.0.1:{relay.port}"

        # jitter reorders (only on the way up; the echo keeps the order it got)
        relay.set("up", delay_ms=30, jitter_ms=25)
        for i in range(40):
            a.send(b"%02d" % i)
            time.sleep(0.002)
        got = drain(a, 0.5)
        assert sorted(got) == [b"%02d" % i for i in range(40)] and got != sorted(got)
        relay.reset()

        # a scripted blackout: nothing passes during it, everything after it
        relay.script([(0.0, {"blackout": True}), (0.4, {"blackout": False})])
        time.sleep(0.05)
        a.send(b"lost")
        assert drain(a, 0.3) == []
        time.sleep(0.15)
        a.send(b"back")
        assert drain(a, 0.3) == [b"back"]
        s = relay.stats()
        assert s["up"].blacked_out == 1 and s["up"].passed >= 43
        with pytest.raises(TypeError):
            relay.set(lossy=1)
        with pytest.raises(ValueError):
            relay.set("sideways", loss=0.1)
    stop.set()
    t.join()
