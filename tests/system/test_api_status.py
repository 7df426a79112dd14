"""The read-only status route of the real linkhub in the sandbox: the NTRIP
client's state and correction counters against a str2str caster fed a real
RTCM 3 recording, the alarm when the caster goes, the link slots and module
figures from their records, and device texts that JSON must carry safely."""

import time

import pytest

import command_record as rec
from linkhub_run import LinkhubRun, app_built, linkhub_built, wait_for
from ntrip_peers import Str2strCaster, board_profile, rover_image
from rtcm3 import message_counts, whole_frames
from web_support import RTCM_FILE, http, status

pytestmark = pytest.mark.skipif(not (linkhub_built() and app_built()),
                                reason="app and linkhub are not built")

DF_WITH_CARD = (
    "Filesystem           1K-blocks      Used Available Use% Mounted on\n"
    "/dev/mmcblk0p1        31154688    123456  31031232   0% /media/sdcard\n"
)


def test_corrections_counted_by_bytes_types_and_seconds_then_alarm_when_caster_stops():
    with LinkhubRun(start=False, profile=board_profile()) as run:
        caster = Str2strCaster(run.sb).start()
        try:
            run.sb.write_file("/usrdata/config.ini", rover_image("127.0.0.1", caster.out_port))
            run.sb.set_answer("df", stdout=DF_WITH_CARD)
            run.start()
            first = status(run.sb)
            assert first["ntrip"]["bytes_total"] == 0
            assert first["ntrip"]["last_correction_age_ms"] is None
            assert first["ntrip"]["rtcm"] == []
            assert len(first["ntrip"]["bytes_per_sec_history"]) == 179

            wait_for(lambda: status(run.sb)["ntrip"]["connected"], 15, "NTRIP client streaming")
            s = status(run.sb)
            assert (s["ntrip"]["caster"], s["ntrip"]["port"], s["ntrip"]["mountpoint"]) == \
                ("127.0.0.1", str(caster.out_port), "MNT")
            assert s["ntrip"]["state"] == "streaming" and s["ntrip"]["enabled"]
            assert s["ntrip"]["work_mode"] == "ROVER"
            assert s["alarm"]["mask"] & 0x20 == 0

            data = whole_frames(open(RTCM_FILE, "rb").read(), 60000)
            caster.feed(data, chunk=2048, pause=0.05)
            wait_for(lambda: status(run.sb)["ntrip"]["bytes_total"] == len(data), 20, "all bytes counted")
            s = status(run.sb)
            assert {t["type"]: t["frames"] for t in s["ntrip"]["rtcm"]} == message_counts(data)
            assert [t["type"] for t in s["ntrip"]["rtcm"]] == sorted(message_counts(data))
            assert s["ntrip"]["bytes_per_sec"] > 0
            assert 0 <= s["ntrip"]["last_correction_age_ms"] < 5000
            # Once the current second is complete, the per-second history
            # holds every byte, spread over the seconds the feed took.
            s = wait_for(lambda: (lambda j: j if sum(j["ntrip"]["bytes_per_sec_history"]) == len(data) else None)(
                status(run.sb)), 10, "every byte in the per-second history")
            hist = s["ntrip"]["bytes_per_sec_history"]
            assert sum(1 for v in hist if v) >= 2
            # The card figures the heartbeat's df gave.
            assert s["sd"] == {"total": "31154688", "used": "123456"}
            assert s["module"]["software"]

            # The age grows while nothing comes; the rate falls to 0.
            age = s["ntrip"]["last_correction_age_ms"]
            time.sleep(6)
            s = status(run.sb)
            assert s["ntrip"]["last_correction_age_ms"] >= age + 5000
            assert s["ntrip"]["bytes_per_sec"] == 0

            caster.stop()
            s = wait_for(lambda: (lambda j: j if j["alarm"]["mask"] & 0x20 else None)(status(run.sb)),
                         15, "NTRIP alarm bit")
            assert "Ntrip Client error" in s["alarm"]["text"]
            assert not s["ntrip"]["connected"]
            assert s["ntrip"]["bytes_total"] == len(data)   # counts survive the connection
        finally:
            caster.stop()


def test_link_slots_from_the_configuration_and_device_texts_escaped():
    # The board's answers to the start-up requests set the slots.
    profile = board_profile()
    profile["GET,SOCKET1"] = "#GET,SOCKET1,tcp-client,10.9.8.7,9000,0,GNSS-TEXT"
    profile["GET,SOCKET3"] = "#GET,SOCKET3,UDP-SERVER,,0,7001,GNSS-RAW"
    profile["GET,SOCKET4"] = "#GET,SOCKET4,<b>x</b>,1.2.3.4,1,0,GNSS-TEXT"
    img = bytearray(rover_image("127.0.0.1", 1))
    # A mountpoint with a quote, a backslash, markup, a control byte and a
    # byte past ASCII: still one valid JSON document carrying it all.
    rec.put_text_bytes(img, "NtripMountPoint", b'M"\\<i>\x01\xe9\0')
    with LinkhubRun(config=bytes(img), profile=profile) as run:
        s = wait_for(lambda: (lambda j: j if j["ntrip"]["mountpoint"] and j["links"][2]["port"] else None)(
            status(run.sb)), 10, "NTRIP target and slots set")
        assert s["ntrip"]["mountpoint"] == 'M"\\<i>\x01\xe9'
        links = s["links"]
        assert [l["slot"] for l in links] == [0, 1, 2, 3, 4]
        # An unreachable peer: the slot is trying, so known and not connected.
        s = wait_for(lambda: (lambda j: j if j["links"][0]["connected"] is not None else None)(status(run.sb)),
                     5, "slot 0 trying")
        links = s["links"]
        links[0].pop("alarm")   # the slot's alarm bit reaches the status with the heartbeat
        assert links[0] == {"slot": 0, "mode": "TCP-CLIENT", "host": "10.9.8.7", "port": 9000,
                            "data": "GNSS-TEXT", "connected": False, "bytes_sent": 0}
        assert (links[2]["mode"], links[2]["host"], links[2]["port"]) == ("UDP-SERVER", "", 7001)
        assert links[1]["mode"] == links[3]["mode"] == links[4]["mode"] == "OFF"
        assert links[1]["connected"] is None and links[1]["bytes_sent"] is None
        assert s["caster_upload"]["mountpoint"] == "SIMBASE"   # the board's answer
        assert s["caster_upload"]["enabled"] is False   # ROVER: no local upload

        # Not a read route for anything else: other methods and bodies
        # get the same snapshot, and the static files still answer.
        code, body = http(run.sb, "/api/status", body=b"x=1")
        assert code == 200 and body.startswith(b'{"time_ms":')
        assert http(run.sb, "/no-such-file")[0] == 404
