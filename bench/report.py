"""The table, the target ratios and the chart of a benchmark run."""

from __future__ import annotations

import math
import pathlib
from dataclasses import asdict, dataclass

from bench.stats import Summary

LONE = (1, 0)  # the scale configuration the others are held against: one slate, no idle waiters
BUSIEST = (100, 64)  # the one the target is about: 100 slates open, 64 idle waiters

QEL_PP = "qel write_slot/wait_for_slot"
FLOOR_SLEEP = "C futex, sleep at once"


@dataclass
class Target:
    name: str
    goal: str
    measured: str
    met: bool | None  # None: could not be measured in this run


def _ratio(a: float, b: float) -> float:
    return a / b if b else math.nan


# The peers a user would pick instead: "no placement where qel loses" is
# judged against those that sleep while they wait (pyzmq and iceoryx2's
# polling path are shown, not judged).
JUDGED_PEERS = ("multiprocessing.Pipe", "multiprocessing.Queue", "shared_memory + Event",
                "shared_memory + Semaphore", "AF_UNIX socketpair", "os.pipe", "shared_memory + posix_ipc.Semaphore",
                "iceoryx2 pub/sub + event")
TWO_CPUS, ONE_CPU, ONE_CPU_BUSY = "two CPUs", "one CPU", "one CPU + busy process"
SPIN = "C pure spin (cache-line round trip)"
YIELD = "C yield ping-pong (look, then sched_yield)"
PYTHON_FLOOR = "Python floor: same loop, no-op extension"
# Per placement: (the most qel may take against the fastest peer, against a
# C floor, which floor).
PEER_GOALS = {ONE_CPU: 0.75}
FLOOR_GOALS = {TWO_CPUS: [(FLOOR_SLEEP, 0.15), (SPIN, 2.5)], ONE_CPU: [(YIELD, 1.4)]}
P99_GOAL = 3.0  # one CPU + busy process: qel's p99 against the best peer's
P99_MIN_ROUNDS = 10_000


def fastest_peer(pp: dict[str, Summary], by=lambda s: s.median) -> str:
    peers = [k for k in pp if k in JUDGED_PEERS]
    return min(peers, key=lambda k: by(pp[k]))


def python_floor(pp: dict[str, Summary]) -> str | None:
    return next((k for k in pp if k.startswith(PYTHON_FLOOR)), None)


def targets(r: dict) -> list[Target]:
    out: list[Target] = []
    for line in r.get("skipped", []):
        if line.startswith("targets:"):
            out.append(Target("machine", f">= {line.split()[3]} CPUs", line.split(";")[0], None))
    for placement, pp in r["pingpong"].items():
        fl = r["floor"][placement]
        qel_rtt = pp[QEL_PP].median
        fastest = fastest_peer(pp)
        goal = PEER_GOALS.get(placement, 1.0)
        x = _ratio(qel_rtt, pp[fastest].median)
        out.append(Target(f"ping-pong, {placement}: qel / fastest peer ({fastest})", f"<= {goal:.2f}x", f"{x:.2f}x",
                          x <= goal))
        for floor_name, goal in FLOOR_GOALS.get(placement, []):
            label = f"ping-pong, {placement}: qel / {floor_name}"
            if floor_name in fl:
                x = _ratio(qel_rtt, fl[floor_name].median)
                out.append(Target(label, f"<= {goal:.2f}x", f"{x:.2f}x", x <= goal))
                if (py := python_floor(pp)) is not None:
                    y = _ratio(pp[py].median, fl[floor_name].median)
                    z = _ratio(qel_rtt, pp[py].median)
                    out.append(Target(f"  the interpreter's own: Python floor / {floor_name}; qel / Python floor",
                                      "reported", f"{y:.2f}x; {z:.2f}x", None))
            else:
                out.append(Target(label, f"<= {goal:.2f}x", "no C compiler", None))
        if placement == TWO_CPUS:
            x = _ratio(pp[fastest].median, qel_rtt)
            out.append(Target(f"ping-pong, {placement}: speed-up over fastest peer", ">= 3x", f"{x:.2f}x", x >= 3))
        if placement == ONE_CPU_BUSY:
            best = fastest_peer(pp, by=lambda s: s.p99)
            x = _ratio(pp[QEL_PP].p99, pp[best].p99)
            count = pp[QEL_PP].count
            enough = count >= P99_MIN_ROUNDS
            out.append(Target(f"ping-pong, {placement}: qel p99 / best peer p99 ({best}), {count} round trips",
                              f"<= {P99_GOAL:.1f}x", f"{x:.2f}x" + ("" if enough else f" (< {P99_MIN_ROUNDS})"),
                              x <= P99_GOAL if enough else None))

    pub = r["publish"]
    x = _ratio(pub["multiprocessing.Pipe.send"].median, pub["qel write_slot"].median)
    out.append(Target("write_slot rate vs Pipe.send, nobody waiting", ">= 20x", f"{x:.1f}x", x >= 20))
    sc = r.get("syscalls")
    if sc is None:
        out.append(Target("system calls per write_slot, nobody waiting", "0", "strace unavailable", None))
    else:
        calls, writes = sc
        out.append(Target("system calls per write_slot, nobody waiting", "0", f"{calls} in {writes} writes",
                          calls == 0))

    codec = r["codec"]

    def codec_ratio(group: str, impl: str) -> float | None:
        if (group, impl) not in codec:
            return None
        return _ratio(codec[(group, impl)].median, codec[(group, "qel")].median)

    for group, goal in (("compress_sparse, list of 128", 20), ("compress_sparse, float32 array of 128", 50),
                        ("decompress_to_npu -> list", 8)):
        x = codec_ratio(group, "numpy")
        out.append(Target(f"{group}: speed-up over NumPy", f">= {goal}x",
                          "numpy not installed" if x is None else f"{x:.1f}x", None if x is None else x >= goal))

    for placement, configs in r["scale_paired"].items():
        for key, label in (("write", "write_slot cost"), ("rtt", "round trip")):
            x = configs[BUSIEST][key]
            out.append(Target(f"scale, {placement}: {label}, {BUSIEST[0]} slates and {BUSIEST[1]} idle waiters / "
                              "lone, per repetition", "<= 1.10", f"{x:.2f}", x <= 1.10))
    idle_waiters = r.get("idle_waiters")
    if idle_waiters:
        shares = idle_waiters["per_waiter_cpu_share"]
        most, mean = max(shares) * 100, sum(shares) / len(shares) * 100
        out.append(Target(f"CPU of each of {idle_waiters['waiters']} idle waiters in {idle_waiters['processes']} "
                          f"processes over {idle_waiters['seconds']:.0f} s", "< 0.1%",
                          f"{most:.3f}% most, {mean:.3f}% mean", most < 0.1))
    if r.get("slate_rss") is not None:
        out.append(Target("memory per open slate (RSS delta of opening 100)", "reported",
                          f"{r['slate_rss'] / 1024:.1f} KiB", None))

    released = all(d["released_all"] for d in r["release"].values())
    out.append(Target("one write releases every waiter (1, 4, 16)", "all", "all" if released else "not all",
                      released))
    idle = r["idle"]
    share = idle["rusage_cpu_s"] / idle["wall_s"] * 100
    out.append(Target(f"idle waiter CPU over {idle['wall_s']:.0f} s", "< 0.1%",
                      f"{share:.3f}% ({idle['rusage_cpu_s'] * 1000:.1f} ms; /proc: {idle['proc_cpu_s'] * 1000:.0f} ms)",
                      share < 0.1))
    return out


def _us(ns: float) -> str:
    return f"{ns / 1000:9.3f} us"


def _ns(ns: float) -> str:
    return f"{ns:9.0f} ns"


def _rows(title: str, items: list[tuple[str, Summary, str]], unit) -> list[str]:
    lines = [f"\n{title}", f"  {'':56s} {'median':>12s} {'p99':>12s}  ratio"]
    for name, s, ratio in items:
        lines.append(f"  {name:56s} {unit(s.median)} {unit(s.p99)}  {ratio}")
    return lines


def placement_table(r: dict) -> list[str]:
    """Median round trip of every transport and floor mode (rows) in every
    placement (columns), in microseconds."""
    placements = list(r["pingpong"])
    first = r["pingpong"][placements[0]]
    names = sorted(first, key=lambda n: first[n].median)
    for rows in (*r["pingpong"].values(), *r["floor"].values()):
        names += [m for m in rows if m not in names]
    width = max(14, *(len(p) for p in placements))
    lines = ["\nPing-pong round trip by placement, median in us (p99 in the sections below)",
             f"  {'':44s}" + "".join(f" {p:>{width}s}" for p in placements)]
    for name in names:
        cells = []
        for p in placements:
            s = r["pingpong"][p].get(name) or r["floor"][p].get(name)
            cells.append(f" {s.median / 1000:>{width}.2f}" if s else f" {'-':>{width}s}")
        lines.append(f"  {name[:44]:44s}" + "".join(cells))
    lines.append(f"  {'qel / fastest peer':44s}" + "".join(
        f" {r['pingpong'][p][QEL_PP].median / r['pingpong'][p][fastest_peer(r['pingpong'][p])].median:>{width}.2f}"
        for p in placements))
    lines.append(f"  {'qel / C futex floor (sleep at once)':44s}" + "".join(
        f" {r['pingpong'][p][QEL_PP].median / r['floor'][p][FLOOR_SLEEP].median:>{width}.2f}"
        if FLOOR_SLEEP in r["floor"][p] else f" {'-':>{width}s}" for p in placements))
    cpu = r.get("pingpong_cpu", {})
    lines.append("\nCPU time of both sides per round trip (mean over a batch), us")
    for name in names:
        cells = [f" {cpu[p][name].median / 1000:>{width}.2f}" if name in cpu.get(p, {}) else f" {'-':>{width}s}"
                 for p in placements]
        if any(c.strip() != "-" for c in cells):
            lines.append(f"  {name[:44]:44s}" + "".join(cells))
    return lines


def print_table(r: dict, tgts: list[Target]) -> None:
    m = r["machine"]
    lines = [f"\n=== qel benchmark ({'quick' if r['quick'] else 'full'} run) on {m['cpu']}, {m['cores']} CPUs, "
             f"kernel {m['kernel']}, Python {m['python']}"]
    lines += [f"  skipped: {line}" for line in r.get("skipped", [])]
    lines += placement_table(r)
    for placement, pp in r["pingpong"].items():
        fl = r["floor"][placement]
        qel_rtt = pp[QEL_PP].median
        items = [(k, v, f"{v.median / qel_rtt:6.2f}x qel") for k, v in sorted(pp.items(), key=lambda kv: kv[1].median)]
        items += [(k, v, f"{v.median / qel_rtt:6.2f}x qel") for k, v in fl.items()]
        lines += _rows(f"Cross-process ping-pong, 64-byte message, round trip: {placement} ({r['placements'][placement]})",
                       items, _us)

    pub = r["publish"]
    base = pub["qel write_slot"].median
    items = [(k, v, f"{v.median / base:6.1f}x qel") for k, v in pub.items()]
    lines += _rows("Publishing without a waiter, per call", items, _ns)

    groups: dict[str, list] = {}
    for (group, impl), s in r["codec"].items():
        groups.setdefault(group, []).append((impl, s))
    for group, entries in groups.items():
        base = dict(entries)["qel"].median
        lines += _rows(f"Codec: {group}, per call", [(i, s, f"{s.median / base:6.1f}x qel") for i, s in entries], _ns)

    for placement, configs in r["scale"].items():
        lone = configs[LONE]
        items = []
        for (slates, idle), d in configs.items():
            label = f"{slates} slate{'s' if slates > 1 else ''} open, {idle} idle waiters"
            items.append((f"{label}: round trip", d["rtt"], f"{d['rtt'].median / lone['rtt'].median:6.2f}x"))
            items.append((f"{label}: write_slot", d["write"], f"{d['write'].median / lone['write'].median:6.2f}x"))
        lines += _rows(f"Scale, {placement} (ratio to 1 slate, no idle waiters)", items, _us)
    items = []
    for n, d in r["release"].items():
        items.append((f"{n} waiter{'s' if n > 1 else ''} on one slot: first woken", d["first"], ""))
        items.append((f"{n} waiter{'s' if n > 1 else ''} on one slot: last woken", d["last"], ""))
    lines += _rows("One write releasing every sleeping waiter (write to wake-up)", items, _us)

    lines.append("\nTargets")
    for t in tgts:
        verdict = {True: "met", False: "MISSED", None: "n/a"}[t.met]
        lines.append(f"  {t.name:96s} {t.goal:>10s} {t.measured:>24s}  {verdict}")
    print("\n".join(lines), flush=True)


def to_json(r: dict, tgts: list[Target]) -> dict:
    def conv(x):
        if isinstance(x, Summary):
            return asdict(x)
        if isinstance(x, dict):
            return {(" / ".join(map(str, k)) if isinstance(k, tuple) else str(k)): conv(v) for k, v in x.items()}
        if isinstance(x, (list, tuple)):
            return [conv(v) for v in x]
        return x

    out = conv(r)
    out["targets"] = [asdict(t) for t in tgts]
    return out


def chart(r: dict, path: pathlib.Path) -> pathlib.Path | None:
    try:
        import matplotlib

        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        return None
    fig, axes = plt.subplots(2, 2, figsize=(15, 10))

    def bars(ax, title, entries, unit, scale_div):
        names = [n for n, _ in entries]
        med = [s.median / scale_div for _, s in entries]
        p99 = [s.p99 / scale_div for _, s in entries]
        ys = range(len(names))
        ax.barh(ys, p99, color="#cccccc", label="p99")
        ax.barh(ys, med, color=["#d62728" if n.startswith("qel") else "#1f77b4" for n in names], label="median")
        ax.set_yticks(list(ys), names, fontsize=8)
        ax.invert_yaxis()
        ax.set_xscale("log")
        ax.set_xlabel(unit)
        ax.set_title(title, fontsize=10)
        ax.legend(fontsize=8)

    ax = axes[0][0]
    placements = list(r["pingpong"])
    first = r["pingpong"][placements[0]]
    names = sorted(first, key=lambda n: first[n].median)
    for modes in r["floor"].values():
        names += [m for m in modes if m not in names]
    height = 0.8 / len(placements)
    for k, placement in enumerate(placements):
        row = {**r["pingpong"][placement], **r["floor"][placement]}
        ys = [i + k * height for i, n in enumerate(names) if n in row]
        ax.barh(ys, [row[n].median / 1000 for n in names if n in row], height=height, label=placement)
    ax.set_yticks([i + 0.4 - height / 2 for i in range(len(names))], names, fontsize=7)
    ax.invert_yaxis()
    ax.set_xscale("log")
    ax.set_xlabel("us, median")
    ax.set_title("Ping-pong round trip, 64 bytes, by placement", fontsize=10)
    ax.legend(fontsize=7)
    bars(axes[0][1], "Publishing without a waiter, per call", list(r["publish"].items()), "ns", 1)
    codec = [(f"{impl} | {group}", s) for (group, impl), s in r["codec"].items()]
    bars(axes[1][0], "Codec, per call", codec, "ns", 1)
    sc = []
    for placement, configs in r["scale"].items():
        for (slates, idle), d in configs.items():
            sc.append((f"qel rtt, {placement}, {slates} slates, {idle} idle", d["rtt"]))
            sc.append((f"qel write, {placement}, {slates} slates, {idle} idle", d["write"]))
    for n, d in r["release"].items():
        sc.append((f"release {n}: last woken", d["last"]))
    bars(axes[1][1], "Scale", sc, "ns", 1)
    fig.tight_layout()
    fig.savefig(path, dpi=90)
    plt.close(fig)
    return path
