"""The HTTP API on port 80 of the real linkhub in the sandbox, with curl:
exact status, headers and bodies of every route, the device-tool calls
they make, and hostile input that must never crash, hang or inject."""

import random
import re
import socket
import time
from pathlib import Path

import pytest

from curl_http import curl, post_form
from http_raw import read_response
from linkhub_run import CONFIG, LinkhubRun, app_built, linkhub_built, wait_for
from devroot import build_dir
from test_linkhub_heartbeat import GOOD_MODEM, answer_modem

pytestmark = pytest.mark.skipif(not (linkhub_built() and app_built()),
                                reason="app and linkhub are not built")

RECORDING = Path("/work/shared/data/recordings/oemv_200911218.gps")


# BusyBox ifconfig as the module prints it: the mobile interface between
# others, its counters with their units.
IFCONFIG = """\
br-lan    Link encap:Ethernet  HWaddr 02:00:00:00:00:01
          inet addr:192.168.10.1  Bcast:192.168.10.255  Mask:255.255.255.0
          RX bytes:111 (111.0 B)  TX bytes:222 (222.0 B)

ccinet0   Link encap:UNSPEC  HWaddr 00-00-00-00-00-00-00-00-00-00-00-00-00-00-00-00
          inet addr:10.72.13.9  P-t-P:10.72.13.9  Mask:255.255.255.255
          UP POINTOPOINT RUNNING NOARP  MTU:1500  Metric:1
          RX packets:1093 errors:0 dropped:0 overruns:0 frame:0
          TX packets:1191 errors:0 dropped:0 overruns:0 carrier:0
          collisions:0 txqueuelen:1000
          RX bytes:582120 (568.4 KiB)  TX bytes:140982 (137.6 KiB)

lo        Link encap:Local Loopback
          inet addr:127.0.0.1  Mask:255.0.0.0
          RX bytes:5 (5.0 B)  TX bytes:6 (6.0 B)
"""


@pytest.fixture(scope="module")
def run():
    progs = ["app", "linkhub"] + (["rnxconv"] if (build_dir() / "rnxconv/rnxconv").exists() else [])
    with LinkhubRun(programs=progs, start=False) as r:
        answer_modem(r.sb, GOOD_MODEM)
        r.start()
        yield r


def url(run, path):
    return f"http://{run.sb.ip}:80{path}"


def calls_of(run, tools):
    return [[c.tool] + list(c.args) for c in run.sb.calls() if c.tool in tools]


def linkhub_alive(run):
    pid = run.linkhub_pid()
    assert pid, "linkhub is gone"
    return pid


def test_shell_returns_the_whole_output_in_its_reply_format(run):
    cases = [
        ("command=echo+hi", b'{"msg": \r\nhi\n}\r\n'),
        ("command=printf+%27a%5cnb%5cnc%27", b'{"msg": \r\na\nb\nc}\r\n'),
        ("command=true", b'{"msg": \r\n}\r\n'),
        ("command=", b'{"msg": \r\n}\r\n'),
        ("", b'{"msg": \r\n}\r\n'),
        ("COMMAND=echo+case", b'{"msg": \r\ncase\n}\r\n'),
        ("command=echo+out%3B+exit+3", b'{"msg": \r\nout\n}\r\n'),  # exit status not reported
    ]
    for body, want in cases:
        r = post_form(url(run, "/api/shell"), body)
        assert (r.status, r.body) == (200, want), body
        assert list(r.headers) == ["content-length"], r.headers
    # The query string is never read.
    r = post_form(url(run, "/api/shell?command=echo+query"), "")
    assert r.body == b'{"msg": \r\n}\r\n'
    r = curl(url(run, "/api/shell?command=echo+query"))
    assert r.body == b'{"msg": \r\n}\r\n'


JSON = "application/json"


def test_apn_auth_type_range_mapping_and_uci_sequence(run):
    cases = [  # (auth_type as sent, status, number stored or None, uci text)
        ("0", 200, 0, "NONE"),
        ("1", 200, 1, "PAP"),
        ("2", 200, 2, "CHAP"),
        ("abc", 200, 0, "NONE"),            # no number reads as 0
        ("1%3Breboot", 200, 1, "PAP"),      # only the number counts
        ("", 200, 0, "NONE"),
        ("3", 400, None, None),
        ("-1", 400, None, None),
        ("4294967296", 400, None, None),    # does not wrap into 0..2
        ("99999999999999999999999", 400, None, None),
    ]
    stored = None
    for value, status, number, text in cases:
        run.sb.clear_calls()
        r = post_form(url(run, "/api/setApnAuthType"), "auth_type=" + value)
        assert r.status == status, value
        assert r.headers["content-type"] == JSON
        if status == 400:
            assert r.body == b'{"msg": "auth_type is out of range"}\r\n'
            assert calls_of(run, ["uci", "reboot"]) == []
        else:
            stored = number
            assert r.body == b'{"msg": "set apn auth type success", "apn_auth_type": %d}\r\n' % number
            assert calls_of(run, ["uci", "reboot"]) == [
                ["uci", "set", "wan_default.default.authtype_4g=" + text],
                ["uci", "set", "wan_default.default.authtype_2g3g=" + text],
                ["uci", "set", "wan_default.default.auto_apn=0"],
                ["uci", "commit", "wan_default"],
            ], value
        # The stored number survives a rejected request; the getter ignores
        # its variable.
        g = post_form(url(run, "/api/getApnAuthType"), "auth_type=2")
        assert (g.status, g.headers["content-type"]) == (200, JSON)
        assert g.body == b'{"msg": "get apn auth type success", "apn_auth_type": %d}\r\n' % stored
    # The number is part of the configuration record and reaches its file.
    r = post_form(url(run, "/api/setApnAuthType"), "auth_type=2")
    assert r.status == 200
    wait_for(lambda: run.sb.exists(CONFIG) and run.sb.read_file(CONFIG)[1908:1912] == (2).to_bytes(4, "little"),
             15, "APN authentication type in the configuration file")


def test_getimei_reports_the_heartbeat_record_and_version(run):
    want = ('{"code": 200,\r\n"msg":"getimei success",\r\n"data": {"IMEI":"861234567890123",\r\n'
            '"ICCID":"89860012345678901234",\r\n"IMSI":"460011234567890",\r\n"MODEL":"LM1234",\r\n'
            '"SIGNAL":"23",\r\n"REG":"1",\r\n"SIM":"READY",\r\n"SOFTWARE":"NV_Q52XX-V1_0_0-260129",\r\n'
            '"ERROR":""\r\n}}').encode()

    def got():
        r = curl(url(run, "/api/getimei"))
        return r.body == want and r
    r = wait_for(got, 30, "module information from the first heartbeat")
    assert r.status == 200 and list(r.headers) == ["content-length"]


def test_getnetworkinfo_from_recorded_ifconfig_output(run):
    run.sb.set_answer("ifconfig", stdout=IFCONFIG)
    try:
        r = curl(url(run, "/api/getnetworkinfo"))
        assert (r.status, r.body) == (200, b'{"code": 200,\r\n"msg":"getnetworkinfo success",\r\n"data": '
                                           b'{"IP":"10.72.13.9",\r\n"RX":"582120",\r\n"TX":"140982",\r\n}}')
        run.wait_log("find ccinet0 interface")
        failed = b'{"code": 400,\r\n"msg":"getnetworkinfo failed"\r\n}'
        without_counters = IFCONFIG.replace("          RX bytes:582120 (568.4 KiB)  TX bytes:140982 (137.6 KiB)\n", "")
        for out in ["", IFCONFIG.replace("ccinet0", "eth0   "), without_counters,
                    "ccinet0 " + "x" * 3000 + "\n"]:
            run.sb.set_answer("ifconfig", stdout=out)
            r = curl(url(run, "/api/getnetworkinfo"))
            assert (r.status, r.body) == (400, failed), out[:60]
    finally:
        run.sb.clear_answer("ifconfig")


TRIMBLE_OPEN = [
    ["insmod", "usbnet.ko"], ["insmod", "cdc_ether.ko"], ["insmod", "rndis_host.ko"],
    ["ip", "link", "set", "eth1", "up"], ["ip", "addr", "add", "192.168.144.2/24", "dev", "eth1"],
    ["iptables", "-F"],
    ["iptables", "-A", "FORWARD", "-m", "conntrack", "--ctstate", "ESTABLISHED,RELATED", "-j", "ACCEPT"],
    ["iptables", "-A", "FORWARD", "-i", "br-lan", "-o", "eth1", "-j", "ACCEPT"],
    ["iptables", "-A", "FORWARD", "-p", "tcp", "--dport", "80", "-d", "192.168.144.1", "-j", "ACCEPT"],
    ["iptables", "-t", "nat", "-A", "PREROUTING", "-p", "tcp", "--dport", "9999", "-j", "DNAT",
     "--to-destination", "192.168.144.1:80"],
]
SHARE_OPEN = [
    ["iptables", "-F"],
    ["iptables", "-t", "nat", "-A", "PREROUTING", "-p", "tcp", "-i", "ccinet0", "--dport", "80", "-j", "DNAT",
     "--to-destination", "192.168.10.1:80"],
    ["iptables", "-A", "FORWARD", "-p", "tcp", "-d", "192.168.10.1", "--dport", "80", "-j", "ACCEPT"],
    ["iptables", "-t", "nat", "-A", "POSTROUTING", "-o", "ccinet0", "-j", "MASQUERADE"],
    ["iptables", "-A", "FORWARD", "-m", "conntrack", "--ctstate", "ESTABLISHED,RELATED", "-j", "ACCEPT"],
]
NAT_FLUSH = [["iptables", "-t", "nat", "-F"]]
FORWARD_TOOLS = ["insmod", "ip", "iptables"]


def test_visit_trimble_web_command_sequences(run):
    ok = b'{"code": 200,\r\n"msg":"visitTrimbleWeb ok"\r\n}'
    for body, calls in [("action=1", TRIMBLE_OPEN), ("action=0", NAT_FLUSH), ("action=2", []),
                        ("", []), ("action=", []), ("action=11111111", []), ("action=1%3Breboot", []),
                        ("action=%31", TRIMBLE_OPEN)]:
        run.sb.clear_calls()
        r = post_form(url(run, "/api/visitTrimbleWeb"), body)
        assert (r.status, r.body) == (200, ok), body
        assert calls_of(run, FORWARD_TOOLS + ["reboot"]) == calls, body
    run.sb.clear_calls()
    r = post_form(url(run, "/api/visitTrimbleWeb?action=1"), "")
    assert calls_of(run, FORWARD_TOOLS) == []


def test_set_share_network_command_sequences_and_refusals(run):
    failed = b'{"code": 400,\r\n"msg":"set share network failed"\r\n}'
    unknown = b'{"code": 400,\r\n"msg":"set share network failed unkonwn value should be 0-1"\r\n}'
    cases = [
        ("isshare=1", 200, b'{"code": 200,\r\n"msg":"set share network open ok"\r\n}', SHARE_OPEN),
        ("isshare=0", 200, b'{"code": 200,\r\n"msg":"set share network close ok"\r\n}', NAT_FLUSH),
        ("", 400, failed, []),
        ("isshare=", 400, failed, []),
        ("isshare=11111111", 400, failed, []),     # cut: refused
        ("isshare=1111111", 400, unknown, []),     # fits: unknown value
        ("isshare=2", 400, unknown, []),
        ("isshare=1%27%3Br", 400, unknown, []),
    ]
    for body, status, want, calls in cases:
        run.sb.clear_calls()
        r = post_form(url(run, "/api/setsharenetwork"), body)
        assert (r.status, r.body) == (status, want), body
        assert list(r.headers) == ["content-length"]
        assert calls_of(run, FORWARD_TOOLS + ["reboot"]) == calls, body
    r = post_form(url(run, "/api/setsharenetwork?isshare=1"), "")
    assert (r.status, r.body) == (400, failed)


def test_download_file_sends_any_device_file_or_not_found(run):
    data = bytes(range(256)) * 300
    run.sb.write_file("/tmp/dl/record.bin", data)
    r = post_form(url(run, "/api/downloadFile"), "url_name=/tmp/dl/record.bin")
    assert (r.status, r.body) == (200, data)
    run.wait_log("len:18,url_name:/tmp/dl/record.bin\n")
    for body in ["url_name=/tmp/dl/missing", "", "url_name=" + "a" * 300, "url_name=/tmp/dl"]:
        r = post_form(url(run, "/api/downloadFile"), body)
        assert (r.status, r.body) == (404, b"Not found\n"), body
    r = post_form(url(run, "/api/downloadFile?url_name=/tmp/dl/record.bin"), "")
    assert r.status == 404


def test_to_rinex_converts_a_real_recording_and_reports_converter_failure(run):
    assert "rnxconv" in run.sb.installed, "rnxconv is not built"
    run.sb.write_file("/sdcard/20091218/oemv.gps", RECORDING.read_bytes())
    ok = b'{"code": 200,\r\n"msg":"convert rinex successfully"\r\n}'
    failed = b'{"code": 400,\r\n"msg":"convert rinex failed"\r\n}'
    r = post_form(url(run, "/api/toRinex"), "filePath=/sdcard/20091218/oemv.gps")
    assert (r.status, r.body) == (200, ok)
    obs = run.sb.read_file("/sdcard/20091218/oemv.gps_MO.rnx")
    nav = run.sb.read_file("/sdcard/20091218/oemv.gps_MN.rnx")
    assert b"RINEX VERSION / TYPE" in obs and b"> 2009 12 18" in obs
    assert b"RINEX VERSION / TYPE" in nav
    run.wait_log("len:25,filePath:/sdcard/20091218/oemv.gps\n")
    run.wait_log("exit code: 0")
    # A path that is no recording: the converter fails, and so does the route.
    for body in ["filePath=/sdcard/none.gps", "filePath=/sdcard/it's+%22here%22;+touch+%2Ftmp%2Fpwned",
                 "filePath=$(touch+/tmp/pwned)", "filePath=%60touch+/tmp/pwned%60"]:
        r = post_form(url(run, "/api/toRinex"), body)
        assert (r.status, r.body) == (400, failed), body
    assert re.search(r"exit code: 1\b", run.log_text())
    assert "rnxconv: " in run.log_text()
    assert not run.sb.exists("/tmp/pwned")
    for body in ["", "filePath=", "filePath=" + "a" * 128]:
        r = post_form(url(run, "/api/toRinex"), body)
        assert (r.status, r.body) == (400, failed), body
    r = post_form(url(run, "/api/toRinex?filePath=/sdcard/20091218/oemv.gps"), "")
    assert (r.status, r.body) == (400, failed)


LOG_TIME = re.compile(r"\[(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d) pid")


def log_time(text, marker):
    """Time of the first log line that contains marker (the program's clock)."""
    line = next(l for l in text.splitlines() if marker in l)
    return time.mktime(time.strptime(LOG_TIME.search(line).group(1), "%Y-%m-%d %H:%M:%S"))


def test_get_mount_without_a_caster_times_out_after_30_s():
    # libfaketime x10: the query's 30 s pass in about 3 s of the test's time;
    # the log's own clock shows the wait.
    with LinkhubRun(faketime="+0 x10") as run:
        run.sb.clear_calls()
        timeout_body = b'{"code": 500,\r\n"data":"time out 30s getMount fail"}\r\n'
        r = post_form(url(run, "/api/getMount"), "anything=1", timeout=30)
        assert (r.status, r.body) == (200, timeout_body)
        assert list(r.headers) == ["content-length"]
        assert calls_of(run, ["iptables"]) == NAT_FLUSH
        run.wait_log("getMount fail")
        text = run.log_text()
        waited = log_time(text, "getMount fail") - log_time(text, "Trimble iptables set:close")
        assert 29 <= waited <= 32, waited
        # The last request of its connection still gets the late answer;
        # a client that leaves early costs nothing.
        early = socket.create_connection((run.sb.ip, 80))
        early.sendall(b"POST /api/getMount HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n")
        s = socket.create_connection((run.sb.ip, 80), timeout=30)
        s.sendall(b"POST /api/getMount HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 0\r\n\r\n")
        early.close()
        status, _, body, rest = read_response(s)
        assert (status, body, rest) == ("HTTP/1.1 200 OK", timeout_body, b"")
        assert s.recv(1) == b""
        s.close()
        assert curl(url(run, "/api/getApnAuthType")).status == 200
        assert run.linkhub_pid()


def test_get_mount_lists_the_mountpoints_of_a_real_caster_then_the_client_logs_in_again():
    from ntrip_peers import Str2strCaster, board_profile, start_rover_logged_in
    from web_support import status

    with LinkhubRun(start=False, profile=board_profile()) as run:
        caster = Str2strCaster(run.sb).start()
        try:
            start_rover_logged_in(run, caster)
            r = post_form(url(run, "/api/getMount"), "", timeout=35)
            # str2str's table has one stream record, MNT with format
            # "RTCM 3.2": the sentence the board gets, checksummed.
            payload = b"SIC,,GET,TRANSPORTATION.NTRIP.SOURCETABLE,OK,MNT:RTCM 3.2"
            sum_ = 0
            for ch in payload:
                sum_ ^= ch
            sentence = b"@" + payload + b"*%02X\r\n" % sum_
            assert (r.status, r.body) == (200, b'{"code": 200,\r\n"data":"' + sentence + b'"}\r\n')
            # It goes to the board through app's send path: it may still be on
            # its way when the answer comes.
            run.board.wait_received(sentence, timeout=10)
            run.wait_log("getMount success:")
            # The client is back on its mountpoint afterwards.
            wait_for(lambda: run.log_text().count("ICY_200_OK,NTRIP AUTH OK") >= 2, 20, "login after the list")
            wait_for(lambda: status(run.sb)["ntrip"]["connected"], 15, "streaming again")
        finally:
            caster.stop()


def test_get_mount_answers_a_list_of_several_kilobytes_whole():
    """A caster with hundreds of mount points: the list fills the 5120-byte
    result; the client gets all of it, checksum tail included, exactly as
    the board gets it. (str2str's caster carries one short table record,
    so a scripted caster serves the long table.)"""
    from ntrip_peers import RawCaster, board_profile, rover_image
    table = b"".join(b"STR;MP%03d;Site %03d;RTCM 3.2;1004(1),1005(5);2;GPS;NET;DEU;51.5;7.5;1;0;sNTRIP;none;B;N;0;\r\n"
                     % (i, i) for i in range(400))

    def script(caster, c, index):
        request = caster.read_request(c)
        if request.startswith(b"GET / HTTP/1.1\r\n"):
            c.sendall(b"SOURCETABLE 200 OK\r\nContent-Type: text/plain\r\nContent-Length: %d\r\n\r\n"
                      % (len(table) + 16) + table + b"ENDSOURCETABLE\r\n")
            time.sleep(1)
            return
        c.sendall(b"ICY 200 OK\r\n\r\n")
        c.settimeout(60)
        while c.recv(4096):
            pass

    with LinkhubRun(start=False, profile=board_profile()) as run:
        caster = RawCaster(run.sb, script)
        try:
            run.sb.write_file("/usrdata/config.ini", rover_image(run.sb.host_ip, caster.port))
            run.start()
            run.wait_log("ICY_200_OK", 15)
            r = post_form(url(run, "/api/getMount"), "", timeout=35)
            m = re.search(rb"@SIC,,GET,TRANSPORTATION\.NTRIP\.SOURCETABLE,OK,[^*]*\*[0-9A-F]{2}\r\n",
                          run.board.received())
            assert m, "the board got no list"
            sentence = m.group(0)
            assert len(sentence) > 4096
            assert (r.status, r.body) == (200, b'{"code": 200,\r\n"data":"' + sentence + b'"}\r\n')
        finally:
            caster.close()


HOSTILE = ["'", '"', ";", "'; touch /tmp/pwned; '", "$(touch /tmp/pwned)", "`touch /tmp/pwned`",
           "\"; touch /tmp/pwned; \"", "1\ntouch /tmp/pwned", "%00", "\x00\x01\xff", "x" * 100000]
FORM_ROUTES = {  # route: its variables ("/api/shell" runs its command by design)
    "/api/setApnAuthType": ["auth_type"],
    "/api/getApnAuthType": ["auth_type"],
    "/api/downloadFile": ["url_name"],
    "/api/getimei": [],
    "/api/visitTrimbleWeb": ["action"],
    "/api/getnetworkinfo": [],
    "/api/setsharenetwork": ["isshare"],
    "/api/toRinex": ["filePath"],
    "/api/upDataOEM": [],
    "/api/upDataFirmware": [],
    "/api/upDataOTAFirmware": [],
}


def test_hostile_and_random_bodies_never_crash_hang_or_inject(run):
    import http.client
    from urllib.parse import quote_from_bytes
    rnd = random.Random(4242)
    pid = linkhub_alive(run)
    app_pids = run.sb.pids("app")
    bodies = []
    for route, names in FORM_ROUTES.items():
        for value in HOSTILE:
            raw = value.encode("latin-1")
            for enc in (quote_from_bytes(raw).encode(), raw):
                bodies.append((route, b"&".join(n.encode() + b"=" + enc for n in names + ["x"])))
        for _ in range(8):
            bodies.append((route, bytes(rnd.getrandbits(8) for _ in range(rnd.randrange(0, 4096)))))
        bodies.append((route, bytes(rnd.getrandbits(8) for _ in range(3 << 20))))
    # "/api/shell" runs its command by design: only bodies whose command
    # does nothing (no variable, a cut or broken command line).
    for value in ["'", '"', ";", "\x00\x01\xff", "%00", "x" * 100000]:
        bodies.append(("/api/shell", b"command=" + quote_from_bytes(value.encode("latin-1")).encode()))
    for _ in range(8):
        bodies.append(("/api/shell", bytes(rnd.getrandbits(8) for _ in range(rnd.randrange(0, 4096)))
                       .replace(b"=", b"")))
    conn = http.client.HTTPConnection(run.sb.ip, 80, timeout=60)
    for route, body in bodies:
        conn.request("POST", route, body=body, headers={"Content-Type": "application/x-www-form-urlencoded"})
        r = conn.getresponse()
        r.read()
        assert r.status in (200, 400, 404), (route, r.status)
        assert r.status < 500
    conn.close()
    assert linkhub_alive(run) == pid
    assert run.sb.pids("app") == app_pids     # no upload without a file touches app
    assert not run.sb.exists("/tmp/pwned")
    assert calls_of(run, ["reboot", "/bin/upgrade_um980"]) == []
    assert curl(url(run, "/api/getApnAuthType")).status == 200
