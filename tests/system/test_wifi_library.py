"""The Wi-Fi control library (through the svc_probe tool, which links
svclib) against the sandbox's stateful uci stand-in and its ubus stand-in:
modes, the station, the channel rules and restore_wifi's request, with
hostile names and keys that must never run as commands."""

import json

import pytest

from devroot import Sandbox
from wifi_support import detail_reply, probe_path, wireless_config

pytestmark = pytest.mark.skipif(not probe_path().exists(), reason="svc_probe is not built")

PROBE = "/usr/bin/svc_probe"


@pytest.fixture(scope="module")
def sb():
    s = Sandbox(programs=[], uart=False, network=False, install={PROBE: probe_path()}).start()
    yield s
    s.close()


def probe(sb, *calls):
    """Runs the calls (lists of words) in one process; {name: result} of the
    last call of each name, plus the output and the log lines."""
    argv = [PROBE]
    for c in calls:
        argv += list(c) + ["--"]
    p = sb.run(argv)
    out = p.stdout.decode("utf-8", "replace")
    results = {}
    for line in out.splitlines():
        k, sep, v = line.rpartition("=")
        if sep and k.isidentifier() and v.lstrip("-").isdigit():
            results[k] = int(v)
    return results, out, p.stderr.decode("utf-8", "replace")


def fresh(sb, **kw):
    sb.write_file("/etc/config/wireless", wireless_config(**kw))
    sb.run(["/bin/rm", "-rf", "/tmp/.uci"])
    sb.clear_calls()


def disabled(sb, section):
    return sb.uci_get(f"wireless.{section}.disabled")


# (start config, mode asked, result, AP0_2G, STA0, AP1_2G afterwards)
MODE_CASES = [
    (dict(ap1_2g="1"), 2, 1, "0", "1", "0"),
    (dict(ap1_2g="1"), 3, 1, "0", "0", "1"),
    (dict(ap1_2g="1"), 5, 1, "1", "1", "1"),
    (dict(ap1_2g="1"), 1, 0, "0", "1", "1"),     # no station-only mode with an AP1_2G section
    (dict(), 1, 1, "1", "0", None),
    (dict(), 5, 1, "1", "1", None),
    (dict(), 2, 0, "0", "1", None),
    (dict(), 3, 0, "0", "1", None),
    (dict(), 4, 0, "0", "1", None),
    (dict(ap1_2g="1"), 0, 1, "0", "1", "1"),     # the mode it is in: reload only
]


@pytest.mark.parametrize("start,mode,result,ap0,sta,ap1", MODE_CASES)
def test_mode_switch(sb, start, mode, result, ap0, sta, ap1):
    fresh(sb, **start)
    before = sb.uci_config("wireless")
    res, out, _ = probe(sb, ["set_mode", str(mode)], ["mode"])
    assert res["set_mode"] == result, out
    assert (disabled(sb, "AP0_2G"), disabled(sb, "STA0")) == (ap0, sta)
    if ap1 is not None:
        assert disabled(sb, "AP1_2G") == ap1
    uci_writes = [c.args for c in sb.calls("uci") if c.args[0] in ("set", "commit", "delete")]
    reloads = [c.args for c in sb.calls("/etc/init.d/cwlan")]
    if result and mode != 0:
        assert uci_writes[-1] == ["commit", "wireless"]
        assert reloads == [["reload"]]
        assert sb.uci_config("wireless") != before
        assert res["mode"] == (mode if mode != 5 else 4)
    elif result:
        assert uci_writes == [] and reloads == [["reload"]]
    else:
        assert uci_writes == [] and reloads == []
        assert sb.uci_config("wireless") == before


@pytest.mark.parametrize("key,encryption,stored_key", [
    ("", "none", None),
    ("   ", "none", None),
    ("secret12", "psk2", "secret12"),
])
def test_station_connect_keys(sb, key, encryption, stored_key):
    fresh(sb)
    res, out, _ = probe(sb, ["sta_connect", "home net", key], ["sta_cfg"])
    assert res["sta_connect"] == 1, out
    assert sb.uci_get("wireless.STA0_if.ssid") == "home net"
    assert sb.uci_get("wireless.STA0_if.encryption") == encryption
    assert sb.uci_get("wireless.STA0_if.key") == stored_key
    assert "option ssid 'home net'" in sb.uci_config("wireless")   # committed
    assert [c.args for c in sb.calls("/sbin/wifi")] == [[]]
    assert f"key:{stored_key or ''}\n" in out


@pytest.mark.parametrize("ssid", [" home", "home ", "", "  "])
def test_station_connect_refuses_lone_words_with_blanks(sb, ssid):
    fresh(sb)
    before = sb.uci_config("wireless")
    res, _, _ = probe(sb, ["sta_connect", ssid, "secret12"])
    assert res["sta_connect"] == -1
    assert sb.uci_config("wireless") == before
    assert sb.calls("/sbin/wifi") == []


HOSTILE = ["a'b", "x;touch /tmp/pwned1", "$(touch /tmp/pwned2)", "`touch /tmp/pwned3`",
           "a\ntouch /tmp/pwned4", "'; touch /tmp/pwned5; '", "\"$(touch /tmp/pwned6)\""]


@pytest.mark.parametrize("value", HOSTILE)
def test_hostile_station_values_are_stored_never_run(sb, value):
    fresh(sb)
    ssid = "n " + value
    res, out, _ = probe(sb, ["sta_connect", ssid, value], ["sta_cfg"])
    assert res["sta_connect"] == 1, out
    assert sb.uci_get("wireless.STA0_if.ssid") == ssid
    assert sb.uci_get("wireless.STA0_if.key") == value
    assert not any(sb.exists(f"/tmp/pwned{i}") for i in range(1, 7))
    assert [c.tool for c in sb.calls()].count("touch") == 0


# (country option, channel, frequency, accepted)
CHANNEL_CASES = [
    ("DE", 12, 0, 1), ("DE", 13, 0, 1), ("DE", 14, 0, 0),
    ("US", 12, 0, 0), ("US", 11, 0, 1),
    ("JP", 14, 0, 1), ("JP", 15, 0, 0),
    (None, 1, 0, 0), ("XX", 1, 0, 0),
    (None, 36, 1, 1), (None, 161, 1, 1), ("US", 100, 1, 0), (None, 165, 1, 0),
]


@pytest.mark.parametrize("country,channel,freq,ok", CHANNEL_CASES)
def test_channel_rules(sb, country, channel, freq, ok):
    fresh(sb, country=country)
    sb.set_ubus("wireless", "wifi_get_detail", detail_reply(channel="1"))
    sb.set_ubus("wireless", "wifi_set_2.4g", "")
    res, _, _ = probe(sb, ["channel", str(channel), "0", str(freq)], ["restore"])
    assert res["channel"] == ok
    sent = sb.ubus_messages("wireless", "wifi_set_2.4g")
    if ok:
        iface = "wifi_if_5G" if freq else "wifi_if_24G"
        assert [json.loads(m)[iface]["channel"] for _, _, m in sent] == [str(channel)]
    else:
        assert sent == []


def test_restore_sends_what_differs_and_no_change_sends_nothing(sb):
    fresh(sb)
    sb.set_ubus("wireless", "wifi_get_detail", detail_reply(channel="6", ssid="NV2024", key="12345678"))
    sb.set_ubus("wireless", "wifi_set_2.4g", "")
    res, _, log = probe(sb, ["restore"])
    assert res["restore"] == 1 and "NO change" in log
    assert sb.ubus_messages("wireless", "wifi_set_2.4g") == []

    res, _, log = probe(sb, ["channel", "6", "0", "0"], ["ssid", "NV2024", "0", "0"], ["restore"])
    assert "NO change" in log and sb.ubus_messages("wireless", "wifi_set_2.4g") == []

    res, _, log = probe(sb, ["channel", "11", "0", "0"], ["auth", "it's;$(x)", "2", "3", "0", "0"],
                        ["band", "0", "0", "0"], ["restore"])
    assert res["restore"] == 1
    (_, _, msg), = sb.ubus_messages("wireless", "wifi_set_2.4g")
    assert json.loads(msg) == {"wifi_device": "AP0", "ssid_index": 0,
                               "wifi_if_24G": {"channel": "11", "encryption": "psk2+tkip+ccmp",
                                               "key": "it's;$(x)", "multi_ssid": "0"}}
    assert "set channel =11" in log and "set band" not in log


def test_restore_failure_is_reported(sb):
    fresh(sb)
    sb.set_ubus("wireless", "wifi_get_detail", detail_reply())
    sb.set_ubus("wireless", "wifi_set_2.4g", "", status=5)
    res, _, log = probe(sb, ["channel", "11", "0", "0"], ["restore"])
    assert res["restore"] == 0 and "wifi_set_2.4g failed" in log
    sb.remove_ubus("wireless")
    res, _, log = probe(sb, ["channel", "11", "0", "0"], ["restore"])
    assert res["restore"] == 0 and "ERR_SERVICE_NOT_FOUND" in log


def test_power_off_and_ota_requests(sb):
    sb.remove_ubus("ril")
    sb.remove_ubus("router")
    sb.clear_calls()
    sb.set_ubus("ril", "ril_request", "", status=3)
    sb.set_ubus("router", "router_poweroff", "")
    res, _, err = probe(sb, ["power_off"])
    assert res["power_off"] == 0 and "Failed to make cp down" in err
    assert [(o, m) for o, m, _ in sb.ubus_messages()] == [("ril", "ril_request")]

    sb.clear_calls()
    sb.set_ubus("ril", "ril_request", "")
    res, _, _ = probe(sb, ["power_off"])
    assert res["power_off"] == 1
    assert [(o, m) for o, m, _ in sb.ubus_messages()] == [("ril", "ril_request"), ("router", "router_poweroff")]

    sb.clear_calls()
    res, _, _ = probe(sb, ["ota", "/usrdata/nothing.zip"])
    assert res["ota"] == -2 and sb.calls("ubus") == []
    sb.write_file("/usrdata/ota.zip", b"x" * 1234)
    sb.set_ubus("ota", "download", "")
    res, _, _ = probe(sb, ["ota", "/usrdata/ota.zip"])
    assert res["ota"] == 0
    (_, _, msg), = sb.ubus_messages("ota", "download")
    assert json.loads(msg) == {"type": 2, "size": 1234, "url": "/usrdata/ota.zip", "username": "",
                               "password": "", "sync": 1}
