"""The HTTP API on port 80 of the real linkhub in the sandbox, with curl:
exact status, headers and bodies of every route, the device-tool calls
they make, and hostile input that must never crash, hang or inject."""

import random
import re
import shutil
import socket
import time
from pathlib import Path

import pytest

from curl_http import curl, post_form
from http_raw import read_response
from linkhub_run import LinkhubRun, app_built, linkhub_built, wait_for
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
    if "rnxconv" not in run.sb.installed:
        pytest.skip("rnxconv not built")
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
