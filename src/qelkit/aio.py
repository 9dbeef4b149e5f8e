"""qelkit's waits as asyncio coroutines.

Each wait runs in a helper thread of the running event loop (one pool per
loop, a thread per wait in progress) with the interpreter lock released. A
cancelled coroutine (a task's cancel(), asyncio.timeout, asyncio.wait_for, or
asyncio.run ending) cancels its wait, which returns at once: no wait is left
behind, and the coroutine ends only once its thread is free again. A packet
that arrives just as the coroutine is cancelled stays in its slot.
"""

from __future__ import annotations

import asyncio
import concurrent.futures
import functools
import weakref
from collections.abc import Callable, Mapping
from typing import TypeVar

import qel

from qelkit import _native

__all__ = ["wait_any", "wait_for_slot"]

# Waits of one loop in progress at once before the next ones queue: more than
# a slate has slots.
_THREADS_PER_LOOP = 128

_pools: weakref.WeakKeyDictionary[asyncio.AbstractEventLoop, concurrent.futures.ThreadPoolExecutor] = (
    weakref.WeakKeyDictionary())

_T = TypeVar("_T")


def _pool(loop: asyncio.AbstractEventLoop) -> concurrent.futures.ThreadPoolExecutor:
    pool = _pools.get(loop)
    if pool is None:
        pool = concurrent.futures.ThreadPoolExecutor(_THREADS_PER_LOOP, thread_name_prefix="qelkit-aio")
        _pools[loop] = pool
        # Idle threads go with the loop.
        weakref.finalize(loop, pool.shutdown, wait=False)
    return pool


async def _run(wait: Callable[[_native.Waiter], _T | None]) -> _T:
    loop = asyncio.get_running_loop()
    waiter = _native.Waiter()
    future = loop.run_in_executor(_pool(loop), functools.partial(wait, waiter))
    try:
        result = await asyncio.shield(future)
    except asyncio.CancelledError:
        waiter.cancel()
        # The thread is back within a moment; until it is, this coroutine
        # stays, so that no wait outlives it. Cancels meanwhile change nothing.
        while not future.done():
            try:
                await asyncio.shield(future)
            except asyncio.CancelledError:
                pass
            except BaseException:
                break
        raise
    assert result is not None  # only a cancel makes the waiter return None
    return result


async def wait_for_slot(slate: qel.PySharedSlate | str, slot_id: int, last_seen_version: int,
                        timeout: float | None = None) -> tuple[qel.PyQelPacket, int]:
    """As qelkit.wait_for_slot, as a coroutine: await it, cancel it, or bound
    it with asyncio.timeout or asyncio.wait_for (or with timeout, which raises
    TimeoutError)."""
    return await _run(lambda waiter: waiter.wait_for_slot(slate, slot_id, last_seen_version, timeout))


async def wait_any(slate: qel.PySharedSlate | str, versions: Mapping[int, int],
                   timeout: float | None = None) -> tuple[int, qel.PyQelPacket, int]:
    """As qelkit.wait_any, as a coroutine (see wait_for_slot here)."""
    watched = dict(versions)
    return await _run(lambda waiter: waiter.wait_any(slate, watched, timeout))
