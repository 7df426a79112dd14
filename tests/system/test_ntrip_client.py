"""The NTRIP client of the real linkhub in the sandbox: str2str as the real
caster (login, GGA upload, corrections to the board, sourcetable, refusals,
restarts) and a scripted caster on the host side for exact request bytes and
casters that misbehave."""

import base64
import re
import socket
import time

import pytest

from linkhub_run import LinkhubRun, app_built, linkhub_built, wait_for
from ntrip_peers import RawCaster, Str2strCaster, board_profile, rover_image

pytestmark = pytest.mark.skipif(not (linkhub_built() and app_built()),
                                reason="app and linkhub are not built")

RTCM_FILE = "/work/shared/data/rtcm/GMSD7_20121014.rtcm3"
GGA_RE = re.compile(rb"\$GNGGA,[^\r\n]*\r\n")


def crc24q(data):
    crc = 0
    for b in data:
        crc ^= b << 16
        for _ in range(8):
            crc <<= 1
            if crc & 0x1000000:
                crc ^= 0x1864CFB
    return crc & 0xFFFFFF


def rtcm_frame(number, body_len):
    """A frame whose body of body_len bytes starts with the message number."""
    body = bytes([number >> 4, (number & 15) << 4]) + bytes(range(7, 7 + body_len - 2))
    f = bytes([0xD3, len(body) >> 8, len(body) & 0xFF]) + body
    c = crc24q(f)
    return f + bytes([c >> 16, (c >> 8) & 0xFF, c & 0xFF])


def whole_frames(data, limit):
    """The longest run of whole frames from the start of data within limit bytes."""
    i = 0
    while i + 3 <= len(data):
        n = 3 + (((data[i + 1] & 3) << 8) | data[i + 2]) + 3
        if i + n > limit:
            break
        i += n
    return data[:i]


def xor_sum(text):
    s = 0
    for b in text:
        s ^= b
    return s


def count(run, text):
    return run.log_text().count(text)


def login_request(mount, host, port, user_agent, cred):
    req = f"GET /{mount} HTTP/1.1\r\nHost: {host}:{port}\r\n{user_agent}Accept: */*\r\n"
    if not cred.startswith("MAPLE:MAPLE"):
        req += f"Authorization: Basic {base64.b64encode(cred.encode()).decode()}\r\n"
    return (req + "Connection: close\r\n\r\n").encode()


@pytest.mark.parametrize("cred,user_agent_on,agent", [
    ("user:pass", 1, "User-Agent: NTRIP R4.10.NV2024144001\r\n"),
    ("MAPLE:MAPLE", 0, "User-Agent: NTRIP R4.10.NV2024144001.R2\r\n"),
    ("", 1, "User-Agent: NTRIP R4.10.NV2024144001\r\n"),
], ids=["credential", "default-credential-no-authorization", "empty-credential"])
def test_login_request_byte_for_byte(make_sandbox, cred, user_agent_on, agent):
    def script(caster, c, index):
        caster.read_request(c)
        time.sleep(30)

    with LinkhubRun(start=False, profile=board_profile()) as run:
        caster = RawCaster(run.sb, script)
        try:
            run.sb.write_file("/usrdata/config.ini", rover_image(run.sb.host_ip, caster.port, cred=cred,
                                                                 user_agent_on=user_agent_on))
            run.start()
            wait_for(lambda: caster.requests, 15, "login request")
            assert caster.requests[0] == login_request("MNT", run.sb.host_ip, caster.port, agent, cred)
        finally:
            caster.close()


def test_rover_with_str2str_login_gga_and_corrections_in_order():
    with LinkhubRun(start=False, profile=board_profile()) as run:
        caster = Str2strCaster(run.sb).start()
        try:
            run.sb.write_file("/usrdata/config.ini", rover_image("127.0.0.1", caster.out_port))
            run.board.start_nmea(1)
            run.start()
            run.wait_log("ICY_200_OK,NTRIP AUTH OK", 15)
            # The first GGA goes out at once, then one every 5 s.
            wait_for(lambda: len(caster.relayed_lines()) >= 4, 25, "four GGA lines relayed")
            lines = caster.relayed_lines()
            assert all(GGA_RE.fullmatch(line) for _, line in lines), lines
            gaps = [b[0] - a[0] for a, b in zip(lines, lines[1:])]
            assert all(4.0 <= g <= 7.0 for g in gaps), gaps

            # Corrections fed into the caster reach the board in order,
            # and a transformation message also gives its $PKRM sentence.
            data = whole_frames(open(RTCM_FILE, "rb").read(), 120000)
            frame = rtcm_frame(1021, 40)
            run.board.clear_received()
            caster.feed(data + frame, chunk=2048, pause=0.02)
            body = frame[3:-3]
            sentence = b"$PKRM,RTCM1021,40," + body
            sentence += b"*%02X\r\n" % xor_sum(sentence[1:])
            got = run.board.wait_received(sentence, 30)
            assert data + frame in got
            assert got.index(data + frame) < got.index(sentence)
        finally:
            caster.stop()
