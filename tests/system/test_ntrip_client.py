"""The NTRIP client of the real linkhub in the sandbox: str2str as the real
caster (login, GGA upload, corrections to the board, sourcetable, refusals,
restarts) and a scripted caster on the host side for exact request bytes and
casters that misbehave."""

import base64
import re
import threading
import time

import pytest

from linkhub_run import LinkhubRun, app_built, linkhub_built, wait_for, without_heart
from ntrip_peers import (RawCaster, Str2strCaster, board_corrections, board_profile, frames_in,
                         keep_source_upload, rover_image)
from rtcm3 import frame_of, whole_frames
from web_support import status

pytestmark = pytest.mark.skipif(not (linkhub_built() and app_built()),
                                reason="app and linkhub are not built")

RTCM_FILE = "/work/shared/data/rtcm/GMSD7_20121014.rtcm3"
GGA_RE = re.compile(rb"\$GNGGA,[^\r\n]*\r\n")



def corrections_received(run, what, timeout):
    """The board's bytes less the heartbeat's HEART lines (sent from their
    own thread between two messages, so between two pieces of a caster's
    stream) once they hold `what`."""
    return wait_for(lambda: (lambda d: what in d and d)(without_heart(run.board.received())),
                    timeout, f"{len(what)} bytes at the board")


def rtcm_frame(number, body_len):
    """A frame whose body of body_len bytes starts with the message number."""
    return frame_of(bytes([number >> 4, (number & 15) << 4]) + bytes(range(7, 7 + body_len - 2)))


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
            # The first GGA goes out at once, then one every 5 s (corrections
            # keep the session up: a new login would send its GGA at once).
            keep = threading.Event()

            def keep_alive():
                while not keep.wait(0.5):
                    caster.feeder.sendall(rtcm_frame(1005, 19))
            feeding = threading.Thread(target=keep_alive, daemon=True)
            feeding.start()
            try:
                wait_for(lambda: len(caster.relayed_lines()) >= 4, 25, "four GGA lines relayed")
            finally:
                keep.set()
                feeding.join(2)
            assert count(run, "ICY_200_OK") == 1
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
            got = corrections_received(run, sentence, 30)
            assert data + frame in got
            assert got.index(data + frame) < got.index(sentence)
        finally:
            caster.stop()


def _wait_connects(run, n, timeout):
    wait_for(lambda: count(run, "Ntrip is connecting") >= n, timeout, f"{n} connection attempts")


@pytest.mark.parametrize("password,mount,reason", [("wrong", "MNT", "wrong credentials"),
                                                   ("pass", "NOPE", "unknown mount point")],
                         ids=["401-unauthorized", "unknown-mountpoint"])
def test_refused_login_backs_off_says_why_and_never_streams(password, mount, reason):
    # str2str answers a bad credential with 401 and an unknown mountpoint
    # with its sourcetable, and closes: the client says why and starts over
    # after 1 s, then 2 s, then 4 s.
    with LinkhubRun(start=False, profile=board_profile()) as run:
        caster = Str2strCaster(run.sb, password=password).start()
        try:
            run.sb.write_file("/usrdata/config.ini", rover_image("127.0.0.1", caster.out_port, mount=mount))
            run.start()
            _wait_connects(run, 4, 40)
            waits = re.findall(r"Ntrip login refused: ([a-z ]+), next attempt in (\d+) ms", run.log_text())
            assert waits[:3] == [(reason, "1000"), (reason, "2000"), (reason, "4000")], waits
            assert count(run, "ICY_200_OK") == 0
            # An unasked sourcetable is never turned into a list for the board.
            assert b"NTRIP.SOURCETABLE,OK" not in run.board.received()
            assert run.linkhub_pid() is not None
        finally:
            caster.stop()


def test_caster_restart_reconnects_and_corrections_flow_again():
    with LinkhubRun(start=False, profile=board_profile()) as run:
        caster = Str2strCaster(run.sb).start()
        try:
            run.sb.write_file("/usrdata/config.ini", rover_image("127.0.0.1", caster.out_port))
            run.start()
            run.wait_log("ICY_200_OK,NTRIP AUTH OK", 15)
            caster.stop()
            run.wait_log("Ntrip_Client disconnected", 10)
            caster = Str2strCaster(run.sb).start()
            wait_for(lambda: count(run, "ICY_200_OK") >= 2, 20, "second login")
            data = whole_frames(open(RTCM_FILE, "rb").read(), 20000)
            caster.feed(data)
            got = corrections_received(run, data, 20)
            assert got.count(data) == 1
        finally:
            caster.stop()


def test_silent_caster_is_dropped_after_ten_seconds():
    def script(caster, c, index):
        caster.read_request(c)
        c.sendall(b"ICY 200 OK\r\n")
        time.sleep(30)

    with LinkhubRun(start=False, profile=board_profile()) as run:
        caster = RawCaster(run.sb, script)
        try:
            run.sb.write_file("/usrdata/config.ini", rover_image(run.sb.host_ip, caster.port))
            run.start()
            wait_for(lambda: caster.connections >= 2, 25, "a second connection")
            gap = caster.conn_times[1] - caster.conn_times[0]
            assert 10.0 <= gap <= 14.0, gap
            assert "stop_flag = 1" in run.log_text()
        finally:
            caster.close()


def test_sourcetable_request_from_the_board_then_login_again():
    with LinkhubRun(start=False, profile=board_profile()) as run:
        caster = Str2strCaster(run.sb).start()
        try:
            run.sb.write_file("/usrdata/config.ini", rover_image("127.0.0.1", caster.out_port))
            run.start()
            run.wait_log("ICY_200_OK,NTRIP AUTH OK", 15)
            run.board.send_line("#SIC,,get,TRANSPORTATION.NTRIP.SOURCETABLE")
            m = run.board.wait_received(re.compile(rb"@SIC,,GET,TRANSPORTATION\.NTRIP\.SOURCETABLE,OK,([^*]*)\*([0-9A-F]{2})\r\n"), 20)
            assert m.group(1) == b"MNT:RTCM 3.2"
            assert int(m.group(2), 16) == xor_sum(m.group(0)[1:m.group(0).index(b"*")])
            assert b"SOURCETABLE,PENDING*FF\r\n\x00" in run.board.received()
            # Back to the mountpoint login afterwards.
            wait_for(lambda: count(run, "ICY_200_OK") >= 2, 20, "login after the sourcetable")
        finally:
            caster.stop()


def test_empty_sourcetable_is_answered_once_then_back_to_the_mount_point():
    def script(caster, c, index):
        caster.read_request(c)
        c.sendall(b"SOURCETABLE 200 OK\r\nContent-Type: text/plain\r\n\r\nENDSOURCETABLE\r\n")

    with LinkhubRun(start=False, profile=board_profile()) as run:
        caster = RawCaster(run.sb, script)
        try:
            run.sb.write_file("/usrdata/config.ini", rover_image(run.sb.host_ip, caster.port))
            run.start()
            wait_for(lambda: caster.requests, 15, "first login")
            run.board.send_line("#SIC,,get,TRANSPORTATION.NTRIP.SOURCETABLE")
            run.wait_log("SOURCETABLE_ENCODE is NULL", 20)
            asked = next(i for i, r in enumerate(caster.requests) if r.startswith(b"GET / HTTP/1.1\r\n"))
            # The empty answer ends the request: the next login is to the
            # mount point again, and the list is never asked twice.
            wait_for(lambda: any(r.startswith(b"GET /MNT ") for r in caster.requests[asked + 1:]), 20,
                     "the mount point login after the list")
            assert sum(r.startswith(b"GET / HTTP/1.1\r\n") for r in caster.requests) == 1
            assert b"NTRIP.SOURCETABLE,OK" not in run.board.received()
        finally:
            caster.close()


def _garbage(caster, c, index):
    caster.read_request(c)
    import random
    rnd = random.Random(index)
    for _ in range(64):
        c.sendall(bytes(rnd.getrandbits(8) for _ in range(1024)))
    time.sleep(15)


def _endless_header(caster, c, index):
    caster.read_request(c)
    c.sendall(b"HTTP/1.1 200 OK\r\nX-Long: ")
    end = time.monotonic() + 6
    while time.monotonic() < end:
        c.sendall(b"A" * 8192)
        time.sleep(0.005)
    time.sleep(10)


def _close_mid_frame(caster, c, index):
    caster.read_request(c)
    frame = rtcm_frame(1021, 40)
    c.sendall(b"ICY 200 OK\r\n" + frame[:20])
    time.sleep(0.5)


@pytest.mark.parametrize("script", [_garbage, _endless_header, _close_mid_frame],
                         ids=["garbage", "endless-header", "close-mid-frame"])
def test_misbehaving_caster_no_crash_and_reconnect(script):
    with LinkhubRun(start=False, profile=board_profile()) as run:
        caster = RawCaster(run.sb, script)
        try:
            run.sb.write_file("/usrdata/config.ini", rover_image(run.sb.host_ip, caster.port))
            run.start()
            pid = wait_for(run.linkhub_pid, 10, "linkhub")
            wait_for(lambda: caster.connections >= 2, 30, "a second connection")
            assert run.linkhub_pid() == pid
            assert "ERROR: AddressSanitizer" not in run.app.output()
            if script is _close_mid_frame:
                # Half a frame cut off by the close can never be whole: it is
                # held back, so the board never gets a frame in two parts.
                assert rtcm_frame(1021, 40)[:20] not in run.board.received()
            else:
                assert count(run, "ICY_200_OK") == 0
        finally:
            caster.close()


def pkrm_sentence(frame):
    body = frame[3:-3]
    number = (body[0] << 4) | (body[1] >> 4)
    s = b"$PKRM,RTCM%d,%d," % (number, len(body)) + body
    return s + b"*%02X\r\n" % xor_sum(s[1:])


def bad_frames(frame):
    """What a caster's stream may hold in front of a good frame: the same
    frame with a length field claiming more or less, with a body byte
    corrupted, cut off halfway, and a lone preamble."""
    longer = frame[:1] + bytes([0, min(len(frame) + 60, 1023) & 0xFF]) + frame[3:]
    shorter = frame[:1] + bytes([0, 5]) + frame[3:]
    corrupted = frame[:8] + bytes([frame[8] ^ 0x10]) + frame[9:]
    return [longer, shorter, corrupted, frame[:len(frame) // 2], b"\xD3\x00"]


def test_bad_frames_never_hide_transformation_messages_and_each_connection_starts_afresh():
    # Connection 1: 40 transformation frames (1021..1027), each behind a bad
    # one, in TCP pieces that cut anywhere; then half a frame and the close.
    # Connection 2: its first frame is a 1021. Every good frame gives its
    # "$PKRM,RTCM" sentence, and /api/status counts each good frame.
    good = [rtcm_frame(1021 + i % 7, 20 + 3 * i) for i in range(40)]
    bad = [bad_frames(f)[i % 5] for i, f in enumerate(good)]
    stream = b"".join(b + g for b, g in zip(bad, good))
    second = rtcm_frame(1021, 33)

    def script(caster, c, index):
        caster.read_request(c)
        if index == 0:
            c.sendall(b"ICY 200 OK\r\n")
            for i in range(0, len(stream), 97):
                c.sendall(stream[i:i + 97])
                time.sleep(0.01)
            time.sleep(1.0)
            c.sendall(rtcm_frame(1024, 240)[:120])
            time.sleep(0.5)
        elif index == 1:
            c.sendall(b"ICY 200 OK\r\n" + second)
            time.sleep(20)

    with LinkhubRun(start=False, profile=board_profile()) as run:
        caster = RawCaster(run.sb, script)
        try:
            run.sb.write_file("/usrdata/config.ini", rover_image(run.sb.host_ip, caster.port))
            run.start()
            want = [pkrm_sentence(g) for g in good]

            def sentences_in_order():
                d, at = run.board.received(), 0
                for w in want:
                    at = d.find(w, at)
                    if at < 0:
                        return None
                    at += len(w)
                return d

            # (The corrections themselves reach the board between them.)
            got = wait_for(sentences_in_order, 30, "40 $PKRM sentences")
            assert len(re.findall(rb"\$PKRM,RTCM", got)) >= 40
            # The next connection's first frame is found, although the last
            # one ended in the middle of a frame claiming 240 bytes.
            run.board.wait_received(pkrm_sentence(second), 20)
            assert len(re.findall(rb"\$PKRM,RTCM", run.board.received())) == 41
            counts = {t["type"]: t["frames"] for t in status(run.sb)["ntrip"]["rtcm"]}
            want_counts = {n: sum(1 for i in range(40) if 1021 + i % 7 == n) for n in range(1021, 1028)}
            want_counts[1021] += 1
            assert counts == want_counts
            assert caster.connections == 2
        finally:
            caster.close()


def test_burst_with_the_reply_reaches_the_board_whole():
    # The reply and 200 kB of corrections in one go: nothing that came with
    # "ICY 200 OK" or behind it is lost, although it is ten times the ring.
    data = whole_frames(open(RTCM_FILE, "rb").read(), 200000)

    def script(caster, c, index):
        caster.read_request(c)
        if index == 0:
            c.sendall(b"ICY 200 OK\r\n" + data)
        time.sleep(8)

    with LinkhubRun(start=False, profile=board_profile()) as run:
        caster = RawCaster(run.sb, script)
        try:
            run.sb.write_file("/usrdata/config.ini", rover_image(run.sb.host_ip, caster.port))
            run.start()
            got = corrections_received(run, data, 30)
            assert got.count(data) == 1
        finally:
            caster.close()


def test_base_logs_in_as_source_and_uploads_the_board_corrections():
    received = bytearray()

    def script(caster, c, index):
        keep_source_upload(caster, c, received, 40)

    data = whole_frames(open(RTCM_FILE, "rb").read(), 3000)
    with LinkhubRun(start=False, profile=board_profile("BASE")) as run:
        caster = RawCaster(run.sb, script)
        try:
            run.sb.write_file("/usrdata/config.ini",
                              rover_image(run.sb.host_ip, caster.port, cred="user:secret", work_mode=2))
            run.start()
            wait_for(lambda: caster.requests, 15, "SOURCE login")
            assert caster.requests[0] == (b"SOURCE secret MNT\r\n"
                                          b"Source-Agent: NTRIP NV_Q52XX-V1_0_0-260129.NV2024144001\r\n\r\n")
            run.wait_log("ICY_200_OK,NTRIP AUTH OK", 10)
            # No silence rule while uploading: still the first connection.
            time.sleep(12)
            board_corrections(run, data)
            wait_for(lambda: len(received) >= len(data), 15, "corrections uploaded")
            assert bytes(received) == data
            assert caster.connections == 1
        finally:
            caster.close()


def test_base_list_request_never_stops_the_upload():
    # The board asks for the mountpoint list while the BASE client is
    # between two logins: the source login is never turned into a list
    # read, so the second connection uploads and stays.
    received = bytearray()
    asked = threading.Event()

    def script(caster, c, index):
        if index == 0:
            caster.read_request(c)
            asked.wait(15)
            return  # the first connection ends with the request pending
        keep_source_upload(caster, c, received, 30)

    data = whole_frames(open(RTCM_FILE, "rb").read(), 2000)
    with LinkhubRun(start=False, profile=board_profile("BASE")) as run:
        caster = RawCaster(run.sb, script)
        try:
            run.sb.write_file("/usrdata/config.ini",
                              rover_image(run.sb.host_ip, caster.port, cred="user:secret", work_mode=2))
            run.start()
            wait_for(lambda: caster.requests, 15, "SOURCE login")
            run.board.send_line("#SIC,,get,TRANSPORTATION.NTRIP.SOURCETABLE")
            run.board.wait_received(b"SOURCETABLE,PENDING", 10)
            asked.set()
            wait_for(lambda: caster.connections >= 2, 15, "the second login")
            time.sleep(12)  # longer than a list read may take
            board_corrections(run, data)
            wait_for(lambda: len(received) >= len(data), 15, "corrections uploaded")
            assert bytes(received) == data
            assert caster.connections == 2
            assert all(r.startswith(b"SOURCE secret MNT\r\n") for r in caster.requests), caster.requests
        finally:
            caster.close()


def test_corrections_reach_the_board_in_whole_frames_between_heart_lines():
    # The board's input is shared: HEART lines (every 1.8 s here, libfaketime
    # x5, plus the heartbeat's commands, slower on a loaded machine) come
    # between two messages. Every frame must reach the board in one piece,
    # unsplit, while the caster's TCP pieces cut frames anywhere (and follow
    # each other well within the 200 ms a partial frame may wait here). The
    # stream goes on (the same frames again) until two HEART lines came.
    with LinkhubRun(start=False, profile=board_profile(), faketime="+0 x5") as run:
        caster = Str2strCaster(run.sb).start()
        try:
            run.sb.write_file("/usrdata/config.ini", rover_image("127.0.0.1", caster.out_port))
            run.start()
            run.wait_log("ICY_200_OK,NTRIP AUTH OK", 15)
            data = whole_frames(open(RTCM_FILE, "rb").read(), 150000)
            run.board.clear_received()
            rounds = 0
            while rounds < 8 and len(re.findall(rb"HEART,", run.board.received())) < 2:
                caster.feed(data, chunk=500, pause=0.01)
                rounds += 1
                corrections_received(run, data * rounds, 30)
            got = run.board.received()
            assert len(re.findall(rb"HEART,", got)) >= 2, "HEART lines came between the corrections"
            assert frames_in(got) == frames_in(data) * rounds
        finally:
            caster.stop()
