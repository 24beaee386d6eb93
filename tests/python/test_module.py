"""Module entry: exception type, enumeration convention, conversions, the
async bridge and log forwarding."""
import asyncio
import gc
import contextvars
import logging
import subprocess
import sys

import pytest

import velk_voice

testing = getattr(velk_voice, "_testing", None)
needs_hooks = pytest.mark.skipif(testing is None, reason="module built without test hooks")

PUBLIC_ORDER = [
    "VelkError", "VelkConnectionPool", "VelkRoom", "VelkConnectionStats", "VelkDatagram",
    "VelkDatagramStream", "VelkRpcStream", "VelkSocket", "VelkSocketInfo", "VelkSocketMessage",
    "VelkSocketStream", "VelkSocketType", "VelkEncoder", "VelkDecoder", "VelkAudioEncoderConfig",
    "VelkAudioDecoderConfig", "VelkPosition", "VelkPipeline", "VelkVadConfig", "VelkVadSensitivity",
    "VelkApmConfig", "VelkNoiseSuppressionLevel", "VelkGainControllerVersion", "VelkViConfig",
    "VelkEffectType", "VelkTokenGenerator", "VelkCipher", "VelkCryptoPeerStatus", "__version__",
]


def test_version_and_error_type():
    assert velk_voice.__version__ == "2.0.0"
    err = velk_voice.VelkError
    assert err.__name__ == "PyVelkError"
    assert err.__module__ == "velk_voice"
    assert err.__bases__ == (Exception,)
    assert "PyVelkError" in repr(err("x"))


def test_attributes_are_registered_in_order():
    names = [n for n in vars(velk_voice) if n in PUBLIC_ORDER]
    expected = [n for n in PUBLIC_ORDER if hasattr(velk_voice, n)]
    assert names == expected
    assert names[0] == "VelkError" and names[-1] == "__version__"


def test_reimport_keeps_the_same_exception_class():
    import importlib
    err = velk_voice.VelkError
    again = importlib.import_module("velk_voice")
    assert again.VelkError is err
    # a fresh interpreter sees the same names
    out = subprocess.run([sys.executable, "-c", "import velk_voice as v; print(v.VelkError.__qualname__)"],
                         capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "PyVelkError"


def test_enumeration_convention():
    T = velk_voice.VelkSocketType
    assert T.Reliable is T.Reliable
    assert T.Unreliable == 1 and int(T.Unreliable) == 1
    assert T.Reliable != T.Unreliable and T.Reliable == 0
    assert repr(T.Reliable) == "VelkSocketType.Reliable"
    assert (T.Reliable == "0") is False
    assert T.Reliable.__eq__("0") is NotImplemented
    assert hash(T.Unreliable) == hash(T.Unreliable)
    with pytest.raises(TypeError):
        T.Reliable < T.Unreliable
    with pytest.raises(TypeError):
        T()
    with pytest.raises(AttributeError):
        T.Reliable._value_ = 5


@needs_hooks
def test_errors_at_the_boundary():
    with pytest.raises(velk_voice.VelkError) as info:
        testing.raise_velk("something failed")
    assert info.value.args == ("something failed",)
    internal = testing.internal_error_type()
    assert issubclass(internal, BaseException) and not issubclass(internal, Exception)
    with pytest.raises(internal, match="defect"):
        testing.raise_internal("a defect")
    with pytest.raises(TypeError):
        testing.raise_velk(5)


@needs_hooks
@pytest.mark.parametrize("value", [
    {"a": [1, 2.5, "x", None, True], "b": {"c": []}},
    [(1, 2), {"k": False}],
    -(2**63), 2**64 - 1, "ünïcode", 0.0,
])
def test_json_conversion_round_trips(value):
    expected = value
    if isinstance(value, list):
        expected = [list(v) if isinstance(v, tuple) else v for v in value]
    assert testing.json_roundtrip(value) == expected


@needs_hooks
def test_json_conversion_errors():
    with pytest.raises(TypeError, match="unsupported type set"):
        testing.json_dump({1, 2})
    with pytest.raises(TypeError):
        testing.json_dump({1: "x"})
    with pytest.raises(Exception):
        testing.json_dump(2**64)
    with pytest.raises(TypeError, match="unsupported type bytes"):
        testing.json_dump([b"bytes"])


@needs_hooks
def test_awaitable_needs_a_running_loop():
    q = testing.Queue()
    with pytest.raises(RuntimeError):
        q.__anext__()


@needs_hooks
async def test_stream_delivers_in_order_and_ends():
    q = testing.Queue()
    q.push_many(list(range(100)))
    q.close()
    got = [v async for v in q]
    assert got == list(range(100))


@needs_hooks
async def test_cancelled_read_loses_no_item():
    q = testing.Queue()
    for _ in range(20):
        with pytest.raises(asyncio.TimeoutError):
            await asyncio.wait_for(q.__anext__(), timeout=0.001)
    q.push(1)
    q.push(2)
    # cancel reads racing with ready items: every item still arrives exactly once
    got = []
    for _ in range(50):
        fut = q.__anext__()
        fut.cancel()
    q.push(3)
    q.close()
    async for v in q:
        got.append(v)
    assert got == [1, 2, 3]


@needs_hooks
async def test_item_delivered_but_not_received_goes_back():
    # The coroutine awaiting an item can be cancelled in the very turn of the loop that set
    # the item as its result (asyncio.wait_for's time-out does this): the item goes back.
    q = testing.Queue()
    it = q.__anext__().__await__()
    fut = next(it)  # the pending Future the awaitable waits on
    q.push(7)
    while not fut.done():
        await asyncio.sleep(0.001)
    with pytest.raises(asyncio.CancelledError):
        it.throw(asyncio.CancelledError())
    # An awaitable dropped after its item was delivered gives it back as well. (A read that
    # finds an item queued takes it at once, so this one waits on a queue that is empty.)
    q2 = testing.Queue()
    aw = q2.__anext__()
    it = aw.__await__()
    fut = next(it)
    q2.push(8)
    while not fut.done():
        await asyncio.sleep(0.001)
    del it, aw
    gc.collect()
    q2.push(9)
    q.close()
    q2.close()
    assert [v async for v in q] == [7]
    assert [v async for v in q2] == [8, 9]


@needs_hooks
async def test_queued_items_are_read_without_a_future_or_a_wakeup():
    q = testing.Queue()
    q.push_many(list(range(1000)))
    before = testing.loop_wakeups()
    it = q.__anext__().__await__()
    with pytest.raises(StopIteration) as taken:
        next(it)  # returned at once: nothing to wait for
    assert taken.value.value == 0
    assert [await q.__anext__() for _ in range(999)] == list(range(1, 1000))
    assert testing.loop_wakeups() == before
    # Reads created but never awaited, or cancelled first, take nothing.
    q.push(1000)
    unawaited = [q.__anext__() for _ in range(3)]
    unawaited[0].cancel()
    del unawaited
    q.close()
    assert [v async for v in q] == [1000]


@needs_hooks
@pytest.mark.parametrize("burst,pause_us", [(1, 20), (64, 200)])
async def test_items_from_a_network_thread_survive_cancellation(burst, pause_us):
    """A thread outside Python pushes 0..n-1 while reads time out around it (some in the very
    turn their item arrives) and tasks are cancelled: every item arrives once, in order."""
    import random
    rnd = random.Random(burst)
    n = 4000
    q = testing.Queue()
    q.push_range_from_thread(n, burst, pause_us)
    got = []
    while True:
        roll = rnd.random()
        try:
            if roll < 0.45:
                got.append(await asyncio.wait_for(q.__anext__(), rnd.choice([0, 1e-5, 1e-4, 1e-3])))
            elif roll < 0.6:
                task = asyncio.ensure_future(q.__anext__())
                await asyncio.sleep(0)
                if task.cancel():
                    with pytest.raises(asyncio.CancelledError):
                        await task
                else:
                    got.append(task.result())
            else:
                got.append(await q.__anext__())
        except asyncio.TimeoutError:
            pass
        except StopAsyncIteration:
            break
    assert got == list(range(n))


@needs_hooks
async def test_completion_runs_in_copied_context_and_errors_map():
    var = contextvars.ContextVar("var", default="unset")
    var.set("caller")
    q = testing.Queue()
    fut = q.__anext__()
    seen = []
    fut.add_done_callback(lambda f: seen.append(var.get()))
    q.push(4)
    assert await fut == 4
    with pytest.raises(velk_voice.VelkError, match="^room has been closed$"):
        await testing.fail_velk("room has been closed")
    with pytest.raises(testing.internal_error_type(), match="bad state"):
        await testing.fail_internal("bad state")


@needs_hooks
async def test_many_ready_results_share_loop_wakeups():
    n = 2000
    queues = [testing.Queue() for _ in range(n)]
    futs = [q.__anext__() for q in queues]
    await asyncio.sleep(0.05)  # every read is waiting
    before = testing.loop_wakeups()
    for i, q in enumerate(queues):
        q.push(i)
    results = await asyncio.gather(*futs)
    assert results == list(range(n))
    wakeups = testing.loop_wakeups() - before
    assert wakeups < n / 4, f"{wakeups} wake-ups for {n} results"


@needs_hooks
async def test_awaitables_from_two_loops_in_two_threads():
    import threading

    results = {}

    def run(name):
        async def main():
            q = testing.Queue()
            q.push_many([1, 2, 3])
            q.close()
            results[name] = [v async for v in q]
        asyncio.run(main())

    threads = [threading.Thread(target=run, args=(i,)) for i in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert results == {i: [1, 2, 3] for i in range(4)}


@needs_hooks
def test_a_closed_loop_strands_no_item():
    """A read left waiting on a loop that was closed without cancelling it takes nothing:
    what arrives afterwards goes to the next loop that reads."""
    q = testing.Queue()

    async def read():
        return await q.__anext__()

    old = asyncio.new_event_loop()
    pending = old.create_task(read())
    old.run_until_complete(asyncio.sleep(0.02))  # the read waits
    old.close()
    q.push_range_from_thread(500, 50, 100)

    async def main():
        return [v async for v in q]

    assert asyncio.run(main()) == list(range(500))
    assert not pending.done()


@needs_hooks
def test_log_records_reach_python_logging(caplog):
    import time
    logger = logging.getLogger("velk_voice")
    old = logger.level
    logger.setLevel(logging.DEBUG)
    try:
        with caplog.at_level(logging.DEBUG, logger="velk_voice"):
            time.sleep(0.4)  # the forwarder picks up the new level
            testing.log("room", 10, "debug line")
            testing.log("room", 40, "error line")
            deadline = time.monotonic() + 5
            while time.monotonic() < deadline and len([r for r in caplog.records if r.name == "velk_voice.room"]) < 2:
                time.sleep(0.02)
        recs = [(r.name, r.levelno, r.getMessage()) for r in caplog.records if r.name == "velk_voice.room"]
        assert ("velk_voice.room", logging.DEBUG, "debug line") in recs
        assert ("velk_voice.room", logging.ERROR, "error line") in recs
    finally:
        logger.setLevel(old)


def test_nothing_is_printed_by_default():
    code = ("import velk_voice, time\n"
            "t = getattr(velk_voice, '_testing', None)\n"
            "t and t.log('room', 40, 'should not print')\n"
            "time.sleep(0.5)\n")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout == "" and out.stderr == ""
