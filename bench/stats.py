"""Summaries of timing samples (nanoseconds), a batch timer and the timing loop
of every ping-pong."""

from __future__ import annotations

import statistics
from dataclasses import dataclass
from time import perf_counter_ns


@dataclass(frozen=True)
class Summary:
    median: float
    p99: float
    count: int

    @classmethod
    def of(cls, samples: list[float]) -> "Summary":
        if not samples:
            return cls(float("nan"), float("nan"), 0)
        ordered = sorted(samples)
        index = min(len(ordered) - 1, int(round(0.99 * (len(ordered) - 1))))
        return cls(statistics.median(ordered), ordered[index], len(ordered))


def round_trips_ns(round_trip, rounds: int) -> list[int]:
    """The time of each of `rounds` calls of round_trip(), in nanoseconds: the
    timing loop of every ping-pong (bench.pingpong, bench.windows_pingpong).
    Each transport hands in a closure over locals, so that every one pays the
    same call and no attribute lookups."""
    samples: list[int] = []
    append = samples.append
    for _ in range(rounds):
        t0 = perf_counter_ns()
        round_trip()
        append(perf_counter_ns() - t0)
    return samples


def per_call_ns(function, args: tuple, calls: int) -> float:
    """Mean time of function(*args) over `calls` calls, in nanoseconds. The
    common arities are spelled out so that no argument unpacking is timed."""
    loop = range(calls)
    if len(args) == 0:
        t0 = perf_counter_ns()
        for _ in loop:
            function()
    elif len(args) == 1:
        (a,) = args
        t0 = perf_counter_ns()
        for _ in loop:
            function(a)
    elif len(args) == 2:
        a, b = args
        t0 = perf_counter_ns()
        for _ in loop:
            function(a, b)
    elif len(args) == 3:
        a, b, c = args
        t0 = perf_counter_ns()
        for _ in loop:
            function(a, b, c)
    else:
        t0 = perf_counter_ns()
        for _ in loop:
            function(*args)
    return (perf_counter_ns() - t0) / calls
