"""Playback figures: see bench/playback/run."""
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request

# bench/lib, shared with bench/run.
sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from lib.servers import free_port  # noqa: E402

BUILD = sys.argv[1]
REPS = 5


def ffmpeg(*args):
    subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-y", *args], check=True)


def timed(action):
    times = []
    for _ in range(REPS):
        start = time.perf_counter()
        action()
        times.append((time.perf_counter() - start) * 1000)
    return statistics.median(times)


def ticks(pid):
    """CPU time of a process so far, in clock ticks (user + system)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return int(fields[11]) + int(fields[12])
    except OSError:
        return 0


def family(pid):
    """The server and the media workers it started."""
    pids = [pid]
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/children") as f:
                pids += [int(child) for child in f.read().split()]
        except OSError:
            pass
    return pids


def family_ticks(pids):
    return sum(ticks(pid) for pid in pids)


def part_uris(playlist):
    """The initialisation part and every segment of a media playlist, in order."""
    init = re.search(r'#EXT-X-MAP:URI="([^"]+)"', playlist).group(1)
    return [init] + [line for line in playlist.splitlines() if line and not line.startswith("#")]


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
    # 18 s of 1080p MPEG-4 Part 2 (as old AVI files carry) with MP3 sound, keyframes every 6 s:
    # the client asks for these pictures made anew as H.264.
    old = os.path.join(media, "old.avi")
    ffmpeg("-f", "lavfi", "-i", "testsrc2=s=1920x1080:r=25", "-f", "lavfi", "-i",
           "sine=f=440:r=44100", "-t", "18", "-c:v", "mpeg4", "-q:v", "4", "-g", "150",
           "-c:a", "libmp3lame", "-b:a", "128k", old)
    for name in (film, old):  # into the page cache
        with open(name, "rb") as f:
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

        # One viewer of the whole film with its sound made AAC: the CPU of the server and its
        # workers for all of it, as a share of one core over the film's 30 s.
        tick = os.sysconf("SC_CLK_TCK")
        remux = get("/api/hls/film.mkv?audio=aac").decode()
        pids = family(server.pid)
        shares = []
        for _ in range(3):
            before = family_ticks(pids)
            for uri in part_uris(remux):
                get("/api/hls/" + uri)
            shares.append((family_ticks(pids) - before) / tick / 30.0 * 100)
        print(f"remux for one viewer (video copied, AC-3 -> AAC), 30 s film, median of 3: "
              f"{statistics.median(shares):.1f} % of one core at real time (goal <= 5)")

        # The old film's pictures made anew, part after part as a player asks for them: how much
        # faster than real time the whole 18 s is ready, with the CPU it took.
        transcode = get("/api/hls/old.avi?video=h264&audio=aac").decode()
        speeds = []
        for _ in range(3):
            pids = family(server.pid)
            before = family_ticks(pids)
            start = time.perf_counter()
            for uri in part_uris(transcode):
                get("/api/hls/" + uri)
            wall = time.perf_counter() - start
            speeds.append((18.0 / wall, (family_ticks(family(server.pid)) - before) / tick))
        speed, cpu = sorted(speeds)[1]
        print(f"transcode 1080p MPEG-4 Part 2 -> 720p H.264 (+ MP3 -> AAC), 18 s film, median of 3: "
              f"{speed:.2f}x real time (goal >= 1.2), {cpu:.1f} s CPU on {os.cpu_count()} cores")
    finally:
        server.terminate()
        server.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
