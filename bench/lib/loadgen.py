"""Load generators (wrk, curl, idle connections) and the paired, interleaved sampling."""
import http.client
import json
import os
import socket
import statistics
import subprocess
import threading
import time

from . import procstat

HERE = os.path.dirname(os.path.abspath(__file__))
WRK_SCRIPT = os.path.join(os.path.dirname(HERE), "wrk", "bench.lua")


class Unavailable(Exception):
    """A server can't run this benchmark (a handler not built yet, a wrong reply)."""


def run_wrk(url, connections, seconds, random_size=None, fixed_range=None):
    env = dict(os.environ)
    for name in ("BENCH_RANDOM_SIZE", "BENCH_RANGE"):
        env.pop(name, None)
    if random_size:
        env["BENCH_RANDOM_SIZE"] = str(random_size)
    if fixed_range:
        env["BENCH_RANGE"] = fixed_range
    threads = min(2, connections)
    result = subprocess.run(
        ["wrk", "-t", str(threads), "-c", str(connections), "-d", f"{seconds}s",
         "--timeout", "30s", "-s", WRK_SCRIPT, url],
        env=env, capture_output=True, text=True, timeout=seconds + 120)
    for line in result.stdout.splitlines():
        if line.startswith("WRKJSON "):
            summary = json.loads(line[len("WRKJSON "):])
            if summary["status_errors"] or summary["socket_errors"] or not summary["requests"]:
                raise Unavailable(f"wrk {url}: {summary}")
            summary["rps"] = summary["requests"] / (summary["duration_us"] / 1e6)
            return summary
    raise Unavailable(f"wrk {url} failed: {result.stderr.strip() or result.stdout.strip()}")


class ServerWatch:
    """Follows a server's CPU seconds and peak RSS every 0.1 s during a run, so that the
    figures survive a server that dies as the load ends (it is restarted before the next
    run). last() is the final reading, or the last one taken while the process lived."""

    def __init__(self, server):
        self.server = server
        self.pid = server.memory_pid()
        procstat.reset_peak_rss(self.pid)
        self.cpu_start = server.cpu_seconds()
        self.reading = (self.cpu_start, procstat.peak_rss_mib(self.pid))
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self._follow, daemon=True)
        self.thread.start()

    def _read(self):
        try:
            if self.server.process.poll() is None:
                self.reading = (self.server.cpu_seconds(), procstat.peak_rss_mib(self.pid))
        except (OSError, KeyError, ValueError, IndexError):
            pass  # the process ended between the check and the reading

    def _follow(self):
        while not self.stopping.wait(0.1):
            self._read()

    def last(self):
        self.stopping.set()
        self.thread.join()
        self._read()
        cpu, peak = self.reading
        return {"cpu_s": cpu - self.cpu_start, "peak_rss_mib": peak}


def measured_wrk(server, url_key, connections, seconds, **options):
    """One wrk run with the server's CPU seconds and peak RSS over it."""
    watch = ServerWatch(server)
    try:
        summary = run_wrk(server.url(url_key), connections, seconds, **options)
    finally:
        figures = watch.last()
    summary.update(figures)
    return summary


def fixed_work(server, url_key, clients, per_client):
    """`clients` keep-alive connections, each fetching the URL `per_client` times one after
    another; for replies so slow that a timed wrk run would end with most of them mid-reply.
    Returns requests/s over the whole and the server's peak RSS."""
    watch = ServerWatch(server)
    failures = []

    def client():
        try:
            conn = http.client.HTTPConnection("127.0.0.1", server.port, timeout=300)
            for _ in range(per_client):
                conn.request("GET", server.urls[url_key])
                reply = conn.getresponse()
                reply.read()
                if reply.status != 200:
                    failures.append(reply.status)
            conn.close()
        except Exception as e:  # reported below, after every client has finished
            failures.append(repr(e))

    threads = [threading.Thread(target=client) for _ in range(clients)]
    start = time.perf_counter()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    elapsed = time.perf_counter() - start
    figures = watch.last()
    if failures:
        raise Unavailable(f"{server.name} {server.urls[url_key]}: {failures[:3]}")
    return {"rps": clients * per_client / elapsed, "peak_rss_mib": figures["peak_rss_mib"]}


def curl(args, timeout=600):
    """Runs curl; returns (HTTP status, bytes downloaded, seconds)."""
    result = subprocess.run(
        ["curl", "-sS", "-o", "/dev/null", "-w", "%{http_code} %{size_download} %{time_total}"]
        + args, capture_output=True, text=True, timeout=timeout)
    if result.returncode != 0:
        raise Unavailable(f"curl {' '.join(args)}: {result.stderr.strip()}")
    status, size, seconds = result.stdout.split()
    return int(status), int(size), float(seconds)


def check_reply(server, url_key, expect_status, expect_size=None, headers=()):
    args = []
    for header in headers:
        args += ["-H", header]
    status, size, _ = curl(args + [server.url(url_key)], timeout=120)
    if status != expect_status or (expect_size is not None and size != expect_size):
        raise Unavailable(f"{server.name} {server.urls[url_key]}: status {status}, {size} bytes "
                          f"(wanted {expect_status}"
                          + (f", {expect_size} bytes)" if expect_size is not None else ")"))


def open_idle_connections(port, path, count):
    """Opens `count` keep-alive connections, each after one complete small request."""
    request = f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n".encode()
    sockets = []
    try:
        for number in range(count):
            # A home server caps the connections of one address (256 by default): spread them
            # over loopback addresses, as many household devices would be, 200 to each.
            source = f"127.0.{1 + number // (200 * 250)}.{1 + number // 200 % 250}"
            s = socket.create_connection(("127.0.0.1", port), timeout=10,
                                         source_address=(source, 0))
            # Closing with a reset leaves no TIME_WAIT behind to use up the local ports.
            s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\1\0\0\0\0\0\0\0")
            sockets.append(s)
            s.sendall(request)
            _read_reply(s)
    except BaseException:
        close_all(sockets)
        raise
    return sockets


def _read_reply(s):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = s.recv(65536)
        if not chunk:
            raise Unavailable("connection closed before the reply's head")
        data += chunk
    head, body = data.split(b"\r\n\r\n", 1)
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value)
    while len(body) < length:
        chunk = s.recv(65536)
        if not chunk:
            raise Unavailable("connection closed inside the reply's body")
        body += chunk
    if not head.startswith(b"HTTP/1.1 200"):
        raise Unavailable(f"idle connection's request answered {head.splitlines()[0]!r}")


def close_all(sockets):
    for s in sockets:
        s.close()


def paired(servers, pairs, sample, what=""):
    """Runs sample(server) `pairs` times for each server, interleaved: ours, nginx, nginx, ours...

    A server found dead is restarted (and the death recorded); a sample that failed because
    its server died is taken once more. Returns {server name: [sample, ...]} in pair order.
    """
    results = {server.name: [] for server in servers}
    for i in range(pairs):
        order = servers if i % 2 == 0 else list(reversed(servers))
        for server in order:
            ensure = getattr(server, "ensure_running", lambda where: False)
            ensure(what)
            try:
                value = sample(server)
            except Exception:
                if not ensure(what):
                    raise
                value = sample(server)
            results[server.name].append(value)
    return results


def ratio_summary(ours, theirs):
    """Median and range of the per-pair ratios ours/theirs, and each side's median."""
    ratios = [a / b for a, b in zip(ours, theirs) if b]
    if not ratios:
        return None
    return {
        "ours": statistics.median(ours),
        "theirs": statistics.median(theirs),
        "ratio": statistics.median(ratios),
        "min": min(ratios),
        "max": max(ratios),
        "n": len(ratios),
    }
