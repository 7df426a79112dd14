"""Wi-Fi configurations and the wireless service for the system tests: a
"wireless" package in uci's syntax for the uci stand-in, and a
"wifi_get_detail" reply for the ubus stand-in."""

import json

from devroot import build_dir


def wireless_config(ap0_2g="0", sta="1", ap1_2g=None, country="DE", ap0_5g="1",
                    sta_ssid="field", sta_key="fieldkey", extra=""):
    """The package text; a None section is left out (country None: no
    country option anywhere)."""
    def q(v):
        return "'" + str(v).replace("'", "'\\''") + "'"
    out = []
    if ap0_2g is not None:
        out.append(f"config wifi-device 'AP0_2G'\n\toption disabled {q(ap0_2g)}\n"
                   + (f"\toption country {q(country)}\n" if country else ""))
    if ap0_5g is not None:
        out.append(f"config wifi-device 'AP0_5G'\n\toption disabled {q(ap0_5g)}\n")
    if ap1_2g is not None:
        out.append(f"config wifi-device 'AP1_2G'\n\toption disabled {q(ap1_2g)}\n")
    if sta is not None:
        out.append(f"config wifi-device 'STA0'\n\toption disabled {q(sta)}\n")
        out.append("config wifi-iface 'STA0_if'\n\toption ifname 'wlan1'\n"
                   f"\toption ssid {q(sta_ssid)}\n\toption key {q(sta_key)}\n\toption encryption 'psk2'\n")
    return "\n".join(out) + extra


def detail_reply(channel="6", bandwidth="VHT20", net_mode="11ng", ssid="NV2024", encryption="psk2",
                 key="12345678"):
    iface = {"channel": channel, "bandwidth": bandwidth, "net_mode": net_mode,
             "ssid0": {"ssid": ssid, "encryption": encryption, "key": key, "hidden": "0", "isolate": "0"}}
    return json.dumps({"wireless": {"AP0": {"wifi_if_24G": iface, "wifi_if_5G": iface}}})


def probe_path():
    return build_dir() / "svclib" / "tests" / "svc_probe"
