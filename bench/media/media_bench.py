"""Media engine figures: see bench/media/run."""
import os
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.request

# bench/lib, shared with bench/run.
sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from lib.servers import free_port  # noqa: E402

BUILD = sys.argv[1]
REPS = 8


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    ticks = os.sysconf("SC_CLK_TCK")
    # utime, stime, and the same for reaped children
    return sum(int(x) for x in fields[11:15]) / ticks


def children(pid):
    out = []
    for task in os.listdir(f"/proc/{pid}/task"):
        with open(f"/proc/{pid}/task/{task}/children") as f:
            out += [int(x) for x in f.read().split()]
    return out


def ffmpeg(*args):
    subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-y", *args], check=True)


def main():
    work = tempfile.mkdtemp(prefix="tarvelin-media-bench-")
    media, app = os.path.join(work, "media"), os.path.join(work, "app")
    os.makedirs(media)
    os.makedirs(os.path.join(app, "static"))
    with open(os.path.join(app, "static", "one.txt"), "w") as f:
        f.write("x" * 1024)
    # A 24 MP camera-like JPEG and a 1080p H.264 film, copied so that each request is uncached
    # (a copy is a new file identity).
    ffmpeg("-f", "lavfi", "-i", "testsrc2=s=6000x4000", "-frames:v", "1", "-q:v", "3",
           os.path.join(work, "camera.jpg"))
    ffmpeg("-f", "lavfi", "-i", "testsrc2=s=1920x1080:r=25", "-t", "20", "-c:v", "libx264",
           "-preset", "veryfast", "-pix_fmt", "yuv420p", os.path.join(work, "film.mp4"))
    for i in range(REPS):
        shutil.copy(os.path.join(work, "camera.jpg"), os.path.join(media, f"camera{i}.jpg"))
        shutil.copy(os.path.join(work, "film.mp4"), os.path.join(media, f"film{i}.mp4"))

    # vipsthumbnail: a process per picture, as the command is used.
    start = os.times()
    for i in range(REPS):
        subprocess.run(["vipsthumbnail", os.path.join(media, f"camera{i}.jpg"), "-s", "320",
                        "-o", os.path.join(work, f"v{i}.jpg")], check=True)
    end = os.times()
    vips_cpu = (end.children_user + end.children_system - start.children_user
                - start.children_system) / REPS

    port = free_port()
    env = {"TARVELIN_VIDEO_DIR": media, "TARVELIN_APP_DIR": app, "TARVELIN_PORT": str(port),
           "PATH": os.environ.get("PATH", "")}
    server = subprocess.Popen([os.path.join(BUILD, "tarvelin")], env=env,
                              stderr=subprocess.DEVNULL)
    try:
        for _ in range(100):
            try:
                urllib.request.urlopen(f"http://127.0.0.1:{port}/static/one.txt").read()
                break
            except OSError:
                time.sleep(0.1)
        get = lambda path: urllib.request.urlopen(f"http://127.0.0.1:{port}{path}").read()
        get("/api/thumbnail/film0.mp4?size=160")  # workers up
        get("/api/thumbnail/camera0.jpg?size=160")

        def process_cpu():
            return cpu_seconds(server.pid) + sum(cpu_seconds(c) for c in children(server.pid))

        before = process_cpu()
        for i in range(1, REPS):
            get(f"/api/thumbnail/camera{i}.jpg?size=320")
        ours_cpu = (process_cpu() - before) / (REPS - 1)

        walls = []
        for i in range(1, REPS):
            t = time.perf_counter()
            get(f"/api/thumbnail/film{i}.mp4?size=320")
            walls.append(time.perf_counter() - t)
        walls.sort()
        poster = walls[len(walls) // 2]

        # Both routes are answered by the one event loop. With wrk sharing both cores the
        # figure swings with the machine's other load; with the server (every thread) on one
        # core and wrk on the other, it is the server's own rate. Rounds alternate, and the
        # median of each is kept.
        pinned = (os.cpu_count() or 1) >= 2
        if pinned:
            subprocess.run(["taskset", "-a", "-p", "-c", "0", str(server.pid)], check=True,
                           capture_output=True)
        client = ["taskset", "-c", "1"] if pinned else []

        def wrk(path):
            out = subprocess.run([*client, "wrk", "-t2", "-c64", "-d3s",
                                  f"http://127.0.0.1:{port}{path}"],
                                 capture_output=True, text=True, check=True).stdout
            for line in out.splitlines():
                if line.startswith("Requests/sec:"):
                    return float(line.split()[1])
            return 0.0

        rounds = [(wrk("/api/thumbnail/camera1.jpg?size=320"), wrk("/static/one.txt"))
                  for _ in range(5)]
        cached = sorted(r[0] for r in rounds)[2]
        static = sorted(r[1] for r in rounds)[2]
        ratio = sorted(r[0] / r[1] for r in rounds)[2]
        load = os.getloadavg()[0]
    finally:
        server.terminate()
        server.wait()
        shutil.rmtree(work, ignore_errors=True)

    print("| figure | ours | reference | ratio | goal |")
    print("|---|---|---|---|---|")
    print(f"| 24 MP JPEG → 320 px, CPU s (server + worker vs vipsthumbnail) | {ours_cpu:.3f} | "
          f"{vips_cpu:.3f} | {ours_cpu / vips_cpu:.2f} | ≤ 1.0 |")
    print(f"| 1080p H.264 poster, uncached, median wall s | {poster:.3f} | | | ≤ 0.100 |")
    where = "server and wrk on a core each" if pinned else "server and wrk sharing the cores"
    print(f"| cached thumbnail vs 1 KB static, 64 conns, req/s, median of 5 rounds ({where}; "
          f"median round's ratio; load {load:.1f}) | {cached:.0f} | {static:.0f} | "
          f"{ratio:.2f} | ≥ 0.9 |")


main()
