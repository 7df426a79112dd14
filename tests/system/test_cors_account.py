"""The CORS account client of the real linkhub against an account service
of the tests' own (cors_service.py, http and https with a test CA): no
request without a position, the account request, its use, a replacement
and a forced recycle, replies split over several TCP segments, a service
that never answers, and the NTRIP client following the account from one
caster to another."""

import base64
import json
import re
import socket
import time

import pytest

import command_record as rec
from cors_service import CorsService, account_reply, make_certs
from linkhub_run import LinkhubRun, app_built, linkhub_built, wait_for
from ntrip_peers import RawCaster, board_profile, rover_image

pytestmark = pytest.mark.skipif(not (linkhub_built() and app_built()),
                                reason="app and linkhub are not built")

SERVICE_FILE = "/usrdata/cors_service"


def cloud_profile():
    p = board_profile()
    p["GET,NETWORK.CONNECTTYPE"] = "#GET,NETWORK.CONNECTTYPE,CLOUD"
    p["#CAR,,GET,NETWORK.CONNECTTYPE"] = "#SIC,,GET,NETWORK.CONNECTTYPE,OK,CLOUD"
    return p


def cloud_image():
    # The configured caster is not used under CLOUD: a port nobody serves.
    img = bytearray(rover_image("10.255.255.1", 9, mount="CONFIGURED", cred="cfg:cfg"))
    rec.put(img, "ConnectType", 1)
    return bytes(img)


class Caster:
    """A caster on the host side that accepts every login and keeps the
    connection until linkhub closes it."""

    def __init__(self, sb):
        self.closed = []

        def script(caster, c, index):
            caster.read_request(c)
            c.sendall(b"ICY 200 OK\r\n")
            c.settimeout(0.2)
            while True:
                try:
                    if not c.recv(4096):
                        break
                except socket.timeout:
                    continue
            self.closed.append(index)
        self.raw = RawCaster(sb, script)
        self.port = self.raw.port

    def logins(self):
        return [r.split(b"\r\n")[0] for r in self.raw.requests]

    def authorization(self, i):
        m = re.search(rb"Authorization: Basic (\S+)\r\n", self.raw.requests[i])
        return base64.b64decode(m.group(1)).decode() if m else None


def using_info(ip, port, mount, user, password, type_=1):
    return json.dumps({"Type": "__T__", "IP": ip, "Port": "__P__", "AccessPoint": mount, "UserName": user,
                       "Password": password}, separators=(",", ":")).replace('"__T__"', str(type_)).replace(
                           '"__P__"', str(port))


def test_request_use_replace_recycle_and_the_ntrip_client_follows():
    with LinkhubRun(start=False, profile=cloud_profile()) as run:
        ip = run.sb.host_ip
        a, b = Caster(run.sb), Caster(run.sb)
        using = []

        def answer(f):
            if f["Process"] == "AccountRequest":
                return account_reply("RequestSuccess", ip, a.port, "MP1", "u1", "p1")
            using.append(f)
            if len(using) == 1:
                return account_reply("ReplaceSuccess", ip, b.port, "MP2", "u2", "p2", type_="2")
            if len(using) == 2:
                return '{"Result":"ForceRecycle"}'
            return '{"Result":"Busy"}'
        service = CorsService(run.sb, answer)
        try:
            run.sb.write_file(SERVICE_FILE, f"{ip}\n".encode())
            run.sb.write_file("/usrdata/config.ini", cloud_image())
            run.start()
            # No position yet: no request at all.
            time.sleep(12)
            assert service.requests == []
            assert "timer_ProcessCORS is connecting" not in run.log_text()

            run.board.start_nmea(1)
            wait_for(lambda: service.requests, 15, "account request")
            _, head, f = service.requests[0]
            assert head.split("\r\n")[:2] == ["POST /Service/AccountAssignment HTTP/1.0", f"Host: {ip}"]
            assert f == {"TerminalType": "T", "TerminalIMEI": f.get("TerminalIMEI", ""),
                         "TerminalID": "NV2024144001", "Process": "AccountRequest",
                         "TerminalLat": "31.23040000000", "TerminalLon": "121.47370000000",
                         "TerminalHgt": "12.300000", "AccountInfo": "{}"}

            # The reply came in three segments, the members after the marker:
            # the NTRIP client logs in to caster A with the account.
            wait_for(lambda: a.raw.requests, 15, "login at caster A")
            assert a.logins()[0] == b"GET /MP1 HTTP/1.1"
            assert a.authorization(0) == "u1:p1"

            # The account is reported in use; the service replaces it: the
            # client leaves A and logs in to B.
            wait_for(lambda: using, 15, "usage report")
            assert using[0]["Process"] == "AccountUsing"
            assert using[0]["AccountInfo"] == using_info(ip, a.port, "MP1", "u1", "p1")
            wait_for(lambda: b.raw.requests, 15, "login at caster B")
            assert b.logins()[0] == b"GET /MP2 HTTP/1.1"
            assert b.authorization(0) == "u2:p2"
            wait_for(lambda: a.closed, 5, "caster A left")
            assert len(a.raw.requests) == 1

            # The next report names the new account; the service recycles it.
            wait_for(lambda: len(using) >= 2, 15, "second usage report")
            assert using[1]["AccountInfo"] == using_info(ip, b.port, "MP2", "u2", "p2", type_=2)
            t_recycle = time.monotonic()
            n = len(service.requests)
            # States 0, 1, 2, 4 pass at one tick each, then a new request.
            wait_for(lambda: len(service.requests) > n, 40, "request after the recycle")
            t, _, f = service.requests[n]
            assert f["Process"] == "AccountRequest"
            assert t - t_recycle >= 14, t - t_recycle
            wait_for(lambda: len(a.raw.requests) >= 2, 15, "back at caster A")
            assert a.logins()[1] == b"GET /MP1 HTTP/1.1"
        finally:
            service.close()
            a.raw.close()
            b.raw.close()


@pytest.mark.parametrize("trusted", [True, False], ids=["trusted-ca", "untrusted-ca"])
def test_https_with_the_device_ca(tmp_path, trusted):
    with LinkhubRun(start=False, profile=cloud_profile()) as run:
        ip = run.sb.host_ip
        certs = make_certs(tmp_path, ip)
        a = Caster(run.sb)
        answers = []

        def answer(f):
            answers.append(f["Process"])
            if len(answers) == 1:
                return None   # the first exchange hangs: the deadline ends it
            return account_reply("RequestSuccess", ip, a.port, "MP1", "u1", "p1")
        service = CorsService(run.sb, answer, tls=certs)
        try:
            # The device trusts the CAs in ca.pem of linkhub's working directory ("/").
            run.sb.write_file("/ca.pem", open(certs["ca" if trusted else "other_ca"], "rb").read())
            run.sb.write_file(SERVICE_FILE, f"https://{ip}\n".encode())
            run.sb.write_file("/usrdata/config.ini", cloud_image())
            run.board.start_nmea(1)
            run.start()
            if trusted:
                wait_for(lambda: service.requests, 40, "request over https (states 0, 1, 2, 4, 5 at one 5 s tick each)")
                run.wait_log("cfn_ProcessCORS reply timeout", 25)
                wait_for(lambda: a.raw.requests, 30, "login with the account")
                assert a.authorization(0) == "u1:p1"
                assert service.tls_failures == 0
            else:
                wait_for(lambda: service.tls_failures >= 2, 45, "refused handshakes")
                assert service.requests == []
                assert "certificate verify failed" in run.log_text()
                assert a.raw.requests == []
        finally:
            service.close()
            a.raw.close()
