"""Benchmarks 7 and 9: a 1 GiB upload, and memory held by idle keep-alive connections."""
import json
import os
import subprocess
import time

from . import procstat
from .loadgen import Unavailable, close_all, open_idle_connections, paired
from .report import Row

IDLE_FALLBACK = 1000  # below our server's cap of 1,024 connections


def upload(ctx):
    """7: our multipart upload (curl -F) against nginx's WebDAV PUT of the same 1 GiB file."""
    ours, nginx = ctx.servers

    def send(server):
        if server is ours:
            args = ["-F", "target_dir=uploads", "-F", f"file=@{ctx.data.big};filename=up.mp4",
                    server.url("upload")]
        else:
            args = ["-T", ctx.data.big, server.url("upload") + "up.mp4"]
        result = subprocess.run(["curl", "-sS", "-w", "\n%{http_code}"] + args,
                                capture_output=True, text=True, timeout=900)
        body, _, status = result.stdout.rpartition("\n")
        if result.returncode != 0:
            raise Unavailable(f"{server.name} upload: {result.stderr.strip()}")
        if server is ours:
            if status != "200" or not json.loads(body or "{}").get("success"):
                raise Unavailable(f"ours upload: {status} {body[:200]}")
        elif status not in ("201", "204"):
            raise Unavailable(f"nginx PUT: {status} {body[:200]}")
        stored = os.path.join(ctx.data.uploads, "up.mp4")
        if os.path.getsize(stored) != os.path.getsize(ctx.data.big):
            raise Unavailable(f"{server.name} stored {os.path.getsize(stored)} bytes")

    def sample(server):
        cpu = server.cpu_seconds()
        start = time.perf_counter()
        send(server)
        wall = time.perf_counter() - start
        cpu = server.cpu_seconds() - cpu
        ctx.data.clear_uploads()
        return {"wall": wall, "cpu": cpu}

    r = paired(ctx.servers, ctx.upload_pairs, sample, what="the upload")
    ctx.method.append(f"7: curl -F target_dir=uploads -F file=@big.mp4 (ours) against curl -T "
                      f"(nginx WebDAV PUT, body temp on the same file system), 1 GiB from the "
                      f"page cache, the stored file removed after each run; "
                      f"{ctx.upload_pairs} pairs.")
    return [
        Row("7. upload 1 GiB: wall time", "s", *_pick(r, "wall"), ("<=", 1.0)),
        Row("7. upload 1 GiB: server CPU", "s", *_pick(r, "cpu"), ("<=", 1.0)),
    ]


def idle_connections(ctx):
    """9: server RSS growth with N idle keep-alive connections, each after one request."""
    count = ctx.idle_count
    try:
        close_all(open_idle_connections(ctx.servers[0].port, ctx.servers[0].urls["static"],
                                        count))
        time.sleep(0.5)
    except Unavailable as e:
        # Our server refuses connections above its fixed cap; measure below the cap instead.
        ctx.notes.append(f"9: ours refused one of {count} connections ({e}); measured with "
                         f"{IDLE_FALLBACK} connections instead, for both servers.")
        count = IDLE_FALLBACK
        time.sleep(1)

    def sample(server):
        # A fresh process: memory that earlier runs left with the allocator would hide the
        # connections' own.
        server.restart()
        pid = server.memory_pid()
        before = procstat.rss_kib(pid)
        sockets = open_idle_connections(server.port, server.urls["static"], count)
        try:
            time.sleep(0.5)
            after = procstat.rss_kib(pid)
        finally:
            close_all(sockets)
        time.sleep(0.5)
        return {"per_conn": (after - before) / count, "total": after / 1024}

    r = paired(ctx.servers, ctx.idle_pairs, sample, what="the idle connections")
    ctx.method.append(f"9: {count} connections opened one after another, each sending one "
                      f"GET of the 1 KB static file and reading the reply, then left idle; "
                      f"VmRSS of a freshly started server (nginx: its worker) before and 0.5 s "
                      f"after; "
                      f"{ctx.idle_pairs} pairs.")
    return [
        Row(f"9. idle keep-alive: RSS per connection ({count})", "KiB", *_pick(r, "per_conn"),
            ("<=", 2.0)),
        Row(f"9. idle keep-alive: RSS with {count} connections", "MiB", *_pick(r, "total"),
            digits=1),
    ]


def _pick(results, key):
    return [s[key] for s in results["ours"]], [s[key] for s in results["nginx"]]
