"""Playback figures: see bench/playback/run."""
import os
import re
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request

BUILD = sys.argv[1]
REPS = 5


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def ffmpeg(*args):
    subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-y", *args], check=True)


def timed(action):
    times = []
    for _ in range(REPS):
        start = time.perf_counter()
        action()
        times.append((time.perf_counter() - start) * 1000)
    return statistics.median(times)


def main():
    work = tempfile.mkdtemp(prefix="tarvelin-playback-bench-")
    media, app = os.path.join(work, "media"), os.path.join(work, "app")
    os.makedirs(media)
    os.makedirs(os.path.join(app, "static"))
    film = os.path.join(media, "film.mkv")
    # 30 s of 1080p H.264 with a keyframe every 6 s and AC-3 5.1 sound.
    ffmpeg("-f", "lavfi", "-i", "testsrc2=s=1920x1080:r=25", "-f", "lavfi", "-i",
           "sine=f=440:r=48000", "-t", "30", "-c:v", "libx264", "-preset", "veryfast",
           "-g", "150", "-keyint_min", "150", "-sc_threshold", "0", "-pix_fmt", "yuv420p",
           "-c:a", "ac3", "-ac", "6", "-b:a", "448k", film)
    with open(film, "rb") as f:  # into the page cache
        f.read()
    port = free_port()
    env = {"TARVELIN_VIDEO_DIR": media, "TARVELIN_APP_DIR": app, "TARVELIN_PORT": str(port),
           "PATH": os.environ.get("PATH", "")}
    server = subprocess.Popen([os.path.join(BUILD, "tarvelin")], env=env,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        base = f"http://127.0.0.1:{port}"
        for _ in range(100):
            try:
                urllib.request.urlopen(base + "/api/hls/film.mkv").read()
                break
            except Exception:
                time.sleep(0.1)
        get = lambda path: urllib.request.urlopen(base + path).read()
        playlist = get("/api/hls/film.mkv").decode()
        uri = [line for line in playlist.splitlines() if "segment=1&" in line][0]
        seg_start = 6.0
        rows = []
        for label, query, codec in (("copy", "", ["-c", "copy"]),
                                    ("AC-3 5.1 -> AAC", "&audio=aac",
                                     ["-c:v", "copy", "-c:a", "aac", "-ac", "2"])):
            get("/api/hls/" + uri + query)  # warm: worker started, index cached
            ours = timed(lambda: get("/api/hls/" + uri + query))
            theirs = timed(lambda: ffmpeg("-ss", str(seg_start), "-t", "6", "-i", film, *codec,
                                          "-f", "mp4", "-movflags",
                                          "frag_keyframe+empty_moov+delay_moov", "/dev/null"))
            rows.append((label, ours, theirs))
        print(f"HLS segment of 6 s, 1080p H.264 + AC-3 5.1, median of {REPS} (build: {BUILD})")
        print(f"{'segment':<18}{'server ms':>12}{'ffmpeg ms':>12}{'ratio':>8}")
        for label, ours, theirs in rows:
            print(f"{label:<18}{ours:>12.1f}{theirs:>12.1f}{ours / theirs:>8.2f}")
    finally:
        server.terminate()
        server.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
