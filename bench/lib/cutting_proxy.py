"""A TCP proxy on 127.0.0.1 that drops its connection when the bytes it has forwarded toward the
server reach given counts: a flaky network for the resumable-upload benchmark."""
import socket
import threading

BUFFER = 1 << 20


class CuttingProxy:
    """Forwards each accepted connection to 127.0.0.1:`target_port`. `cuts` are counts of bytes
    forwarded toward the server, over all connections: when the count reaches one, the proxy
    forwards exactly up to it and closes both sides of that connection (an orderly close to
    the server, so it sees the body end early; the client sees its connection close).
    `forwarded` is the running count; `cuts_done` how many cuts happened."""

    def __init__(self, target_port, cuts):
        self.target_port = target_port
        self.cuts = sorted(cuts)
        self.cuts_done = 0
        self.forwarded = 0
        self.lock = threading.Lock()
        self.listener = socket.socket()
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(16)
        self.port = self.listener.getsockname()[1]
        self.errors = []
        self.threads = []
        self.accepter = threading.Thread(target=self._accept, daemon=True)
        self.accepter.start()

    def _accept(self):
        while True:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return  # closed
            try:
                server = socket.create_connection(("127.0.0.1", self.target_port), timeout=30)
            except OSError as e:
                self.errors.append(repr(e))
                client.close()
                continue
            server.settimeout(None)
            for s in (client, server):
                s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            pair = _Pair(client, server)
            for target in (self._upstream, self._downstream):
                thread = threading.Thread(target=target, args=(pair,), daemon=True)
                thread.start()
                self.threads.append(thread)

    def _upstream(self, pair):
        """Client to server, counted, cut where a cut falls."""
        buffer = memoryview(bytearray(BUFFER))
        try:
            while True:
                n = pair.client.recv_into(buffer)
                if not n:
                    pair.server.shutdown(socket.SHUT_WR)
                    return
                with self.lock:
                    cut = None
                    if self.cuts_done < len(self.cuts):
                        room = self.cuts[self.cuts_done] - self.forwarded
                        if room <= n:
                            cut, n = True, max(room, 0)
                            self.cuts_done += 1
                    self.forwarded += n
                if n:
                    pair.server.sendall(buffer[:n])
                if cut:
                    pair.close()
                    return
        except OSError:
            pair.close()

    def _downstream(self, pair):
        buffer = memoryview(bytearray(BUFFER))
        try:
            while True:
                n = pair.server.recv_into(buffer)
                if not n:
                    pair.client.shutdown(socket.SHUT_WR)
                    return
                pair.client.sendall(buffer[:n])
        except OSError:
            pair.close()

    def close(self):
        self.listener.close()


class _Pair:
    def __init__(self, client, server):
        self.client, self.server = client, server
        self.lock = threading.Lock()
        self.closed = False

    def close(self):
        with self.lock:
            if self.closed:
                return
            self.closed = True
        for s in (self.server, self.client):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            s.close()
