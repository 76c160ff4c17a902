"""The data set under bench/data/, made once and reused while its marker stays."""
import os
import shutil
import subprocess

GIB = 1 << 30
BIG_NAME = "big.mp4"  # 1 GiB, random bytes
TEN_NAME = "ten.mp4"  # 10,000,000 bytes
TEN_SIZE = 10_000_000
MANY_DIR = "many"  # 10,000 small media files
MANY_COUNT = 10_000
SMALL_DIR = "small"  # 20 files, listed during the isolation runs
TREE_DIR = "tree"  # 10 x 9 x 110 = 10,000 directories in all
UPLOAD_DIR = "uploads"
STATIC_NAME = "one.txt"  # 1 KB, under the application directory's static/
MARKER = ".complete-v1"


class DataSet:
    def __init__(self, root):
        self.root = os.path.abspath(root)
        self.media = os.path.join(self.root, "media")
        self.big = os.path.join(self.media, BIG_NAME)
        self.ten = os.path.join(self.media, TEN_NAME)
        self.uploads = os.path.join(self.media, UPLOAD_DIR)
        self.nginx_temp = os.path.join(self.root, "nginx-body")  # same file system as uploads

    def ensure(self):
        marker = os.path.join(self.root, MARKER)
        os.makedirs(self.media, exist_ok=True)
        os.makedirs(self.nginx_temp, exist_ok=True)
        os.makedirs(self.uploads, exist_ok=True)
        self.clear_uploads()
        if os.path.exists(marker):
            return
        print("bench: generating the data set under", self.root, flush=True)
        if not _has_size(self.big, GIB):
            with open(self.big, "wb") as out:
                subprocess.run(["head", "-c", str(GIB), "/dev/urandom"], stdout=out, check=True)
        if not _has_size(self.ten, TEN_SIZE):
            with open(self.ten, "wb") as out:
                out.write(os.urandom(TEN_SIZE))
        _fill_folder(os.path.join(self.media, MANY_DIR), MANY_COUNT, 100)
        _fill_folder(os.path.join(self.media, SMALL_DIR), 20, 1000)
        tree = os.path.join(self.media, TREE_DIR)
        shutil.rmtree(tree, ignore_errors=True)
        for a in range(10):
            for b in range(9):
                for c in range(110):
                    os.makedirs(os.path.join(tree, f"d{a}", f"e{b}", f"f{c:03}"))
        with open(marker, "w") as f:
            f.write("ok\n")

    def directory_count(self):
        return sum(1 for _ in os.walk(self.media))

    def clear_uploads(self):
        for folder in (self.uploads, self.nginx_temp):
            for name in os.listdir(folder):
                path = os.path.join(folder, name)
                if os.path.isdir(path) and not os.path.islink(path):
                    shutil.rmtree(path)
                else:
                    os.unlink(path)

    def warm(self):
        """Reads the files and directories once so that the first runs don't pay for the disk."""
        for path in (self.big, self.ten):
            with open(path, "rb") as f:
                while f.read(8 << 20):
                    pass
        for folder, _dirs, files in os.walk(self.media):
            for name in files:
                os.stat(os.path.join(folder, name))


def write_static(app_dir):
    static = os.path.join(app_dir, "static")
    os.makedirs(static, exist_ok=True)
    with open(os.path.join(static, STATIC_NAME), "wb") as f:
        f.write(b"0123456789abcdef" * 64)
    with open(os.path.join(static, "index.html"), "w") as f:
        f.write("<!doctype html><title>bench</title>\n")


def _has_size(path, size):
    return os.path.exists(path) and os.path.getsize(path) == size


def _fill_folder(folder, count, size):
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    payload = b"\0" * size
    for i in range(count):
        with open(os.path.join(folder, f"clip_{i:05}.mp4"), "wb") as f:
            f.write(payload)
