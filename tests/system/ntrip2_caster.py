"""An NTRIP 2.0 caster of the tests' own (no packaged one exists here), on
the host side of the sandbox's link, plain or over TLS with a test CA.

Rover side: "GET /<mount>" with "Ntrip-Version: Ntrip/2.0" gets "HTTP/1.1
200 OK" and then whatever the test feeds, chunked (chunk sizes taken in turn
from `chunk_sizes`, each chunk's size line, data and CR LF written as
separate TCP segments) or not. "GET /" gets the sourcetable (gnss/sourcetable,
chunked or with Content-Length). Wrong credentials get 401, an unknown mount
404. Every reply head can be cut over several TCP segments (`split_head`).
What a rover sends after its request (GGA lines) is kept per connection.

A login without "Ntrip-Version" is answered as NTRIP 1.0 ("ICY 200 OK",
then the stream as it is), so one caster serves a client that switches.

Source side: "POST /<mount>" with a chunked body gets "HTTP/1.1 200 OK";
the chunks are decoded (and checked) and kept per connection."""

import base64
import itertools
import queue
import socket
import ssl
import threading
import time

from ntrip_peers import RawCaster

DEFAULT_STR = "STR;{m};{m};RTCM 3.2;1004(1),1005(5);2;GPS;SNIP;DEU;51.5;7.5;1;0;sNTRIP;none;B;N;0;"


class ChunkError(Exception):
    pass


def read_chunked(recv, sink):
    """Decodes a chunked body from recv() (bytes or b"" at the end) into
    sink(bytes); raises ChunkError on a framing fault. Returns at the last
    chunk or at the end of the connection."""
    buf = b""

    def need(n):
        nonlocal buf
        while len(buf) < n:
            d = recv()
            if not d:
                return False
            buf += d
        return True

    def line():
        nonlocal buf
        while b"\r\n" not in buf:
            d = recv()
            if not d:
                return None
            buf += d
        ln, buf = buf.split(b"\r\n", 1)
        return ln

    while True:
        ln = line()
        if ln is None:
            return
        try:
            size = int(ln.split(b";")[0], 16)
        except ValueError:
            raise ChunkError(f"bad chunk size line {ln!r}")
        if size == 0:
            return
        if not need(size + 2):
            return
        if buf[size:size + 2] != b"\r\n":
            raise ChunkError("chunk data not followed by CR LF")
        sink(buf[:size])
        buf = buf[size + 2:]


class Ntrip2Caster:
    def __init__(self, sb, user="user", password="pass", mounts=("MNT",), chunked=True,
                 chunk_sizes=(1, 7, 64, 1024, 65536), split_head=False, table_chunked=True, tls=None):
        self.user, self.password = user, password
        self.mounts = list(mounts)
        self.chunked, self.table_chunked = chunked, table_chunked
        self.chunk_sizes = chunk_sizes
        self.split_head = split_head
        self.requests = []          # request heads, in order of arrival
        self.rover_sent = {}        # connection index -> bytes the rover sent after its request
        self.source_data = {}       # connection index -> decoded body of a POST
        self.chunk_errors = []
        self.tls_failures = 0
        self.tls_errors = []
        self.streaming = 0          # rover connections currently streaming
        self._queues = {}
        self._lock = threading.Lock()
        self._ctx = None
        if tls:
            self._ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            self._ctx.load_cert_chain(tls["cert"], tls["key"])
        self.raw = RawCaster(sb, self._serve)
        self.port = self.raw.port

    # ---- the test's side

    def feed(self, data, pause=0.0):
        """Sends data to every rover connection that streams now."""
        with self._lock:
            qs = list(self._queues.values())
        for q in qs:
            q.put((bytes(data), pause))

    def wait_streaming(self, n=1, timeout=20):
        from linkhub_run import wait_for
        wait_for(lambda: self.streaming >= n, timeout, f"{n} rover(s) streaming")

    def close(self):
        with self._lock:
            for q in self._queues.values():
                q.put(None)
        self.raw.close()

    # ---- one connection

    def _send_head(self, c, head):
        if not self.split_head:
            c.sendall(head)
            return
        # The reply cut at awkward places: inside the status line, inside a
        # header name, between CR and LF.
        cuts = sorted({5, 12, head.find(b"\r\n") + 1, len(head) // 2, len(head) - 1})
        last = 0
        for cut in cuts + [len(head)]:
            if cut > last:
                c.sendall(head[last:cut])
                last = cut
                time.sleep(0.05)

    def _authorized(self, head):
        want = base64.b64encode(f"{self.user}:{self.password}".encode())
        return b"\r\nAuthorization: Basic " + want + b"\r\n" in head

    def _serve(self, raw, c, index):
        c.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        if self._ctx:
            try:
                c.settimeout(10)
                c = self._ctx.wrap_socket(c, server_side=True)
            except (ssl.SSLError, OSError) as e:
                self.tls_failures += 1
                self.tls_errors.append(str(e))
                return
        c.settimeout(10)
        buf = b""
        while b"\r\n\r\n" not in buf:
            d = c.recv(4096)
            if not d:
                return
            buf += d
        head, _, rest = buf.partition(b"\r\n\r\n")
        self.requests.append(head + b"\r\n\r\n")
        method, path = head.split(b" ")[:2]
        mount = path[1:].decode("latin-1")
        if method == b"GET" and mount == "":
            return self._sourcetable(c)
        if not self._authorized(head):
            return self._send_head(c, b"HTTP/1.1 401 Unauthorized\r\nNtrip-Version: Ntrip/2.0\r\n"
                                      b"WWW-Authenticate: Basic realm=\"/" + path[1:] + b"\"\r\n"
                                      b"Content-Length: 0\r\nConnection: close\r\n\r\n")
        if mount not in self.mounts:
            return self._send_head(c, b"HTTP/1.1 404 Not Found\r\nNtrip-Version: Ntrip/2.0\r\n"
                                      b"Content-Length: 0\r\nConnection: close\r\n\r\n")
        if method == b"POST":
            return self._source(c, index, rest)
        return self._rover(c, index, rest, b"\r\nNtrip-Version: Ntrip/2.0\r\n" in head)

    def _sourcetable(self, c):
        table = "".join(DEFAULT_STR.format(m=m) + "\r\n" for m in self.mounts) + "ENDSOURCETABLE\r\n"
        body = table.encode()
        head = b"HTTP/1.1 200 OK\r\nNtrip-Version: Ntrip/2.0\r\nContent-Type: gnss/sourcetable\r\n"
        if self.table_chunked:
            self._send_head(c, head + b"Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n")
            self._send_chunks(c, body, pause=0.0)
            c.sendall(b"0\r\n\r\n")
        else:
            self._send_head(c, head + b"Content-Length: %d\r\nConnection: close\r\n\r\n" % len(body))
            for i in range(0, len(body), 50):
                c.sendall(body[i:i + 50])
                time.sleep(0.01)
        time.sleep(1)

    def _send_chunks(self, c, data, pause):
        sizes = itertools.cycle(self.chunk_sizes)
        i = 0
        while i < len(data):
            n = next(sizes)
            part = data[i:i + n]
            c.sendall(b"%x\r\n" % len(part))
            c.sendall(part)
            c.sendall(b"\r\n")
            i += len(part)
            if pause:
                time.sleep(pause)

    def _rover(self, c, index, rest, v2):
        q = queue.Queue()
        chunked = self.chunked and v2
        if v2:
            head = b"HTTP/1.1 200 OK\r\nNtrip-Version: Ntrip/2.0\r\nCache-Control: no-store, no-cache, max-age=0\r\n" \
                   b"Pragma: no-cache\r\nConnection: close\r\nContent-Type: gnss/data\r\n"
            if chunked:
                head += b"Transfer-Encoding: chunked\r\n"
            self._send_head(c, head + b"\r\n")
        else:
            self._send_head(c, b"ICY 200 OK\r\n")  # an NTRIP 1.0 login
        self.rover_sent[index] = bytearray(rest)
        with self._lock:
            self._queues[index] = q
        self.streaming += 1
        stop = threading.Event()

        def reader():
            c.settimeout(0.2)
            while not stop.is_set():
                try:
                    d = c.recv(4096)
                except socket.timeout:
                    continue
                except (OSError, ssl.SSLError):
                    break
                if not d:
                    break
                self.rover_sent[index] += d
            stop.set()
            q.put(None)

        threading.Thread(target=reader, daemon=True).start()
        try:
            while not stop.is_set():
                item = q.get()
                if item is None:
                    break
                data, pause = item
                if chunked:
                    self._send_chunks(c, data, pause)
                else:
                    c.sendall(data)
        finally:
            stop.set()
            self.streaming -= 1
            with self._lock:
                self._queues.pop(index, None)

    def _source(self, c, index, rest):
        self._send_head(c, b"HTTP/1.1 200 OK\r\nNtrip-Version: Ntrip/2.0\r\nConnection: close\r\n\r\n")
        got = self.source_data.setdefault(index, bytearray())
        pending = [rest] if rest else []

        def recv():
            if pending:
                return pending.pop()
            c.settimeout(60)
            try:
                return c.recv(4096)
            except (OSError, ssl.SSLError):
                return b""
        try:
            read_chunked(recv, got.extend)
        except ChunkError as e:
            self.chunk_errors.append(str(e))
