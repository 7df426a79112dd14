"""The board's CAMERA, VIDEO, POWEROFF, WLAN0 and WLAN1 lines on the real
linkhub: the stream switches in the saved record, the stream programs
stopped and started, the backlight commands, the power-off bus requests in
order, and the Wi-Fi configuration the WLAN lines leave in the stateful uci
stand-in (hostile names and keys included: they must never run)."""

import time

import pytest

import command_record as rec
from link_stream import send_paced
from linkhub_run import LinkhubRun, app_built, linkhub_built, wait_for
from wifi_support import wireless_config

pytestmark = pytest.mark.skipif(not (linkhub_built() and app_built()),
                                reason="app and linkhub are not built")

V4L2 = "/usrdata/v4l2-utils/bin/v4l2-ctl"


def send(run, body):
    run.board.send_line("#" + body, checksum=True)


def mark(run, text):
    """A marker line after the others: once it is saved, every line before
    it was handled and saved too. (Not the serial number: app puts that on
    the access point itself.)"""
    send(run, f"SET,DIFFERENTIALSOURCE,{text}")
    wait_for(lambda: rec.get(run.saved_config(), "DifferentialSource") == text, 30, f"marker {text} saved")


def serial_applied_by_app(run, serial):
    """Gives the record a serial number and waits until app has put it on
    the access point, so app's own Wi-Fi set-up is over."""
    send(run, f"SET,SERIAL,{serial}")
    run.app.wait_output(r"WiFi SSID-:" + serial, timeout=30)


def start_wifi(run, **kw):
    run.sb.write_file("/etc/config/wireless", wireless_config(**kw))
    run.sb.run(["/bin/rm", "-rf", "/tmp/.uci"])
    run.sb.clear_calls()


STREAM_STARTS = ("/usrdata/uvc_stream_AIM", "/usrdata/uvc_stream_STAKEOUT")


def stream_starts(sb):
    return [c for c in sb.calls() if c.tool in STREAM_STARTS]


def test_camera_switches_streams_and_backlight():
    # What the system promises, not how: both the board line and the camera
    # thread may stop a stream, so the number of kills is not fixed; what is
    # fixed is that a stream switched off is gone within 5 s, stays gone,
    # and that nothing else is killed or started.
    with LinkhubRun() as run:
        sb = run.sb
        sb.set_answer("uvc_stream_STAKEOUT", script="sleep 1000")
        sb.set_answer("/usrdata/cq50", script="sleep 1000")
        stakeout = sb.spawn(["uvc_stream_STAKEOUT"], log="stakeout")
        wait_for(lambda: sb.pids("uvc_stream_STAKEOUT"), 5, "stake-out stream running")
        sb.clear_calls()

        send(run, "SET,CAMERA,AIM,ON")
        send(run, "SET,CAMERA,STAKEOUT,ON")
        mark(run, "M1")
        img = run.saved_config()
        assert (rec.get(img, "AimStreamOn"), rec.get(img, "StakeoutStreamOn")) == (1, 1)

        send(run, "SET,CAMERA,STAKEOUT,OFF")      # runs: stopped
        send(run, "SET,CAMERA,AIM,OFF")           # does not run: nothing to stop
        stakeout.wait(timeout=5)
        mark(run, "M2")
        img = run.saved_config()
        assert (rec.get(img, "AimStreamOn"), rec.get(img, "StakeoutStreamOn")) == (0, 0)
        kills = [c.args for c in sb.calls("killall")]
        assert kills and all(k == ["-9", "uvc_stream_STAKEOUT"] for k in kills), kills
        assert sb.pids("uvc_stream_STAKEOUT") == []

        send(run, "SET,CAMERA,VISION.POWER,ON")   # cq50 not running: started
        wait_for(lambda: sb.pids("cq50"), 10, "cq50 started")
        send(run, "SET,CAMERA,VISION.POWER,ON")   # running: left alone
        mark(run, "M3")
        assert rec.get(run.saved_config(), "VisionStreamOn") == 1
        assert {tuple(c.args) for c in sb.calls("/usrdata/cq50")} == {("-w", "1920", "-h", "1080")}
        assert len(sb.pids("cq50")) == 1
        assert ["-9", "cq50"] not in [c.args for c in sb.calls("killall")]

        send(run, "SET,CAMERA,VISION.POWER,OFF")
        wait_for(lambda: not sb.pids("cq50"), 10, "cq50 stopped")
        assert sb.calls("killall")[-1].args == ["-9", "cq50"]

        # No stream came back while the switches were off (some seconds of
        # camera-thread passes by now).
        assert stream_starts(sb) == []
        assert sb.pids("uvc_stream_STAKEOUT") == [] and sb.pids("uvc_stream_AIM") == []

        sb.clear_calls()
        for body in ["SET,CAMERA,VISION.MODE,TRIGGER", "SET,CAMERA,VISION.MODE,NORMAL",
                     "SET,VIDEO.RECORD,START", "SET,VIDEO.RECORD,END", "SET,VIDEO.RECORD,PAUSE",
                     "SET,CAMERA,FRONT,ON"]:
            send(run, body)
        mark(run, "M4")
        assert [c.args[-1] for c in sb.calls(V4L2)] == [
            "--set-ctrl=backlight_compensation=2", "--set-ctrl=backlight_compensation=0",
            "--set-ctrl=backlight_compensation=2", "--set-ctrl=backlight_compensation=0"]
        assert all(c.args[0] == "--device=/dev/video0" for c in sb.calls(V4L2))
        assert stream_starts(sb) == []


def test_power_off_asks_the_radio_then_the_router():
    with LinkhubRun() as run:
        sb = run.sb
        sb.set_ubus("ril", "ril_request", "", status=3)
        sb.set_ubus("router", "router_poweroff", "")
        sb.clear_calls()
        send(run, "SET,POWEROFF")
        mark(run, "P1")
        run.wait_log("shutdown faild")        # the request (on its worker) is over
        assert [(o, m) for o, m, _ in sb.ubus_messages()] == [("ril", "ril_request")]

        sb.set_ubus("ril", "ril_request", "")
        sb.clear_calls()
        send(run, "GET,POWEROFF")
        mark(run, "P2")
        wait_for(lambda: len(sb.ubus_messages()) >= 2, 10, "both bus requests")
        assert [(o, m) for o, m, _ in sb.ubus_messages()] == [("ril", "ril_request"),
                                                              ("router", "router_poweroff")]


def test_a_slow_power_off_stalls_neither_the_board_stream_nor_the_next_request():
    # The radio service takes 5 s to answer each request: meanwhile the
    # main loop goes on, and a WebSocket client gets the board's stream
    # byte for byte. A second POWEROFF waits its turn: the bus requests of
    # the two never interleave.
    with LinkhubRun() as run:
        sb = run.sb
        sb.set_ubus("ril", "ril_request", "", delay=5)
        sb.set_ubus("router", "router_poweroff", "", status=3)
        ws = run.websocket()
        sb.clear_calls()
        send(run, "SET,POWEROFF")
        send(run, "SET,POWEROFF")
        wait_for(lambda: sb.ubus_messages(), 10, "the radio request under way")
        started = time.monotonic()

        stream = b"".join(b"$GNTXT,01,01,02,during-power-off-%04d*00\r\n" % i for i in range(400))
        stream += bytes(range(256)) * 8
        payload = b"$GNTXT,01,01,02,power-off-mark*00\r\n" + stream
        send_paced(run.board, payload, rate=10000)
        got = wait_for(lambda: payload in ws.data() and ws.data(), 10, "the stream on the WebSocket")
        assert time.monotonic() - started < 5     # all of it while the radio request runs
        assert sb.ubus_messages() == [("ril", "ril_request", sb.ubus_messages()[0][2])]
        at = got.index(payload)
        assert got[at:at + len(payload)] == payload

        wait_for(lambda: len(sb.ubus_messages()) >= 4, 30, "both power-offs")
        assert [(o, m) for o, m, _ in sb.ubus_messages()] == [("ril", "ril_request"),
                                                              ("router", "router_poweroff")] * 2
        wait_for(lambda: run.log_text().count("shutdown faild") == 2, 10, "two failures logged")


def test_wlan_lines_configure_the_station_with_the_access_point():
    with LinkhubRun() as run:
        sb = run.sb
        serial_applied_by_app(run, "NV2024144001")
        start_wifi(run, ap0_2g="1", sta="1", ap1_2g="1")
        send(run, "SET,WLAN1,STA,home,secret12,WPA2,AES")
        mark(run, "W1")
        assert rec.get(run.saved_config(), "StaSsid") == "home"
        assert sb.calls("uci") == [] or all(c.args[0] in ("get", "show", "-q") for c in sb.calls("uci"))

        send(run, "SET,WLAN0,AP0,Site7,pw123456,WPA2,AUTO,6")
        mark(run, "W2")
        img = run.saved_config()
        assert [rec.get(img, f) for f in ("ApMode", "ApSsid", "ApPassword", "ApEncrypt", "ApCipher",
                                          "ApChannel")] == ["AP0", "Site7", "pw123456", "WPA2", "AUTO", "6"]
        assert rec.get(img, "WLAN0_Para").startswith("AP0,Site7,pw123456,WPA2,AUTO,6*")
        wait_for(lambda: sb.calls("wifi"), 10, "wifi reload")
        assert [c.args for c in sb.calls("wifi")] == [["reload"]]
        assert [c.args for c in sb.calls("/etc/init.d/cwlan")] == [["reload"]]
        assert [c.args for c in sb.calls("/sbin/wifi")] == [[]]
        assert [sb.uci_get(f"wireless.{s}.disabled") for s in ("AP0_2G", "STA0", "AP1_2G")] == ["0", "0", "1"]
        assert sb.uci_get("wireless.STA0_if.ssid") == "home"
        assert sb.uci_get("wireless.STA0_if.key") == "secret12"
        assert sb.uci_get("wireless.STA0_if.encryption") == "psk2"
        assert "option ssid 'home'" in sb.uci_config("wireless")   # committed

        # The same text again: nothing; #GET for the station: ignored.
        sb.clear_calls()
        send(run, "SET,WLAN0,AP0,Site7,pw123456,WPA2,AUTO,6")
        send(run, "GET,WLAN1,STA,other,secret34,WPA2,AES")
        mark(run, "W3")
        assert sb.calls("wifi") == [] and sb.calls("/sbin/wifi") == []
        assert rec.get(run.saved_config(), "StaSsid") == "home"
        run.wait_log("WLAN0_Para is same, no need to set")

        # DISABLE only notes the mode; ERROR puts the defaults in the record.
        send(run, "SET,WLAN0,DISABLE")
        mark(run, "W4")
        assert rec.get(run.saved_config(), "ApMode") == "DISABLE"
        send(run, "SET,WLAN0,ERROR")
        mark(run, "W5")
        img = run.saved_config()
        assert [rec.get(img, f) for f in ("ApMode", "ApSsid", "ApPassword", "ApEncrypt", "ApCipher")] == [
            "AP0", "NV2024144001", "71075248", "WPA", "AUTO"]
        # A changed block is applied again ("wifi reload" ends the apply).
        wait_for(lambda: sb.calls("wifi"), 10, "a changed block applied again")
        assert sb.calls("/sbin/wifi") != []

        sb.clear_calls()
        send(run, "SET,WLAN1,DISABLE")
        mark(run, "W6")
        assert rec.get(run.saved_config(), "StaMode").startswith("DISABLE")
        assert sb.calls("wifi") == []


HOSTILE = ["a';touch${IFS}/tmp/pwned1;'", "$(touch${IFS}/tmp/pwned2)", "`touch${IFS}/tmp/pwned3`",
           "x|touch${IFS}/tmp/pwned4", "x&&touch${IFS}/tmp/pwned5", "\"$(touch${IFS}/tmp/pwned6)\""]


def test_hostile_wlan_values_never_run():
    with LinkhubRun() as run:
        sb = run.sb
        serial_applied_by_app(run, "NV2024144001")
        for i, value in enumerate(HOSTILE):
            start_wifi(run, ap0_2g="1", sta="1", ap1_2g="1")
            key = value + "12345678"
            send(run, f"SET,WLAN1,STA,{value},{key},WPA2,AES")
            send(run, f"SET,WLAN0,AP0,Site{i},pw123456,WPA2,AUTO,6")
            mark(run, f"H{i}")
            # Every apply ends with "wifi reload": the first WLAN1 line has
            # no access point to go with, later ones have the previous one.
            applies = 1 if i == 0 else 2
            wait_for(lambda: len(sb.calls("wifi")) >= applies, 10, f"{applies} applies")
            assert len(sb.calls("wifi")) == applies
            assert sb.uci_get("wireless.STA0_if.ssid") == value
            assert sb.uci_get("wireless.STA0_if.key") == key[:31]
        assert not any(sb.exists(f"/tmp/pwned{i}") for i in range(1, 7))
        assert sb.calls("touch") == []
