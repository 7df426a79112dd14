"""The module's web page in a real browser (Debian's chromium, headless)
against the real linkhub in the sandbox with the board simulator and a
str2str caster: live status, alarms, link slots, settings through their
routes, the mountpoint list, the RINEX conversion and the board console.
Each state's screenshot is kept under $BUILD_DIR/artifacts/web_page/."""

import time

import pytest
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import Select

import browser
from link_peers import TcpListenerPeer
from linkhub_run import LinkhubRun, app_built, linkhub_built, wait_for
from ntrip_peers import Str2strCaster, board_profile, rover_image
from rtcm3 import message_counts, whole_frames
from web_support import RTCM_FILE, WWW_SRC
from wifi_support import detail_reply, wireless_config

pytestmark = [
    pytest.mark.skipif(not (linkhub_built() and app_built()), reason="app and linkhub are not built"),
    pytest.mark.skipif(not browser.available(), reason="chromium and chromedriver are not installed"),
]


def test_page_fits_the_flash_budget():
    total = sum(f.stat().st_size for f in WWW_SRC.rglob("*") if f.is_file())
    print(f"web page: {total} bytes")
    assert total < 100 * 1024


def test_status_follows_the_caster_connected_rate_rising_then_alarm(page):
    with LinkhubRun(start=False, profile=board_profile()) as run:
        caster = Str2strCaster(run.sb).start()
        try:
            run.sb.write_file("/usrdata/config.ini", rover_image("127.0.0.1", caster.out_port))
            run.board.start_nmea(1)
            run.start()
            b = page(run)
            b.wait_text("ntrip-state", "connected", 20, "page shows the client connected")
            assert b.text("ntrip-caster") == f"127.0.0.1:{caster.out_port}"
            assert b.text("ntrip-mount") == "MNT"
            assert b.text("ntrip-age") == "never"
            assert not b.driver.find_element(By.ID, "alarm").is_displayed()
            b.screenshot("1-connected-idle")

            # While the caster sends, the rate shown rises above 0, the
            # message types appear and the age stays fresh.
            data = whole_frames(open(RTCM_FILE, "rb").read(), 200000)
            rates = []
            t_end = time.monotonic() + 12
            fed = 0
            while fed < len(data) and time.monotonic() < t_end:
                caster.feeder.sendall(data[fed:fed + 2048])
                fed += 2048
                time.sleep(0.05)
                rates.append(int(b.text("ntrip-rate")))
            assert rates[0] == 0 and max(rates) > 1000, rates
            # Every message type of the frames sent so far is listed, in order.
            expected = [str(t) for t in sorted(message_counts(whole_frames(data, fed)))]

            def listed():   # read in one step: every poll rebuilds the table
                return b.driver.execute_script(
                    "return [...document.querySelectorAll('#rtcm tr')].map((r) => r.cells[0].innerText);")
            wait_for(lambda: listed()[:len(expected)] == expected, 10, f"types {expected} listed")
            assert b.text("ntrip-age") in ("now", "1 s ago", "2 s ago")
            b.screenshot("2-corrections-flowing")

            caster.stop()
            wait_for(lambda: b.driver.find_element(By.ID, "alarm").is_displayed(), 15, "alarm shown")
            assert "Ntrip Client error" in b.text("alarm")
            assert b.text("ntrip-state") != "connected"
            b.screenshot("3-caster-stopped-alarm")
            assert b.console_errors() == []
        finally:
            caster.stop()


def test_link_slots_show_their_configuration_and_device_markup_stays_text(page):
    profile = board_profile()
    profile["GET,SOCKET1"] = "#GET,SOCKET1,TCP-CLIENT,10.9.8.7,9000,0,GNSS-TEXT"
    profile["GET,SOCKET3"] = "#GET,SOCKET3,UDP-SERVER,,0,7001,GNSS-RAW"
    img = bytearray(rover_image("127.0.0.1", 1, mount='<img id="x" src=x onerror="document.title=1">'))
    with LinkhubRun(config=bytes(img), profile=profile) as run:
        b = page(run)
        wait_for(lambda: "TCP-CLIENT" in b.text("links") and "UDP-SERVER" in b.text("links"), 10,
                 "slots shown")
        rows = [[td.text for td in r.find_elements(By.TAG_NAME, "td")]
                for r in b.driver.find_elements(By.CSS_SELECTOR, "#links tr")]
        assert rows[0][:4] == ["1", "TCP-CLIENT", "10.9.8.7:9000", "GNSS-TEXT"]
        assert rows[2][:4] == ["3", "UDP-SERVER", "port 7001", "GNSS-RAW"]
        assert rows[1][1] == "OFF"
        # Slot 1's peer is unreachable: the slot is trying, not connected.
        wait_for(lambda: link_row(b, 0)[4] == "not connected", 10, "slot 1 not connected")
        # The mountpoint's markup is shown as text, never parsed.
        wait_for(lambda: b.text("ntrip-mount").startswith("<img"), 10, "mountpoint shown")
        assert b.driver.find_elements(By.CSS_SELECTOR, "img#x") == []
        assert b.driver.title != "1"
        b.screenshot("4-link-slots")

        # Slot 2 becomes a client of a real TCP peer: its state follows the
        # peer, and the bytes shown are the bytes the peer got.
        peer = TcpListenerPeer(run.sb.host_ip)
        try:
            run.board.send_line(f"#SET,SOCKET2,TCP-CLIENT,{run.sb.host_ip},{peer.port},0,GNSS-TEXT",
                                checksum=True)
            peer.wait_conns(1)
            run.board.start_nmea(5)
            wait_for(lambda: link_row(b, 1)[4] == "connected", 10, "slot 2 connected")
            shown = [wait_for(lambda: (lambda r: r[5] if r[5] not in ("-", "0 B") else None)(link_row(b, 1)),
                              10, "bytes shown")]
            wait_for(lambda: link_row(b, 1)[5] != shown[0], 10, "bytes rising")
            b.screenshot("4b-link-slot-connected")
            run.board.stop_nmea()
            peer.wait_bytes(1)
            # Once the stream stops, the page shows exactly what the peer got.
            wait_for(lambda: link_row(b, 1)[5] == f"{len(peer.data())} B" or len(peer.data()) >= 10000,
                     10, "page shows the peer's byte count")
            peer.stop()
            wait_for(lambda: link_row(b, 1)[4] == "not connected", 10, "slot 2 not connected")
            b.screenshot("4c-link-slot-peer-gone")
        finally:
            peer.close()
        assert b.console_errors() == []


def link_row(b, slot):
    """The slot's row as shown (read in one step: every poll rebuilds the table)."""
    return b.driver.execute_script(
        "const r = document.querySelectorAll('#links tr')[arguments[0]];"
        "return r ? [...r.querySelectorAll('td')].map((td) => td.innerText) : [];", slot) or [""] * 6


def test_phone_width_page_without_console_errors(page):
    with LinkhubRun(profile=board_profile()) as run:
        b = page(run, phone=True)
        wait_for(lambda: b.text("m-sw") != "-", 10, "module shown")
        # Nothing wider than the screen: the page scrolls only downwards.
        assert b.driver.execute_script("return innerWidth") == 390
        assert b.driver.execute_script("return document.documentElement.scrollWidth") <= 390
        b.screenshot("5-phone")
        assert b.console_errors() == []


def test_console_shows_board_lines_and_sends_one(page):
    with LinkhubRun(profile=board_profile()) as run:
        run.board.start_nmea(2)
        b = page(run)
        wait_for(lambda: "$GNGGA" in b.text("stream") or "GGA" in b.text("stream"), 15, "board lines")
        run.board.clear_received()
        b.driver.find_element(By.ID, "line").send_keys("GET,SERIAL")
        b.driver.find_element(By.CSS_SELECTOR, "#console-form button").click()
        wait_for(lambda: b"GET,SERIAL\r\n" in run.board.received(), 10, "line at the board")
        assert b.driver.find_element(By.ID, "line").get_attribute("value") == ""
        b.screenshot("6-console")
        assert b.console_errors() == []


def _wifi_form(b, **fields):
    f = b.driver.find_element(By.ID, "wifi-form")
    Select(f.find_element(By.NAME, "type")).select_by_visible_text(fields.pop("type"))
    for name, value in fields.items():
        el = f.find_element(By.NAME, name)
        if el.tag_name == "select":
            Select(el).select_by_value(value)
        else:
            el.clear()
            el.send_keys(value)
    f.find_element(By.CSS_SELECTOR, "button[type=submit]").click()


def test_wifi_setting_reaches_uci_and_a_bad_value_shows_the_route_error(page):
    with LinkhubRun(profile=board_profile()) as run:
        # app puts the board's serial number on the access point once, at
        # start (5 GHz only, which disables AP0_2G): that is over before the
        # test's own radio configuration goes in.
        run.app.wait_output(r"WiFi SSID-:", timeout=30)
        # The radio's configuration (station only) and the wireless
        # service, as on the module.
        run.sb.write_file("/etc/config/wireless", wireless_config(ap0_2g="1", sta="0", ap1_2g="1"))
        run.sb.run(["/bin/rm", "-rf", "/tmp/.uci"])
        run.sb.set_ubus("wireless", "wifi_get_detail", detail_reply())
        run.sb.set_ubus("wireless", "wifi_set_2.4g", "")
        run.sb.set_answer("wpa_cli", stdout="wpa_state=COMPLETED\n")
        b = page(run)
        # Access point and station: the mode switch and the station's
        # network reach uci. The authentication names the Wi-Fi layer
        # knows: open, wpa, wpa2, wpa&wpa2.
        _wifi_form(b, type="ap+sta", ap_ssid="Survey-7", ap_passwd="secret123", auth_type="wpa2",
                   encrypt_mode="AES", channel="6", band="0", sta_ssid="Field-Net", sta_passwd="secret12")
        b.wait_text("wifi-result", "setWifi success", 15, "success shown")
        assert run.sb.uci_get("wireless.STA0_if.ssid") == "Field-Net"
        assert run.sb.uci_get("wireless.STA0_if.key") == "secret12"
        assert (run.sb.uci_get("wireless.AP0_2G.disabled"), run.sb.uci_get("wireless.STA0.disabled")) == ("0", "0")
        b.screenshot("7-wifi-set")

        _wifi_form(b, type="ap", ap_ssid="S" * 34, ap_passwd="secret123", auth_type="wpa2",
                   encrypt_mode="AES", channel="6", band="0")
        b.wait_text("wifi-result", "ap_ssid len error setWifi failed", 15, "error shown")
        assert "err" in b.driver.find_element(By.ID, "wifi-result").get_attribute("class")
        _wifi_form(b, type="ap", ap_ssid="Survey-7", ap_passwd="secret123", auth_type="wpa2",
                   encrypt_mode="AES", channel="15", band="0")
        b.wait_text("wifi-result", "channel value error setWifi failed", 15, "error shown")
        b.screenshot("8-wifi-error")
        # The two refusals are the route's 400 answers, which the browser
        # logs as failed loads; nothing else went wrong.
        errors = b.console_errors()
        assert len(errors) == 2 and all("/api/setWifi" in e["message"] and "400" in e["message"]
                                        for e in errors), errors


def test_apn_auth_type_set_and_read_back(page):
    with LinkhubRun(profile=board_profile()) as run:
        b = page(run)
        f = b.driver.find_element(By.ID, "apn-form")
        Select(f.find_element(By.NAME, "auth_type")).select_by_value("2")
        f.find_element(By.CSS_SELECTOR, "button[type=submit]").click()
        b.wait_text("apn-result", "set apn auth type success", 10, "APN set")
        wait_for(lambda: any("CHAP" in " ".join(c.args) for c in run.sb.calls("uci")), 10, "CHAP reaches uci")
        Select(f.find_element(By.NAME, "auth_type")).select_by_value("0")
        b.driver.find_element(By.ID, "apn-read").click()
        wait_for(lambda: Select(f.find_element(By.NAME, "auth_type")).first_selected_option.text == "CHAP",
                 10, "read back")


def test_mountpoint_list_from_the_caster(page):
    with LinkhubRun(start=False, profile=board_profile()) as run:
        caster = Str2strCaster(run.sb).start()
        try:
            run.sb.write_file("/usrdata/config.ini", rover_image("127.0.0.1", caster.out_port))
            run.start()
            b = page(run)
            b.driver.find_element(By.ID, "mount-get").click()
            wait_for(lambda: "MNT (RTCM 3.2)" in b.text("mounts"), 70, "mountpoint listed")
            b.screenshot("9-mountpoints")
            # The client goes back to its mountpoint: the page shows it connected.
            wait_for(lambda: run.log_text().count("ICY_200_OK,NTRIP AUTH OK") >= 2, 20, "login after the list")
            b.wait_text("ntrip-state", "connected", 20, "page shows the client connected")
            assert b.console_errors() == []
        finally:
            caster.stop()


def test_rinex_conversion_outcome_shown(page):
    with LinkhubRun(profile=board_profile()) as run:
        b = page(run)
        f = b.driver.find_element(By.ID, "rinex-form")
        f.find_element(By.NAME, "filePath").send_keys("/sdcard/none.txt")
        f.find_element(By.CSS_SELECTOR, "button[type=submit]").click()
        b.wait_text("rinex-result", "convert rinex successfully", 30, "outcome shown")
        # An empty path is the route's own failure.
        f.find_element(By.NAME, "filePath").clear()
        f.find_element(By.CSS_SELECTOR, "button[type=submit]").click()
        b.wait_text("rinex-result", "convert rinex failed", 30, "failure shown")
