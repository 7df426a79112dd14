"""The event manager's HTTP, WebSocket and TLS sides against real peers:
curl, the python3-websockets client, raw sockets and an OpenSSL-backed
HTTPS server. lh_net_peer (built next to the unit tests) is the server or
client under test."""
import asyncio
import http.server
import os
import re
import socket
import ssl
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest
import websockets

REPO = Path(__file__).resolve().parents[3]
sys.path.insert(0, str(REPO / "tests" / "system"))
from http_raw import (check_pipelined, closed_by_server, pipeline, pipelined_cases,  # noqa: E402
                      read_response, read_ws_frame, ws_frame)
BUILD = Path(os.environ.get("BUILD_DIR", REPO / "build"))
PEER = BUILD / "linkhub" / "net" / "tests" / "lh_net_peer"
LIMIT = 26214400


def fnv1a(data: bytes) -> str:
    h = 2166136261
    for b in data:
        h = ((h ^ b) * 16777619) & 0xFFFFFFFF
    return "%08x" % h


class Peer:
    def __init__(self, root: Path):
        self.proc = subprocess.Popen([str(PEER), "serve", str(root)], stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True)
        first = self.proc.stdout.readline().split()
        assert first and first[0] == "PORT", first
        self.port = int(first[1])
        self.lines = []
        self._marks = 0
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for line in self.proc.stdout:
            self.lines.append(line.rstrip("\n"))

    def url(self, path):
        return "http://127.0.0.1:%d%s" % (self.port, path)

    def mark(self, timeout=10):
        """The index in lines after everything the server printed so far.
        The reader thread may still hold back lines of answers the client
        already has; a request to a new path is printed after all of them,
        so once its line is in, so are theirs."""
        self._marks += 1
        uri = "/mark-%d" % self._marks
        raw_request(self, b"GET %s HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n" % uri.encode(), timeout)
        end = time.time() + timeout
        while time.time() < end:
            if "ROUTE " + uri in self.lines:
                return self.lines.index("ROUTE " + uri) + 1
            time.sleep(0.02)
        raise AssertionError("the server never printed the route of " + uri)

    def wait_line(self, text, timeout=10):
        end = time.time() + timeout
        while time.time() < end:
            if any(text in l for l in self.lines):
                return True
            time.sleep(0.02)
        return False

    def stop(self):
        self.proc.terminate()
        _, err = self.proc.communicate(timeout=20)
        return self.proc.returncode, err


@pytest.fixture(scope="module")
def root(tmp_path_factory):
    r = tmp_path_factory.mktemp("www")
    (r / "index.html").write_text("<h1>root index</h1>\n")
    (r / "sub").mkdir()
    (r / "sub" / "index.html").write_text("sub index\n")
    (r / "a.txt").write_text("plain text\n")
    (r / "big.bin").write_bytes(os.urandom(3 * 1024 * 1024 + 17))
    (r / "empty.txt").write_bytes(b"")
    (r / "one.txt").write_bytes(b"1")
    (r / "few.txt").write_bytes(bytes(range(256)) * 12)
    (r / "mid.bin").write_bytes(os.urandom(256 * 1024 + 1))
    # Links that stay inside the root, and links that lead out of it.
    (r / "inside.txt").symlink_to("a.txt")
    (r / "subdir").symlink_to("sub")
    outside = tmp_path_factory.mktemp("outside")
    (outside / "secret.txt").write_text("secret\n")
    (outside / "index.html").write_text("outside index\n")
    (r / "secret.txt").symlink_to(outside / "secret.txt")
    (r / "out").symlink_to(outside)
    (r / "up").symlink_to("../" + outside.name)
    return r


@pytest.fixture(scope="module")
def peer(root):
    assert PEER.exists(), "build lh_net_peer first (%s)" % PEER
    p = Peer(root)
    yield p
    rc, err = p.stop()
    # Sanitizer reports and leaks show on stderr of the server.
    assert "Sanitizer" not in err and "runtime error" not in err, err
    assert rc == 0, err


def curl(*args, check=True):
    r = subprocess.run(["curl", "-sS", "--max-time", "60", *args], capture_output=True, timeout=90)
    if check:
        assert r.returncode == 0, r.stderr.decode(errors="replace")
    return r


def routes(peer, uri):
    return sum(1 for l in peer.lines if l == "ROUTE " + uri)


def raw_request(peer, data: bytes, timeout=5.0) -> bytes:
    """Sends bytes, then reads until the server closes."""
    s = socket.create_connection(("127.0.0.1", peer.port), timeout=timeout)
    try:
        s.sendall(data)
        out = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                return out
            out += chunk
    finally:
        s.close()


# ---------------------------------------------------------------- HTTP

def test_keep_alive_serves_several_requests_on_one_connection(peer, tmp_path):
    body = tmp_path / "body.bin"
    body.write_bytes(b"\x00binary\r\n\r\nbody\xff" * 1000)
    r = curl("-v", peer.url("/echo?x=1&y=2"), "-H", "X-Test: hello",
             "--next", "--data-binary", "@%s" % body, peer.url("/echo"),
             "--next", peer.url("/a.txt"))
    out = r.stdout.decode()
    assert "method=GET uri=/echo query=x=1&y=2 len=0 x=hello\n" in out
    assert "method=POST uri=/echo query= len=%d x=-\n" % body.stat().st_size in out
    assert out.endswith("plain text\n")
    assert "Re-using existing connection" in r.stderr.decode()


def test_form_variables_result_codes(peer):
    r = curl("--data-binary", "A=x+y%21&b=&long=123456789", peer.url("/form?names=a,b,c,long&size=8"))
    assert r.stdout.decode().splitlines() == ["a 4 [x y!]", "b 0 []", "c -1 []", "long -3 [1234567]"]
    # Variables in the query string are not body variables.
    r = curl("-X", "POST", peer.url("/form?names=size&size=8"))
    assert r.stdout.decode() == "size -1 []\n"


def test_multipart_upload_parts_arrive_intact(peer, tmp_path):
    f1, f2 = tmp_path / "oem.pkg", tmp_path / "second.bin"
    d1 = os.urandom(300000) + b"\r\n--" + os.urandom(1000)
    d2 = b""
    f1.write_bytes(d1)
    f2.write_bytes(d2)
    r = curl("-F", "note=hello", "-F", "file=@%s" % f1, "-F", "other=@%s" % f2, peer.url("/upload"))
    assert r.stdout.decode().splitlines() == [
        "note||5|%s" % fnv1a(b"hello"),
        "file|oem.pkg|%d|%s" % (len(d1), fnv1a(d1)),
        "other|second.bin|0|%s" % fnv1a(b""),
    ]


def test_chunked_and_expect_continue_bodies(peer, tmp_path):
    body = tmp_path / "chunked.bin"
    body.write_bytes(os.urandom(200000))
    r = curl("-H", "Transfer-Encoding: chunked", "--data-binary", "@%s" % body, peer.url("/echo"))
    assert "len=200000 " in r.stdout.decode()
    r = curl("-v", "-H", "Expect: 100-continue", "--data-binary", "@%s" % body, peer.url("/echo"))
    assert "HTTP/1.1 100 Continue" in r.stderr.decode()
    assert "len=200000 " in r.stdout.decode()


@pytest.mark.parametrize("expect", ["default", "no-expect"])
def test_upload_over_the_receive_limit_is_refused_before_any_route(peer, tmp_path, expect):
    big = tmp_path / "big.pkg"
    with open(big, "wb") as f:
        f.truncate(LIMIT + 1)
    peer.mark()
    before = routes(peer, "/upload")
    args = ["-o", "/dev/null", "-w", "%{http_code}", "-F", "file=@%s" % big, peer.url("/upload")]
    if expect == "no-expect":
        args = ["-H", "Expect:"] + args
    r = curl(*args, check=False)
    assert r.stdout.decode() == "413", r.stderr
    peer.mark()
    assert routes(peer, "/upload") == before
    # The server is still fine.
    assert "len=0" in curl(peer.url("/echo")).stdout.decode()


def test_upload_below_the_limit_is_accepted(peer, tmp_path):
    data = os.urandom(20 * 1024 * 1024)
    f = tmp_path / "fw.bin"
    f.write_bytes(data)
    r = curl("-F", "file=@%s" % f, peer.url("/upload"))
    assert r.stdout.decode() == "file|fw.bin|%d|%s\n" % (len(data), fnv1a(data))


def test_static_files_index_not_found_and_streaming(peer, root, tmp_path):
    assert curl(peer.url("/")).stdout == b"<h1>root index</h1>\n"
    assert curl(peer.url("/sub/")).stdout == b"sub index\n"
    assert curl(peer.url("/sub")).stdout == b"sub index\n"
    r = curl("-i", peer.url("/a.txt")).stdout.decode()
    assert "Content-Type: text/plain" in r and r.endswith("plain text\n")
    for path in ["/missing.html", "/../../etc/passwd", "/sub/../../etc/passwd", "/%2e%2e/etc/passwd"]:
        r = curl("--path-as-is", "-w", " %{http_code}", peer.url(path))
        assert r.stdout == b"Not found\n 404", path
    out = tmp_path / "big.out"
    curl("-o", str(out), peer.url("/big.bin"))
    assert out.read_bytes() == (root / "big.bin").read_bytes()
    r = curl("-I", peer.url("/big.bin")).stdout.decode()
    assert "Content-Length: %d" % (root / "big.bin").stat().st_size in r
    # Single-file service by absolute path.
    assert curl("--data-binary", "path=%s" % (root / "a.txt"), peer.url("/file")).stdout == b"plain text\n"
    r = curl("-w", " %{http_code}", "--data-binary", "path=/nonexistent/x", peer.url("/file"))
    assert r.stdout == b"Not found\n 404"


def test_pipelined_requests_behind_a_streamed_file_keep_their_order(peer, root):
    req = b"GET /big.bin HTTP/1.1\r\nHost: x\r\n\r\nGET /a.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"
    s = socket.create_connection(("127.0.0.1", peer.port), timeout=10)
    s.sendall(req)
    want = (root / "big.bin").read_bytes()
    data = b""
    while not data.endswith(b"plain text\n"):
        chunk = s.recv(1 << 20)
        assert chunk, "closed early"
        data += chunk
    s.close()
    head, rest = data.split(b"\r\n\r\n", 1)
    assert b"200 OK" in head
    assert rest[:len(want)] == want
    assert rest[len(want):].startswith(b"HTTP/1.1 200 OK")


def test_pipelined_requests_for_small_files_404s_and_heads_each_get_one_answer(peer, root):
    files = {"/" + n: (root / n).read_bytes() for n in ["a.txt", "empty.txt", "one.txt", "few.txt", "mid.bin"]}
    cases = pipelined_cases(files)
    before = peer.mark()  # the earlier tests' routes are all in
    # The request after "Connection: close" is never answered.
    answers = pipeline("127.0.0.1", peer.port, cases, tail=b"GET /one.txt HTTP/1.1\r\nHost: x\r\n\r\n")
    check_pipelined(answers, cases)
    want = ["ROUTE " + r.split(b" ")[1].decode() for r, _ in cases]
    after = peer.mark() - 1  # this test's routes are all in, a surplus too
    assert [l for l in peer.lines[before:after] if l.startswith("ROUTE ")] == want


# (request, served over one connection: does it stay open after the answer?)
CLOSING_REQUESTS = [
    (b"GET /a.txt HTTP/1.1\r\nHost: x\r\n\r\n", True),
    (b"GET /a.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", False),
    (b"GET /a.txt HTTP/1.1\r\nHost: x\r\nConnection: Close\r\n\r\n", False),
    (b"GET /a.txt HTTP/1.0\r\n\r\n", False),
    (b"GET /a.txt HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", True),
    (b"HEAD /a.txt HTTP/1.0\r\n\r\n", False),
    (b"GET /missing HTTP/1.1\r\nConnection: close\r\n\r\n", False),
    (b"GET /missing HTTP/1.0\r\n\r\n", False),
    (b"GET /echo HTTP/1.0\r\n\r\n", False),
    (b"POST /echo HTTP/1.1\r\nContent-Length: 3\r\nConnection: close\r\n\r\nabc", False),
    (b"GET /big.bin HTTP/1.0\r\n\r\n", False),
    (b"GET /empty.txt HTTP/1.0\r\n\r\n", False),
]


@pytest.mark.parametrize("req,stays_open", CLOSING_REQUESTS)
def test_connection_close_and_http_1_0_close_after_the_answer(peer, root, req, stays_open):
    s = socket.create_connection(("127.0.0.1", peer.port), timeout=10)
    try:
        s.sendall(req)
        status, headers, body, extra = read_response(s, req.startswith(b"HEAD "))
        assert extra == b""
        if req.startswith(b"GET /big.bin"):
            assert body == (root / "big.bin").read_bytes()
        if not stays_open:
            assert closed_by_server(s)
            return
        s.sendall(b"GET /one.txt HTTP/1.1\r\nHost: x\r\n\r\n")
        assert read_response(s)[2] == b"1"
    finally:
        s.close()


def test_http_1_0_client_reading_to_the_end_gets_the_file(peer, root):
    r = curl("--http1.0", peer.url("/big.bin"))
    assert r.stdout == (root / "big.bin").read_bytes()
    # Without a length to go by, the end of the connection ends the body.
    r = subprocess.run(["curl", "-sS", "--max-time", "5", "--http1.0", "-H", "Connection:", "--ignore-content-length",
                        peer.url("/a.txt")], capture_output=True, timeout=10)
    assert r.returncode == 0, r.stderr
    assert r.stdout == b"plain text\n"


@pytest.mark.parametrize("path,want", [
    ("/inside.txt", (200, b"plain text\n")),
    ("/subdir/index.html", (200, b"sub index\n")),
    ("/subdir/", (200, b"sub index\n")),
    ("/secret.txt", (404, b"Not found\n")),
    ("/out/secret.txt", (404, b"Not found\n")),
    ("/up/secret.txt", (404, b"Not found\n")),
    ("/out/", (404, b"Not found\n")),
])
def test_symbolic_links_are_served_only_inside_the_root(peer, path, want):
    r = curl("-w", "\n%{http_code}", peer.url(path))
    body, _, code = r.stdout.rpartition(b"\n")
    assert (int(code), body) == want


BAD_REQUESTS = [
    (b"GARBAGE\r\n\r\n", b"400"),
    (b"GET / HTTP/1.1\r\nHost: x\r\nBad Header Line\r\n\r\n", b"400"),
    (b"POST /echo HTTP/1.1\r\nContent-Length: abc\r\n\r\n", b"400"),
    (b"POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nZZ\r\n", b"400"),
    (b"GET / HTTP/1.1\r\nX-Long: " + b"a" * 20000 + b"\r\n\r\n", b"431"),
    (b"GET / HTTP/1.1\r\n" + b"".join(b"X-H%d: v\r\n" % i for i in range(60)) + b"\r\n", b"431"),
    (b"POST /upload HTTP/1.1\r\nContent-Length: 99999999999\r\n\r\n", b"413"),
]


@pytest.mark.parametrize("req,status", BAD_REQUESTS)
def test_malformed_requests_get_an_error_and_a_close(peer, req, status):
    reply = raw_request(peer, req)
    assert reply.startswith(b"HTTP/1.1 " + status), reply[:200]
    assert b"Connection: close" in reply


def test_half_closed_client_still_gets_the_whole_answer(peer, root):
    s = socket.create_connection(("127.0.0.1", peer.port), timeout=10)
    s.sendall(b"GET /big.bin HTTP/1.1\r\nHost: x\r\n\r\n")
    s.shutdown(socket.SHUT_WR)
    reply = read_all(s)
    s.close()
    head, body = reply.split(b"\r\n\r\n", 1)
    assert b"200 OK" in head
    assert body == (root / "big.bin").read_bytes()


def read_body(s, timeout=20):
    """Body bytes of one answer read to its end or to the server's close."""
    s.settimeout(timeout)
    data = b""
    while True:
        try:
            chunk = s.recv(1 << 20)
        except (ConnectionResetError, socket.timeout):
            break
        if not chunk:
            break
        data += chunk
        head, sep, body = data.partition(b"\r\n\r\n")
        if sep and len(body) >= int(re.search(rb"Content-Length: (\d+)", head).group(1)):
            break
    return data.partition(b"\r\n\r\n")[2]


def test_stalled_readers_past_the_shared_buffer_cap_are_closed_largest_first(peer):
    # Three clients ask for 12 MiB answers and do not read: 36 MiB queued,
    # over the 32 MiB all connections may hold. The backlog that takes the
    # total past the cap is closed; the other two, and a client that reads,
    # get their answers whole.
    size = 12 << 20
    stalled = []
    for _ in range(3):
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.connect(("127.0.0.1", peer.port))
        s.sendall(b"GET /bulk?n=%d HTTP/1.1\r\nHost: x\r\n\r\n" % size)
        stalled.append(s)
        time.sleep(0.3)
    assert peer.wait_line("unsent while buffers hold")
    r = curl("-o", "/dev/null", "-w", "%{size_download}", peer.url("/bulk?n=1048576"))
    assert r.stdout == b"1048576"
    # (Read at once, all together: a reader stalled for 10 s is idle-closed.)
    got = []
    for s in stalled:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)
    readers = [threading.Thread(target=lambda s=s: got.append(len(read_body(s)))) for s in stalled]
    for t in readers:
        t.start()
    for t in readers:
        t.join(30)
    got.sort()
    for s in stalled:
        s.close()
    assert got[0] < size and got[1:] == [size, size], (got, [l for l in peer.lines if "ERROR" in l])


def test_files_changed_on_disk_are_served_as_they_are_now(peer, root, tmp_path):
    # Small files stay open between requests; every change on disk must
    # still show at once.
    f = root / "changing.txt"
    outside = tmp_path / "outside.txt"
    outside.write_bytes(b"outside!")

    def rewrite_in_place():   # same inode, longer
        with open(f, "r+b") as h:
            h.write(b"second, longer")

    def replace_by_rename():
        (root / "changing.new").write_bytes(b"third version")
        os.replace(root / "changing.new", f)

    def link_outside():
        f.unlink()
        f.symlink_to(outside)

    steps = [(lambda: f.write_bytes(b"first!"), b"first!"), (rewrite_in_place, b"second, longer"),
             (replace_by_rename, b"third version"), (link_outside, None), (f.unlink, None),
             (lambda: f.write_bytes(b"back"), b"back")]
    try:
        for change, want in steps:
            change()
            for _ in range(2):  # the second answer may come from the open file
                r = curl("-w", "\n%{http_code}", peer.url("/changing.txt"))
                body, _, code = r.stdout.rpartition(b"\n")
                assert (code, body) == ((b"200", want) if want is not None else (b"404", b"Not found\n"))
    finally:
        f.unlink(missing_ok=True)


def test_abrupt_disconnects_leave_the_server_serving(peer):
    for partial in [b"GET /echo HTTP/1.1\r\nHo", b"POST /echo HTTP/1.1\r\nContent-Length: 1000\r\n\r\nabc"]:
        s = socket.create_connection(("127.0.0.1", peer.port))
        s.sendall(partial)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")  # RST
        s.close()
    assert "len=0" in curl(peer.url("/echo")).stdout.decode()


# ---------------------------------------------------------------- WebSocket

def test_websocket_binary_frames_both_ways(peer):
    async def run():
        async with websockets.connect("ws://127.0.0.1:%d/websocket" % peer.port, max_size=None) as ws:
            for payload in [b"\x00\x01\x02", os.urandom(125), os.urandom(126), os.urandom(70000)]:
                await ws.send(payload)
                echo = await ws.recv()
                assert isinstance(echo, bytes) and echo == payload
            await ws.send("text comes back as binary")
            assert await ws.recv() == b"text comes back as binary"
            await ws.send([b"frag", b"mented ", b"message"])  # continuation frames
            assert await ws.recv() == b"fragmented message"
            await ws.send("push 2000000")
            big = await ws.recv()
            assert len(big) == 2000000 and big[:3] == b"\x00\x01\x02" and big[251] == 0
            pong = await ws.ping(b"are you there")  # answered by the server itself
            await asyncio.wait_for(pong, 5)
    asyncio.run(run())
    assert peer.wait_line("WSCLOSE")


def handshake(peer):
    s = socket.create_connection(("127.0.0.1", peer.port), timeout=5)
    s.sendall(b"GET /websocket HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
              b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n")
    head = b""
    while b"\r\n\r\n" not in head:
        head += s.recv(1)
    assert b"101 Switching Protocols" in head
    assert b"Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=" in head
    return s


def read_all(s):
    out = b""
    while True:
        try:
            chunk = s.recv(65536)
        except ConnectionResetError:
            return out
        if not chunk:
            return out
        out += chunk


# Every boundary of the three length forms (7-bit, 16-bit, 64-bit).
WS_LENGTHS = [0, 1, 125, 126, 127, 128, 65535, 65536, 65537, 3 * 1024 * 1024 + 5]


def test_websocket_length_boundaries_both_ways_raw(peer):
    """Client frames masked with a zero and a non-zero key, each echoed by
    the server in the shortest length form; the next frame after each
    still parses."""
    s = handshake(peer)
    s.settimeout(20)
    try:
        for n in WS_LENGTHS:
            payload = bytes((i * 7 + n) & 0xFF for i in range(n))
            for mask in (b"\x00\x00\x00\x00", b"\x5a\xa5\x0f\xf0"):
                s.sendall(ws_frame(2, payload, mask))
                first, head, data = read_ws_frame(s)
                assert first == 0x82 and data == payload, n
                assert head == ws_frame(2, payload)[:len(head)], n  # shortest form
            s.sendall(ws_frame(1, b"push %d" % n, b"\x01\x02\x03\x04"))
            first, head, data = read_ws_frame(s)
            assert len(data) == n and head == ws_frame(2, data)[:len(head)], n
    finally:
        s.close()


def test_websocket_length_boundaries_with_a_real_client(peer):
    async def run():
        async with websockets.connect("ws://127.0.0.1:%d/websocket" % peer.port, max_size=None) as ws:
            for n in WS_LENGTHS:
                payload = os.urandom(n)
                await ws.send(payload)
                assert await ws.recv() == payload, n
                await ws.send("push %d" % n)
                got = await ws.recv()
                assert len(got) == n and got == bytes(i % 251 for i in range(n)), n
    asyncio.run(run())


BROKEN_FRAMES = [
    b"\x82\x03abc",                                  # unmasked client frame
    b"\xc2\x80\x00\x00\x00\x00",                     # reserved bit set
    b"\x83\x80\x00\x00\x00\x00",                     # unknown opcode
    b"\x89\xfe\x00\x7e" + b"\x00" * 4 + b"p" * 126,  # control frame over 125 bytes
    b"\x80\x81\x00\x00\x00\x00x",                    # continuation without a message
    b"\x82\xff" + (2**40).to_bytes(8, "big") + b"\x00" * 4,  # message over the receive limit
]


@pytest.mark.parametrize("frame", BROKEN_FRAMES)
def test_broken_websocket_frames_close_with_a_protocol_error(peer, frame):
    s = handshake(peer)
    s.sendall(frame)
    reply = read_all(s)
    s.close()
    assert reply[:1] == b"\x88", reply[:20]  # a close frame
    code = int.from_bytes(reply[2:4], "big")
    assert code in (1002, 1009)


def test_bad_upgrade_requests_are_refused(peer):
    reply = raw_request(peer, b"GET /websocket HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\n"
                              b"Connection: Upgrade\r\nSec-WebSocket-Version: 13\r\n\r\n")
    assert reply.startswith(b"HTTP/1.1 400")


def test_websocket_abrupt_disconnect_mid_frame(peer):
    s = handshake(peer)
    s.sendall(b"\x82\xfe\x10\x00\x01\x02\x03\x04partial")
    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
    s.close()

    async def run():
        async with websockets.connect("ws://127.0.0.1:%d/websocket" % peer.port) as ws:
            await ws.send(b"still here")
            assert await ws.recv() == b"still here"
    asyncio.run(run())


# ---------------------------------------------------------------- TLS client

def openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, capture_output=True)


@pytest.fixture(scope="module")
def tls_server(tmp_path_factory):
    d = tmp_path_factory.mktemp("tls")
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=Test CA",
            "-keyout", "ca.key", "-out", "ca.pem", cwd=d)
    openssl("req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1",
            "-keyout", "srv.key", "-out", "srv.csr", cwd=d)
    (d / "ext.cnf").write_text("subjectAltName=IP:127.0.0.1\n")
    openssl("x509", "-req", "-in", "srv.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
            "-days", "2", "-extfile", "ext.cnf", "-out", "srv.pem", cwd=d)
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=Other CA",
            "-keyout", "other.key", "-out", "other.pem", cwd=d)

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            body = ("secure hello %s\n" % self.path).encode()
            self.send_response(200)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *a):
            pass

    srv = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(d / "srv.pem", d / "srv.key")
    srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
    t = threading.Thread(target=srv.serve_forever, daemon=True)
    t.start()
    yield d, srv.server_address[1]
    srv.shutdown()


def fetch(url, ca=None, env=None):
    args = [str(PEER), "fetch", url] + ([str(ca)] if ca else [])
    r = subprocess.run(args, capture_output=True, text=True, timeout=30, env=env)
    assert "Sanitizer" not in r.stderr and "runtime error" not in r.stderr, r.stderr
    return r.returncode, r.stdout


def test_https_client_verifies_the_server_with_the_ca_file(tls_server):
    d, port = tls_server
    rc, out = fetch("https://127.0.0.1:%d/Service/AccountAssignment" % port, d / "ca.pem")
    assert (rc, out) == (0, "STATUS 200\nsecure hello /Service/AccountAssignment\n")
    rc, out = fetch("https://127.0.0.1:%d/x" % port, d / "other.pem")
    assert rc == 2 and "certificate verify failed" in out, out
    rc, out = fetch("https://127.0.0.1:%d/x" % port, d / "missing.pem")
    assert rc == 2 and "CA file" in out, out


def test_https_client_checks_against_the_systems_store_when_asked(tls_server):
    d, port = tls_server
    url = "https://127.0.0.1:%d/x" % port
    # The system's store has no test CA: refused, never let through unchecked.
    env = {k: v for k, v in os.environ.items() if k not in ("SSL_CERT_FILE", "SSL_CERT_DIR")}
    rc, out = fetch(url, "system", env=env)
    assert rc == 2 and "certificate verify failed" in out, out
    # The store is what OpenSSL's default paths name: with the test CA as
    # its file the same server is accepted.
    rc, out = fetch(url, "system", env=dict(env, SSL_CERT_FILE=str(d / "ca.pem")))
    assert (rc, out) == (0, "STATUS 200\nsecure hello /x\n")
    # Without a CA file and without the store nothing is checked (as before).
    rc, out = fetch(url, env=env)
    assert (rc, out) == (0, "STATUS 200\nsecure hello /x\n")


def test_http_client_reports_refused_and_unresolvable_peers(peer):
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    rc, out = fetch("http://127.0.0.1:%d/" % port)
    assert rc == 2 and "Connection refused" in out, out
    rc, out = fetch("http://no-such-host.invalid:8082/")
    assert rc == 2 and "cannot resolve" in out, out
    rc, out = fetch(peer.url("/a.txt"))
    assert (rc, out) == (0, "STATUS 200\nplain text\n")


RESPONSES = [
    (b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", "STATUS 200\nhello"),
    (b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nhel\r\n2\r\nlo\r\n0\r\n\r\n", "STATUS 200\nhello"),
    (b"HTTP/1.0 404 Not Found\r\n\r\nends at close", "STATUS 404\nends at close"),
    (b"garbage that is no HTTP\r\n\r\n", None),
]


@pytest.mark.parametrize("raw,want", RESPONSES)
def test_http_client_parses_each_response_form(raw, want):
    srv = socket.socket()
    srv.bind(("127.0.0.1", 0))
    srv.listen(1)

    def answer():
        conn, _ = srv.accept()
        req = b""
        while b"\r\n\r\n" not in req:
            req += conn.recv(4096)
        conn.sendall(raw)
        conn.close()
    t = threading.Thread(target=answer, daemon=True)
    t.start()
    rc, out = fetch("http://127.0.0.1:%d/Service/AccountAssignment" % srv.getsockname()[1])
    t.join(5)
    srv.close()
    if want is None:
        assert rc == 2 and out.startswith("ERROR HTTP response"), out
    else:
        assert (rc, out) == (0, want)
