"""Time, time zone and voice prompts on the real linkhub: GGA/ZDA set the
clock through the date stand-in only when it is more than 60 s off,
"$PKRM,TIME" in both forms, the time-zone command with its carries, and the
voice prompt's ubus commands with the 2 s send hold-off."""

import datetime as dt
import time

import pytest

import command_record as rec
from clock_lines import gga, utcnow, zda
from linkhub_run import LinkhubRun, app_built, linkhub_built, wait_for

pytestmark = pytest.mark.skipif(not (linkhub_built() and app_built()),
                                reason="app and linkhub are not built")

OK = b"$PKRM,time,ok\r\n"
PENDING = b"@SIC,,GET,TRANSPORTATION.NTRIP.SOURCETABLE,PENDING*FF\r\n\0"


def date_sets(run):
    return [c.args[1] for c in run.sb.calls("date") if c.args[:1] == ["-s"]]


def send_zda(run, t):
    """A GGA of another hour first: a ZDA whose local hour equals the
    system's is taken as right without a look at the minutes."""
    run.board.send_line(gga((utcnow().hour + 5) % 24))
    run.board.send_line(zda(t))


def test_zda_sets_clock_only_when_more_than_a_minute_off():
    with LinkhubRun() as run:
        send_zda(run, utcnow() + dt.timedelta(seconds=20))
        run.board.send_line("#GET,SERIAL,MARK1", checksum=True)   # handled after the ZDA
        wait_for(lambda: rec.get(run.saved_config(), "SERIAL") == "MARK1", 20, "marker saved")
        assert date_sets(run) == []
        assert OK not in run.board.received()

        t = (utcnow() + dt.timedelta(minutes=2)).replace(microsecond=0)
        send_zda(run, t)
        run.sb.wait_calls("date", 1, args=["-s"])
        assert date_sets(run) == [t.strftime("%Y-%m-%d %H:%M:%S")]
        run.board.wait_received(OK)


def test_time_zone_carries_across_year_and_leap_day():
    with LinkhubRun() as run:
        run.board.send_line("#SIC,,set,GNSS.timezone,+8")
        run.board.send_line("#SIC,,set,GNSS.timezone,25")   # out of range: kept at 8
        send_zda(run, dt.datetime(2025, 12, 31, 23, 30))
        run.sb.wait_calls("date", 1, args=["-s", "2026-01-01 07:30:00"])

        # a new time zone shifts the last ZDA time at once
        run.board.send_line("#SIC,,get,GNSS.timezone,OK,-3.5")
        run.sb.wait_calls("date", 1, args=["-s", "2025-12-31 20:00:00"])

        send_zda(run, dt.datetime(2028, 3, 1, 1, 0))
        run.sb.wait_calls("date", 1, args=["-s", "2028-02-29 21:30:00"])
        wait_for(lambda: rec.get(run.saved_config(), "TimeZone_HM") == -3.5, 20, "time zone saved")
        assert rec.get(run.saved_config(), "InitFlag") & 0x80


def test_pkrm_time_both_forms_and_refused_parts():
    with LinkhubRun() as run:
        run.board.send_line("$PKRM,TIME,20261212-153000*00")
        run.sb.wait_calls("date", 1, args=["-s", "2026-12-12 15:30:00"])
        run.board.wait_received(OK)
        run.board.clear_received()
        run.board.send_line("$PKRM,TIME,2027-01-02_03:04:05*00")
        run.sb.wait_calls("date", 1, args=["-s", "2027-01-02 03:04:05"])
        run.board.wait_received(OK)

        run.board.send_line("$PKRM,TIME,2027-01-02_03:0';05*00")   # not digits: refused
        run.board.send_line("$PKRM,TIME,2026121$-153000*00")
        run.board.send_line("$PKRM,TIME,2028-01-01_00:00:00*00")   # marker
        run.sb.wait_calls("date", 1, args=["-s", "2028-01-01 00:00:00"])
        assert len(date_sets(run)) == 3


def test_voice_prompt_commands_in_order_and_send_hold_off():
    with LinkhubRun() as run:
        run.board.send_line("$PKRM,VOICE,1,a'b;reboot*00")   # refused name: only stops
        run.board.send_line("$PKRM,VOICE,1,fix_ok*00")
        start = run.sb.wait_calls("ubus", 1, args=["call", "audio_if", "play_start"])[0]
        # right after the prompt started, a reply to the board is held back
        run.board.send_line("#SIC,,get,TRANSPORTATION.NTRIP.SOURCETABLE")
        calls = [c.args[2:] for c in run.sb.calls("ubus")]
        stop = ["play_stop", "{}"]
        assert calls == [
            stop, stop,
            stop, stop, stop,
            ["vcm_configure", "{ 'direction': 0, 'type' : 0, 'srcdst' : 3, 'priority' : 0, 'dest' : 0}"],
            ["audio_mode_set", '{"param0":0}'],
            ["audio_device_set", "{ 'param0' : 0 }"],
            ["play_start", "{ 'path' : '/data/voice/fix_ok.wav' }"],
        ]
        device_set = [c for c in run.sb.calls("ubus") if c.args[2:3] == ["audio_device_set"]][0]
        assert start.time - device_set.time >= 0.45
        time.sleep(1.0)
        assert PENDING not in run.board.received()
        assert not run.sb.calls("reboot")

        # 2 s after the start, replies go out again
        up = float(run.sb.read_file("/proc/uptime").split()[0])
        time.sleep(max(0.0, start.time + 2.3 - up))
        run.board.send_line("#SIC,,get,TRANSPORTATION.NTRIP.SOURCETABLE")
        run.board.wait_received(PENDING, timeout=10)
