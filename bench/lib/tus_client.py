"""A small tus 1.0 client (creation, then PATCH in chunks, resumed with HEAD after a cut), on
http.client only, streaming the file from disk. Used by the resumable-upload benchmark."""
import base64
import http.client
import json
import os
import time
import urllib.parse

CHUNK = 16 << 20  # the web client's chunk size
BUFFER = 1 << 20  # one read from the file, one send to the socket (curl does the same, smaller)
TUS = "1.0.0"


class TusError(Exception):
    """The server answered something the protocol doesn't allow here."""


def _metadata(pairs):
    return ",".join(f"{key} {base64.b64encode(value.encode()).decode()}"
                    for key, value in pairs)


class TusClient:
    """Uploads one file to `base_path` (e.g. /api/uploads/) of the server at host:port.

    A dropped connection (reset, closed mid-request or before the reply) is resumed: a new
    connection, HEAD for the offset the server has kept, then PATCH from there. `resumes`
    counts those, `retries` the PATCHes refused while the server still finished a cut one
    (409, 423), `sent_body` the body bytes this client handed to its sockets.
    """

    def __init__(self, host, port, base_path, chunk=CHUNK, timeout=300, max_resumes=50):
        self.host, self.port, self.base_path = host, port, base_path
        self.chunk, self.timeout, self.max_resumes = chunk, timeout, max_resumes
        self.conn = None
        self.resumes = 0
        self.retries = 0
        self.sent_body = 0
        self.location = None
        self.last_reply = None  # (status, headers dict, body bytes) of the PATCH that finished

    def _connection(self):
        if self.conn is None:
            self.conn = http.client.HTTPConnection(self.host, self.port, timeout=self.timeout)
        return self.conn

    def _drop(self):
        if self.conn is not None:
            self.conn.close()
            self.conn = None

    def _reply(self, conn):
        """The status, headers (names in lower case) and body of the reply on conn."""
        reply = conn.getresponse()
        data = reply.read()
        if reply.getheader("Connection", "").lower() == "close":
            self._drop()
        return reply.status, {k.lower(): v for k, v in reply.getheaders()}, data

    def _request(self, method, path, headers, body=None):
        conn = self._connection()
        conn.request(method, path, body=body, headers=dict(headers, **{"Tus-Resumable": TUS}))
        return self._reply(conn)

    def create(self, length, filename, target_dir):
        """POST: returns the upload's path (from Location)."""
        status, headers, data = self._request("POST", self.base_path, {
            "Upload-Length": str(length),
            "Upload-Metadata": _metadata([("filename", filename), ("target_dir", target_dir)]),
            "Content-Length": "0",
        })
        if status != 201 or "location" not in headers:
            raise TusError(f"creation answered {status} {data[:200]!r}")
        if headers.get("tus-resumable") != TUS:
            raise TusError(f"creation reply without Tus-Resumable: {headers}")
        self.location = urllib.parse.urlsplit(headers["location"]).path
        return self.location

    def offset(self):
        """HEAD: the offset the server holds (synced to its disk)."""
        status, headers, _ = self._request("HEAD", self.location, {})
        if status != 200 or "upload-offset" not in headers:
            raise TusError(f"HEAD answered {status} {headers}")
        return int(headers["upload-offset"])

    def _patch(self, f, offset, count):
        """One PATCH of `count` bytes of f from `offset`, streamed; returns the reply."""
        conn = self._connection()
        conn.putrequest("PATCH", self.location, skip_accept_encoding=True)
        for name, value in (("Tus-Resumable", TUS), ("Upload-Offset", str(offset)),
                            ("Content-Type", "application/offset+octet-stream"),
                            ("Content-Length", str(count))):
            conn.putheader(name, value)
        conn.endheaders()
        buffer = memoryview(bytearray(BUFFER))
        f.seek(offset)
        left = count
        while left:
            n = f.readinto(buffer[:min(left, BUFFER)])
            if not n:
                raise TusError(f"the file ended at {offset + count - left}")
            conn.sock.sendall(buffer[:n])
            self.sent_body += n
            left -= n
        return self._reply(conn)

    def upload(self, path, filename, target_dir):
        """Creates the upload and sends the whole file; returns the last PATCH's reply."""
        length = os.path.getsize(path)
        for attempt in range(2):  # a creation whose connection was cut is made again
            try:
                self.create(length, filename, target_dir)
                break
            except (OSError, http.client.HTTPException):
                self._drop()
                if attempt:
                    raise
        offset = 0
        with open(path, "rb") as f:
            while True:
                count = min(self.chunk, length - offset)
                try:
                    status, headers, data = self._patch(f, offset, count)
                except (OSError, http.client.HTTPException):
                    self._drop()
                    offset = self._resume()
                    continue
                if status in (409, 423):  # a cut request is still being finished
                    self.retries += 1
                    if self.retries > 400:
                        raise TusError(f"PATCH at {offset} refused {self.retries} times: {status}")
                    time.sleep(0.025)
                    offset = self._offset_after_cut()
                    continue
                if status not in (200, 204):
                    raise TusError(f"PATCH at {offset} answered {status} {data[:200]!r}")
                offset = int(headers.get("upload-offset", offset + count))
                if offset >= length:
                    self.last_reply = (status, headers, data)
                    return self.last_reply

    def _resume(self):
        self.resumes += 1
        if self.resumes > self.max_resumes:
            raise TusError(f"gave up after {self.max_resumes} resumptions")
        return self._offset_after_cut()

    def _offset_after_cut(self):
        for _ in range(400):
            try:
                return self.offset()
            except (OSError, http.client.HTTPException):
                self._drop()
            time.sleep(0.025)
        raise TusError("HEAD failed 400 times in a row")

    def result(self):
        """GET: the finished upload's reply as the multipart route gives it."""
        status, _, data = self._request("GET", self.location, {})
        if status != 200:
            raise TusError(f"GET of the finished upload answered {status} {data[:200]!r}")
        return json.loads(data)

    def delete(self):
        """DELETE: the record goes; a finished upload's file stays."""
        status, _, data = self._request("DELETE", self.location, {})
        if status != 204:
            raise TusError(f"DELETE answered {status} {data[:200]!r}")

    def close(self):
        self._drop()
