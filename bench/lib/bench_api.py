"""Benchmarks 4-6: listing a 10,000-file folder, a small static file, the directory tree."""
import json
import subprocess
import time
import urllib.request

from .dataset import MANY_COUNT
from .loadgen import Unavailable, check_reply, curl, paired
from .report import Row


def _get_json(url):
    with urllib.request.urlopen(url, timeout=60) as reply:
        return json.loads(reply.read())


def listing(ctx):
    """4: the 10,000-file folder as our media listing and as nginx's JSON autoindex."""
    ours, nginx = ctx.servers
    count = len(_get_json(ours.url("many")).get("media", []))
    if count != MANY_COUNT:
        raise Unavailable(f"ours lists {count} of the {MANY_COUNT} files")
    count = len(_get_json(nginx.url("many")))
    if count != MANY_COUNT:
        raise Unavailable(f"nginx lists {count} of the {MANY_COUNT} files")
    one = ctx.wrk_pairs_run("many", 1)
    per_client = ctx.listings_per_client
    many = ctx.fixed_pairs("many", 64, per_client)
    ctx.method.append(f"4: GET /api/media?subdir=many (ours) and /many/ with autoindex_format "
                      f"json (nginx), both stat every file; wrk -c1 -t1 for the 1-client "
                      f"figures ({ctx.wrk_desc}); for 64 clients, 64 Python keep-alive clients "
                      f"fetching {per_client} listing(s) each (a timed wrk run ends with most "
                      f"listings mid-reply), requests/s = listings / elapsed, "
                      f"{ctx.wrk_pairs} pairs.")
    cpu = {k: [s["cpu_s"] / s["requests"] * 1e3 for s in v] for k, v in one.items()}
    return [
        Row("4. listing 10,000 files, 1 client: p50", "ms", *_pick(one, "p50_us", 1e-3),
            ("<=", 1.0)),
        Row("4. listing 10,000 files, 1 client: server CPU", "ms/listing", cpu["ours"],
            cpu["nginx"], ("<=", 1.0)),
        Row("4. listing 10,000 files, 64 clients: requests", "req/s", *_pick(many, "rps"),
            (">=", 1.0), digits=1),
        Row("4. listing 10,000 files, 64 clients: peak RSS", "MiB",
            *_pick(many, "peak_rss_mib"), ("<=", 4.0), digits=1),
    ]


def static_file(ctx):
    """5: a 1 KB file under /static/, 64 clients."""
    for server in ctx.servers:
        check_reply(server, "static", 200, 1024)
    r = ctx.wrk_pairs_run("static", 64)
    ctx.method.append(f"5: wrk -c64 -t2 on /static/one.txt (1024 bytes); {ctx.wrk_desc}.")
    cpu = {k: [s["cpu_s"] / s["requests"] * 1e6 for s in v] for k, v in r.items()}
    return [
        Row("5. static 1 KB, 64 clients: requests", "req/s", *_pick(r, "rps"), (">=", 1.0)),
        Row("5. static 1 KB, 64 clients: p99", "ms", *_pick(r, "p99_us", 1e-3), ("<=", 1.5)),
        Row("5. static 1 KB, 64 clients: server CPU", "µs/req", cpu["ours"], cpu["nginx"],
            digits=1),
    ]


class FindFloor:
    """`find -type d` over the media root, the floor that the tree walk is held against."""

    name = "nginx"  # stands in the reference column


def tree(ctx):
    """6: GET /api/directories over a root holding 10,000 directories, against find."""
    ours = ctx.servers[0]
    floor = FindFloor()
    reply = _get_json(ours.url("tree"))
    found = _count_nodes(reply.get("directories", []))
    expected = ctx.data.directory_count() - 1  # the root itself is no node
    if found != expected:
        raise Unavailable(f"/api/directories has {found} nodes, the tree {expected}")

    def sample(who):
        if who is floor:
            start = time.perf_counter()
            subprocess.run(["find", ctx.data.media, "-type", "d"], stdout=subprocess.DEVNULL,
                           check=True)
            return time.perf_counter() - start
        status, _size, seconds = curl([ours.url("tree")])
        if status != 200:
            raise Unavailable(f"/api/directories answered {status}")
        return seconds

    r = paired([ours, floor], ctx.pairs, sample, what="the tree walk")
    ctx.method.append(f"6: one GET /api/directories (curl time_total) against one "
                      f"`find <media root> -type d > /dev/null` (wall time, process start "
                      f"included) over the same root of {expected + 1} directories; "
                      f"{ctx.pairs} pairs.")
    return [Row("6. tree of 10,000 directories", "ms", [s * 1e3 for s in r["ours"]],
                [s * 1e3 for s in r["nginx"]], ("<=", 2.0), reference="find")]


def _count_nodes(nodes):
    return sum(1 + _count_nodes(n.get("children", [])) for n in nodes)


def _pick(results, key, scale=1.0):
    return ([s[key] * scale for s in results["ours"]],
            [s[key] * scale for s in results["nginx"]])
