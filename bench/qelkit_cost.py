"""The cost of qelkit.wait_for_slot (time-out and signal handling) against
the method PySharedSlate.wait_for_slot: the cross-process ping-pong of
bench.pingpong on two CPUs, the two in interleaved rounds.

    python -m bench.qelkit_cost [--reps N] [--rounds N]
"""

from __future__ import annotations

import argparse
import statistics

from bench import common, pingpong

# qelkit.wait_for_slot may cost this much more per round trip than the method.
TARGET_RATIO = 1.10


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--reps", type=int, default=10)
    parser.add_argument("--rounds", type=int, default=2000)
    args = parser.parse_args(argv)
    placement = next(p for p in common.placements()[0] if p.name == "two CPUs")
    factories = {pingpong.QelSlate.name: pingpong.QelSlate, pingpong.QelkitSlate.name: pingpong.QelkitSlate}
    samples: dict[str, list[int]] = {name: [] for name in factories}
    for _ in range(args.reps):
        for name, factory in factories.items():
            samples[name] += pingpong.measure(factory, placement, args.rounds, args.rounds)[0]
    medians = {name: statistics.median(values) / 1000 for name, values in samples.items()}
    for name, values in samples.items():
        tenths = statistics.quantiles(values, n=10)
        print(f"{name:32s} median {medians[name]:6.2f} us   p10 {tenths[0] / 1000:6.2f}   p90 {tenths[-1] / 1000:6.2f}"
              f"   ({len(values)} round trips)")
    ratio = medians[pingpong.QelkitSlate.name] / medians[pingpong.QelSlate.name]
    print(f"qelkit / method: {ratio:.3f} (target at most {TARGET_RATIO:.2f})")
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
