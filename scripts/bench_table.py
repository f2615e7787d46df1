#!/usr/bin/env python3
"""Prints one table from Google Benchmark JSON files: our figure, the peer's, the ratio.

A benchmark named "<routine>/ours" is paired with every "<routine>/peer_<name>". The
figure is bytes/s or items/s when the benchmark reports them, else ns per iteration.
The ratio is always "how many times faster ours is" (above 1: ours is faster). When a
file holds repetitions, each figure is the median of the repeats (the "_median"
aggregate when the run reported aggregates, else the median of the plain runs).
"""
import json
import re
import statistics
import sys

# Google Benchmark appends run options to the name ("/iterations:1", "/manual_time", ...);
# they are not part of the routine or the side.
RUN_OPTIONS = re.compile(r"(/(iterations:\d+|manual_time|real_time|process_time|min_time:[\d.]+s?|threads:\d+))+$")

SIDE = re.compile(r"^(.*)/(ours|peer_[^/]+)((?:/[^/]+)*)$")


def figure(b):
    for key, unit in (("bytes_per_second", "MB/s"), ("items_per_second", "Mitems/s")):
        if key in b:
            return b[key] / 1e6, unit, True
    ns = b["real_time"] * {"ns": 1, "us": 1e3, "ms": 1e6, "s": 1e9}[b.get("time_unit", "ns")]
    return ns, "ns", False


def median_run(runs):
    """The run whose figure is the median of the runs' figures."""
    if len(runs) == 1:
        return runs[0]
    mid = statistics.median_low([figure(b)[0] for b in runs])
    return next(b for b in runs if figure(b)[0] == mid)


def main(paths):
    rows = {}
    order = []
    for p in paths:
        with open(p) as f:
            data = json.load(f)
        for b in data.get("benchmarks", []):
            if b.get("run_type") == "aggregate" and b.get("aggregate_name") != "median":
                continue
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
            rows[head].setdefault(side, []).append(b)
    for r in rows.values():
        for side, runs in r.items():
            medians = [b for b in runs if b.get("aggregate_name") == "median"]
            r[side] = medians[0] if medians else median_run(runs)
    print(f"{'routine':44} {'ours':>14} {'peer':>14} {'peer name':18} {'ratio':>7}")
    for head in order:
        r = rows[head]
        ours = r.get("ours")
        peers = [(k, v) for k, v in r.items() if k.startswith("peer_")] or [(None, None)]
        for pname, peer in peers:
            o = figure(ours) if ours else None
            p = figure(peer) if peer else None
            ratio = ""
            if o and p and o[0] and p[0]:
                ratio = f"{(o[0] / p[0]) if o[2] else (p[0] / o[0]):.2f}"
            fmt = lambda v: f"{v[0]:.2f} {v[1]}" if v else "-"
            # Rows over lossy paths also say how much of what each sender sent was sent again.
            extra = ""
            if ours and peer and "retrans" in ours and "retrans" in peer:
                extra = f"  retrans {ours['retrans']:.4f} against {peer['retrans']:.4f}"
            print(f"{head:44} {fmt(o):>14} {fmt(p):>14} {(pname or '-')[5:] or '-':18} {ratio:>7}{extra}")


if __name__ == "__main__":
    main(sys.argv[1:])
