"""Runs the benchmarks against nginx and prints one table; see bench/run."""
import argparse
import datetime
import json
import os
import resource
import shutil
import signal
import sys
import tempfile
import time
import traceback

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from lib import bench_api, bench_delivery, bench_media, bench_other, procstat, report  # noqa: E402
from lib.dataset import DataSet  # noqa: E402
from lib.loadgen import Unavailable, fixed_work, measured_wrk, paired, run_wrk  # noqa: E402
from lib.report import Row  # noqa: E402
from lib.servers import Nginx, Ours, free_port, version  # noqa: E402

BENCH_DIR = os.path.dirname(os.path.abspath(__file__))

# (number, function, title)
BENCHMARKS = [
    (1, bench_delivery.single_stream, "1. single stream"),
    (2, bench_delivery.random_ranges, "2. random 1 MiB ranges"),
    (3, bench_delivery.ten_megabytes, "3. 10 MB file, 64 clients"),
    (4, bench_api.listing, "4. listing 10,000 files"),
    (5, bench_api.static_file, "5. static 1 KB, 64 clients"),
    (6, bench_api.tree, "6. tree of 10,000 directories"),
    (7, bench_other.upload, "7. upload 1 GiB"),
    (8, bench_delivery.isolation, "8. isolation under 16 streams"),
    (9, bench_other.idle_connections, "9. idle keep-alive connections"),
    (10, bench_other.resumable_upload, "10. resumable upload 1 GiB (tus)"),
    (11, bench_media.media_engine, "11. media engine: thumbnails and posters"),
    (12, bench_media.playback, "12. HLS segments"),
]


class Context:
    def __init__(self, quick, servers, data):
        self.servers = servers
        self.data = data
        self.method = []
        self.notes = []
        if quick:
            self.pairs, self.wrk_pairs, self.wrk_seconds, self.warmup = 3, 2, 3, 2
            self.upload_pairs, self.iso_pairs, self.iso_seconds, self.idle_pairs = 1, 1, 4, 2
            self.listings_per_client = 1
        else:
            self.pairs, self.wrk_pairs, self.wrk_seconds, self.warmup = 15, 5, 10, 2
            self.upload_pairs, self.iso_pairs, self.iso_seconds, self.idle_pairs = 5, 5, 10, 15
            self.listings_per_client = 2
        self.cut_runs = 1 if quick else 3
        self.tus_chunk = 16 << 20  # the web client's chunk size
        self.stream_count = 16
        self.idle_count = 5000
        self.wrk_desc = (f"{self.wrk_pairs} pairs of {self.wrk_seconds} s runs after a "
                         f"{self.warmup} s warm-up of each server")

    def wrk_pairs_run(self, url_key, connections, **options):
        for server in self.servers:
            server.ensure_running(f"the warm-up for {url_key}")
            try:
                run_wrk(server.url(url_key), connections, self.warmup, **options)
            except Unavailable:
                pass  # a warm-up may end before its first reply; the runs below check
        return paired(self.servers, self.wrk_pairs, lambda server: measured_wrk(
            server, url_key, connections, self.wrk_seconds, **options),
            what=f"wrk -c{connections} on {url_key}")


    def fixed_pairs(self, url_key, clients, per_client):
        return paired(self.servers, self.wrk_pairs, lambda server: fixed_work(
            server, url_key, clients, per_client), what=f"{clients} clients on {url_key}")


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--quick", action="store_true", help="fewer and shorter runs")
    parser.add_argument("--only", help="comma-separated benchmark numbers, e.g. 1,4")
    parser.add_argument("--nice", type=int, default=-10,
                        help="niceness for the servers and load generators (default -10, so "
                             "that other jobs on a shared machine disturb the runs less)")
    parser.add_argument("--binary", default=os.environ.get("TARVELIN_BENCH_BINARY") or
                        os.path.join(BENCH_DIR, "..", "build", "release", "tarvelin"),
                        help="the server to measure (default $TARVELIN_BENCH_BINARY, else "
                             "build/release/tarvelin of this checkout, which bench/run builds)")
    args = parser.parse_args()
    only = {int(n) for n in args.only.split(",")} if args.only else None

    # 5,000 idle connections need more descriptors than the usual 1,024; the servers inherit it.
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = 20000 if hard == resource.RLIM_INFINITY else min(20000, hard)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, want), hard))

    if args.nice:
        try:
            os.nice(args.nice)
        except PermissionError:
            print("bench: may not change the niceness; running at the default", flush=True)

    # A terminated run still stops the servers (the finally below).
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))

    started = datetime.datetime.now(datetime.timezone.utc)
    t0 = time.monotonic()
    machine = procstat.machine_description()
    data = DataSet(os.path.join(BENCH_DIR, "data"))
    data.ensure()
    print("bench: warming the page cache", flush=True)
    data.warm()

    tmp = tempfile.mkdtemp(prefix="tarvelin-bench-")
    ours, nginx = Ours(free_port()), Nginx(free_port())
    rows = []
    ctx = None
    try:
        ours.start(os.path.abspath(args.binary), data, _mkdir(os.path.join(tmp, "ours")))
        nginx.start(data, _mkdir(os.path.join(tmp, "nginx")))
        ctx = Context(args.quick, [ours, nginx], data)
        ctx.binary = os.path.abspath(args.binary)
        for number, run, title in BENCHMARKS:
            if only and number not in only:
                continue
            print(f"bench: {title}", flush=True)
            time.sleep(0.5)  # a server that dies of the last run's closed connections has by now
            for server in ctx.servers:
                server.ensure_running(f"the end of the run before {title}")
            try:
                rows += run(ctx)
            except Unavailable as e:
                ctx.notes.append(f"{title}: not run: {e}")
                rows.append(Row.missing(title, "", str(e)))
                print(f"bench:   not run: {e}", flush=True)
            except Exception as e:  # one broken benchmark must not lose the others' figures
                traceback.print_exc()
                ctx.notes.append(f"{title}: failed: {e!r}")
                rows.append(Row.missing(title, "", repr(e)))
        for server in ctx.servers:
            server.ensure_running("the last benchmark")
            if server.deaths:
                ctx.notes.append(f"{server.name} died {len(server.deaths)} time(s) and was "
                                 f"restarted each time: " + "; ".join(server.deaths))
    finally:
        ours.stop()
        nginx.stop()
        data.clear_uploads()

    elapsed = (time.monotonic() - t0) / 60
    print()
    print(report.text_table(rows))
    print(f"\nbench: {'quick' if args.quick else 'full'} run took {elapsed:.1f} min")
    context = {
        "mode": "quick" if args.quick else "full",
        "started": started.strftime("%Y-%m-%d %H:%M UTC"),
        "elapsed_min": elapsed,
        "machine": machine,
        "loadavg_end": procstat.machine_description()["loadavg"],
        "versions": "; ".join([version(["nginx", "-v"]), " ".join(version(["wrk", "-v"]).split()[:2]),
                               " ".join(version(["curl", "--version"]).split()[:2])]),
        "priority": f"servers, wrk and curl ran at niceness {os.nice(0)}",
        "method": ctx.method if ctx else [],
        "notes": ctx.notes if ctx else [],
    }
    out_dir = _mkdir(os.path.join(BENCH_DIR, "out"))
    with open(os.path.join(out_dir, "last-run.json"), "w") as f:
        json.dump({"context": context, "rows": [
            {"figure": r.figure, "unit": r.unit, "ours": r.ours, "reference": r.theirs,
             "summary": r.summary, "unavailable": r.unavailable} for r in rows]}, f, indent=1)
    if args.quick or only:
        report.write_results(os.path.join(out_dir, "RESULTS-quick.md"), rows, context)
        print("bench: table written to bench/out/RESULTS-quick.md")
    else:
        report.write_results(os.path.join(BENCH_DIR, "RESULTS.md"), rows, context)
        print("bench: table written to bench/RESULTS.md")
    shutil.rmtree(tmp, ignore_errors=True)


def _mkdir(path):
    os.makedirs(path, exist_ok=True)
    return path


if __name__ == "__main__":
    main()
