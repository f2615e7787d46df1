#!/usr/bin/env python3
"""Prints tables from Google Benchmark JSON files: our figure, the peer's, the ratio.

A benchmark named "<routine>/ours" is paired with every "<routine>/peer_<name>". The
figure is bytes/s or items/s when the benchmark reports them, else ns per iteration.
The ratio is always "how many times faster ours is" (above 1: ours is faster).

Each figure is the median of the rounds (files "<program>.r<round>.json", one run of each
row a file; or the repetitions within one file). The ratio is taken per round (ours and
the peer of the same round, which ran close together in time), and the table gives the
median of those ratios with their lowest and highest: a row whose spread reaches both
sides of 1.0 says "parity" instead of a number, since the runs do not agree on which side
is faster. "load" is the one-minute load average the rows carried ("load1" counter), else
the one their program saw when it started (the median over the rounds).

With --fair the table is the one of the rows in bench_fair.py: per row ours, the fair
peer and the peer the row had before, each with its ratio and spread.
"""
import json
import os
import re
import statistics
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench_fair  # noqa: E402

# Google Benchmark appends run options to the name ("/iterations:1", "/manual_time", ...);
# they are not part of the routine or the side.
RUN_OPTIONS = re.compile(r"(/(iterations:\d+|manual_time|real_time|process_time|min_time:[\d.]+s?|threads:\d+|repeats:\d+))+$")

SIDE = re.compile(r"^(.*)/(ours|peer_[^/]+)((?:/[^/]+)*)$")


def figure(b, metric=None):
    """(value, unit, higher_is_better) of one run. metric: a counter to take instead,
    as (name, unit, higher_is_better)."""
    if metric:
        name, unit, higher = metric
        if name in b:
            return b[name], unit, higher
        return None
    for key, unit in (("bytes_per_second", "MB/s"), ("items_per_second", "Mitems/s")):
        if key in b:
            return b[key] / 1e6, unit, True
    ns = b["real_time"] * {"ns": 1, "us": 1e3, "ms": 1e6, "s": 1e9}[b.get("time_unit", "ns")]
    return ns, "ns", False


class Side:
    """The runs of one side of one routine, by repetition index."""

    def __init__(self):
        self.runs = {}  # repetition index -> run
        self.median_aggregate = None
        self.loads = []  # the program's load average at its start, a reading a run

    def add(self, b, load):
        if load is not None and b.get("run_type") != "aggregate":
            self.loads.append(load)
        if b.get("run_type") == "aggregate":
            if b.get("aggregate_name") == "median":
                self.median_aggregate = b
            return
        if "error_occurred" in b and b["error_occurred"]:
            return
        self.runs[b.get("repetition_index", len(self.runs))] = b

    def values(self, metric=None):
        """{repetition index: figure}"""
        out = {}
        for i, b in self.runs.items():
            f = figure(b, metric)
            if f and f[0]:
                out[i] = f
        if not out and self.median_aggregate:
            f = figure(self.median_aggregate, metric)
            if f and f[0]:
                out[0] = f
        return out

    def median(self, metric=None):
        v = self.values(metric)
        if not v:
            return None
        vals = [f[0] for f in v.values()]
        f = next(iter(v.values()))
        return statistics.median(vals), f[1], f[2]

    def load1(self):
        loads = [b["load1"] for b in self.runs.values() if "load1" in b and b["load1"] >= 0]
        if loads:
            return statistics.median(loads)
        return statistics.median(self.loads) if self.loads else None


def ratio_of(o, p, higher):
    return o / p if higher else p / o


def compare(ours, peer, metric=None):
    """(median ratio, lowest, highest) over the rounds both sides ran; with only one
    figure on either side, the ratio of the medians (no spread)."""
    if not ours or not peer:
        return None
    ov, pv = ours.values(metric), peer.values(metric)
    if not ov or not pv:
        return None
    higher = next(iter(ov.values()))[2]
    common = sorted(set(ov) & set(pv))
    if len(common) >= 2:
        ratios = [ratio_of(ov[i][0], pv[i][0], higher) for i in common]
        return statistics.median(ratios), min(ratios), max(ratios)
    r = ratio_of(ours.median(metric)[0], peer.median(metric)[0], higher)
    return r, r, r


def say_ratio(c):
    """The ratio's words: "1.23 [1.10-1.31]", or "parity [0.95-1.04]"."""
    if not c:
        return "-"
    med, lo, hi = c
    spread = f"[{lo:.2f}-{hi:.2f}]"
    if lo == hi:
        return f"{med:.2f}"
    if lo <= 1.0 <= hi:
        return f"parity {spread}"
    return f"{med:.2f} {spread}"


def say_figure(m):
    if not m:
        return "-"
    v, unit, _ = m
    return f"{v:.4g} {unit}"


def say_load(*sides):
    loads = [s.load1() for s in sides if s and s.load1() is not None]
    return f"{max(loads):.2f}" if loads else "-"


ROUND_FILE = re.compile(r"^(.*)\.r(\d+)\.json$")


def program_of(path):
    """scripts/bench names a file "<program>.r<round>.json" ("<program>.json" before)."""
    base = os.path.basename(path)
    m = ROUND_FILE.match(base)
    return m.group(1) if m else base[:-len(".json")] if base.endswith(".json") else base


def load(paths):
    rows = {}
    order = []
    for p in paths:
        try:
            with open(p) as f:
                data = json.load(f)
        except (OSError, ValueError) as e:
            print(f"{p}: left out ({e})", file=sys.stderr)
            continue
        in_round = ROUND_FILE.match(os.path.basename(p))
        ctx_load = (data.get("context", {}).get("load_avg") or [None])[0]
        for b in data.get("benchmarks", []):
            if in_round:
                # One run of each row a file: the file's round is the run's.
                b = dict(b, repetition_index=int(in_round.group(2)))
            name = b["run_name"] if "run_name" in b else b["name"]
            name = RUN_OPTIONS.sub("", name)
            # Arguments follow the side ("fifo_burst/ours/0"): they belong to the routine.
            m = SIDE.match(name)
            if m:
                head, side = m.group(1) + m.group(3), m.group(2)
            else:
                head, side = name, "ours"
            if head not in rows:
                rows[head] = {}
                order.append(head)
            rows[head].setdefault(side, Side()).add(b, ctx_load)
    return rows, order


def print_all(rows, order):
    print(f"{'routine':44} {'ours':>14} {'peer':>14} {'peer name':24} {'ratio [low-high]':>24} {'load':>6}")
    for head in order:
        r = rows[head]
        ours = r.get("ours")
        peers = [(k, v) for k, v in r.items() if k.startswith("peer_")] or [(None, None)]
        for pname, peer in peers:
            extra = ""
            # Rows over lossy paths also say how much of what each sender sent was sent again.
            if ours and peer and ours.runs and peer.runs:
                o0, p0 = next(iter(ours.runs.values())), next(iter(peer.runs.values()))
                if "retrans" in o0 and "retrans" in p0:
                    extra = f"  retrans {o0['retrans']:.4f} against {p0['retrans']:.4f}"
            print(f"{head:44} {say_figure(ours.median() if ours else None):>14} "
                  f"{say_figure(peer.median() if peer else None):>14} {(pname or 'peer_-')[5:]:24} "
                  f"{say_ratio(compare(ours, peer)):>24} {say_load(ours, peer):>6}{extra}")


def print_fair(rows, programs):
    """programs: the programs that ran (None: all); the rows of others are left out."""
    print(f"{'row':34} {'ours':>12}  {'fair peer':34} {'ratio [low-high]':>22}  "
          f"{'earlier peer':38} {'ratio [low-high]':>22} {'load':>6}")
    for spec in bench_fair.ROWS:
        if programs is not None and spec["program"] not in programs:
            continue
        metric = spec.get("metric")
        froutine, fpeer = spec["fair"]
        ours = rows.get(froutine, {}).get("ours")
        fair = rows.get(froutine, {}).get(fpeer)
        eroutine, epeer = spec["earlier"]
        emetric = spec.get("earlier_metric", metric)
        eours = rows.get(eroutine, {}).get("ours")
        earlier = rows.get(eroutine, {}).get(epeer)
        fcell = f"{fpeer[5:]} {say_figure(fair.median(metric) if fair else None)}"
        ecell = f"{epeer[5:]} {say_figure(earlier.median(emetric) if earlier else None)}"
        if eroutine != froutine:
            ecell += f" ({eroutine}, ours {say_figure(eours.median(emetric) if eours else None)})"
        elif emetric != metric:
            ecell += f" (ours {say_figure(eours.median(emetric) if eours else None)})"
        print(f"{spec['label']:34} {say_figure(ours.median(metric) if ours else None):>12}  {fcell:34} "
              f"{say_ratio(compare(ours, fair, metric)):>22}  {ecell:38} "
              f"{say_ratio(compare(eours, earlier, emetric)):>22} {say_load(ours, fair, eours, earlier):>6}")
        for c in spec.get("counters", []):
            def med(side):
                vals = [b[c] for b in side.runs.values() if c in b] if side else []
                return f"{statistics.median(vals):.4g}" if vals else "-"
            print(f"{'':34} {c}: ours {med(ours)}, {fpeer[5:]} {med(fair)}, {epeer[5:]} {med(earlier)}")


def main(argv):
    fair = "--fair" in argv
    paths = [a for a in argv if a != "--fair"]
    rows, order = load(paths)
    if fair:
        print_fair(rows, {program_of(p) for p in paths})
    else:
        print_all(rows, order)


if __name__ == "__main__":
    main(sys.argv[1:])
