"""Cross-process ping-pong of a 64-byte message: qel against what the standard
library offers and the peers a user would pick instead (posix_ipc semaphores,
iceoryx2, pyzmq, when installed), and the Python-level floor. Each transport
runs an echo server in a child process; the parent times every round trip."""

from __future__ import annotations

import ctypes
import os
import socket
import tempfile
from multiprocessing import shared_memory

import qel
import qelkit

from bench import floor
from bench.common import (CTX, MESSAGE, PING_SLOT, PONG_SLOT, STOP_ANCHOR, STOP_MESSAGE, BusyProcess, Placement,
                          cpu_time_ns, pin, slate_name, stop_process)
from bench.stats import round_trips_ns


def _recv_exact(sock: socket.socket, size: int) -> bytes:
    data = sock.recv(size)
    while len(data) < size:
        more = sock.recv(size - len(data))
        if not more:
            raise EOFError
        data += more
    return data


def _read_exact(fd: int, size: int) -> bytes:
    data = os.read(fd, size)
    while len(data) < size:
        more = os.read(fd, size - len(data))
        if not more:
            raise EOFError
        data += more
    return data


def slot_round_trips_ns(write, wait, packet, seen: int, rounds: int) -> tuple[list[int], int]:
    """A ping through PING_SLOT and its pong back, `rounds` times, with the
    write and wait calls of a slate: the samples and the version last seen."""

    def round_trip() -> None:
        nonlocal seen
        write(PING_SLOT, packet)
        _, seen = wait(PONG_SLOT, seen)

    return round_trips_ns(round_trip, rounds), seen


class Transport:
    name = ""

    def start(self) -> None:
        self.process = CTX.Process(target=self.serve, daemon=True)
        self.process.start()

    def serve(self) -> None:
        raise NotImplementedError

    def batch(self, rounds: int) -> list[int]:
        raise NotImplementedError

    def close(self) -> None:
        self.send_stop()
        stop_process(self.process)

    def send_stop(self) -> None:
        raise NotImplementedError


class QelSlate(Transport):
    name = "qel write_slot/wait_for_slot"

    def __init__(self, extra_slates: int = 0) -> None:
        self.slate = slate_name(f"pingpong-{os.getpid()}")
        self.extra_slates = extra_slates
        self.packet = qel.compress_sparse([float(b) - 32.0 for b in MESSAGE], 16.0, 7)
        self.seen = 0
        self.writes = 0

    def _open_extra(self) -> list:
        # Other slates held open by the process (the ping-pong slate is one of them).
        return [qel.PySharedSlate(f"{self.slate}-x{i}") for i in range(max(0, self.extra_slates - 1))]

    def serve(self) -> None:
        keep = self._open_extra()  # noqa: F841 (held open for the run)
        slate = qel.PySharedSlate(self.slate)
        seen = 0
        while True:
            packet, seen = slate.wait_for_slot(PING_SLOT, seen)
            if packet.anchor_id == STOP_ANCHOR:
                return
            slate.write_slot(PONG_SLOT, packet)

    def start(self) -> None:
        self.keep = self._open_extra()
        self.handle = qel.PySharedSlate(self.slate)
        super().start()

    def batch(self, rounds: int) -> list[int]:
        samples, self.seen = slot_round_trips_ns(self.handle.write_slot, self.handle.wait_for_slot, self.packet,
                                                 self.seen, rounds)
        return samples

    def send_stop(self) -> None:
        self.handle.write_slot(PING_SLOT, qel.compress_sparse([], 0.0, STOP_ANCHOR))


class QelkitSlate(QelSlate):
    """The same ping-pong through qelkit.wait_for_slot on both sides, to price
    its time-out and signal handling against the method."""
    name = "qelkit.wait_for_slot"

    def serve(self) -> None:
        slate = qel.PySharedSlate(self.slate)
        seen = 0
        while True:
            packet, seen = qelkit.wait_for_slot(slate, PING_SLOT, seen)
            if packet.anchor_id == STOP_ANCHOR:
                return
            slate.write_slot(PONG_SLOT, packet)

    def batch(self, rounds: int) -> list[int]:
        write, wait, slate, packet, seen = self.handle.write_slot, qelkit.wait_for_slot, self.handle, self.packet, self.seen

        def round_trip() -> None:
            nonlocal seen
            write(PING_SLOT, packet)
            _, seen = wait(slate, PONG_SLOT, seen)

        samples = round_trips_ns(round_trip, rounds)
        self.seen = seen
        return samples


class MpPipe(Transport):
    name = "multiprocessing.Pipe"

    def __init__(self) -> None:
        self.mine, self.theirs = CTX.Pipe()

    def serve(self) -> None:
        conn = self.theirs
        while (message := conn.recv_bytes()) != STOP_MESSAGE:
            conn.send_bytes(message)

    def batch(self, rounds: int) -> list[int]:
        send, recv = self.mine.send_bytes, self.mine.recv_bytes

        def round_trip() -> None:
            send(MESSAGE)
            recv()

        return round_trips_ns(round_trip, rounds)

    def send_stop(self) -> None:
        self.mine.send_bytes(STOP_MESSAGE)


class MpQueue(Transport):
    name = "multiprocessing.Queue"

    def __init__(self) -> None:
        self.requests, self.replies = CTX.Queue(), CTX.Queue()

    def serve(self) -> None:
        while (message := self.requests.get()) != STOP_MESSAGE:
            self.replies.put(message)

    def batch(self, rounds: int) -> list[int]:
        put, get = self.requests.put, self.replies.get

        def round_trip() -> None:
            put(MESSAGE)
            get()

        return round_trips_ns(round_trip, rounds)

    def send_stop(self) -> None:
        self.requests.put(STOP_MESSAGE)


class _SharedMemory(Transport):
    """Ping in bytes 0..63, pong in 64..127, a stop flag at 128."""

    def __init__(self) -> None:
        self.shm = shared_memory.SharedMemory(create=True, size=192)

    def close(self) -> None:
        super().close()
        self.shm.close()
        self.shm.unlink()


class ShmEvent(_SharedMemory):
    name = "shared_memory + Event"

    def __init__(self) -> None:
        super().__init__()
        self.ping, self.pong = CTX.Event(), CTX.Event()

    def serve(self) -> None:
        buf, ping, pong = self.shm.buf, self.ping, self.pong
        while True:
            ping.wait()
            ping.clear()
            if buf[128]:
                return
            buf[64:128] = buf[0:64]
            pong.set()

    def batch(self, rounds: int) -> list[int]:
        buf, ping, pong = self.shm.buf, self.ping, self.pong

        def round_trip() -> None:
            buf[0:64] = MESSAGE
            ping.set()
            pong.wait()
            pong.clear()
            bytes(buf[64:128])

        return round_trips_ns(round_trip, rounds)

    def send_stop(self) -> None:
        self.shm.buf[128] = 1
        self.ping.set()


class ShmSemaphore(_SharedMemory):
    name = "shared_memory + Semaphore"

    def __init__(self) -> None:
        super().__init__()
        self.ping, self.pong = CTX.Semaphore(0), CTX.Semaphore(0)

    def serve(self) -> None:
        buf, ping, pong = self.shm.buf, self.ping, self.pong
        while True:
            ping.acquire()
            if buf[128]:
                return
            buf[64:128] = buf[0:64]
            pong.release()

    def batch(self, rounds: int) -> list[int]:
        buf, ping, pong = self.shm.buf, self.ping, self.pong

        def round_trip() -> None:
            buf[0:64] = MESSAGE
            ping.release()
            pong.acquire()
            bytes(buf[64:128])

        return round_trips_ns(round_trip, rounds)

    def send_stop(self) -> None:
        self.shm.buf[128] = 1
        self.ping.release()


class ShmPosixSemaphore(_SharedMemory):
    name = "shared_memory + posix_ipc.Semaphore"

    def __init__(self) -> None:
        import posix_ipc

        super().__init__()
        self.ping = posix_ipc.Semaphore(None, posix_ipc.O_CREX)
        self.pong = posix_ipc.Semaphore(None, posix_ipc.O_CREX)

    serve = ShmSemaphore.serve
    batch = ShmSemaphore.batch
    send_stop = ShmSemaphore.send_stop

    def close(self) -> None:
        super().close()
        for semaphore in (self.ping, self.pong):
            semaphore.unlink()
            semaphore.close()


class _Message(ctypes.Structure):
    _fields_ = [("data", ctypes.c_uint8 * 64)]


class Iceoryx2(Transport):
    """Publish-subscribe of a 64-byte sample each way. Blocking: the receiver
    sleeps on an event service that the sender notifies after each sample.
    Polling: the receiver polls its subscriber and never sleeps."""

    def __init__(self, blocking: bool) -> None:
        self.blocking = blocking
        self.name = "iceoryx2 pub/sub + event" if blocking else "iceoryx2 pub/sub, polling (never sleeps)"
        self.service = f"qel-bench-{os.getpid()}-{id(self)}"
        self.ready, self.ready_child = CTX.Pipe()

    def _ports(self, receive: str, send: str):
        import iceoryx2 as iox2

        iox2.set_log_level(iox2.LogLevel.Error)  # not a line per process about its default config
        node = iox2.NodeBuilder.new().create(iox2.ServiceType.Ipc)

        def pubsub(tag):
            return node.service_builder(iox2.ServiceName.new(f"{self.service}/{tag}")).publish_subscribe(
                _Message).open_or_create()

        def event(tag):
            return node.service_builder(iox2.ServiceName.new(f"{self.service}/{tag}/event")).event().open_or_create()

        subscriber = pubsub(receive).subscriber_builder().create()
        publisher = pubsub(send).publisher_builder().create()
        listener = event(receive).listener_builder().create() if self.blocking else None
        notifier = event(send).notifier_builder().create() if self.blocking else None
        return node, subscriber, publisher, listener, notifier

    def _exchange(self, ports):
        _, subscriber, publisher, listener, notifier = ports
        receive, send_copy = subscriber.receive, publisher.send_copy
        if self.blocking:
            notify, wait = notifier.notify, listener.blocking_wait

            def send(message):
                send_copy(message)
                notify()

            def recv():
                while (sample := receive()) is None:
                    wait()
                return bytes(sample.payload().contents.data)
        else:
            def send(message):
                send_copy(message)

            def recv():
                while (sample := receive()) is None:
                    pass
                return bytes(sample.payload().contents.data)
        return send, recv

    def serve(self) -> None:
        ports = self._ports("ping", "pong")
        self.ready_child.send(True)
        self.ready_child.recv()  # the parent's ports exist
        ports[2].update_connections()
        send, recv = self._exchange(ports)
        while (message := recv()) != STOP_MESSAGE:
            send(_Message.from_buffer_copy(message))

    def start(self) -> None:
        super().start()
        self.ready.recv()
        self.ports = self._ports("pong", "ping")
        self.ports[2].update_connections()
        self.ready.send(True)
        self.send, self.recv = self._exchange(self.ports)

    def batch(self, rounds: int) -> list[int]:
        send, recv, message = self.send, self.recv, _Message.from_buffer_copy(MESSAGE)

        def round_trip() -> None:
            send(message)
            recv()

        return round_trips_ns(round_trip, rounds)

    def send_stop(self) -> None:
        self.send(_Message.from_buffer_copy(STOP_MESSAGE))


class PythonFloor(Transport):
    """The qel loop against the no-op extension of bench/python_floor.c:
    handing the CPU over between looks where both sides share one, spinning
    where each has its own."""

    def __init__(self, mode: str) -> None:
        self.floor = floor.load_python_floor()
        self.floor.set_mode(mode)
        self.name = PYTHON_FLOOR_NAMES[mode]
        self.packet = qel.compress_sparse([float(b) - 32.0 for b in MESSAGE], 16.0, 7)
        self.seen = 0

    def serve(self) -> None:
        write, wait = self.floor.write, self.floor.wait
        reply, seen = self.packet, 0
        while True:
            packet, seen = wait(PING_SLOT, seen)
            if packet is None:
                return
            write(PONG_SLOT, reply)

    def batch(self, rounds: int) -> list[int]:
        samples, self.seen = slot_round_trips_ns(self.floor.write, self.floor.wait, self.packet, self.seen, rounds)
        return samples

    def send_stop(self) -> None:
        self.floor.write(PING_SLOT, None)


PYTHON_FLOOR_NAMES = {"yield": "Python floor: same loop, no-op extension, yield",
                      "spin": "Python floor: same loop, no-op extension, spin"}


class SocketPair(Transport):
    name = "AF_UNIX socketpair"

    def __init__(self) -> None:
        self.mine, self.theirs = socket.socketpair(socket.AF_UNIX, socket.SOCK_STREAM)

    def serve(self) -> None:
        sock = self.theirs
        while (message := _recv_exact(sock, 64)) != STOP_MESSAGE:
            sock.sendall(message)

    def batch(self, rounds: int) -> list[int]:
        sock = self.mine
        send, recv = sock.sendall, sock.recv

        def round_trip() -> None:
            send(MESSAGE)
            if len(recv(64)) < 64:
                raise RuntimeError("short read")  # never seen for 64 bytes on AF_UNIX

        return round_trips_ns(round_trip, rounds)

    def send_stop(self) -> None:
        self.mine.sendall(STOP_MESSAGE)

    def close(self) -> None:
        super().close()
        self.mine.close()
        self.theirs.close()


class OsPipe(Transport):
    name = "os.pipe"

    def __init__(self) -> None:
        self.request_r, self.request_w = os.pipe()
        self.reply_r, self.reply_w = os.pipe()

    def serve(self) -> None:
        while (message := _read_exact(self.request_r, 64)) != STOP_MESSAGE:
            os.write(self.reply_w, message)

    def batch(self, rounds: int) -> list[int]:
        write, read, w, r = os.write, os.read, self.request_w, self.reply_r

        def round_trip() -> None:
            write(w, MESSAGE)
            if len(read(r, 64)) < 64:
                raise RuntimeError("short read")

        return round_trips_ns(round_trip, rounds)

    def send_stop(self) -> None:
        os.write(self.request_w, STOP_MESSAGE)

    def close(self) -> None:
        super().close()
        for fd in (self.request_r, self.request_w, self.reply_r, self.reply_w):
            os.close(fd)


class ZmqPair(Transport):
    name = "pyzmq PAIR ipc://"

    def __init__(self) -> None:
        self.path = os.path.join(tempfile.gettempdir(), f"qel-bench-{os.getpid()}.zmq")
        self.address = f"ipc://{self.path}"

    def serve(self) -> None:
        import zmq

        context = zmq.Context()
        sock = context.socket(zmq.PAIR)
        sock.bind(self.address)
        while (message := sock.recv()) != STOP_MESSAGE:
            sock.send(message)
        sock.close(linger=0)
        context.term()

    def start(self) -> None:
        super().start()
        import zmq

        self.context = zmq.Context()
        self.sock = self.context.socket(zmq.PAIR)
        self.sock.connect(self.address)

    def batch(self, rounds: int) -> list[int]:
        send, recv = self.sock.send, self.sock.recv

        def round_trip() -> None:
            send(MESSAGE)
            recv()

        return round_trips_ns(round_trip, rounds)

    def send_stop(self) -> None:
        self.sock.send(STOP_MESSAGE)

    def close(self) -> None:
        super().close()
        self.sock.close(linger=0)
        self.context.term()
        try:
            os.unlink(self.path)
        except OSError:
            pass


def _installed(module: str) -> bool:
    try:
        __import__(module)
    except ImportError:
        return False
    return True


# (name, factory) of every transport this machine has for a placement, in
# table order; the optional peers that are not installed are left out, with a
# line saying so.
def transports(placement: Placement) -> list:
    found = [(QelSlate.name, QelSlate), (MpPipe.name, MpPipe), (MpQueue.name, MpQueue), (ShmEvent.name, ShmEvent),
             (ShmSemaphore.name, ShmSemaphore), (SocketPair.name, SocketPair), (OsPipe.name, OsPipe)]
    if _installed("posix_ipc"):
        found.append((ShmPosixSemaphore.name, ShmPosixSemaphore))
    if _installed("iceoryx2"):
        found.append(("iceoryx2 pub/sub + event", lambda: Iceoryx2(True)))
        if _apart(placement):  # sharing a CPU, a poll that never sleeps waits out whole time slices
            found.append(("iceoryx2 pub/sub, polling (never sleeps)", lambda: Iceoryx2(False)))
    if _installed("zmq"):
        found.append((ZmqPair.name, ZmqPair))
    mode = python_floor_mode(placement)
    if mode is not None and floor.build_python_floor() is not None:
        found.append((PYTHON_FLOOR_NAMES[mode], lambda: PythonFloor(mode)))
    return found


def _apart(placement: Placement) -> bool:
    """Whether each side may have a CPU of its own and no busy process competes."""
    if placement.busy:
        return False
    return placement.parent is None or placement.child is None or len(placement.parent | placement.child) > 1


def missing_peers() -> list[str]:
    """A line for every optional peer that is not installed."""
    return [f"{label}: not installed ({hint}), its rows are skipped" for module, label, hint in (
        ("posix_ipc", "shared_memory + posix_ipc.Semaphore", "pip install posix_ipc"),
        ("iceoryx2", "iceoryx2 pub/sub", "pip install iceoryx2"),
        ("zmq", "pyzmq PAIR", "pip install pyzmq")) if not _installed(module)]


def python_floor_mode(placement: Placement) -> str | None:
    """How the Python-level floor waits in a placement: hands the CPU over
    where both sides share one, spins where each has its own; elsewhere there
    is no one floor."""
    if placement.parent is None or placement.child is None or placement.busy:
        return None
    if len(placement.parent) == 1 and placement.parent == placement.child:
        return "yield"
    return "spin" if not placement.parent & placement.child else None


def _measure(factory, placement: Placement, rounds: int, warmup: int, conn) -> None:
    """In a fresh process pinned to the parent's CPUs: starts the transport
    (its child pinned to the child's CPUs), warms it up, times `rounds` round
    trips and sends back (samples, CPU ns of both sides over them)."""
    try:
        pin(os.getpid(), placement.parent)
        transport = factory()
        transport.start()
        try:
            pin(transport.process.pid, placement.child)
            transport.batch(warmup)
            cpu_before = cpu_time_ns(os.getpid()) + cpu_time_ns(transport.process.pid)
            samples = transport.batch(rounds)
            cpu = cpu_time_ns(os.getpid()) + cpu_time_ns(transport.process.pid) - cpu_before
        finally:
            transport.close()
        conn.send((samples, cpu))
    except BaseException as error:  # reported by the caller
        conn.send(error)
        raise


def measure(factory, placement: Placement, rounds: int, warmup: int, timeout: float = 120.0) -> tuple[list[int], int]:
    """(round-trip samples, CPU ns of both sides) of one transport in one
    placement, from processes started for it: nothing a previous placement
    taught the scheduler or the transport carries over."""
    pin(os.getpid(), None)  # the fresh process starts from the CPUs the run was given
    mine, theirs = CTX.Pipe()
    process = CTX.Process(target=_measure, args=(factory, placement, rounds, warmup, theirs))
    process.start()
    try:
        if not mine.poll(timeout):
            raise RuntimeError(f"ping-pong in {placement.name} did not finish in {timeout:.0f} s")
        result = mine.recv()
    finally:
        stop_process(process)
    if isinstance(result, BaseException):
        raise result
    return result


def run(placements: list[Placement], reps: int, rounds: int, warmup: int,
        between=lambda placement: None) -> tuple[dict[str, dict[str, list[int]]], dict[str, dict[str, list[float]]]]:
    """Round-trip samples and CPU time per round trip (ns, both sides), per
    placement and transport. Every batch runs in processes started for it;
    the repetitions are interleaved across placements and transports, and
    `between(placement)` runs after the transports' batches in each
    placement, so that a noisy moment of the machine hits all of them."""
    chosen = {p.name: transports(p) for p in placements}
    samples = {p.name: {name: [] for name, _ in chosen[p.name]} for p in placements}
    cpu = {p.name: {name: [] for name, _ in chosen[p.name]} for p in placements}
    busy = BusyProcess() if any(p.busy for p in placements) else None
    try:
        for _ in range(reps):
            for placement in placements:
                if placement.busy:
                    busy.run_on(placement.busy)
                try:
                    for name, factory in chosen[placement.name]:
                        batch, cpu_ns = measure(factory, placement, rounds, warmup)
                        samples[placement.name][name] += batch
                        cpu[placement.name][name].append(cpu_ns / rounds)
                    between(placement)
                finally:
                    if placement.busy:
                        busy.stop()
    finally:
        pin(os.getpid(), None)
        if busy:
            busy.close()
    return samples, cpu
