"""Starting and stopping the two servers under test: ours and one nginx beside it."""
import os
import signal
import socket
import subprocess
import time
import urllib.request

from . import dataset
from . import procstat

NGINX_CONF = """\
user root;
worker_processes 1;
pid {tmp}/nginx.pid;
error_log {tmp}/nginx-error.log warn;
worker_rlimit_nofile 20000;
events {{ worker_connections 6000; }}
http {{
    access_log off;
    sendfile on;
    tcp_nopush on;
    keepalive_timeout 30s;
    keepalive_requests 1000000;
    client_max_body_size 0;
    client_body_temp_path {body_temp};
    proxy_temp_path {tmp}/proxy;
    fastcgi_temp_path {tmp}/fastcgi;
    uwsgi_temp_path {tmp}/uwsgi;
    scgi_temp_path {tmp}/scgi;
    types {{ video/mp4 mp4; text/plain txt; text/html html; }}
    default_type application/octet-stream;
    server {{
        listen 127.0.0.1:{port};
        root {media};
        location / {{
            autoindex on;
            autoindex_format json;
            dav_methods PUT;
        }}
        location /static/ {{
            alias {app}/static/;
        }}
    }}
}}
"""


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Server:
    """One server process. `urls` maps each benchmark's target to this server's URL path."""

    name = ""
    urls = {}

    def __init__(self, port):
        self.port = port
        self.process = None
        self.deaths = []  # exit statuses of unplanned exits; each was followed by a restart
        self.base = f"http://127.0.0.1:{port}"

    def url(self, key):
        return self.base + self.urls[key]

    def cpu_seconds(self):
        return sum(procstat.process_cpu_seconds(pid) for pid in self.pids())

    def pids(self):
        return [self.process.pid]

    def memory_pid(self):
        """The process that holds the connections and buffers."""
        return self.process.pid

    def wait_ready(self, log_path):
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                raise RuntimeError(f"{self.name} exited at start; see {log_path}")
            try:
                with urllib.request.urlopen(self.url("static"), timeout=2) as reply:
                    reply.read()
                return
            except OSError:
                time.sleep(0.1)
        raise RuntimeError(f"{self.name} did not answer on port {self.port}")

    def ensure_running(self, where):
        """Restarts the server if it died; returns True when it had to."""
        if self.process.poll() is None:
            return False
        status = self.process.returncode
        self.deaths.append(f"{where}: {_describe_exit(status)}")
        print(f"bench:   {self.name} died ({_describe_exit(status)}) during {where}; "
              "restarting it", flush=True)
        self.restart()
        return True

    def stop(self):
        if self.process and self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()


class Ours(Server):
    name = "ours"
    urls = {
        "static": "/static/" + dataset.STATIC_NAME,
        "big": "/api/media/" + dataset.BIG_NAME,
        "ten": "/api/media/" + dataset.TEN_NAME,
        "many": "/api/media?subdir=" + dataset.MANY_DIR,
        "small": "/api/media?subdir=" + dataset.SMALL_DIR,
        "tree": "/api/directories",
        "upload": "/api/upload-media",
        "tus": "/api/uploads/",
    }

    def start(self, binary, data, tmp):
        self.restart = lambda: (self.stop(), self.start(binary, data, tmp))
        app_dir = os.path.join(tmp, "app")
        dataset.write_static(app_dir)
        env = dict(os.environ, TARVELIN_VIDEO_DIR=data.media, TARVELIN_APP_DIR=app_dir,
                   TARVELIN_PORT=str(self.port))
        log_path = os.path.join(tmp, "ours.stderr")
        with open(log_path, "wb") as log:
            self.process = subprocess.Popen([binary], env=env, stdout=log, stderr=log,
                                            stdin=subprocess.DEVNULL)
        self.wait_ready(log_path)


class Nginx(Server):
    name = "nginx"
    urls = {
        "static": "/static/" + dataset.STATIC_NAME,
        "big": "/" + dataset.BIG_NAME,
        "ten": "/" + dataset.TEN_NAME,
        "many": "/" + dataset.MANY_DIR + "/",
        "small": "/" + dataset.SMALL_DIR + "/",
        "upload": "/" + dataset.UPLOAD_DIR + "/",
    }

    def start(self, data, tmp):
        self.restart = lambda: (self.stop(), self.start(data, tmp))
        app_dir = os.path.join(tmp, "app")
        dataset.write_static(app_dir)
        conf = os.path.join(tmp, "nginx.conf")
        with open(conf, "w") as f:
            f.write(NGINX_CONF.format(tmp=tmp, port=self.port, media=data.media, app=app_dir,
                                      body_temp=data.nginx_temp))
        log_path = os.path.join(tmp, "nginx-error.log")
        self.process = subprocess.Popen(
            ["nginx", "-p", tmp, "-c", conf, "-e", log_path, "-g", "daemon off;"],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.wait_ready(log_path)
        deadline = time.monotonic() + 10
        while not procstat.child_pids(self.process.pid):
            if time.monotonic() > deadline:
                raise RuntimeError("nginx started no worker")
            time.sleep(0.05)

    def pids(self):
        return [self.process.pid] + procstat.child_pids(self.process.pid)

    def memory_pid(self):
        return procstat.child_pids(self.process.pid)[0]


def version(command):
    result = subprocess.run(command, capture_output=True, text=True)
    return (result.stdout + result.stderr).strip().splitlines()[0]


def _describe_exit(status):
    if status < 0:
        try:
            return f"killed by {signal.Signals(-status).name}"
        except ValueError:
            return f"killed by signal {-status}"
    return f"exit status {status}"
