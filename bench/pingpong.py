"""Cross-process ping-pong of a 64-byte message: qel against what the standard
library (and pyzmq) offers. Each transport runs an echo server in a child
process; the parent times every round trip."""

from __future__ import annotations

import os
import socket
import tempfile
from multiprocessing import shared_memory

import qel
import qelkit

from bench.common import (CTX, MESSAGE, PING_SLOT, PONG_SLOT, STOP_ANCHOR, STOP_MESSAGE, BusyProcess, Placement,
                          pin, slate_name, stop_process)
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
        self.slate = slate_name("pingpong")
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
        write, wait, packet, seen = self.handle.write_slot, self.handle.wait_for_slot, self.packet, self.seen

        def round_trip() -> None:
            nonlocal seen
            write(PING_SLOT, packet)
            _, seen = wait(PONG_SLOT, seen)

        samples = round_trips_ns(round_trip, rounds)
        self.seen = seen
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


def transports() -> list[Transport]:
    found: list[Transport] = [QelSlate(), QelkitSlate(), MpPipe(), MpQueue(), ShmEvent(), ShmSemaphore(), SocketPair(), OsPipe()]
    try:
        import zmq  # noqa: F401
    except ImportError:
        pass
    else:
        found.append(ZmqPair())
    return found


def run(placements: list[Placement], reps: int, rounds: int, warmup: int,
        between=lambda placement: None) -> dict[str, dict[str, list[int]]]:
    """Round-trip samples per placement and transport. Every child is started
    once and moved between placements (with its parent) by setting the CPUs
    of all their threads; the repetitions are interleaved across placements
    and transports, and `between(placement)` runs after the transports'
    batches in each placement, so that a noisy moment of the machine hits
    all of them."""
    chosen = transports()
    # Every child is forked before any client-side state (a zmq context, a
    # queue's feeder thread) exists in this process.
    for transport in chosen:
        transport.start()
    samples = {p.name: {t.name: [] for t in chosen} for p in placements}
    busy = BusyProcess() if any(p.busy for p in placements) else None
    try:
        for transport in chosen:
            transport.batch(warmup)
        for _ in range(reps):
            for placement in placements:
                pin(os.getpid(), placement.parent)
                for transport in chosen:
                    pin(transport.process.pid, placement.child)
                if placement.busy:
                    busy.run_on(placement.busy)
                try:
                    for transport in chosen:
                        transport.batch(max(1, warmup // 3))  # settle on the new CPUs
                        samples[placement.name][transport.name] += transport.batch(rounds)
                    between(placement)
                finally:
                    if placement.busy:
                        busy.stop()
    finally:
        pin(os.getpid(), None)
        if busy:
            busy.close()
        for transport in chosen:
            transport.close()
    return samples
