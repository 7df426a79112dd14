"""The RTCM frame checker of the real linkhub against an independent
decoder: the same stream of coordinate-transformation frames (1021 to
1027, in odd TCP pieces, with a corrupted frame and other messages between
them) goes to gpsdecode and, through a caster, to linkhub. Every frame
gpsdecode accepts as 1021..1027 gives one "$PKRM,RTCM<n>,<len>," sentence
with the same type, length and body, in the same order; nothing else
does."""

import json
import re
import shutil
import subprocess
import time

import pytest

from linkhub_run import LinkhubRun, app_built, linkhub_built, wait_for, without_heart
from ntrip_peers import RawCaster, board_profile, rover_image
from test_ntrip_client import rtcm_frame

pytestmark = [
    pytest.mark.skipif(not (linkhub_built() and app_built()), reason="app and linkhub are not built"),
    pytest.mark.skipif(shutil.which("gpsdecode") is None, reason="gpsdecode (gpsd-clients) is not installed"),
]

PKRM = re.compile(rb"\$PKRM,RTCM(\d+),(\d+),")


def stream():
    frames = []
    for i, n in enumerate(range(1021, 1028)):
        frames.append(rtcm_frame(n, 12 + 9 * i))
        frames.append(rtcm_frame(1005, 19))
    bad = bytearray(rtcm_frame(1023, 30))
    bad[12] ^= 0x01                       # CRC no longer matches
    # First: gpsdecode (3.22), once locked onto RTCM 3, logs a checksum
    # failure but still reports the frame; before that it refuses it.
    frames.insert(0, bytes(bad))
    frames.append(rtcm_frame(1027, 2))    # the shortest body that holds the number
    return b"".join(frames)


def gpsdecode_messages(data):
    out = subprocess.run(["gpsdecode", "-j"], input=data, capture_output=True, timeout=30).stdout
    msgs = []
    for line in out.decode().splitlines():
        m = json.loads(line)
        if m.get("class") == "RTCM3" and 1021 <= m["type"] <= 1027:
            msgs.append((m["type"], m["length"], bytes(int(x, 16) for x in m["data"])))
    return msgs


def pkrm_messages(board):
    msgs, pos = [], 0
    while True:
        m = PKRM.search(board, pos)
        if not m:
            return msgs
        n, length = int(m.group(1)), int(m.group(2))
        body = board[m.end():m.end() + length]
        msgs.append((n, length, body))
        pos = m.end() + length


def without_pkrm(board):
    out, pos = bytearray(), 0
    while True:
        m = PKRM.search(board, pos)
        if not m:
            return bytes(out + board[pos:])
        out += board[pos:m.start()]
        pos = m.end() + int(m.group(2)) + len(b"*XX\r\n")


def test_transformation_frames_agree_with_gpsdecode():
    data = stream()
    expected = gpsdecode_messages(data)
    assert [t for t, _, _ in expected] == list(range(1021, 1028)) + [1027]   # the corrupted 1023 is refused

    def script(caster, c, index):
        caster.read_request(c)
        c.sendall(b"ICY 200 OK\r\n")
        time.sleep(0.5)
        for i in range(0, len(data), 7):          # frames cut anywhere
            c.sendall(data[i:i + 7])
            time.sleep(0.002)
        time.sleep(20)

    with LinkhubRun(start=False, profile=board_profile()) as run:
        caster = RawCaster(run.sb, script)
        try:
            run.sb.write_file("/usrdata/config.ini", rover_image(run.sb.host_ip, caster.port))
            run.start()
            wait_for(lambda: len(pkrm_messages(without_heart(run.board.received()))) >= len(expected), 30,
                     "the $PKRM sentences")
            time.sleep(1)
            got = pkrm_messages(without_heart(run.board.received()))
            assert got == expected
            # The corrections themselves reach the board whole, the
            # sentences between their pieces.
            assert data in without_pkrm(without_heart(run.board.received()))
        finally:
            caster.close()
