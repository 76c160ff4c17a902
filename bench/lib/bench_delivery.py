"""Benchmarks 1-3 and 8: streaming the 1 GiB and 10 MB files, and listing while streaming."""
import subprocess

from . import procstat
from .dataset import GIB, TEN_SIZE
from .loadgen import Unavailable, check_reply, curl, paired, run_wrk
from .report import Row

MIB = 1 << 20


def single_stream(ctx):
    """1: one curl download of the whole 1 GiB file as "Range: bytes=0-"."""
    def sample(server):
        cpu = server.cpu_seconds()
        machine = procstat.machine_busy_seconds()
        status, size, seconds = curl(["-H", "Range: bytes=0-", server.url("big")])
        cpu = server.cpu_seconds() - cpu
        machine = procstat.machine_busy_seconds() - machine
        if status != 206 or size != GIB:
            raise Unavailable(f"{server.name}: status {status}, {size} bytes for the 1 GiB file")
        return {"cpu": cpu, "machine": machine, "mib_s": size / MIB / seconds}

    ctx.method.append(f"1: curl \"Range: bytes=0-\" of the 1 GiB file to /dev/null, "
                      f"{ctx.pairs} pairs; CPU from /proc/PID/stat (nginx: master + worker) "
                      "and /proc/stat (non-idle ticks of the whole machine, curl included).")
    r = paired(ctx.servers, ctx.pairs, sample, what="the single stream")
    return [
        Row("1. single stream: server CPU", "s/GiB", *_pick(r, "cpu"), ("<=", 1.0), digits=3),
        Row("1. single stream: machine CPU", "s/GiB", *_pick(r, "machine"), digits=3),
        Row("1. single stream: throughput", "MiB/s", *_pick(r, "mib_s")),
    ]


def random_ranges(ctx):
    """2: 64 wrk clients asking for random aligned 1 MiB ranges of the 1 GiB file."""
    for server in ctx.servers:
        check_reply(server, "big", 206, MIB, ["Range: bytes=1048576-2097151"])
    r = ctx.wrk_pairs_run("big", 64, random_size=GIB)
    ctx.method.append(f"2: wrk -c64 -t2, each request a random 1 MiB-aligned 1 MiB range of "
                      f"the 1 GiB file; {ctx.wrk_desc}.")
    cpu_gib = {k: [s["cpu_s"] / (s["bytes"] / GIB) for s in v] for k, v in r.items()}
    return [
        Row("2. random 1 MiB ranges: requests", "req/s", *_pick(r, "rps"), (">=", 1.0)),
        Row("2. random 1 MiB ranges: p50", "ms", *_pick(r, "p50_us", 1e-3)),
        Row("2. random 1 MiB ranges: p99", "ms", *_pick(r, "p99_us", 1e-3), ("<=", 1.2)),
        Row("2. random 1 MiB ranges: server CPU", "s/GiB", cpu_gib["ours"], cpu_gib["nginx"],
            ("<=", 1.0), digits=3),
        Row("2. random 1 MiB ranges: peak RSS", "MiB", *_pick(r, "peak_rss_mib"), digits=1),
    ]


def ten_megabytes(ctx):
    """3: 64 wrk clients downloading the whole 10 MB file as "Range: bytes=0-"."""
    for server in ctx.servers:
        check_reply(server, "ten", 206, TEN_SIZE, ["Range: bytes=0-"])
    r = ctx.wrk_pairs_run("ten", 64, fixed_range="bytes=0-")
    ctx.method.append(f"3: wrk -c64 -t2, \"Range: bytes=0-\" of the 10,000,000-byte file; "
                      f"{ctx.wrk_desc}.")
    cpu_gib = {k: [s["cpu_s"] / (s["bytes"] / GIB) for s in v] for k, v in r.items()}
    return [
        Row("3. 10 MB file, 64 clients: requests", "req/s", *_pick(r, "rps")),
        Row("3. 10 MB file, 64 clients: p99", "ms", *_pick(r, "p99_us", 1e-3), ("<=", 1.2)),
        Row("3. 10 MB file, 64 clients: server CPU", "s/GiB", cpu_gib["ours"], cpu_gib["nginx"],
            digits=3),
        Row("3. 10 MB file, 64 clients: peak RSS", "MiB", *_pick(r, "peak_rss_mib"),
            ("<=", 2.0), digits=1),
    ]


def isolation(ctx):
    """8: 1-client listing of a small folder while 16 streams of the 1 GiB file run."""
    for server in ctx.servers:
        check_reply(server, "small", 200)
    dropped = []

    def sample(server):
        dropped.append(procstat.drop_caches())
        streams = [subprocess.Popen(
            ["curl", "-s", "-o", "/dev/null", "-H", "Range: bytes=0-", server.url("big")],
            stdin=subprocess.DEVNULL) for _ in range(ctx.stream_count)]
        try:
            summary = run_wrk(server.url("small"), 1, ctx.iso_seconds)
        finally:
            for p in streams:
                p.terminate()
            for p in streams:
                p.wait()
        return summary

    r = paired(ctx.servers, ctx.iso_pairs, sample, what="the isolation runs")
    ctx.data.warm()
    cache = ("the page cache was dropped (echo 3 > /proc/sys/vm/drop_caches) before each run"
             if all(dropped) else
             "dropping the page cache was NOT permitted here, so the streams read a warm cache")
    ctx.method.append(f"8: wrk -c1 -t1 for {ctx.iso_seconds} s on the listing of a 20-file "
                      f"folder while {ctx.stream_count} curl streams (\"Range: bytes=0-\") of "
                      f"the 1 GiB file run; {cache}; {ctx.iso_pairs} pairs.")
    return [
        Row("8. isolation: listing p99 under 16 streams", "ms", *_pick(r, "p99_us", 1e-3),
            ("<=", 50), absolute=True),
        Row("8. isolation: listings completed", "req/s", *_pick(r, "rps"), digits=1),
    ]


def _pick(results, key, scale=1.0):
    return ([s[key] * scale for s in results["ours"]],
            [s[key] * scale for s in results["nginx"]])
