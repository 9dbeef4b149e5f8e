"""Publishing a 64-byte message that nobody is waiting for: write_slot against
the send operations of the peers. Every batch stays below the peer's buffer
size and is drained (untimed) before the next, so no send ever blocks."""

from __future__ import annotations

import socket
from multiprocessing import shared_memory

import qel

from bench.common import CTX, MESSAGE, PUBLISH_SLOT, slate_name
from bench.stats import per_call_ns

BATCH = 256  # 256 pickled messages fill about a third of a 64 KiB pipe


class Publisher:
    """One publishing operation with its untimed drain."""

    def __init__(self, name, function, args, drain=lambda: None, close=lambda: None):
        self.name, self.function, self.args, self.drain, self.close = name, function, args, drain, close


def _drain_conn(conn) -> None:
    while conn.poll():
        conn.recv_bytes()


def _drain_queue(queue) -> None:
    for _ in range(BATCH):
        queue.get()


def _drain_socket(sock: socket.socket) -> None:
    sock.setblocking(False)
    try:
        while sock.recv(65536):
            pass
    except BlockingIOError:
        pass
    finally:
        sock.setblocking(True)


def _drain_semaphore(sem) -> None:
    while sem.acquire(False):
        pass


def publishers(slate) -> list[Publisher]:
    packet = qel.compress_sparse([float(b) for b in MESSAGE], 16.0, 7)
    send_end, recv_end = CTX.Pipe()
    queue = CTX.Queue()
    shm = shared_memory.SharedMemory(create=True, size=64)
    sem = CTX.Semaphore(0)
    sock_a, sock_b = socket.socketpair(socket.AF_UNIX, socket.SOCK_STREAM)

    def shm_publish(message, buf=shm.buf, release=sem.release):
        buf[0:64] = message
        release()

    def close_all():
        for c in (send_end, recv_end, sock_a, sock_b):
            c.close()
        queue.close()
        queue.join_thread()
        shm.close()
        shm.unlink()

    return [
        Publisher("qel write_slot", slate.write_slot, (PUBLISH_SLOT, packet)),
        Publisher("multiprocessing.Pipe.send", send_end.send, (MESSAGE,), lambda: _drain_conn(recv_end)),
        Publisher("multiprocessing.Pipe.send_bytes", send_end.send_bytes, (MESSAGE,), lambda: _drain_conn(recv_end)),
        Publisher("multiprocessing.Queue.put", queue.put, (MESSAGE,), lambda: _drain_queue(queue)),
        Publisher("shm copy + Semaphore.release", shm_publish, (MESSAGE,), lambda: _drain_semaphore(sem)),
        Publisher("socket.send (AF_UNIX)", sock_a.send, (MESSAGE,), lambda: _drain_socket(sock_b)),
        Publisher("__close__", None, (), close=close_all),
    ]


def run(reps: int, batches_per_rep: int) -> dict[str, list[float]]:
    slate = qel.PySharedSlate(slate_name("publish"))
    chosen = publishers(slate)
    closer = chosen.pop()
    samples: dict[str, list[float]] = {p.name: [] for p in chosen}
    try:
        for p in chosen:  # warm-up: creates the slot's event, starts the queue's feeder
            per_call_ns(p.function, p.args, BATCH)
            p.drain()
        for _ in range(reps):
            for p in chosen:
                for _ in range(batches_per_rep):
                    samples[p.name].append(per_call_ns(p.function, p.args, BATCH))
                    p.drain()
    finally:
        closer.close()
    return samples
