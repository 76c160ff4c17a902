"""Search over HTTP while the server streams: see bench/search/while-streaming."""
import http.client
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.parse

# bench/lib, shared with bench/run.
sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from lib.servers import free_port  # noqa: E402

BUILD, MEDIA = sys.argv[1], sys.argv[2]
STREAMS = 4
RATE = "25M"  # bytes a second per viewer: more than a 4K film needs
PACE = 1 / 15  # the route answers about 20 queries a second per client

CHINESE = ["电影", "照片", "生日", "旅行", "婚礼", "家庭", "音乐", "海边", "春节", "毕业", "宝宝",
           "演唱会", "风景", "老家"]
ENGLISH = ["wedding", "holiday", "birthday", "concert", "beach", "Family", "Trip", "summer",
           "Winter", "party", "Kids", "graduation", "live", "Road"]


def queries():
    out = CHINESE + ENGLISH
    for i in range(len(CHINESE)):
        out.append(CHINESE[i] + " " + ENGLISH[(i * 5) % len(ENGLISH)])
        out.append(ENGLISH[i] + " " + ENGLISH[(i + 3) % len(ENGLISH)])
    return out + ["2019", "mp4"]


def timed_queries(port, rounds):
    connection = http.client.HTTPConnection("127.0.0.1", port)
    times = []
    for _ in range(rounds):
        for text in queries():
            start = time.perf_counter()
            connection.request("GET", "/api/search?q=" + urllib.parse.quote(text))
            response = connection.getresponse()
            body = response.read()
            times.append((time.perf_counter() - start) * 1000)
            if response.status != 200:
                raise SystemExit(f"search answered {response.status}: {body[:200]!r}")
            time.sleep(max(0.0, PACE - times[-1] / 1000))
    times.sort()
    return statistics.median(times), times[int(len(times) * 0.99) - 1]


def main():
    work = tempfile.mkdtemp(prefix="tarvelin-search-streaming-")
    film = os.path.join(MEDIA, "streamed film.mp4")
    with open(film, "wb") as f:  # sparse: its pages are zeros the kernel keeps in memory
        f.truncate(1 << 30)
    port = free_port()
    env = {"TARVELIN_VIDEO_DIR": MEDIA, "TARVELIN_APP_DIR": work, "TARVELIN_PORT": str(port),
           "TARVELIN_CACHE_DIR": os.path.join(work, "cache"), "PATH": os.environ.get("PATH", "")}
    os.makedirs(os.path.join(work, "static"))
    server = subprocess.Popen([os.path.join(BUILD, "tarvelin")], env=env,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    viewers = []
    try:
        for _ in range(200):
            try:
                connection = http.client.HTTPConnection("127.0.0.1", port)
                connection.request("GET", "/api/search?q=x")
                if b'"indexing":false' in connection.getresponse().read():
                    break
            except OSError:
                pass
            time.sleep(0.1)
        quiet = timed_queries(port, 1)
        url = f"http://127.0.0.1:{port}/api/media/" + urllib.parse.quote("streamed film.mp4")
        viewers = [subprocess.Popen(["curl", "-s", "-o", "/dev/null", "--limit-rate", RATE, "-H",
                                     "Range: bytes=0-", url]) for _ in range(STREAMS)]
        time.sleep(1)
        streaming = timed_queries(port, 1)
        alive = sum(1 for v in viewers if v.poll() is None)
        print(f"search over HTTP, round trip on loopback (an upper bound of the server's time), "
              f"{len(queries())} queries paced at 15 a second, 200 results each at most")
        print(f"alone:                         p50 {quiet[0]:.2f} ms, p99 {quiet[1]:.2f} ms")
        print(f"while {STREAMS} viewers stream ({alive} still on at the end, {RATE}B/s each): "
              f"p50 {streaming[0]:.2f} ms, p99 {streaming[1]:.2f} ms (goals 3 / 15)")
    finally:
        for viewer in viewers:
            viewer.kill()
        server.terminate()
        server.wait()
        os.unlink(film)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
