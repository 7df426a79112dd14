"""NTRIP 2.0 and TLS, the opt-in of the module's options file
(/usrdata/ntrip_options, "/api/setNtripOptions"), on the real linkhub in
the sandbox against the tests' own 2.0 caster (ntrip2_caster.py): rover,
mountpoint list and base upload, each plain and over TLS with a test CA;
refusals with their reasons and back-off; a certificate that fails
verification; the request bytes of 1.0 unchanged; switching 1.0 -> 2.0 ->
1.0 by the route with corrections flowing throughout."""

import re
import time

import pytest

from cors_service import make_certs
from curl_http import curl, post_form
from linkhub_run import LinkhubRun, app_built, linkhub_built, wait_for, without_heart
from ntrip2_caster import Ntrip2Caster
from ntrip_peers import RawCaster, board_corrections, board_profile, rover_image
from rtcm3 import whole_frames
from test_ntrip_client import RTCM_FILE, frames_in, login_request

pytestmark = pytest.mark.skipif(not (linkhub_built() and app_built()),
                                reason="app and linkhub are not built")

OPTIONS = "/usrdata/ntrip_options"
SIC_LIST = re.compile(rb"@SIC,,GET,TRANSPORTATION\.NTRIP\.SOURCETABLE,OK,([^*]*)\*([0-9A-F]{2})\r\n")


def url(run, path):
    return f"http://{run.sb.ip}:80{path}"


def rtcm_data(limit):
    with open(RTCM_FILE, "rb") as f:
        return whole_frames(f.read(), limit)


def log_count(run, text):
    return run.log_text().count(text)


def start(run, caster, options, certs=None, mode="ROVER", **image):
    """Options file, ca.pem (when certs) and a configuration for caster."""
    if options is not None:
        run.sb.write_file(OPTIONS, options.encode())
    if certs:
        run.sb.write_file("/ca.pem", open(certs, "rb").read())
    run.sb.write_file("/usrdata/config.ini", rover_image(run.sb.host_ip, caster.port,
                                                         work_mode=2 if mode == "BASE" else 1, **image))
    run.start()


def board_stream_holds(run, data, timeout):
    return wait_for(lambda: (lambda d: data in d and d)(without_heart(run.board.received())),
                    timeout, f"{len(data)} bytes at the board")


@pytest.fixture
def certs(tmp_path_factory):
    # The sandbox's host side address is fixed per sandbox: made per test.
    return tmp_path_factory.mktemp("certs")


ROVER_CASES = [
    ("chunked-1B-to-64kB", dict(chunked=True), 2, False),
    ("chunked-head-split", dict(chunked=True, chunk_sizes=(3, 1, 500), split_head=True), 2, False),
    ("not-chunked", dict(chunked=False), 2, False),
    ("tls-chunked", dict(chunked=True), 2, True),
    ("tls-ntrip-1.0", dict(), 1, True),
]


@pytest.mark.parametrize("kw,version,tls", [c[1:] for c in ROVER_CASES], ids=[c[0] for c in ROVER_CASES])
def test_rover_every_frame_whole_and_in_order(certs, kw, version, tls):
    with LinkhubRun(start=False, profile=board_profile()) as run:
        paths = make_certs(certs, run.sb.host_ip) if tls else None
        caster = Ntrip2Caster(run.sb, tls=paths, **kw)
        try:
            run.board.start_nmea(1)
            start(run, caster, f"version={version}\ntls={int(tls)}\n", certs=paths and paths["ca"])
            caster.wait_streaming(1, 20)
            run.wait_log("NTRIP AUTH OK", 10)
            # The whole request; Ntrip-GGA (2.0) only when a fix was known at login.
            ntrip_version = "Ntrip-Version: Ntrip/2.0\r\n" if version == 2 else ""
            want = re.escape(f"GET /MNT HTTP/1.1\r\nHost: {run.sb.host_ip}:{caster.port}\r\n{ntrip_version}"
                             "User-Agent: NTRIP R4.10.NV2024144001\r\n"
                             "Accept: */*\r\nAuthorization: Basic dXNlcjpwYXNz\r\n".encode())
            gga = rb"(Ntrip-GGA: \$GNGGA,[^\r\n]*\*[0-9A-F]{2}\r\n)?" if version == 2 else b""
            want += gga + rb"Connection: close\r\n\r\n"
            assert re.fullmatch(want, caster.requests[0]), caster.requests[0]
            data = rtcm_data(60000)
            before = without_heart(run.board.received())
            caster.feed(data, pause=0.001)
            got = board_stream_holds(run, data, 40)
            # Exactly the stream: no reply head, chunk size line or chunk end
            # reached the board.
            assert got[len(before):] == data
            assert b"HTTP/1.1" not in got and b"Ntrip-Version" not in got
            # A chunk boundary inside a frame changes nothing at the board.
            assert frames_in(got) == frames_in(data)
            # GGA goes up on the connection itself.
            wait_for(lambda: b"$GNGGA," in bytes(caster.rover_sent.get(0, b"")), 15, "GGA on the connection")
            assert caster.tls_failures == 0
        finally:
            caster.close()


@pytest.mark.parametrize("password,mount,reason", [("wrong", "MNT", "wrong credentials"),
                                                   ("pass", "NOPE", "unknown mount point")],
                         ids=["401", "404"])
def test_refused_2_0_login_says_why_and_backs_off(password, mount, reason):
    with LinkhubRun(start=False, profile=board_profile()) as run:
        caster = Ntrip2Caster(run.sb, password=password)
        try:
            start(run, caster, "version=2\n", mount=mount)
            wait_for(lambda: len(caster.requests) >= 4, 40, "four attempts")
            waits = re.findall(r"Ntrip login refused: ([a-z ]+), next attempt in (\d+) ms", run.log_text())
            assert waits[:3] == [(reason, "1000"), (reason, "2000"), (reason, "4000")], waits
            assert log_count(run, "NTRIP AUTH OK") == 0
            assert caster.streaming == 0
        finally:
            caster.close()


@pytest.mark.parametrize("trust", ["other-ca", "no-ca-file"])
def test_bad_certificate_is_a_refused_login_never_plaintext(certs, trust):
    with LinkhubRun(start=False, profile=board_profile()) as run:
        paths = make_certs(certs, run.sb.host_ip)
        caster = Ntrip2Caster(run.sb, tls=paths)
        try:
            # Without ca.pem the system's store decides: it has no test CA.
            start(run, caster, "version=2\ntls=1\n", certs=paths["other_ca"] if trust == "other-ca" else None)
            wait_for(lambda: caster.tls_failures >= 3, 40, "three refused handshakes")
            waits = re.findall(r"Ntrip login refused: ([a-zA-Z ]+), next attempt in (\d+) ms", run.log_text())
            assert waits[:2] == [("certificate verify failed", "1000"), ("certificate verify failed", "2000")], waits
            # Every attempt was a TLS handshake the client ended (unknown CA);
            # not one request reached the caster, in clear or otherwise.
            assert caster.requests == []
            assert all("unknown ca" in e.lower() or "alert" in e.lower() for e in caster.tls_errors), caster.tls_errors
            status = curl(url(run, "/api/status")).text()
            assert "certificate verify failed" in status
        finally:
            caster.close()


def test_tls_to_a_caster_without_tls_is_refused_not_sent_in_clear():
    firsts = []

    def script(caster, c, index):
        c.settimeout(5)
        firsts.append(c.recv(4096))
        c.sendall(b"HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n")  # a plain HTTP server's answer
        time.sleep(3)

    with LinkhubRun(start=False, profile=board_profile()) as run:
        caster = RawCaster(run.sb, script)
        try:
            start(run, caster, "version=2\ntls=1\n")
            wait_for(lambda: len(firsts) >= 2, 30, "two attempts")
            run.wait_log("Ntrip login refused: TLS handshake failed, next attempt in 1000 ms", 10)
            # Each attempt began with a TLS handshake record, never a request.
            assert all(f[:1] == b"\x16" and b"GET " not in f for f in firsts), firsts
        finally:
            caster.close()


LIST_CASES = [("chunked", dict(table_chunked=True), False),
              ("content-length", dict(table_chunked=False, split_head=True), False),
              ("tls", dict(table_chunked=True), True)]


@pytest.mark.parametrize("kw,tls", [c[1:] for c in LIST_CASES], ids=[c[0] for c in LIST_CASES])
def test_mountpoint_list_2_0_to_the_board_and_the_route(certs, kw, tls):
    with LinkhubRun(start=False, profile=board_profile()) as run:
        paths = make_certs(certs, run.sb.host_ip) if tls else None
        caster = Ntrip2Caster(run.sb, mounts=("MNT", "MP2"), chunk_sizes=(1, 5, 40), tls=paths, **kw)
        try:
            start(run, caster, f"version=2\ntls={int(tls)}\n", certs=paths and paths["ca"])
            caster.wait_streaming(1, 20)
            run.board.send_line("#SIC,,get,TRANSPORTATION.NTRIP.SOURCETABLE")
            m = run.board.wait_received(SIC_LIST, 20)
            assert m.group(1) == b"MNT:RTCM 3.2|MP2:RTCM 3.2"
            lists = [r for r in caster.requests if r.startswith(b"GET / HTTP/1.1\r\n")]
            assert lists == [f"GET / HTTP/1.1\r\nHost: {run.sb.host_ip}:{caster.port}\r\nNtrip-Version: Ntrip/2.0\r\n"
                             "User-Agent: NTRIP R4.10.NV2024144001\r\nAccept: */*\r\n"
                             "Authorization: Basic dXNlcjpwYXNz\r\nConnection: close\r\n\r\n".encode()]
            # The route gets the same sentence.
            r = curl(url(run, "/api/getMount"), timeout=40)
            assert m.group(0).decode().strip() in r.text().replace("\\r\\n", "\r\n")
            # and the rover logs in to its mount point again.
            wait_for(lambda: log_count(run, "NTRIP AUTH OK") >= 2, 20, "login after the list")
        finally:
            caster.close()


@pytest.mark.parametrize("tls", [False, True], ids=["plain", "tls"])
def test_base_upload_2_0_post_chunked(certs, tls):
    with LinkhubRun(start=False, profile=board_profile("BASE")) as run:
        paths = make_certs(certs, run.sb.host_ip) if tls else None
        caster = Ntrip2Caster(run.sb, user="base", password="secret", tls=paths)
        try:
            start(run, caster, f"version=2\ntls={int(tls)}\n", certs=paths and paths["ca"], mode="BASE",
                  cred="base:secret")
            wait_for(lambda: caster.requests, 20, "POST login")
            assert caster.requests[0] == (
                f"POST /MNT HTTP/1.1\r\nHost: {run.sb.host_ip}:{caster.port}\r\nNtrip-Version: Ntrip/2.0\r\n"
                "Authorization: Basic YmFzZTpzZWNyZXQ=\r\nUser-Agent: NTRIP NV_Q52XX-V1_0_0-260129.NV2024144001\r\n"
                "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n").encode()
            run.wait_log("NTRIP AUTH OK", 10)
            data = rtcm_data(6000)
            board_corrections(run, data)
            wait_for(lambda: len(caster.source_data.get(0, b"")) >= len(data), 20, "corrections uploaded")
            assert bytes(caster.source_data[0]) == data
            assert caster.chunk_errors == []
        finally:
            caster.close()


@pytest.mark.parametrize("options", [None, "version=1\ntls=0\n"], ids=["no-options-file", "explicit-1.0"])
def test_1_0_request_bytes_unchanged(options):
    def script(caster, c, index):
        caster.read_request(c)
        time.sleep(30)

    with LinkhubRun(start=False, profile=board_profile()) as run:
        caster = RawCaster(run.sb, script)
        try:
            start(run, caster, options)
            wait_for(lambda: caster.requests, 15, "login request")
            assert caster.requests[0] == login_request("MNT", run.sb.host_ip, caster.port,
                                                       "User-Agent: NTRIP R4.10.NV2024144001\r\n", "user:pass")
            assert curl(url(run, "/api/getNtripOptions")).body == b'{"version":"1","tls":"0"}'
        finally:
            caster.close()


def test_switch_1_0_to_2_0_to_1_0_by_the_route_corrections_keep_flowing():
    with LinkhubRun(start=False, profile=board_profile()) as run:
        caster = Ntrip2Caster(run.sb, chunk_sizes=(1, 333, 4096))
        try:
            run.board.start_nmea(1)
            start(run, caster, None)
            data = rtcm_data(90000)
            thirds = [whole_frames(data[i * 30000:], 30000) for i in range(3)]
            fed = b""
            for n, (version, part) in enumerate(zip((None, "2", "1"), thirds)):
                if version:
                    r = post_form(url(run, "/api/setNtripOptions"), f"version={version}")
                    assert r.status == 200, r
                    wait_for(lambda: len(caster.requests) >= n + 1 and caster.streaming >= 1, 20,
                             f"login {n + 1}")
                else:
                    caster.wait_streaming(1, 20)
                req = caster.requests[n]
                assert (b"\r\nNtrip-Version: Ntrip/2.0\r\n" in req) == (version == "2"), req
                if version == "2":
                    # A position is known by now: it goes with the login.
                    assert re.search(rb"\r\nNtrip-GGA: \$GNGGA,[^\r\n]*\r\n", req), req
                caster.feed(part, pause=0.002)
                fed += part
                board_stream_holds(run, part, 30)
            assert len(caster.requests) == 3
            assert log_count(run, "Ntrip options change") == 2
            assert frames_in(without_heart(run.board.received())) == frames_in(fed)
            # A bad value answers 400 and changes nothing.
            for body in ("version=3", "tls=yes", "version=2&tls=2", ""):
                assert post_form(url(run, "/api/setNtripOptions"), body).status == 400, body
            assert curl(url(run, "/api/getNtripOptions")).body == b'{"version":"1","tls":"0"}'
            assert run.sb.read_file(OPTIONS) == b"version=1\ntls=0\n"
        finally:
            caster.close()
