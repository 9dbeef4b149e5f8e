"""qelkit: the calls around qel's fixed surface, on qel's own objects."""

import asyncio
import errno
import os
import shutil
import subprocess
import textwrap
import time

import pytest

import qel
import qelkit
import qelkit.aio
from qelkit import _native

from qeltest import (
    JOIN_TIMEOUT, LINUX_ONLY, ON_LINUX, ON_WINDOWS, Call, nonce_packet, observe, record_bytes, run_python,
    sample_packet,
)

# A signal handler must run, and KeyboardInterrupt reach the main thread,
# within this time of the signal; the tests allow a loaded machine more.
SIGNAL_BOUND = 1.0


# --- the calls ------------------------------------------------------------------------

def test_write_returns_the_version_and_read_does_not_wait(slate):
    assert returns(qelkit.read_slot, slate, 3)[1] == 0
    packet, version = qelkit.read_slot(slate, 3)
    assert record_bytes(packet) == bytes(64)
    assert [qelkit.write_slot(slate, 3, nonce_packet(n)) for n in (1, 2)] == [1, 2]
    slate.write_slot(3, nonce_packet(3))
    packet, version = qelkit.read_slot(slate, 3)
    assert version == 3 and observe(packet) == observe(nonce_packet(3))


def test_wait_for_slot_matches_the_method(name, slate):
    slate.write_slot(5, nonce_packet(5))
    by_name = qelkit.wait_for_slot(name, 5, 0)
    by_object = qelkit.wait_for_slot(slate, 5, 0)
    by_method = slate.wait_for_slot(5, 0)
    assert by_name[1] == by_object[1] == by_method[1] == 1
    assert observe(by_name[0]) == observe(by_object[0]) == observe(by_method[0])
    # The wrap-aware comparison: a waiter that saw the top value sees 1 as newer.
    assert qelkit.wait_for_slot(slate, 5, 0xFFFFFFFF)[1] == 1


@pytest.mark.parametrize("slot_id, last_seen", [(100, 0), (-1, 0), ("1", 0), (1.0, 0), (0, -1), (0, 2**32), (0, None)])
def test_bad_arguments_fail_as_the_method_does(slate, slot_id, last_seen):
    with pytest.raises(Exception) as method:
        slate.wait_for_slot(slot_id, last_seen)
    with pytest.raises(Exception) as function:
        qelkit.wait_for_slot(slate, slot_id, last_seen, timeout=0)
    assert (type(function.value), str(function.value)) == (type(method.value), str(method.value))


@pytest.mark.parametrize("call", [
    lambda s: qelkit.wait_for_slot(object(), 0, 0),
    lambda s: qelkit.read_slot(b"name", 0),
    lambda s: qelkit.write_slot(s, 0, object()),
    lambda s: qelkit.packet_bytes(s),
    lambda s: qelkit.wait_any(s, [1, 2]),
])
def test_objects_of_other_types_are_refused(slate, call):
    with pytest.raises(TypeError):
        call(slate)


def test_the_slate_access_state_is_the_methods(name, slate):
    waiting = Call(qelkit.wait_for_slot, slate, 7, 0)
    deadline = time.monotonic() + JOIN_TIMEOUT
    while True:  # held shared by the wait: an exclusive write is refused
        try:
            slate.write_slot(7, sample_packet())
        except RuntimeError:
            break
        assert time.monotonic() < deadline, "the wait never took the slate"
    qelkit.write_slot(name, 7, sample_packet())  # another object of the name
    assert waiting.join()[1] >= 1


@pytest.mark.parametrize("timeout", [0, 0.05])
def test_timeout(slate, timeout):
    started = time.monotonic()
    with pytest.raises(TimeoutError):
        qelkit.wait_for_slot(slate, 1, 0, timeout=timeout)
    with pytest.raises(TimeoutError):
        qelkit.wait_any(slate, {1: 0, 2: 0}, timeout=timeout)
    assert time.monotonic() - started < 5


@pytest.mark.parametrize("timeout, error", [(-1, ValueError), (float("nan"), ValueError), ("1", TypeError)])
def test_bad_timeouts(slate, timeout, error):
    with pytest.raises(error):
        qelkit.wait_for_slot(slate, 1, 0, timeout=timeout)


def test_wait_any_takes_turns(slate):
    for slot_id in (10, 20, 30):
        slate.write_slot(slot_id, nonce_packet(slot_id))
    watched = {30: 0, 10: 0, 20: 0, 40: 0}
    given = [qelkit.wait_any(slate, watched)[0] for _ in range(6)]
    # Round robin in slot order from the one given last, whatever came first.
    assert sorted(given[:3]) == [10, 20, 30] and given[3:] == given[:3]
    slot_id, packet, version = qelkit.wait_any(slate, {40: 0, 20: 0}, timeout=1)
    assert (slot_id, version) == (20, 1) and observe(packet) == observe(nonce_packet(20))


def test_wait_any_wakes_on_any_slot(name, slate):
    waiting = Call(qelkit.wait_any, slate, {slot_id: 0 for slot_id in range(100)})
    assert waiting.still_waiting()
    qelkit.write_slot(name, 77, sample_packet())
    assert waiting.join()[0] == 77


# An idle wait sleeps in the kernel: this bound, far above its cost, only
# catches a wait that spins or wakes in a tight loop.
IDLE_CPU_BOUND = 0.2


def test_idle_wait_any_sleeps(slate):
    def idle():
        started = time.thread_time()
        with pytest.raises(TimeoutError):
            qelkit.wait_any(slate, {slot_id: 0 for slot_id in range(100)}, timeout=2.0)
        return time.thread_time() - started

    spent = Call(idle).join()
    assert spent < IDLE_CPU_BOUND * 2.0, f"an idle wait_any used {spent / 2.0:.0%} of a CPU"


@pytest.mark.parametrize("versions, error", [({}, ValueError), ({100: 0}, ValueError), ({"a": 0}, TypeError), (7, TypeError)])
def test_wait_any_bad_versions(slate, versions, error):
    with pytest.raises(error):
        qelkit.wait_any(slate, versions, timeout=0)


# --- bytes and pickling ---------------------------------------------------------------

def test_packet_bytes_round_trip():
    packet = sample_packet()
    data = qelkit.packet_bytes(packet)
    assert data == record_bytes(packet)
    for given in (data, bytearray(data), memoryview(data)):
        assert observe(qelkit.packet_from_bytes(given)) == observe(packet)


@pytest.mark.parametrize("data, error", [(b"", ValueError), (bytes(63), ValueError), (bytes(65), ValueError),
                                         ("x" * 64, TypeError), (64, TypeError), (None, TypeError)],
                         ids=["empty", "63 bytes", "65 bytes", "str", "int", "None"])
def test_packet_from_bytes_refuses(data, error):
    with pytest.raises(error):
        qelkit.packet_from_bytes(data)


def run_child(code, *args):
    return run_python(textwrap.dedent(code), *args)


def test_pickling_is_explicit_and_idempotent():
    done = run_child("""
        import copyreg, pickle, qel, qelkit, qelkit.aio
        packet = qel.compress_sparse([2.0] * 128, 1.0, 9)
        assert qel.PyQelPacket not in copyreg.dispatch_table, "registered by an import"
        qelkit.enable_pickling()
        qelkit.enable_pickling()
        copy = pickle.loads(pickle.dumps(packet))
        assert qelkit.packet_bytes(copy) == qelkit.packet_bytes(packet)
        print("ok")
    """)
    assert done.stdout.strip() == "ok", done.stderr


def test_a_process_pool_returns_packets():
    # In a child: pickling, once enabled, stays enabled for the process.
    done = run_child("""
        import concurrent.futures
        import qel, qelkit
        if __name__ == "__main__":
            qelkit.enable_pickling()
            vectors = [[float(n)] * 128 for n in range(1, 4)]
            with concurrent.futures.ProcessPoolExecutor(1, initializer=qelkit.enable_pickling) as pool:
                packets = list(pool.map(qel.compress_sparse, vectors, [0.5] * 3, [1, 2, 3], timeout=40))
            here = [qel.compress_sparse(v, 0.5, n) for v, n in zip(vectors, [1, 2, 3])]
            print([qelkit.packet_bytes(p) for p in packets] == [qelkit.packet_bytes(p) for p in here])
    """)
    assert done.stdout.strip() == "True", done.stderr


# --- signals, in children ---------------------------------------------------------------

SIGNAL_CHILD = """
    import os, signal, sys, threading, time
    import qel, qelkit
    slate = qel.PySharedSlate(sys.argv[1])
    call = sys.argv[2]
    handled = []
    signal.signal(signal.SIGTERM, lambda *_: handled.append(time.monotonic()))
    def send(sig):
        time.sleep(0.3)
        sent.append(time.monotonic())
        os.kill(os.getpid(), sig)
    waits = {
        "wait_for_slot": lambda: qelkit.wait_for_slot(slate, 1, 0, timeout=2.5),
        "wait_any": lambda: qelkit.wait_any(slate, {1: 0, 2: 0}, timeout=2.5),
    }
    sent = []
    threading.Thread(target=send, args=(signal.SIGTERM,)).start()
    try:
        waits[call]()
    except TimeoutError:
        pass
    print("handler", handled[0] - sent[0])
    sent = []
    threading.Thread(target=send, args=(signal.SIGINT,)).start()
    try:
        waits[call]()
    except KeyboardInterrupt:
        print("interrupt", time.monotonic() - sent[0])
    # and the wait can be made again
    threading.Timer(0.2, lambda: qelkit.write_slot(sys.argv[1], 1, qel.compress_sparse([1.0] * 128, 0.5, 1))).start()
    print("again", waits[call]()[-1])
"""


@pytest.mark.skipif(ON_WINDOWS, reason="POSIX signals; the console path is tested below")
@pytest.mark.parametrize("call", ["wait_for_slot", "wait_any"])
def test_signals_reach_a_waiting_main_thread(names, call):
    done = run_child(SIGNAL_CHILD, names.new(), call)
    lines = dict(line.split() for line in done.stdout.splitlines())
    assert set(lines) == {"handler", "interrupt", "again"}, done.stderr
    assert float(lines["handler"]) < SIGNAL_BOUND and float(lines["interrupt"]) < SIGNAL_BOUND
    assert lines["again"] == "1"


def test_a_console_event_wakes_the_main_wait_which_goes_on(name):
    """The Windows console handler's path: the main thread's wait wakes, runs
    the signal handlers (none tripped here) and waits on; the handler answers
    False so that the interpreter's own handler runs after it."""
    done = run_child("""
        import sys, threading, time
        import qel, qelkit
        from qelkit import _native
        answers = []
        def poke():
            time.sleep(0.2)
            answers.append(_native._console_event(0))
            time.sleep(0.2)
            qelkit.write_slot(sys.argv[1], 9, qel.compress_sparse([1.0] * 128, 0.5, 1))
        threading.Thread(target=poke).start()
        print(qelkit.wait_for_slot(sys.argv[1], 9, 0, timeout=20)[1], answers)
    """, name)
    assert done.stdout.split() == ["1", "[False]"], done.stderr


# --- asyncio --------------------------------------------------------------------------

def test_aio_waits_time_out_cancel_and_return(slate):
    async def main():
        slate.write_slot(4, sample_packet())
        assert (await qelkit.aio.wait_for_slot(slate, 4, 0))[1] == 1
        with pytest.raises(TimeoutError):
            async with asyncio.timeout(0.1):
                await qelkit.aio.wait_any(slate, {5: 0, 6: 0})
        with pytest.raises(TimeoutError):
            await qelkit.aio.wait_for_slot(slate, 5, 0, timeout=0.05)
        task = asyncio.ensure_future(qelkit.aio.wait_for_slot(slate, 5, 0))
        await asyncio.sleep(0.1)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        # The cancelled wait is gone: the slate is free for an exclusive write.
        slate.write_slot(5, sample_packet())
        got = await asyncio.gather(qelkit.aio.wait_for_slot(slate, 5, 0), qelkit.aio.wait_any(slate, {5: 0}))
        assert [g[-1] for g in got] == [1, 1]

    asyncio.run(main())


def test_asyncio_run_returns_with_waits_in_progress(name):
    done = run_child("""
        import asyncio, sys, time
        import qelkit.aio
        ended = []
        async def main():
            for slot_id in range(3):
                asyncio.ensure_future(qelkit.aio.wait_for_slot(sys.argv[1], slot_id, 0))
            await asyncio.sleep(0.2)
            ended.append(time.monotonic())
        asyncio.run(main())
        print(time.monotonic() - ended[0])
    """, name)
    assert done.returncode == 0, done.stderr
    assert float(done.stdout) < SIGNAL_BOUND


# --- remove ---------------------------------------------------------------------------

@pytest.mark.skipif(not ON_LINUX, reason=LINUX_ONLY)
def test_remove(names):
    name = names.new()
    done = run_child("import qel, sys; qel.PySharedSlate(sys.argv[1])", name)
    assert done.returncode == 0, done.stderr
    qelkit.remove(name)
    with pytest.raises(FileNotFoundError):
        qelkit.remove(name)
    qel.PySharedSlate(name)  # this process holds it now
    with pytest.raises(OSError) as held:
        qelkit.remove(name)
    assert held.value.errno == errno.EBUSY


# --- one core, one build --------------------------------------------------------------

def test_another_build_of_qel_is_refused():
    done = run_child("""
        import qel
        qel.__doc__ = qel.__doc__.replace("+", "+0", 1)
        try:
            import qelkit
        except ImportError as error:
            print(error)
    """)
    assert "one build" in done.stdout, (done.stdout, done.stderr)


@pytest.mark.skipif(not ON_LINUX or shutil.which("nm") is None, reason="reads ELF symbol tables with nm")
def test_each_library_exports_only_its_entry_points():
    site = os.path.dirname(qel.__file__)
    modules = {qel.__file__: {"PyInit_qel"}, _native.__file__: {"PyInit__native"}}
    for path, expected in modules.items():
        assert dynamic_symbols(path) == expected, path
    core = os.path.join(site, "libqelcore.so")
    symbols = dynamic_symbols(core, demangle=True)
    assert symbols and all(s.startswith("qel::core::") for s in symbols), symbols


def dynamic_symbols(path, demangle=False):
    listing = subprocess.run(["nm", "-D", "--defined-only", *(["-C"] if demangle else []), path],
                             capture_output=True, text=True, check=True, timeout=30).stdout
    return {line.split(maxsplit=2)[2] for line in listing.splitlines() if line.count(" ") >= 2}


@pytest.mark.skipif(not ON_LINUX, reason="reads /proc/self/maps")
def test_one_core_in_the_process():
    with open("/proc/self/maps") as maps:
        cores = {line.split()[-1] for line in maps if "qelcore" in line}
    assert len(cores) == 1, cores


def returns(fn, *args):
    return Call(fn, *args).join(5.0)
