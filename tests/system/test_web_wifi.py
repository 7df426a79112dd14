"""The Wi-Fi routes of the web API on the real linkhub, with curl: exact
replies of "/api/setWifi" (every limit), "/api/getWifi" and
"/api/setwifichannel", the state they leave in the stateful uci stand-in,
restore_wifi's request to the ubus stand-in, and hostile or random bodies
that must never crash, hang or run anything."""

import json
import random
import re
import subprocess

import pytest

from linkhub_run import LinkhubRun, app_built, linkhub_built, wait_for
from wifi_support import detail_reply, wireless_config

pytestmark = pytest.mark.skipif(not (linkhub_built() and app_built()),
                                reason="app and linkhub are not built")

REASON = {200: "OK", 400: "Bad Request"}


@pytest.fixture(scope="module")
def run():
    with LinkhubRun() as r:
        r.sb.set_answer("wpa_cli", stdout="wpa_state=COMPLETED\n")
        yield r


def curl(run, path, body=b"", query="", timeout=20):
    """POSTs body (bytes, sent as it is) with curl; (status, headers, body).
    A channel change is answered before its settings are applied: after a
    successful one this waits until restore_wifi has run."""
    url = run.sb.url(80, path) + (("?" + query) if query else "")
    restores = run.log_text().count("shut down...")
    p = subprocess.run(["curl", "-sS", "-i", "-m", str(timeout), "-H", "Expect:", "--data-binary", "@-", url],
                       input=body, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=timeout + 5)
    assert p.returncode == 0, p.stderr
    head, _, rest = p.stdout.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    if path == "/api/setwifichannel" and lines[0].endswith("200 OK"):
        wait_for(lambda: run.log_text().count("shut down...") > restores, 10, "restore_wifi after the answer")
    return lines[0], lines[1:], rest


def expect(answer, status, body):
    """The whole reply: status line, no header but the length, the body."""
    line, headers, got = answer
    body = body.encode() if isinstance(body, str) else body
    assert (line, headers, got) == (f"HTTP/1.1 {status} {REASON[status]}", [f"Content-Length: {len(body)}"], body)


def code_body(code, msg):
    return '{"code": %d,\r\n"msg":"%s"\r\n}' % (code, msg)


def form(**fields):
    """URL-encoded form body; values given as bytes are sent unencoded."""
    parts = []
    for k, v in fields.items():
        if isinstance(v, bytes):
            parts.append(k.encode() + b"=" + v)
        else:
            from urllib.parse import quote_plus
            parts.append((k + "=" + quote_plus(v, safe="")).encode())
    return b"&".join(parts)


def fresh(run, **kw):
    """A new "wireless" package in the uci stand-in, the wireless service
    answering, and empty call logs."""
    sb = run.sb
    sb.write_file("/etc/config/wireless", wireless_config(**kw))
    sb.run(["/bin/rm", "-rf", "/tmp/.uci"])
    sb.set_ubus("wireless", "wifi_get_detail", detail_reply())
    sb.set_ubus("wireless", "wifi_set_2.4g", "")
    sb.set_answer("wpa_cli", stdout="wpa_state=COMPLETED\n")
    sb.clear_calls()


def modes(run):
    return tuple(run.sb.uci_get(f"wireless.{s}.disabled") for s in ("AP0_2G", "STA0", "AP1_2G"))


AP = dict(type="ap", ap_ssid="Site7", ap_passwd="pw123456", auth_type="wpa2", encrypt_mode="AES",
          channel="6", band="0")
APSTA = dict(AP, type="ap+sta", sta_ssid="home", sta_passwd="secret12")
OK = code_body(200, "setWifi success")


def err(msg):
    return code_body(400, msg)


# (base request, changed variables, reply body, log line on failure)
LIMIT_CASES = [
    (AP, {}, OK, None),
    (AP, dict(ap_ssid="s" * 32), OK, None),
    (AP, dict(ap_ssid="s" * 33), err("setWifiAPInfo failed"), "ssid is error"),   # past the limit, refused below
    (AP, dict(ap_ssid="s" * 34), err("ap_ssid len error setWifi failed"), "ap_ssid len error"),
    (AP, dict(ap_ssid="s" * 500), err("ap_ssid len error setWifi failed"), "ap_ssid len error"),  # cut at 127
    (AP, dict(ap_passwd="p" * 64), OK, None),
    (AP, dict(ap_passwd="p" * 65), err("ap_passwd len error setWifi failed"), "ap_passwd len error"),
    (AP, dict(ap_passwd="p" * 7), err("setWifiAPInfo failed"), "passwd is error"),
    (AP, dict(ap_passwd="", auth_type="open"), OK, None),
    (AP, dict(auth_type="w" * 16), err("setWifiAPInfo failed"), "auth_type is error"),
    (AP, dict(auth_type="w" * 17), err("auth_type len error setWifi failed"), "encryption len error"),
    (AP, dict(auth_type="WPA2", encrypt_mode="aes"), OK, None),
    (AP, dict(encrypt_mode="e" * 17), err("encrypt_mode len error setWifi failed"), "encrypt_mode len error"),
    (AP, dict(channel="0"), OK, None),
    (AP, dict(channel="0014"), OK, None),
    (AP, dict(channel="00014"), err("channel len error setWifi failed"), "channel len error"),
    (AP, dict(channel="15"), err("channel value error setWifi failed"), "channel value error"),
    (AP, dict(channel="-1"), err("channel value error setWifi failed"), "channel value error"),
    (AP, dict(band="1"), OK, None),
    (AP, dict(band="2"), err("band value error setWifi failed"), "band value error"),
    (AP, dict(band="-1"), err("band value error setWifi failed"), "band value error"),
    (AP, dict(band="00000"), err("band len error setWifi failed"), "band len error"),
    (APSTA, {}, OK, None),
    (APSTA, dict(sta_ssid="s" * 34), err("sta_ssid len error setWifi failed"), "ssid len error"),
    (APSTA, dict(sta_passwd="p" * 34), err("sta_passwd len error setWifi failed"), "sta_passwd len error"),
    (APSTA, dict(sta_ssid="s" * 33), err("setWifiStaConnect failed"), "ssid or passwd is error"),
    (APSTA, dict(ap_ssid="s" * 34), err("ap_ssid len error setWifi failed"), "ap_ssid len error"),
    (dict(type="sta", sta_ssid="home", sta_passwd="p" * 33), {}, OK, None),
    (dict(type="sta", sta_ssid="home", sta_passwd="p" * 34), {},
     err("sta_passwd len error setWifi failed"), "sta_passwd len error"),
    ({k: v for k, v in AP.items() if k != "ap_ssid"}, {}, err("setWifiAPInfo failed"), "ssid is error"),
    (AP, dict(channel="", band=""), OK, None),                   # empty numbers read as 0
    ({k: v for k, v in APSTA.items() if k != "sta_passwd"}, {}, err("setWifiStaConnect failed"),
     "ssid or passwd is error"),
    (AP, dict(type="Ap"), err("setWifi failed"), None),
    (AP, dict(type=""), err("setWifi failed"), None),
    ({k: v for k, v in AP.items() if k != "type"}, {}, err("setWifi failed"), None),
]


@pytest.mark.parametrize("base,change,body,log", LIMIT_CASES)
def test_setwifi_limits(run, base, change, body, log):
    fresh(run, ap1_2g="1")
    expect(curl(run, "/api/setWifi", form(**dict(base, **change))), 200 if body == OK else 400, body)
    if log:
        run.wait_log(log)


def test_setwifi_spellings_and_query_string(run):
    for path in ["/api/setWifi", "/api/setwifi", "/api/setWiFi", "/api/setWIFI"]:
        fresh(run, ap1_2g="1")
        expect(curl(run, path, form(**AP)), 200, OK)
        assert modes(run) == ("0", "1", "1")
    # Other spellings are no route: the static files answer.
    assert curl(run, "/api/SETWIFI", form(**AP))[0] == "HTTP/1.1 404 Not Found"
    # Variables in the query string are not seen: the type reads empty.
    fresh(run, ap1_2g="1", ap0_2g="1", sta="0")
    expect(curl(run, "/api/setWifi", b"", query=form(**AP).decode()), 400, err("setWifi failed"))
    assert modes(run) == ("1", "0", "1") and run.sb.calls("/etc/init.d/cwlan") == []
    # The channel in the query string reads as empty, that is 0 (automatic).
    fresh(run, ap0_2g="0", sta="1")
    expect(curl(run, "/api/setwifichannel", b"", query="channel=11"), 200, SET_OK)
    sent = [json.loads(m) for _, _, m in run.sb.ubus_messages("wireless", "wifi_set_2.4g")]
    assert [m["wifi_if_24G"]["channel"] for m in sent if "wifi_if_24G" in m] == ["0"]


# (start configuration, request, reply, AP0_2G/STA0/AP1_2G afterwards, mode switched)
MODE_CASES = [
    (dict(ap1_2g="1", ap0_2g="0", sta="0"), AP, OK, ("0", "1", "1"), True),
    (dict(ap0_2g="0", sta="0"), AP, OK, ("0", "1", None), True),
    (dict(ap1_2g="1", ap0_2g="0", sta="1"), APSTA, OK, ("0", "0", "1"), True),
    # No access point with the station without an "AP1_2G" section: refused, nothing changes.
    (dict(ap0_2g="0", sta="1"), APSTA, err("setWifiMode failed"), ("0", "1", None), False),
    # The station path leaves the mode alone.
    (dict(ap0_2g="0", sta="1"), dict(type="STA", sta_ssid="home", sta_passwd="secret12"), OK, ("0", "1", None),
     False),
    # The mode switches before the checks: a rejected request has switched it.
    (dict(ap1_2g="1", ap0_2g="1", sta="0"), dict(AP, band="2"), err("band value error setWifi failed"),
     ("0", "1", "1"), True),
    (dict(ap1_2g="1", ap0_2g="1", sta="0"), dict(APSTA, ap_passwd="short"), err("setWifiAPInfo failed"),
     ("0", "0", "1"), True),
]


@pytest.mark.parametrize("start,request_,body,after,switched", MODE_CASES)
def test_mode_switch_through_the_route(run, start, request_, body, after, switched):
    fresh(run, **start)
    sb = run.sb
    before = sb.uci_config("wireless")
    expect(curl(run, "/api/setWifi", form(**request_)), 200 if body == OK else 400, body)
    assert modes(run) == after
    assert [c.args for c in sb.calls("/etc/init.d/cwlan")] == ([["reload"]] if switched else [])
    station_set = body == OK and "sta_ssid" in request_
    assert (sb.uci_get("wireless.STA0_if.ssid") == "home") == station_set
    assert len(sb.calls("/sbin/wifi")) == (1 if station_set else 0)
    if not switched and not station_set:
        assert sb.uci_config("wireless") == before


# (station key sent, reply, "encryption" and "key" of STA0_if afterwards)
KEY_CASES = [
    (b"", err("setWifiStaConnect failed"), "psk2", "fieldkey"),
    (b"+++", OK, "none", None),              # blank: an open network
    (b"%20%09", OK, "none", None),
    (b"secret12", OK, "psk2", "secret12"),
]


@pytest.mark.parametrize("key,body,encryption,stored", KEY_CASES)
def test_station_connect_keys(run, key, body, encryption, stored):
    fresh(run)
    expect(curl(run, "/api/setWifi", form(type="sta", sta_ssid="home net", sta_passwd=key)),
           200 if body == OK else 400, body)
    sb = run.sb
    assert sb.uci_get("wireless.STA0_if.encryption") == encryption
    assert sb.uci_get("wireless.STA0_if.key") == stored
    assert sb.uci_get("wireless.STA0_if.ssid") == ("home net" if body == OK else "field")
    assert len(sb.calls("/sbin/wifi")) == (1 if body == OK else 0)


def test_station_name_with_blanks_around_one_word_is_refused(run):
    fresh(run)
    expect(curl(run, "/api/setWifi", form(type="sta", sta_ssid=" home", sta_passwd="secret12")),
           400, err("setWifiStaConnect failed"))
    assert run.sb.uci_get("wireless.STA0_if.ssid") == "field" and run.sb.calls("/sbin/wifi") == []


SEL_FAIL = re.compile(r'\{"msg": select_ap_index failed:[^\r\n}]*\}\r\n\Z')
SET_FAIL = re.compile(r'\{"msg": set set_channel failed!:[^\r\n}]*\}\r\n\Z')
SET_OK = '{"msg": \r\nset set_channel success}\r\n'

# (configuration, channel, reply, channel sent in the 2.4 GHz request of AP0)
CHANNEL_CASES = [
    (dict(ap0_2g="0", sta="1"), "11", SET_OK, "11"),                       # access point only
    (dict(ap0_2g="0", sta="0", ap1_2g="1"), "13", SET_OK, "13"),           # with the station
    (dict(ap0_2g="0", sta="1", ap1_2g="0"), "1", SET_OK, "1"),             # two access points: AP0
    (dict(ap0_2g="0", sta="1", country="US"), "12", SET_FAIL, None),
    (dict(ap0_2g="0", sta="1", country=None), "1", SET_FAIL, None),
    (dict(ap0_2g="0", sta="1"), "99999999999999999999", SET_FAIL, None),
    (dict(ap0_2g="1", sta="0"), "11", SEL_FAIL, None),                     # station only
    (dict(ap0_2g="1", sta="1", ap0_5g="1"), "11", SEL_FAIL, None),         # nothing on: other
]


@pytest.mark.parametrize("config,channel,reply,sent", CHANNEL_CASES)
def test_set_channel_in_each_mode(run, config, channel, reply, sent):
    fresh(run, **config)
    line, headers, body = curl(run, "/api/setwifichannel", form(channel=channel))
    if isinstance(reply, str):
        expect((line, headers, body), 200, reply)
    else:
        assert line == "HTTP/1.1 400 Bad Request" and headers == [f"Content-Length: {len(body)}"]
        assert reply.match(body.decode()), body
    msgs = run.sb.ubus_messages("wireless", "wifi_set_2.4g")
    if sent is None:
        assert msgs == []
        run.wait_log("select_ap_index failed!" if reply is SEL_FAIL else "set set_channel failed!")
    else:
        # One 2.4 GHz request (with whatever earlier requests left pending;
        # pending 5 GHz settings go in a request of their own).
        msg, = [m for m in map(json.loads, (m for _, _, m in msgs)) if "wifi_if_24G" in m]
        assert (msg["wifi_device"], msg["ssid_index"], msg["wifi_if_24G"]["channel"]) == ("AP0", 0, sent)
        run.wait_log(f"set set_channel:{sent} success!")
        run.wait_log("shut down...")


def test_channel_change_applies_the_pending_access_point_settings(run):
    fresh(run, ap1_2g="1")
    curl(run, "/api/setwifichannel", form(channel="6"))    # applies what earlier tests left pending
    fresh(run, ap1_2g="1")
    expect(curl(run, "/api/setWifi", form(**dict(AP, ap_passwd="it's;$(x)`y`", auth_type="wpa2",
                                                   encrypt_mode="AES_TKIP", channel="6"))), 200, OK)
    assert run.sb.ubus_messages("wireless", "wifi_set_2.4g") == []   # only recorded so far
    expect(curl(run, "/api/setwifichannel", form(channel="9")), 200, SET_OK)
    (_, _, msg), = run.sb.ubus_messages("wireless", "wifi_set_2.4g")
    assert json.loads(msg) == {"wifi_device": "AP0", "ssid_index": 0,
                               "wifi_if_24G": {"channel": "9", "encryption": "psk2+tkip+ccmp",
                                               "key": "it's;$(x)`y`", "multi_ssid": "0"}}


def getwifi_body(mode, sta=None, status=1):
    head = ('{"code": 200,\r\n"msg":"getWifi success",\r\n"data": {"type":"%s",\r\n' % mode)
    ap = ('"ap_ssid":"NV2024",\r\n"ap_passwd":"12345678",\r\n"auth_type":"wpa2",\r\n"encrypt_mode":"AES",\r\n'
          '"channel":"6",\r\n"band":"0",\r\n')
    st = '"sta_ssid":"%s",\r\n"sta_passwd":"%s",\r\n' % sta if sta else ""
    return head + (ap if mode != "sta" else "") + st + '"connectionstatus":"%d"}}' % status


# (configuration, wpa_cli state, reply)
GET_CASES = [
    (dict(ap0_2g="0", sta="1"), "COMPLETED", getwifi_body("ap")),
    (dict(ap0_2g="0", sta="0", ap1_2g="1"), "COMPLETED", getwifi_body("ap+sta", ("field", "fieldkey"), 1)),
    (dict(ap0_2g="0", sta="0", ap1_2g="1"), "SCANNING", getwifi_body("ap+sta", ("field", "fieldkey"), 0)),
    (dict(ap0_2g="1", sta="0"), "COMPLETED", getwifi_body("sta", ("field", "fieldkey"), 1)),
    (dict(ap0_2g="1", sta="0"), "ASSOCIATING", getwifi_body("sta", ("field", "fieldkey"), 0)),
    (dict(ap0_2g="0", sta="1", ap1_2g="0"), "COMPLETED", err("getWifi failed")),   # two access points
    (dict(ap0_2g="1", sta="1"), "COMPLETED", err("getWifi failed")),                # nothing on
]


@pytest.mark.parametrize("config,state,body", GET_CASES)
def test_getwifi_in_each_mode(run, config, state, body):
    fresh(run, **config)
    run.sb.set_answer("wpa_cli", stdout=f"wpa_state={state}\n")
    answer = curl(run, "/api/getWifi", b"ignored=1")
    expect(answer, 400 if "getWifi failed" in body else 200, body)
    if answer[0].endswith("OK"):
        assert json.loads(answer[2])["code"] == 200


def test_getwifi_without_the_wireless_service_fails(run):
    fresh(run, ap0_2g="0", sta="1")
    run.sb.remove_ubus("wireless")
    expect(curl(run, "/api/getWifi"), 400, err("getWifi failed"))
    run.wait_log("wifi_info_read failed")


def test_getwifi_names_with_quotes_stay_one_json_string(run):
    tricky = 'a"b\\c","x":"1'
    fresh(run, ap0_2g="0", sta="0", ap1_2g="1", sta_ssid=tricky, sta_key="k\"\t")
    _, _, body = curl(run, "/api/getWifi")
    data = json.loads(body)["data"]
    assert (data["sta_ssid"], data["sta_passwd"]) == (tricky, "k\"\t")
    assert "x" not in data


HOSTILE = ["';touch /tmp/pwned1;'", "$(touch /tmp/pwned2)", "`touch /tmp/pwned3`", "x;touch /tmp/pwned4",
           "a b\"$(touch /tmp/pwned5)\"", "a b|touch /tmp/pwned6", "a b&&touch /tmp/pwned7", "a\nb\rc"]
VARIABLES = ["type", "ap_ssid", "ap_passwd", "auth_type", "encrypt_mode", "channel", "band", "sta_ssid",
             "sta_passwd"]


def alive(run, pid):
    """Still the same linkhub, and its loop still answers."""
    assert run.linkhub_pid() == pid
    expect(curl(run, "/api/setWifi", b"type=x", timeout=10), 400, err("setWifi failed"))


def test_hostile_values_in_every_variable_never_run(run):
    pid = run.linkhub_pid()
    sb = run.sb
    for value in HOSTILE:
        for var in VARIABLES:
            for base in (APSTA, dict(AP, auth_type="open")):
                fresh(run, ap1_2g="1")
                req = dict(base, **{var: value})
                line, _, _ = curl(run, "/api/setWifi", form(**req))
                assert line.startswith("HTTP/1.1 "), line
                if base is APSTA and var in ("sta_ssid", "sta_passwd") and line.endswith("OK"):
                    option = "ssid" if var == "sta_ssid" else "key"
                    assert sb.uci_get(f"wireless.STA0_if.{option}") == value    # stored as it is
        curl(run, "/api/setwifichannel", form(channel=value))
        curl(run, "/api/getWifi", form(x=value))
    assert not any(sb.exists(f"/tmp/pwned{i}") for i in range(1, 8))
    assert sb.calls("touch") == []
    alive(run, pid)


def test_random_binary_and_huge_bodies(run):
    pid = run.linkhub_pid()
    rng = random.Random(4711)
    fresh(run, ap1_2g="1")
    bodies = [bytes(rng.randrange(256) for _ in range(rng.randrange(1, 3000))) for _ in range(20)]
    bodies += [b"type=ap&" + b"&".join(v.encode() + b"=" + bytes(range(256)) for v in VARIABLES),
               b"type=ap+sta&ap_ssid=%00%00&ap_passwd=%ff%fe%zz%&sta_ssid=%&sta_passwd=%%%",
               b"&&&===&type&=&ap_ssid", b"type=" + b"%41" * 200000]
    for body in bodies:
        for path in ("/api/setWifi", "/api/setwifichannel", "/api/getWifi"):
            line, _, _ = curl(run, path, body)
            assert line.startswith("HTTP/1.1 "), (path, body[:40])
    # A 4 MiB value: cut, refused by its limit, answered exactly.
    big = form(**dict(AP, ap_ssid="A" * (4 << 20)))
    expect(curl(run, "/api/setWifi", big, timeout=60), 400, err("ap_ssid len error setWifi failed"))
    alive(run, pid)


SERVICE_TEXTS = {"none", "psk+ccmp", "psk+tkip+ccmp", "psk2", "psk2+tkip+ccmp", "mixed-psk+aes", "mixed-psk",
                 "wep+shared"}


@pytest.mark.parametrize("auth", ["wpa", "wpa2", "wpa&wpa2"])
@pytest.mark.parametrize("enc", ["TKIP", "AES", "AES_TKIP"])
def test_every_encryption_pair_is_a_service_text_or_refused(run, auth, enc):
    """What is accepted reaches the wireless service as one of its texts and
    reads back as what was set; TKIP alone has no such text and is refused
    with a message, before anything is recorded."""
    fresh(run, ap1_2g="1")
    curl(run, "/api/setwifichannel", form(channel="6"))    # applies what earlier tests left pending
    fresh(run, ap1_2g="1")
    answer = curl(run, "/api/setWifi", form(**dict(AP, auth_type=auth, encrypt_mode=enc)))
    if enc == "TKIP":
        expect(answer, 400, err("encrypt_mode TKIP alone is not offered, use AES or AES_TKIP setWifi failed"))
        expect(curl(run, "/api/setwifichannel", form(channel="6")), 200, SET_OK)
        sent = run.sb.ubus_messages("wireless", "wifi_set_2.4g")
        assert all("encryption" not in json.loads(m)["wifi_if_24G"] for _, _, m in sent), sent
        return
    expect(answer, 200, OK)
    expect(curl(run, "/api/setwifichannel", form(channel="6")), 200, SET_OK)
    (_, _, msg), = run.sb.ubus_messages("wireless", "wifi_set_2.4g")
    text = json.loads(msg)["wifi_if_24G"]["encryption"]
    assert text in SERVICE_TEXTS
    # The service now holds it: getWifi reads the same pair back.
    run.sb.set_ubus("wireless", "wifi_get_detail", detail_reply(encryption=text, key="pw123456"))
    line, _, body = curl(run, "/api/getWifi", b"x=1")
    data = json.loads(body)["data"]
    assert (data["auth_type"], data["encrypt_mode"]) == (auth, enc), text
