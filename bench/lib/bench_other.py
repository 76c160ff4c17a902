"""Benchmarks 7, 9 and 10: a 1 GiB upload (multipart; resumable), and memory held by idle
keep-alive connections."""
import http.client
import json
import os
import random
import resource
import statistics
import subprocess
import time

from . import procstat
from .cutting_proxy import CuttingProxy
from .dataset import UPLOAD_DIR
from .loadgen import Unavailable, close_all, open_idle_connections, paired
from .report import Row
from .tus_client import TusClient, TusError

IDLE_FALLBACK = 1000  # below our server's cap of 1,024 connections
CUTS = 3  # connection drops per run through the cutting proxy
CUT_SEED = 7


UPLOAD_NAME = "up.mp4"


class Span:
    """The readings around one upload: wall time, the server's CPU, the whole machine's busy
    CPU time and idle share (/proc/stat), the client's CPU (curl, reaped as this process's
    child, plus this thread: the Python client, the fsync) and the kernel threads' CPU."""

    def __init__(self, server):
        self.server = server
        os.sync()  # earlier runs' and other jobs' dirty pages are not this run's to write
        _wait_quiet(server)
        self.start = self._read()

    def _read(self):
        children = resource.getrusage(resource.RUSAGE_CHILDREN)
        thread = resource.getrusage(resource.RUSAGE_THREAD)
        busy, total = procstat.machine_ticks()
        split = [procstat.process_cpu_split(pid) for pid in self.server.pids()]
        return {
            "server": self.server.cpu_seconds(),
            "server_user": sum(u for u, _ in split),
            "server_sys": sum(s for _, s in split),
            "kthreads": procstat.kernel_threads_cpu_seconds(),
            "busy": busy, "total": total,
            "client": children.ru_utime + children.ru_stime + thread.ru_utime + thread.ru_stime,
            "time": time.perf_counter(),
        }

    def begin(self):
        self.start = self._read()

    def end(self, extra_server_cpu=0.0):
        """extra_server_cpu: CPU this thread spent on the server's behalf (nginx's fsync); it
        moves from the client's figure to the server's."""
        now = self._read()
        d = {k: now[k] - self.start[k] for k in now}
        server = d["server"] + extra_server_cpu
        client = d["client"] - extra_server_cpu
        return {
            "wall": d["time"],
            "cpu": server,
            "machine": d["busy"],
            "idle": max(0.0, 1 - d["busy"] / d["total"]) if d["total"] else 0.0,
            "server_user": d["server_user"],
            "server_sys": d["server_sys"],
            "client": client,
            "kthreads": d["kthreads"],
            "attributed": server + client + d["kthreads"],
        }


def _wait_quiet(server, timeout=30):
    """Waits until the server spends no CPU for 0.3 s (a server just started walks its media
    root for the search index), at most `timeout` seconds."""
    deadline = time.monotonic() + timeout
    last = server.cpu_seconds()
    while time.monotonic() < deadline:
        time.sleep(0.3)
        now = server.cpu_seconds()
        if now - last < 0.015:  # at most one clock tick
            return
        last = now


def _thread_cpu():
    r = resource.getrusage(resource.RUSAGE_THREAD)
    return r.ru_utime + r.ru_stime


def nginx_durable_put(ctx, nginx):
    """nginx's WebDAV PUT of the big file (curl -T), then the stored file opened and fsync'ed
    by this process, as our routes sync before they answer. One timed sample."""
    span = Span(nginx)
    span.begin()
    result = subprocess.run(["curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}", "-T",
                             ctx.data.big, nginx.url("upload") + UPLOAD_NAME],
                            capture_output=True, text=True, timeout=900)
    if result.returncode != 0:
        raise Unavailable(f"nginx PUT: {result.stderr.strip()}")
    if result.stdout not in ("201", "204"):
        raise Unavailable(f"nginx PUT: {result.stdout}")
    stored = os.path.join(ctx.data.uploads, UPLOAD_NAME)
    fsync_cpu = _thread_cpu()
    fd = os.open(stored, os.O_RDONLY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)
    fsync_cpu = _thread_cpu() - fsync_cpu
    sample = span.end(extra_server_cpu=fsync_cpu)
    sample["fsync_cpu"] = fsync_cpu
    _check_stored(ctx, nginx, stored)
    ctx.data.clear_uploads()
    return sample


def _check_stored(ctx, server, stored):
    if not os.path.exists(stored):
        raise Unavailable(f"{server.name}: no file at {stored} after the upload")
    size, want = os.path.getsize(stored), os.path.getsize(ctx.data.big)
    if size != want:
        raise Unavailable(f"{server.name} stored {size} of {want} bytes")


def _cpu_rows(number, title, r, cpu_goal):
    """The rows every 1 GiB upload benchmark reports against nginx's PUT + fsync."""
    head = f"{number}. {title}"
    return [
        Row(f"{head}: wall time", "s", *_pick(r, "wall"), ("<=", 1.0)),
        Row(f"{head}: server CPU", "s", *_pick(r, "cpu"), ("<=", cpu_goal)),
        Row(f"{head}: machine CPU", "s", *_pick(r, "machine"), ("<=", 1.0)),
        Row(f"{head}: server+client+kernel-thread CPU", "s", *_pick(r, "attributed")),
        Row(f"{head}: client CPU", "s", *_pick(r, "client")),
    ]


CPU_METHOD = ("server CPU from /proc/PID/stat (nginx: master + worker, plus the fsync's CPU "
              "as getrusage(RUSAGE_THREAD) saw it in the bench); machine CPU = non-idle time of "
              "all cores from /proc/stat over the timed span (every process: the client, the "
              "kernel's write-back and whatever else runs on the machine); "
              "server+client+kernel-thread CPU = the server's, the client's (curl as a reaped "
              "child, the Python client and fsync as the bench thread's rusage) and the "
              "kernel threads' (PF_KTHREAD in /proc/PID/stat: write-back, reclaim) CPU, the "
              "part of the machine's time this upload can be charged with; before each run, "
              "outside the timed span, os.sync() and a wait until the server spent no CPU for "
              "0.3 s")


def _run_notes(ctx, number, r):
    """Where the CPU went (medians): the machine's idle share, each server's user and system
    time, nginx's fsync, the kernel threads."""
    def med(name, key):
        return statistics.median(s[key] for s in r[name])
    idle = [s["idle"] for v in r.values() for s in v]
    ctx.notes.append(
        f"{number}: the machine was idle {statistics.median(idle):.0%} of the time (median "
        f"over the runs, range {min(idle):.0%}–{max(idle):.0%}); where that is near 0 the "
        f"other jobs filled the cores and the machine CPU row says little beyond the wall "
        f"time ({os.cpu_count()} cores x wall). Medians: ours user {med('ours', 'server_user'):.2f} s"
        f" + system {med('ours', 'server_sys'):.2f} s, kernel threads "
        f"{med('ours', 'kthreads'):.2f} s; nginx user {med('nginx', 'server_user'):.2f} s + "
        f"system {med('nginx', 'server_sys'):.2f} s, the bench's fsync "
        f"{med('nginx', 'fsync_cpu'):.2f} s, kernel threads {med('nginx', 'kthreads'):.2f} s.")


def upload(ctx):
    """7: our multipart upload (curl -F) against nginx's WebDAV PUT of the same 1 GiB file
    followed by an fsync of the stored file."""
    ours, nginx = ctx.servers

    def send(server):
        if server is nginx:
            return nginx_durable_put(ctx, nginx)
        span = Span(ours)
        span.begin()
        result = subprocess.run(
            ["curl", "-sS", "-w", "\n%{http_code}", "-F", "target_dir=uploads",
             "-F", f"file=@{ctx.data.big};filename={UPLOAD_NAME}", ours.url("upload")],
            capture_output=True, text=True, timeout=900)
        sample = span.end()
        body, _, status = result.stdout.rpartition("\n")
        if result.returncode != 0:
            raise Unavailable(f"ours upload: {result.stderr.strip()}")
        if status != "200" or not json.loads(body or "{}").get("success"):
            raise Unavailable(f"ours upload: {status} {body[:200]}")
        _check_stored(ctx, ours, os.path.join(ctx.data.uploads, UPLOAD_NAME))
        ctx.data.clear_uploads()
        return sample

    r = paired(ctx.servers, ctx.upload_pairs, send, what="the upload")
    ctx.method.append(f"7: curl -F target_dir=uploads -F file=@big.mp4 (ours; it syncs the file "
                      f"before it answers) against nginx's WebDAV PUT (curl -T, body temp on "
                      f"the same file system) followed by open + os.fsync of the stored file "
                      f"in the bench, inside the timed span, so that both are durable when the "
                      f"clock stops; 1 GiB from the page cache, the stored file removed after "
                      f"each run; {CPU_METHOD}; {ctx.upload_pairs} pairs.")
    _run_notes(ctx, 7, r)
    return _cpu_rows(7, "upload 1 GiB", r, 1.0)


def resumable_upload(ctx):
    """10: our resumable (tus 1.0) upload of the 1 GiB file in 16 MiB PATCHes against nginx's
    PUT + fsync; then the same upload through a proxy that cuts the connection three times."""
    ours, nginx = ctx.servers
    size = os.path.getsize(ctx.data.big)

    def tus_upload(port, span=None):
        client = TusClient("127.0.0.1", port, ours.urls["tus"], chunk=ctx.tus_chunk)
        try:
            if span:
                span.begin()
            status, headers, body = client.upload(ctx.data.big, UPLOAD_NAME, UPLOAD_DIR)
            sample = span.end() if span else {}
            client.close()
            if status == 200:
                if not json.loads(body or b"{}").get("success"):
                    raise Unavailable(f"ours tus: last PATCH answered 200 {body[:200]!r}")
            elif status != 204 or int(headers.get("upload-offset", -1)) != size:
                raise Unavailable(f"ours tus: last PATCH answered {status} {headers}")
            # Not timed: the stored name from the finished upload's reply, then the record
            # dropped (the file stays).
            reply = client.result()
            client.delete()
            client.close()
        except (TusError, OSError, http.client.HTTPException) as e:
            raise Unavailable(f"ours tus: {e!r}")
        if not reply.get("success") or reply.get("size") != size:
            raise Unavailable(f"ours tus: finished upload's reply {reply}")
        _check_stored(ctx, ours, os.path.join(ctx.data.uploads, reply["filename"]))
        ctx.data.clear_uploads()
        sample.update(resumes=client.resumes, retries=client.retries, sent=client.sent_body)
        return sample

    def send(server):
        if server is nginx:
            return nginx_durable_put(ctx, nginx)
        return tus_upload(ours.port, Span(ours))

    r = paired(ctx.servers, ctx.upload_pairs, send, what="the resumable upload")
    _run_notes(ctx, 10, r)
    rows = _cpu_rows(10, "resumable upload 1 GiB", r, 0.5)

    # Through the cutting proxy: three cuts at random byte counts, seeded per run.
    ratios, walls, cut_notes = [], [], []
    for run in range(ctx.cut_runs):
        rng = random.Random(CUT_SEED + run)
        cuts = [rng.randrange(1 << 20, size) for _ in range(CUTS)]
        proxy = CuttingProxy(ours.port, cuts)
        try:
            start = time.perf_counter()
            sample = tus_upload(proxy.port)
            walls.append(time.perf_counter() - start)
        finally:
            proxy.close()
        if proxy.cuts_done != CUTS:
            raise Unavailable(f"the proxy cut {proxy.cuts_done} of {CUTS} times")
        ratios.append(proxy.forwarded / size)
        cut_notes.append(f"cuts at {', '.join(f'{c / (1 << 20):.1f}' for c in sorted(cuts))} MiB: "
                         f"{sample['resumes']} resumptions, {sample['retries']} PATCHes refused "
                         f"while the cut one was finished, {proxy.forwarded - size:,} bytes "
                         f"beyond the file")
    ctx.notes.append("10 (cutting proxy): " + "; ".join(cut_notes) + ".")
    ctx.method.append(
        f"10: the tus 1.0 client in bench/lib/tus_client.py (http.client, in the bench "
        f"process): POST /api/uploads/ with Upload-Length and Upload-Metadata (filename, "
        f"target_dir=uploads), then PATCHes of {ctx.tus_chunk >> 20} MiB each on one "
        f"keep-alive connection, the body read from the file 1 MiB at a time into one buffer "
        f"and sent (as curl does); the last PATCH's reply (204 with the full Upload-Offset, or "
        f"200 with success) checked, and after the clock stops the finished upload's reply "
        f"(GET) and the stored file's size, then the record deleted; against nginx's PUT + "
        f"fsync as in 7; {CPU_METHOD}; {ctx.upload_pairs} pairs. Cutting proxy: the same "
        f"upload through a Python TCP proxy in a bench thread that closes both sides of its "
        f"connection when the bytes it has forwarded toward the server reach each of {CUTS} "
        f"counts drawn uniformly from [1 MiB, 1 GiB) (random.Random({CUT_SEED} + run)); the "
        f"client then reconnects, asks HEAD for the offset and resumes; figure = bytes the "
        f"proxy forwarded toward the server (request heads included) / file size, and the "
        f"wall time through the proxy (not comparable with the direct runs: every byte "
        f"passes through Python); {ctx.cut_runs} run(s).")
    rows += [
        Row(f"10. resumable upload, {CUTS} cuts: bytes to server / file size", "x", ratios, [],
            ("<=", 1.05), absolute=True, digits=4, reference=None),
        Row(f"10. resumable upload, {CUTS} cuts: wall time via proxy", "s", walls, [],
            reference=None),
    ]
    return rows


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
