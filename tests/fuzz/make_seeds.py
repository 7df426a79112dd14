#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets into OUT/<target>/:
board lines taken from the command layer's unit tests and system tests,
and hand-made HTTP requests, form bodies and WebSocket frames."""

import os
import re
import struct
import sys

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))


def checksum_line(body, prefix):
    x = 0
    for ch in body.encode("latin-1"):
        x ^= ch
    return (prefix + body + "*%02X\r\n" % x).encode("latin-1")


def unescape(s):
    return s.encode("latin-1").decode("unicode_escape")


def board_lines():
    out = []
    cdir = os.path.join(ROOT, "linkhub", "command", "tests")
    for name in sorted(os.listdir(cdir)):
        if not name.endswith(".cpp"):
            continue
        text = open(os.path.join(cdir, name), encoding="utf-8").read()
        for m in re.finditer(r'reply\("((?:[^"\\]|\\.)*)"', text):
            out.append(checksum_line(unescape(m.group(1)), "#"))
        for m in re.finditer(r'"([$#](?:[^"\\]|\\.)*)"', text):
            line = unescape(m.group(1))
            out.append(line.encode("latin-1") if line.endswith("\n") else line.encode("latin-1") + b"\r\n")
    sdir = os.path.join(ROOT, "tests", "system")
    for name in sorted(os.listdir(sdir)):
        if not (name.startswith("test_command") and name.endswith(".py")):
            continue
        text = open(os.path.join(sdir, name), encoding="utf-8").read()
        for m in re.finditer(r'"([$#][A-Z][^"\\]*)"', text):
            line = m.group(1)
            out.append(line.encode() + b"\r\n" if "*" in line else checksum_line(line[1:], line[0]))
    return out


def ws_frame(op, payload, fin=True, mask=b"\x12\x34\x56\x78"):
    n = len(payload)
    head = bytes([(0x80 if fin else 0) | op])
    if n < 126:
        head += bytes([0x80 | n])
    elif n < 65536:
        head += bytes([0x80 | 126]) + struct.pack(">H", n)
    else:
        head += bytes([0x80 | 127]) + struct.pack(">Q", n)
    return head + mask + bytes(b ^ mask[i & 3] for i, b in enumerate(payload))


MULTIPART = (b"--XyZ\r\nContent-Disposition: form-data; name=\"field\"\r\n\r\nvalue\r\n"
             b"--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.bin\"\r\n"
             b"Content-Type: application/octet-stream\r\n\r\n\x00\x01\x02\r\n--XyZ--\r\n")


def http_requests():
    return [
        b"GET / HTTP/1.1\r\nHost: x\r\n\r\n",
        b"GET /api/status?a=1&b=%41+c HTTP/1.1\r\nHost: x\r\nConnection: keep-alive\r\n\r\n"
        b"GET /api/x HTTP/1.1\r\nHost: x\r\n\r\n",
        b"POST /api/set HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\n"
        b"Content-Length: 21\r\n\r\nname=abc&mode=%2Fx+yz",
        b"POST /api/upload HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; boundary=XyZ\r\n"
        b"Content-Length: %d\r\n\r\n" % len(MULTIPART) + MULTIPART,
        b"POST /api/chunk HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
        b"5\r\nname=\r\n3;ext=1\r\nabc\r\n0\r\n\r\n",
        b"POST /api/big HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\nhello",
        b"GET /x HTTP/1.0\r\n\r\n",
        b"BREW / HTTP/1.1\r\n\r\n",
        b"GET /ws HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n"
        + ws_frame(1, b"hello") + ws_frame(8, b"\x03\xe8"),
    ]


def ws_frames():
    return [
        ws_frame(1, b"hello"),
        ws_frame(2, bytes(range(200))),
        ws_frame(1, b"frag", fin=False) + ws_frame(0, b"ment", fin=False) + ws_frame(0, b"ed"),
        ws_frame(9, b"ping") + ws_frame(10, b"") + ws_frame(1, b"after"),
        ws_frame(8, b"\x03\xe8bye"),
        ws_frame(1, b"x" * 300),
        bytes([0x81, 0xFF]) + struct.pack(">Q", 3) + b"\0\0\0\0abc",
        ws_frame(1, b"a", fin=False) + ws_frame(9, b"p") + ws_frame(0, b"b"),
    ]


def form_inputs():
    return [
        b"\x20name\nname=abc&x=1",
        b"\x08mode\nname=1&MODE=%41%42+c%2",
        b"\x40a\na=%zz&a=2",
        b"\x00name\nname=x",
        b"\x10file\n" + MULTIPART,
        b"\x40\n--B\r\nContent-Disposition: form-data; name=a\r\n\r\nx\r\n--B--\r\n",
    ]


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else "corpus"
    sets = {
        # byte 0: piece length (0: one piece); bit 7 keeps checksums as they are
        "fuzz_command": [b"\x00" + l for l in board_lines()] + [b"\x07" + l for l in board_lines()[:40]]
        + [b"\x80" + l for l in board_lines()[:40]],
        "fuzz_http": http_requests(),
        "fuzz_websocket": ws_frames(),
        "fuzz_form": form_inputs(),
    }
    for target, seeds in sets.items():
        d = os.path.join(out, target)
        os.makedirs(d, exist_ok=True)
        for i, s in enumerate(seeds):
            with open(os.path.join(d, "seed_%03d" % i), "wb") as f:
                f.write(s)
        print("%s: %d seeds in %s" % (target, len(seeds), d))


if __name__ == "__main__":
    main()
