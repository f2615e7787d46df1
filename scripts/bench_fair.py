#!/usr/bin/env python3
"""The rows whose peer is set up as ours is: per row the routine and peer that compare like
with like ("fair"), and the peer the row was read against before ("earlier"), so that both
show side by side. scripts/bench --fair runs exactly these (bench_fair.py --filters gives
each program's benchmark filter) and bench_table.py --fair prints them.

Keys of a row: program (the benchmark executable), label, fair and earlier as (routine,
peer side), and optionally metric: a counter taken as the figure instead of the row's
speed, as (name, unit, higher is better); earlier_metric the same for the earlier pair
(default: metric); counters: counters printed beside the row (median of each side).
"""
import re
import sys

KCP_PROCESS_CPU = ("process_cpu_ms_per_MB", "ms/MB", False)

ROWS = []


def row(program, label, fair, earlier=None, **kw):
    ROWS.append(dict(program=program, label=label, fair=fair, earlier=earlier or fair, **kw))


# The KCP transfer: the Go port acknowledging every input at once, as ours acknowledges
# every data datagram, each process's CPU per MB (the Go harness's whole process against
# ours); the same port in our harness, fed as ours is; before: our harness thread's work
# against the Go port fed as its sessions feed it (acknowledgements at its next flush).
for loss, kib in ((0, 2048), (1, 1024), (5, 256), (10, 256)):
    r = f"kcp_transfer/loss_pct:{loss}/KiB:{kib}"
    row("kcp_bench", f"kcp {loss}% loss, process CPU/MB", (r, "peer_go_kcp_pure_go_ack_nodelay"),
        (r, "peer_go_kcp"), metric=KCP_PROCESS_CPU, earlier_metric=None, counters=["goodput_MBps"])
    row("kcp_bench", f"kcp {loss}% loss, same harness", (r, "peer_go_kcp_ack_nodelay"), (r, "peer_go_kcp"),
        metric=KCP_PROCESS_CPU, earlier_metric=None)

# File sends of the threaded and mixed servers: nginx with sendfile on, as ours sends.
row("yq_svr_socket_ex2_bench", "threaded server 1 MiB file, MB/s", ("http_file_1MiB", "peer_nginx_sendfile_on"),
    ("http_file_1MiB", "peer_nginx_sendfile_off"))
row("yq_svr_socket_ex2_bench", "threaded server file CPU/MiB",
    ("http_file_cpu_usec_per_MiB", "peer_nginx_sendfile_on"), ("http_file_cpu_usec_per_MiB", "peer_nginx_sendfile_off"))
row("yq_svr_socket_ex2_bench", "mixed server file CPU/MiB",
    ("http_file_cpu_usec_per_MiB_mixed", "peer_nginx_sendfile_on"),
    ("http_file_cpu_usec_per_MiB_mixed", "peer_nginx_sendfile_off"))

# The hash map's puts: LMDB (no sync) committing a batch per transaction, as ours writes
# its puts in a later pass; before: LMDB committing each put.
for t in ("1t", "8t"):
    row("yq_hugedata_index_bench", f"hash map put {t}", (f"put_{t}", "peer_lmdb_batch"), (f"put_{t}", "peer_lmdb"))
row("yq_hugedata_index_bench", "hash map 100 MB load", ("load_100mb", "peer_lmdb"))

# UDP receive: a queued burst drained, receive only (the headline); before: windows of a
# flooding sender, which follow the sender and its drops.
for size in ("64B", "1400B"):
    row("yq_cli_socket_udp_bench", f"udp drain {size} vs recv", (f"udp_drain_{size}", "peer_recv"),
        (f"udp_recv_{size}", "peer_iperf3"))
    row("yq_cli_socket_udp_bench", f"udp drain {size} vs recvfrom", (f"udp_drain_{size}", "peer_recvfrom"),
        (f"udp_recv_{size}", "peer_recv"))

# The clean path into a user-space stack: pasta and slirp4netns at their default MTU; before:
# at 1,380, the card's.
row("tap_paths_bench", "clean path vs pasta", ("tcp_clean_kernel_to_stack", "peer_pasta_default_mtu"),
    ("tcp_clean_kernel_to_stack", "peer_pasta"), counters=["mss"])
row("tap_paths_bench", "clean path vs slirp4netns", ("tcp_clean_kernel_to_stack", "peer_slirp4netns_default_mtu"),
    ("tcp_clean_kernel_to_stack", "peer_slirp4netns"), counters=["mss"])
row("tap_paths_bench", "clean path (offload) vs pasta",
    ("tcp_clean_kernel_to_stack_offload", "peer_pasta_default_mtu"),
    ("tcp_clean_kernel_to_stack_offload", "peer_pasta"), counters=["mss"])

# The relay: nginx relaying with proxy_pass; before: curl straight from nginx.
row("yq_http_svr_proxy_bench", "relay file, buffering on",
    ("relay_file_to_curl", "peer_nginx_proxy_pass_buffering_on"),
    ("relay_file_to_curl", "peer_curl_from_nginx"), counters=["relay_cpu_s_per_gib"])
row("yq_http_svr_proxy_bench", "relay file, buffering off",
    ("relay_file_to_curl", "peer_nginx_proxy_pass_buffering_off"), ("relay_file_to_curl", "peer_curl_from_nginx"),
    counters=["relay_cpu_s_per_gib"])

# The JSON documents: RapidJSON parsing in place; before: its default parse.
for doc in ("rows_10MB", "nested_10MB", "message_200B"):
    row("yq_json_v2_bench", f"json parse {doc}", (f"parse_{doc}", "peer_rapidjson_insitu"),
        (f"parse_{doc}", "peer_rapidjson"))

# A download into a file: the thin client's HttpGetToFile against curl -o, 1 GiB from nginx.
row("yq_http_new_cli_bench", "HttpGetToFile 1 GiB", ("get_to_file_1g", "peer_curl"))

# The card's ping: pasta answering the same ping; the veth pair stays as the floor.
row("tap_linux_bench", "card ping vs pasta", ("tap_ping_rtt", "peer_pasta"), ("tap_ping_rtt", "peer_veth"))


def filters():
    """{program: Google Benchmark filter of its rows}"""
    by_program = {}
    for r in ROWS:
        for routine, peer in (r["fair"], r["earlier"]):
            base, _, args = routine.partition("/")
            key = (base, "/" + args if args else "")
            by_program.setdefault(r["program"], {}).setdefault(key, set()).update({"ours", peer})
    out = {}
    for program, keys in by_program.items():
        alts = []
        for (base, args), sides in sorted(keys.items()):
            alts.append(f"{re.escape(base)}/({'|'.join(sorted(sides))}){re.escape(args)}(/|$)")
        out[program] = "^(" + "|".join(alts) + ")"
    return out


if __name__ == "__main__":
    if sys.argv[1:] == ["--filters"]:
        for program, f in sorted(filters().items()):
            print(program, f)
    else:
        print("usage: bench_fair.py --filters", file=sys.stderr)
        sys.exit(2)
