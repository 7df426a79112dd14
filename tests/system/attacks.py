"""Hostile clients of linkhub's port 80, and a good WebSocket client that
watches the board stream while they act. Shared by the limit tests
(test_linkhub_limits.py) and the benchmark that prints the figures
(bench/limits).

    with StreamWatch(run) as watch:       # board streams at the UART rate
        pipeline_flood(run.sb.ip, b"HEAD /index.html HTTP/1.1\\r\\nHost: x\\r\\n\\r\\n", 4 << 20, 3)
    assert watch.exact, watch.report()
    watch.longest_gap                     # seconds between two frames
"""

import os
import random
import socket
import threading
import time

from linkhub_run import WsClient

UART_BYTES_PER_S = 460800 // 10


# ---------------------------------------------------------------- the good client

class _Stamped(list):
    """A list that keeps the moment of every append."""

    def __init__(self, items=()):
        super().__init__(items)
        self.times = [time.monotonic()] * len(self)

    def append(self, item):
        self.times.append(time.monotonic())
        super().append(item)


class TimedWs(WsClient):
    """WsClient that keeps the moment each frame arrived."""

    @property
    def frames(self):
        return self._frames

    @frames.setter
    def frames(self, items):
        self._frames = _Stamped(items)

    def times(self):
        with self._lock:
            return list(self._frames.times)

    def is_open(self):
        return self._thread.is_alive()


def stream_lines(seed, n):
    rnd = random.Random(seed)
    return b"".join(b"$GNTXT,%06d,%s*00\r\n" % (i, bytes(rnd.choice(b"ABCDEFGH") for _ in range(60)))
                    for i in range(n))


class StreamWatch:
    """The board streams at the full UART rate (46080 bytes/s) while a good
    WebSocket client receives; on exit the client must have every byte the
    board sent, in order (exact), and longest_gap is the longest pause
    between two frames (the push runs every 100 ms, so a gap much over
    that is a main-loop turn that long)."""

    def __init__(self, run, seed=1):
        self.run = run
        self.seed = seed
        self.sent = bytearray()
        self.exact = False
        self.longest_gap = None
        self._stop = threading.Event()

    def __enter__(self):
        self.ws = TimedWs(f"ws://{self.run.sb.ip}:80/websocket")
        time.sleep(0.3)  # the push has seen the client before the stream starts
        self._thread = threading.Thread(target=self._stream, daemon=True)
        self._thread.start()
        time.sleep(0.5)
        return self

    def _stream(self):
        block = stream_lines(self.seed, 2000)
        chunk = UART_BYTES_PER_S // 50
        start = time.monotonic()
        off = 0
        while not self._stop.is_set():
            piece = block[off % len(block):off % len(block) + chunk]
            self.run.board.send(piece)
            self.sent += piece
            off += len(piece)
            delay = start + off / UART_BYTES_PER_S - time.monotonic()
            if delay > 0:
                time.sleep(delay)

    def __exit__(self, *exc):
        time.sleep(0.5)
        self._stop.set()
        self._thread.join(5)
        want = bytes(self.sent)
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline and len(self.ws.data()) < len(want):
            time.sleep(0.05)
        got = self.ws.data()
        self.exact = got == want
        self.received = len(got)
        self.expected = len(want)
        t = self.ws.times()
        self.longest_gap = max((b - a for a, b in zip(t, t[1:])), default=None)
        self.ws.close()
        return False

    def report(self):
        return (f"received {self.received} of {self.expected} board bytes, exact={self.exact}, "
                f"longest gap {self.longest_gap:.3f} s" if self.longest_gap is not None else "no frames")


# ---------------------------------------------------------------- the process

def host_pid(sb, name="linkhub"):
    """Host PID of the sandbox's process `name`."""
    # The oldest of the name: a command the program starts carries its name
    # between fork and exec.
    inner = min(sb.pids(name))
    want_ns = os.readlink(f"/proc/{sb.holder}/ns/pid")
    for d in os.listdir("/proc"):
        if not d.isdigit():
            continue
        try:
            status = open(f"/proc/{d}/status").read()
            ns = os.readlink(f"/proc/{d}/ns/pid")
        except OSError:
            continue
        fields = dict(line.split(":", 1) for line in status.splitlines() if ":" in line)
        nspid = fields.get("NSpid", "").split()
        if ns == want_ns and nspid and int(nspid[-1]) == inner:
            return int(d)
    raise RuntimeError(f"{name} not found")


def rss_kb(pid):
    for line in open(f"/proc/{pid}/status"):
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    return 0


def cpu_seconds(pid):
    f = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return (int(f[11]) + int(f[12])) / os.sysconf("SC_CLK_TCK")


def open_fds(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


# ---------------------------------------------------------------- attackers

def blast(s, block, total, seconds):
    """Writes block over and over, 1 MiB at a time, up to total bytes or
    for seconds; a peer that stops reading just makes it wait."""
    s.settimeout(0.2)
    data = block * max(1, (1 << 20) // len(block))
    sent = 0
    end = time.monotonic() + seconds
    while sent < total and time.monotonic() < end:
        try:
            s.sendall(data[:total - sent])
            sent += min(len(data), total - sent)
        except socket.timeout:
            continue
        except OSError:
            break
    return sent


def pipeline_flood(ip, request, total, seconds, port=80):
    """Sends `request` over and over on one connection, up to `total` bytes
    or for `seconds`, and never reads an answer. Returns the bytes sent."""
    s = socket.create_connection((ip, port), timeout=5)
    try:
        return blast(s, request, total, seconds)
    finally:
        s.close()


def ws_handshake(ip, port=80, rcvbuf=None):
    """A raw WebSocket connection after the upgrade (rcvbuf: a small
    receive buffer makes a client that does not read stall sooner)."""
    s = socket.socket()
    if rcvbuf:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    s.settimeout(5)
    s.connect((ip, port))
    s.sendall(b"GET /websocket HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
              b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n")
    head = b""
    while b"\r\n\r\n" not in head:
        chunk = s.recv(1)
        assert chunk, "no upgrade answer"
        head += chunk
    assert head.startswith(b"HTTP/1.1 101"), head
    return s


def ping_flood(ip, total, seconds, port=80):
    """A WebSocket client that sends masked pings and never reads a pong."""
    s = ws_handshake(ip, port)
    ping = bytes([0x89, 0x80 | 4]) + b"\x01\x02\x03\x04" + bytes(b ^ m for b, m in zip(b"ping", b"\x01\x02\x03\x04"))
    try:
        return blast(s, ping, total, seconds)
    finally:
        s.close()


def read_status(s, timeout):
    """Status code of the first answer on s, or None when none came."""
    s.settimeout(timeout)
    data = b""
    try:
        while b"\r\n" not in data:
            chunk = s.recv(4096)
            if not chunk:
                break
            data += chunk
    except (socket.timeout, OSError):
        pass
    return int(data.split()[1]) if data.startswith(b"HTTP/1.") else None


def get_status(ip, path="/index.html", port=80, timeout=10):
    """One GET on a new connection; its status code."""
    with socket.create_connection((ip, port), timeout=timeout) as s:
        s.sendall(b"GET " + path.encode() + b" HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        return read_status(s, timeout)


def unfinished_uploads(ip, count, declared, each, port=80):
    """count POSTs that announce `declared` body bytes and send `each` of
    them, at the same time. Returns the open sockets (not finished)."""
    socks = []
    for _ in range(count):
        s = socket.create_connection((ip, port), timeout=10)
        s.sendall(b"POST /upload.bin HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n" % declared)
        socks.append(s)
    body = os.urandom(65536)
    sent = [0] * count
    for s in socks:
        s.setblocking(False)
    end = time.monotonic() + 30
    while min(sent) < each and time.monotonic() < end:
        progress = False
        for i, s in enumerate(socks):
            if sent[i] >= each:
                continue
            try:
                sent[i] += s.send(body[:min(len(body), each - sent[i])])
                progress = True
            except BlockingIOError:
                pass
            except OSError:
                sent[i] = each  # refused and closed by the server
        if not progress:
            time.sleep(0.005)
    for s in socks:
        s.setblocking(True)
    return socks
