"""Raw-socket HTTP and WebSocket helpers for tests that must see the exact
bytes and the moment a server closes: pipelined requests in one write,
responses framed by their Content-Length, WebSocket frames built and read
by hand."""
import socket


def read_response(s, head_only=False, buf=b""):
    """Reads one response framed by its Content-Length; returns
    (status line, headers dict, body, bytes read past it)."""
    while b"\r\n\r\n" not in buf:
        chunk = s.recv(65536)
        assert chunk, "closed before a full header: %r" % buf[:200]
        buf += chunk
    head, rest = buf.split(b"\r\n\r\n", 1)
    lines = head.decode("latin-1").split("\r\n")
    headers = {k.strip().lower(): v.strip() for k, v in (l.split(":", 1) for l in lines[1:])}
    size = 0 if head_only else int(headers["content-length"])
    while len(rest) < size:
        chunk = s.recv(1 << 20)
        assert chunk, "closed inside a body"
        rest += chunk
    return lines[0], headers, rest[:size], rest[size:]


def closed_by_server(s, timeout=3.0):
    """True when the server ends the connection (EOF) within timeout."""
    s.settimeout(timeout)
    try:
        return s.recv(1) == b""
    except socket.timeout:
        return False
    except ConnectionResetError:
        return True


def pipeline(host, port, requests, tail=b""):
    """Sends every request in one write, reads one answer per request in
    order, then expects the server to close (the last request asks it to)
    without answering anything after it."""
    s = socket.create_connection((host, port), timeout=10)
    try:
        s.sendall(b"".join(r for r, _ in requests) + tail)
        answers, extra = [], b""
        for req, _ in requests:
            status, headers, body, extra = read_response(s, req.startswith(b"HEAD "), extra)
            answers.append((status.split(" ")[1], headers.get("content-length"), body))
        assert extra == b"", extra[:200]
        assert closed_by_server(s), "no close after the last answer"
        return answers
    finally:
        s.close()


def pipelined_cases(files):
    """(request, expected (status, content-length, body)) for files of
    0 bytes, 1 byte, a few KB and over 256 KiB, mixed with 404s and HEADs;
    files maps a URI to its bytes."""
    def get(uri, method=b"GET", extra=b""):
        req = method + b" " + uri.encode() + b" HTTP/1.1\r\nHost: x\r\n" + extra + b"\r\n"
        data = files.get(uri)
        if data is None:
            return req, ("404", None, None)
        return req, ("200", str(len(data)), b"" if method == b"HEAD" else data)
    return [get("/a.txt"), get("/a.txt"), get("/empty.txt"), get("/one.txt"), get("/missing"),
            get("/few.txt", b"HEAD"), get("/few.txt"), get("/mid.bin"), get("/one.txt"),
            get("/mid.bin", b"HEAD"), get("/nothing/here"), get("/empty.txt"), get("/few.txt"),
            get("/a.txt", extra=b"Connection: close\r\n")]


def check_pipelined(answers, cases):
    assert len(answers) == len(cases)
    for i, ((status, length, body), (_, (want_status, want_length, want_body))) in enumerate(zip(answers, cases)):
        assert status == want_status, i
        if want_status == "200":
            assert (length, body) == (want_length, want_body), i


def ws_frame(op, payload, mask=None):
    """One final frame; masked when mask (4 bytes) is given."""
    n = len(payload)
    if n < 126:
        head = bytes([0x80 | op, n])
    elif n < 65536:
        head = bytes([0x80 | op, 126]) + n.to_bytes(2, "big")
    else:
        head = bytes([0x80 | op, 127]) + n.to_bytes(8, "big")
    if mask is None:
        return head + payload
    head = head[:1] + bytes([head[1] | 0x80]) + head[2:] + mask
    return head + bytes(b ^ mask[i % 4] for i, b in enumerate(payload))


def read_ws_frame(s):
    """(first byte, raw header, payload) of one unmasked server frame."""
    def exact(n):
        out = b""
        while len(out) < n:
            chunk = s.recv(n - len(out))
            assert chunk, "closed inside a frame"
            out += chunk
        return out
    head = exact(2)
    assert not head[1] & 0x80, "a server frame is never masked"
    n = head[1] & 0x7F
    if n == 126:
        head += exact(2)
        n = int.from_bytes(head[2:], "big")
    elif n == 127:
        head += exact(8)
        n = int.from_bytes(head[2:], "big")
    return head[0], head, exact(n)
