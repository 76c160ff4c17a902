"""Benchmarks 11 and 12: the media engine and HLS playback, measured by their own scripts
(bench/media, bench/playback), which start their own server with its media workers; their
figures come into the one table here."""
import os
import re
import subprocess
import sys

from .loadgen import Unavailable
from .report import Row

BENCH_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def _run(script, ctx):
    build = os.path.dirname(ctx.binary)
    if not os.path.exists(os.path.join(build, "tarvelin-media-worker")):
        raise Unavailable(f"no tarvelin-media-worker beside {ctx.binary}")
    result = subprocess.run([sys.executable, os.path.join(BENCH_DIR, script), build],
                            capture_output=True, text=True, timeout=1800)
    if result.returncode != 0:
        raise Unavailable(f"{script}: {result.stderr.strip()[-300:]}")
    return result.stdout


def _numbers(cells):
    values = []
    for cell in cells:
        try:
            values.append(float(cell.replace(",", "")))
        except ValueError:
            values.append(None)
    return values


def media_engine(ctx):
    """11: thumbnail CPU against vipsthumbnail, a video poster's wall time, and cached
    thumbnails against our own 1 KB static file."""
    out = _run("media/media_bench.py", ctx)
    rows = []
    for line in out.splitlines():
        if not line.startswith("|") or "---" in line:
            continue
        cells = [cell.strip() for cell in line.strip("|").split("|")]
        if len(cells) < 3:
            continue
        ours, reference = _numbers(cells[1:3])
        if "JPEG" in cells[0] and ours is not None and reference is not None:
            rows.append(Row("11. thumbnail, 24 MP JPEG to 320 px: CPU", "s", [ours], [reference],
                            ("<=", 1.0), digits=3, reference="vipsthumbnail"))
        elif "poster" in cells[0] and ours is not None:
            rows.append(Row("11. video poster, 1080p H.264, uncached: wall", "s", [ours], [],
                            ("<=", 0.1), absolute=True, digits=3, reference=None))
        elif "cached thumbnail" in cells[0] and ours is not None and reference is not None:
            rows.append(Row("11. cached thumbnail, 64 clients: requests", "req/s", [ours],
                            [reference], (">=", 0.9), digits=0, reference="1 KB static"))
    if not rows:
        raise Unavailable("bench/media printed no figures")
    ctx.method.append("11: bench/media/media_bench.py against the same build (its own server, "
                      "two media workers): CPU per 24 MP thumbnail, server + workers, against "
                      "Debian's vipsthumbnail command; median wall time of an uncached poster; "
                      "wrk -t2 -c64 on a cached thumbnail and on our 1 KB static file, five "
                      "alternating 3 s rounds with the server on one core and wrk on the other, "
                      "medians.")
    return rows


def playback(ctx):
    """12: the server's time for one 6 s HLS segment of 1080p H.264 with AC-3 5.1, copied and
    with its sound made AAC, against Debian's ffmpeg making the same cut."""
    out = _run("playback/playback_bench.py", ctx)
    rows = []
    limits = {"copy": 60.0, "aac": 300.0}
    for line in out.splitlines():
        match = re.match(r"^(copy|AC-3 5\.1 -> AAC)\s+([\d.]+)\s+([\d.]+)\s+[\d.]+\s*$", line)
        if not match:
            continue
        kind = "copy" if match.group(1) == "copy" else "aac"
        ours, ffmpeg = float(match.group(2)), float(match.group(3))
        name = "copied" if kind == "copy" else "AC-3 5.1 to AAC"
        rows.append(Row(f"12. HLS segment, {name}: server time", "ms", [ours], [],
                        ("<=", limits[kind]), absolute=True, digits=1, reference=None))
        rows.append(Row(f"12. HLS segment, {name}: against ffmpeg", "ms", [ours], [ffmpeg],
                        ("<=", 1.0), digits=1, reference="ffmpeg"))
    remux = re.search(r"^remux for one viewer.*: ([\d.]+) % of one core", out, re.M)
    if remux:
        rows.append(Row("12. HLS remux for one viewer (AC-3 to AAC): CPU", "% of a core",
                        [float(remux.group(1))], [], ("<=", 5.0), absolute=True, digits=1,
                        reference=None))
    transcode = re.search(r"^transcode 1080p.*: ([\d.]+)x real time", out, re.M)
    if transcode:
        rows.append(Row("12. HLS transcode, 1080p MPEG-4 to 720p H.264: speed", "x real time",
                        [float(transcode.group(1))], [], (">=", 1.2), absolute=True, digits=2,
                        reference=None))
    if not rows:
        raise Unavailable("bench/playback printed no figures")
    ctx.method.append("12: bench/playback/playback_bench.py: median of 5 requests for one 6 s "
                      "segment of a 1080p H.264 + AC-3 5.1 film in the page cache, against the "
                      "ffmpeg command making the same cut (-ss/-t, -c copy or -c:a aac); CPU of "
                      "the server and its workers for every part of the 30 s film with its sound "
                      "made AAC, as a share of one core over 30 s (median of 3); the 18 s 1080p "
                      "MPEG-4 Part 2 film made H.264 part after part, its length over the wall "
                      "time (median of 3).")
    return rows
