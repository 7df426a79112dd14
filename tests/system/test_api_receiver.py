"""The receiver and recording parts of "/api/status" on the real linkhub in
the sandbox, with the board simulator printing GGA, GSA, GSV, GST and ZDA:
each solution type as the board changes it, the satellites per system, a
position gone stale when the board falls silent, garbled sentences
ignored, and the recording's file, growth and losses on the simulated card."""

import datetime as dt
import random
import time

import pytest

from boardsim import SKY, nmea_sentences, recording_frame
from linkhub_run import LinkhubRun, app_built, linkhub_built, wait_for
from ntrip_peers import board_profile
from web_support import status

pytestmark = pytest.mark.skipif(not (linkhub_built() and app_built()),
                                reason="app and linkhub are not built")

SYSTEMS = {"GP": "GPS", "GL": "GLONASS", "GA": "Galileo", "GB": "BeiDou"}


def receiver(run):
    return status(run.sb)["receiver"]


def until(run, cond, what, timeout=10):
    """The receiver part once cond(part) holds."""
    return wait_for(lambda: (lambda r: r if cond(r) else None)(receiver(run)), timeout, what)


def test_solution_types_satellites_stale_position_and_garbled_sentences():
    with LinkhubRun(profile=board_profile()) as run:
        first = receiver(run)
        assert (first["fix"], first["stale"], first["position_age_ms"]) == ("none", True, None)

        run.board.set_quality("single")
        run.board.start_nmea(4, kinds="survey")
        for name, quality in (("single", 1), ("dgnss", 2), ("float", 5), ("fixed", 4), ("none", 0)):
            run.board.set_quality(name)
            r = until(run, lambda r: r["fix"] == name and r["quality"] == quality and not r["stale"], name)
            assert 0 <= r["position_age_ms"] < 2000
            if quality:
                assert r["latitude"] == pytest.approx(31.2304, abs=1e-6)
                assert r["longitude"] == pytest.approx(121.4737, abs=1e-6)
                assert r["height"] == pytest.approx(12.3)
                assert r["hdop"] == pytest.approx(0.6)
            if quality in (2, 4, 5):
                assert (r["diff_age_s"], r["station"]) == (1.0, 0)
            else:
                assert (r["diff_age_s"], r["station"]) == (None, None)
            if name == "fixed":
                fixed = r
        # The sky as the board printed it: every satellite of each system,
        # the ones at 15 degrees or more that it tracks in use.
        expect = {SYSTEMS[t]: sats for t, _, sats in SKY}
        assert {s["system"]: (s["in_view"], s["used"]) for s in fixed["systems"]} == {
            name: (len(sats), sum(1 for _, el, _, snr in sats if el >= 15 and snr is not None))
            for name, sats in expect.items()}
        assert fixed["satellites_used"] == sum(s["used"] for s in fixed["systems"])
        shown = {(s["system"], s["prn"]): s for s in fixed["satellites"]}
        assert len(shown) == sum(len(v) for v in expect.values())
        for name, sats in expect.items():
            for prn, el, _, snr in sats:
                s = shown[(name, prn)]
                assert (s["elevation"], s["snr"]) == (el, snr)
                assert 0 <= s["azimuth"] < 360
                assert s["used"] == (el >= 15 and snr is not None)
        assert fixed["sd"] == {"latitude": 0.012, "longitude": pytest.approx(0.011, abs=0.001), "height": 0.024}
        # The solution types one after the other, within the hour.
        kinds = [h["fix"] for h in receiver(run)["fix_history"]]
        assert kinds[-5:] == ["single", "dgnss", "float", "fixed", "none"], kinds

        # Garbled and incomplete sentences change nothing.
        run.board.set_quality("fixed")
        until(run, lambda r: r["fix"] == "fixed", "fixed again")
        run.board.stop_nmea()
        good = nmea_sentences(dt.datetime(2026, 12, 13, 8, 0, 0), kinds=("GGA",), quality=5)[0]
        bad_sum = good[:-4] + ("00" if good[-4:-2] != "00" else "11") + "\r\n"
        cut = good.split(",")
        run.board.send(bad_sum)
        run.board.send(",".join(cut[:9]) + "\r\n")
        run.board.send("$GPGSV,1,1,01,05,95,100,40,1*00\r\n")
        run.board.send(b"$GNGGA,\xff\xfe\x00garbage*ZZ\r\n")
        run.board.send_line("#GET,SERIAL,NV2024144009", checksum=True)   # a later line: the garbage was passed
        wait_for(lambda: "NV2024144009" in run.log_text(), 10, "the line after the garbage handled")
        r = receiver(run)
        assert r["fix"] == "fixed"

        # The board falls silent: the position goes stale, the fix is not
        # shown as current, and its age keeps growing.
        r = until(run, lambda r: r["stale"], "stale position", timeout=10)
        assert r["position_age_ms"] > 5000
        assert r["fix"] == "fixed"   # the last solution, flagged stale
        # the sky is dropped once its report is 15 s old
        until(run, lambda r: r["satellites"] == [] and r["systems"] == [], "sky dropped", timeout=20)



def test_recording_on_with_its_file_growth_and_off_when_the_board_stops():
    with LinkhubRun(profile=board_profile()) as run:
        rec = status(run.sb)["recording"]
        assert (rec["on"], rec["file"], rec["size"], rec["last_loss"]) == (False, "", None, None)
        rng = random.Random(3)
        day = dt.datetime.now(dt.timezone.utc).strftime("%Y%m%d")   # the sandbox runs on UTC
        path = f"/sdcard/{day}/A0B1.MET"
        sent = 0
        seen = []
        t_end = time.monotonic() + 14
        # 2000 bytes a second in frames of 500
        while time.monotonic() < t_end:
            run.board.send(recording_frame(b"A0B1", bytes(rng.randrange(256) for _ in range(500))))
            sent += 500
            time.sleep(0.25)
            seen.append(status(run.sb)["recording"])
        rec = wait_for(lambda: (lambda r: r if r["size"] == sent else None)(status(run.sb)["recording"]), 10,
                       "all written")
        assert rec["on"] and rec["file"] == path
        assert len(run.sb.read_file(path)) == sent
        assert 1500 <= rec["bytes_per_sec"] <= 2500, rec
        assert rec["card_free_bytes"] > 0
        assert (rec["losing"], rec["last_loss"], rec["error"]) == (False, None, None)
        # the size shown grew along the way
        sizes = [r["size"] or 0 for r in seen]
        assert sizes == sorted(sizes) and len(set(sizes)) > 10

        rec = wait_for(lambda: (lambda r: r if not r["on"] else None)(status(run.sb)["recording"]), 10,
                       "recording off")
        assert rec["last_data_age_ms"] >= 5000
        assert rec["size"] == sent


def test_full_card_shows_the_write_error_and_the_loss():
    with LinkhubRun(sdcard=False, start=False, profile=board_profile()) as run:
        run.sb.insert_sdcard(size_mb=1)
        run.start()
        rng = random.Random(5)

        def send(n):
            for _ in range(n):
                run.board.send(recording_frame(b"F00D", bytes(rng.randrange(256) for _ in range(1000))))
                time.sleep(0.02)
        send(3)
        wait_for(lambda: status(run.sb)["recording"]["size"] == 3000, 10, "first frames written")
        run.sb.run(["sh", "-c", "cat /dev/zero > /sdcard/filler"])
        send(40)
        rec = wait_for(lambda: (lambda r: r if r["losing"] else None)(status(run.sb)["recording"]), 20,
                       "loss shown")
        assert rec["on"]
        assert rec["last_loss"]["text"].startswith("recording stalled, raw data lost: ")
        assert "No space left on device" in rec["error"]["text"], rec["error"]
        assert rec["card_free_bytes"] == 0

        run.sb.run(["rm", "/sdcard/filler"], check=True)
        send(2)
        rec = wait_for(lambda: (lambda r: r if not r["losing"] else None)(status(run.sb)["recording"]), 20,
                       "recording resumed")
        assert rec["last_loss"]["text"].startswith("recording resumed, ")
        assert rec["error"] is None
