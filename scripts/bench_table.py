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
"cores" is the CPU set the row's program (and the peers it started) ran on. Given the
files of two sets (scripts/bench --cores 6,7+all), the first set's figures make the table
and the second's stand beside a row whose ratio there falls outside the first's spread.
Rows that report goodput (goodput_MBps) are compared by it, their CPU per MB beside.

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


# "<program>.c<cores>.r<round>.json": <cores> is the CPU set the program ran on ("6,7",
# "0-7"); without it the set is unknown.
ROUND_FILE = re.compile(r"^(.*?)(?:\.c([0-9,\-]+))?\.r(\d+)\.json$")


def program_of(path):
    """scripts/bench names a file "<program>[.c<cores>].r<round>.json" ("<program>.json" before)."""
    base = os.path.basename(path)
    m = ROUND_FILE.match(base)
    return m.group(1) if m else base[:-len(".json")] if base.endswith(".json") else base


def cores_of(path):
    m = ROUND_FILE.match(os.path.basename(path))
    return m.group(2) if m and m.group(2) else "-"


def load(paths):
    rows = {}
    order = []
    cores = {}  # routine -> the CPU set its program ran on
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
                b = dict(b, repetition_index=int(in_round.group(3)))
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
            cores[head] = cores_of(p)
    return rows, order, cores


def by_cores(paths):
    """The files split by the CPU set they ran on, the sets in the order first seen."""
    sets = {}
    for p in paths:
        sets.setdefault(cores_of(p), []).append(p)
    return sets


# Rows that report goodput over wall time lead with it: what a user of a transfer waits
# for. Their CPU per MB becomes a side figure.
GOODPUT = ("goodput_MBps", "MB/s", True)

# The KCP transfer rows' ceiling under the engine's resend and congestion-window rules,
# for the settings the benchmark's engines use: no fast resend (nodelay 0), so a lost
# segment goes again only on its time-out; rx_rto at its floor rx_minrto (the path's
# round trip is far below it); the first time-out rx_rto + rx_rto / 8, each further one
# rx_rto longer than the last; segments of 1316 bytes. The congestion window, not the
# send window, bounds what the sender has in flight: after every time-out cwnd is 1 and
# ssthresh half the window it had (at least 2), and past ssthresh cwnd grows by about
# 1/16 segment per acknowledgement, so it stays near sqrt(2/p) + 1/(16p) segments (a
# mean of 3 to 30 in these rows) while 1/p segments pass between losses. Losses therefore
# seldom share a wait, and each lost segment holds the sender for its own.
KCP_RTO_MS = 100.0
KCP_MSS = 1316
KCP_ROW = re.compile(r"^kcp_transfer/loss_pct:(\d+)\b")
KCP_NOTE = (
    "note: kcp_transfer at loss p (both ways) is held by the time-out and congestion-window "
    "rules: without fast resend a lost segment is\n"
    "sent again only on its time-out (the first after rx_rto + rx_rto/8 = 112.5 ms at "
    "rx_minrto 100 ms, each next one rx_rto longer:\n"
    "200, 300 ms), and cwnd (1 after every time-out, then growing by about 1/16 segment per "
    "ack) keeps the sender from passing\n"
    "the hole meanwhile with more than a few segments, so every lost segment costs its own "
    "wait. Its resend is repeated while\n"
    "it or its ack is lost (q = 1 - (1-p)^2: with cwnd back at 1 no later ack covers it), so "
    "a lost segment waits\n"
    "E = sum_j q^(j-1) x Dj (D1 = 112.5 ms, Dj = j x 100 ms), and goodput <= 1316 B / (p x E) "
    "(the \"ceiling\" beside each row;\n"
    "losses sharing one window, rare at these cwnds, are ignored; lost acks of first sends, "
    "the flush interval and the sending\n"
    "time are too, which keeps it above the engine's figure). \"rules\": our engine's "
    "goodput on the same seeds with each pass\n"
    "exactly 1 ms apart and costing nothing, i.e. what the rules allow; ours against it is "
    "what the code around the engine keeps.")


def kcp_ceiling_mbps(head):
    """The goodput ceiling of a kcp_transfer row (MB/s), None for other rows or no loss."""
    m = KCP_ROW.match(head)
    if not m or int(m.group(1)) == 0:
        return None
    p = int(m.group(1)) / 100.0
    q = 1.0 - (1.0 - p) ** 2
    wait_ms, chance, j = 0.0, 1.0, 1
    while chance > 1e-12:
        wait_ms += chance * (KCP_RTO_MS * 1.125 if j == 1 else KCP_RTO_MS * j)
        chance *= q
        j += 1
    return KCP_MSS / (p * wait_ms / 1e3) / 1e6


def side_figures(ours, peer, metric):
    """The words after a row: retransmissions, CPU per MB beside goodput, the ceiling."""
    extra = ""
    if not (ours and peer and ours.runs and peer.runs):
        return extra
    o0, p0 = next(iter(ours.runs.values())), next(iter(peer.runs.values()))
    # Rows over lossy paths also say how much of what each sender sent was sent again.
    if "retrans" in o0 and "retrans" in p0:
        extra += f"  retrans {o0['retrans']:.4f} against {p0['retrans']:.4f}"
    if metric == GOODPUT:
        cpu = ("work_cpu_ms_per_MB", "ms/MB", False)
        oc, pc = ours.median(cpu), peer.median(cpu)
        if oc and pc:
            extra += f"  cpu {oc[0]:.3g} against {pc[0]:.3g} ms/MB"
        rules = ours.median(("rules_goodput_MBps", "MB/s", True))
        if rules:
            extra += f"  rules {rules[0]:.3g} MB/s"
    return extra


def row_metric(ours):
    if ours and ours.runs and GOODPUT[0] in next(iter(ours.runs.values())):
        return GOODPUT
    return None


def print_all(rows, order, cores, also=None):
    """also: (rows, order, cores) of a second pass on other cores; a row whose ratio there
    falls outside this pass's spread gets that pass's figures beside it."""
    print(f"{'routine':44} {'ours':>14} {'peer':>14} {'peer name':24} {'ratio [low-high]':>24} "
          f"{'cores':>6} {'load':>6}" + (f"  {'other cores: ours, peer, ratio':40}" if also else ""))
    kcp_seen = False
    for head in order:
        r = rows[head]
        ours = r.get("ours")
        metric = row_metric(ours)
        ceiling = kcp_ceiling_mbps(head)
        kcp_seen = kcp_seen or ceiling is not None
        peers = [(k, v) for k, v in r.items() if k.startswith("peer_")] or [(None, None)]
        for pname, peer in peers:
            c = compare(ours, peer, metric)
            extra = side_figures(ours, peer, metric)
            if ceiling is not None:
                extra += f"  ceiling {ceiling:.3g} MB/s"
            other = ""
            if also:
                ar = also[0].get(head, {})
                aours, apeer = ar.get("ours"), ar.get(pname) if pname else None
                ac = compare(aours, apeer, metric)
                if ac and c:
                    if ac[1] > c[2] or ac[2] < c[1]:
                        other = (f"  {say_figure(aours.median(metric))}, {say_figure(apeer.median(metric))}, "
                                 f"{say_ratio(ac)} ({also[2].get(head, '-')}, load {say_load(aours, apeer)})")
                    else:
                        other = f"  within spread on {also[2].get(head, '-')}"
            print(f"{head:44} {say_figure(ours.median(metric) if ours else None):>14} "
                  f"{say_figure(peer.median(metric) if peer else None):>14} {(pname or 'peer_-')[5:]:24} "
                  f"{say_ratio(c):>24} {cores.get(head, '-'):>6} {say_load(ours, peer):>6}{other}{extra}")
    if kcp_seen:
        print(KCP_NOTE)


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
    sets = list(by_cores(paths).values())
    rows, order, cores = load(sets[0])
    if fair:
        print_fair(rows, {program_of(p) for p in sets[0]})
    else:
        print_all(rows, order, cores, load(sets[1]) if len(sets) > 1 else None)


if __name__ == "__main__":
    main(sys.argv[1:])
