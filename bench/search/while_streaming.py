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


def server_ms(response):
    """The server's own time for the request, from its Server-Timing header ("search;dur=")."""
    for metric in (response.getheader("Server-Timing") or "").split(","):
        name, _, params = metric.strip().partition(";")
        if name == "search" and params.startswith("dur="):
            return float(params[4:])
    raise SystemExit("search answered without a Server-Timing header")


def p50_p99(times):
    times = sorted(times)
    return statistics.median(times), times[max(0, int(len(times) * 0.99) - 1)]


def timed_queries(port, rounds):
    """Round trip and server time, each as (p50, p99) in ms."""
    connection = http.client.HTTPConnection("127.0.0.1", port)
    round_trips, server = [], []
    for _ in range(rounds):
        for text in queries():
            start = time.perf_counter()
            connection.request("GET", "/api/search?q=" + urllib.parse.quote(text))
            response = connection.getresponse()
            body = response.read()
            round_trips.append((time.perf_counter() - start) * 1000)
            if response.status != 200:
                raise SystemExit(f"search answered {response.status}: {body[:200]!r}")
            server.append(server_ms(response))
            time.sleep(max(0.0, PACE - round_trips[-1] / 1000))
    return p50_p99(round_trips), p50_p99(server)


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
        print(f"search over HTTP, {len(queries())} queries paced at 15 a second, 200 results "
              f"each at most; load {os.getloadavg()[0]:.1f}")
        print("| | server time p50 | p99 | round trip on loopback p50 | p99 |")
        print("|---|---|---|---|---|")
        for label, (trip, own) in (("alone", quiet),
                                   (f"while {STREAMS} viewers stream ({alive} on at the end, "
                                    f"{RATE}B/s each)", streaming)):
            print(f"| {label} | {own[0]:.2f} ms | {own[1]:.2f} ms | {trip[0]:.2f} ms | "
                  f"{trip[1]:.2f} ms |")
        print("goals: server time p50 ≤ 3 ms, p99 ≤ 15 ms")
    finally:
        for viewer in viewers:
            viewer.kill()
        server.terminate()
        server.wait()
        os.unlink(film)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
