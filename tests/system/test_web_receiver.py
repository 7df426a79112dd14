"""The receiver on the module's page in a real browser (Debian's chromium,
headless) against the real linkhub with the board simulator: the header's
solution type in its colour as the board changes it, the sky plot and the
signal bars of the simulated satellites, the recording on and off with its
file growing, the per-type RTCM rates over a window that suits the slowest
type, and a links table that stays inside its panel. Screenshots under
$BUILD_DIR/artifacts/web_page/."""

import json
import math
import random
import time

import pytest
from selenium.webdriver.common.by import By

import browser
from boardsim import SKY, recording_frame
from linkhub_run import LinkhubRun, app_built, linkhub_built, wait_for
from ntrip_peers import Str2strCaster, board_profile, start_rover_logged_in
from rtcm3 import whole_frames
from web_support import RTCM_FILE, status

pytestmark = [
    pytest.mark.skipif(not (linkhub_built() and app_built()), reason="app and linkhub are not built"),
    pytest.mark.skipif(not browser.available(), reason="chromium and chromedriver are not installed"),
]

SYSTEMS = {"GP": "GPS", "GL": "GLONASS", "GA": "Galileo", "GB": "BeiDou"}
# The header's colours: red no fix, amber single / DGNSS / float, green fixed.
RED, AMBER, GREEN = "rgb(179, 38, 30)", "rgb(176, 112, 0)", "rgb(42, 125, 58)"



def js(b, script, *args):
    return b.driver.execute_script(script, *args)


def fix_shown(b):
    """(data-fix, text, background colour) of the header, read in one step."""
    return tuple(js(b, "const f = document.getElementById('fix');"
                       "return [document.getElementById('fixbar').dataset.fix, f.textContent,"
                       " getComputedStyle(f).backgroundColor];"))


def test_header_shows_each_solution_type_in_its_colour_and_the_sky(page):
    with LinkhubRun(profile=board_profile()) as run:
        run.board.set_quality("single")
        run.board.start_nmea(2, kinds="survey")
        b = page(run)
        for name, text, colour in (("single", "SINGLE", AMBER), ("dgnss", "DGNSS", AMBER),
                                   ("float", "RTK FLOAT", AMBER), ("fixed", "RTK FIXED", GREEN),
                                   ("none", "NO FIX", RED)):
            run.board.set_quality(name)
            wait_for(lambda: fix_shown(b) == (name, text, colour), 10, f"header shows {name}")
            b.screenshot(f"r1-header-{name}")
        run.board.set_quality("fixed")
        wait_for(lambda: fix_shown(b)[0] == "fixed", 10, "fixed again")
        assert b.driver.find_element(By.ID, "fb-sats").text == "21"
        assert b.driver.find_element(By.ID, "fb-age").text == "1.0 s"

        # The sky plot has one point per simulated satellite, where its
        # elevation and azimuth put it (zenith in the middle, north up).
        expect = {(SYSTEMS[t], prn): (el, snr) for t, _, sats in SKY for prn, el, _, snr in sats}
        sats = {(s["system"], s["prn"]): s for s in status(run.sb)["receiver"]["satellites"]}

        def points():
            return json.loads(js(b, "return document.getElementById('sky').dataset.points || '[]'"))
        wait_for(lambda: len(points()) == len(expect), 10, "every satellite drawn")
        w = js(b, "return document.getElementById('sky').clientWidth")
        h = js(b, "return document.getElementById('sky').height / (window.devicePixelRatio || 1)")
        rad = min(w, h) / 2 - 14
        for p in points():
            el, snr = expect[(p["system"], p["prn"])]
            assert p["used"] == (el >= 15 and snr is not None), p
            dx, dy = p["x"] - w / 2, h / 2 - p["y"]
            assert math.hypot(dx, dy) == pytest.approx(rad * (90 - el) / 90, abs=1.5), p
            az = sats[(p["system"], p["prn"])]["azimuth"]
            # the plot may be a poll newer than the answer read above
            assert abs((math.degrees(math.atan2(dx, dy)) - az + 180) % 360 - 180) <= 2, (p, az)
        bars = json.loads(js(b, "return document.getElementById('bars').dataset.bars"))
        assert sorted((x["system"], x["prn"], x["snr"]) for x in bars) == \
            sorted((k[0], k[1], v[1]) for k, v in expect.items() if v[1] is not None)
        assert "GPS 7/9" in b.driver.find_element(By.ID, "rx-systems").text
        assert b.driver.find_element(By.ID, "rx-lat").text == "31.23040000\u00b0 N"
        assert b.driver.find_element(By.ID, "rx-sd").text.startswith("N 0.012 m")
        b.screenshot("r2-sky-fixed")

        # The last hour's history has each stretch in order.
        segs = json.loads(js(b, "return document.getElementById('fixhist').dataset.segments"))
        assert segs[-6:] == ["single", "dgnss", "float", "fixed", "none", "fixed"], segs

        # The board falls silent: no position, in red.
        run.board.stop_nmea()
        wait_for(lambda: fix_shown(b)[0] == "stale", 15, "stale shown")
        state, text, colour = fix_shown(b)
        assert text.startswith("NO POSITION for ") and colour == RED
        assert b.driver.find_element(By.ID, "fb-sats").text == "-"
        b.screenshot("r3-board-silent")
        assert b.console_errors() == []


def test_recording_shown_on_with_its_file_growing_then_off(page):
    with LinkhubRun(profile=board_profile()) as run:
        b = page(run)
        text = lambda el_id: b.driver.find_element(By.ID, el_id).text  # noqa: E731
        assert text("fb-rec") == "NOT RECORDING"
        rng = random.Random(9)
        sizes = []
        t_end = time.monotonic() + 8
        while time.monotonic() < t_end:
            run.board.send(recording_frame(b"C0DE", bytes(rng.randrange(256) for _ in range(1000))))
            time.sleep(0.2)
            sizes.append(text("rec-size"))
        assert text("fb-rec") == "\u25cf REC"
        assert js(b, "return document.getElementById('fixbar').dataset.recording") == "on"
        assert text("rec-state") == "recording"
        assert text("rec-file").endswith("/C0DE.MET")
        shown = [s for i, s in enumerate(sizes) if s != "-" and (i == 0 or s != sizes[i - 1])]
        assert len(shown) >= 4, sizes   # the size rose while the page watched
        assert text("rec-rate").endswith("/s") and text("rec-rate") != "0 B/s"
        assert text("rec-free").endswith("MiB")
        b.screenshot("r4-recording")
        wait_for(lambda: text("fb-rec") == "NOT RECORDING", 12, "recording off")
        assert text("rec-state") == "off"
        assert b.console_errors() == []


def frames_by_type(data):
    """{message number: [frame bytes, ...]} of a run of whole frames."""
    out, i = {}, 0
    while i + 3 <= len(data):
        n = (((data[i + 1] & 3) << 8) | data[i + 2]) + 6
        out.setdefault((data[i + 3] << 4) | (data[i + 4] >> 4), []).append(data[i:i + n])
        i += n
    return out


def rate_rows(b):
    return js(b, "return Object.fromEntries([...document.querySelectorAll('#rtcm tr')]"
                 ".map((r) => [r.cells[0].innerText, r.cells[2].innerText]));")


def test_rtcm_rates_hold_for_types_sent_every_few_seconds(page):
    """One type every second, another every five: the rates shown stay near
    1 and 0.2 (a rate between two polls reads 0 most of the time for the
    second, and a smoothed one sinks towards 0 between its frames)."""
    frames = frames_by_type(whole_frames(open(RTCM_FILE, "rb").read(), 200000))
    often, seldom = sorted(frames, key=lambda t: -len(frames[t]))[:2]
    with LinkhubRun(start=False, profile=board_profile()) as run:
        caster = Str2strCaster(run.sb).start()
        try:
            start_rover_logged_in(run, caster)
            b = page(run)
            wait_for(lambda: b.driver.find_element(By.ID, "ntrip-state").text == "connected", 20, "connected")
            samples = []
            t0 = time.monotonic()
            for k in range(34):
                caster.feeder.sendall(frames[often][k])
                if k % 5 == 0:
                    caster.feeder.sendall(frames[seldom][k // 5])
                # one frame a second, on the second
                while time.monotonic() < t0 + k + 1:
                    if k >= 24:
                        samples.append(rate_rows(b))
                    time.sleep(0.3)
            b.screenshot("r5-rtcm-rates")
            got_often = [float(s[str(often)]) for s in samples]
            got_seldom = [float(s[str(seldom)]) for s in samples]
            assert all(0.85 <= r <= 1.15 for r in got_often), got_often
            assert all(0.13 <= r <= 0.27 for r in got_seldom), got_seldom
        finally:
            caster.stop()


def test_links_table_stays_inside_its_panel(page):
    profile = board_profile()
    for slot in range(1, 6):
        profile[f"GET,SOCKET{slot}"] = f"#GET,SOCKET{slot},TCP-CLIENT,10.201.123.{slot},6500{slot},0,GNSS-TEXT"
    with LinkhubRun(profile=profile) as run:
        b = page(run, width=1280)
        wait_for(lambda: b.driver.find_element(By.ID, "links").text.count("not connected") == 5, 15,
                 "five slots trying")
        edges = js(b, "const t = document.getElementById('links').closest('table');"
                      "const s = t.closest('section').getBoundingClientRect();"
                      "const th = [...t.querySelectorAll('th')].pop().getBoundingClientRect();"
                      "return [t.getBoundingClientRect().right, th.right, s.right, t.scrollWidth, t.clientWidth];")
        table_right, sent_right, panel_right, _, _ = edges
        b.screenshot("r6-links-1280")
        assert table_right <= panel_right and sent_right <= panel_right, edges
        assert b.console_errors() == []
