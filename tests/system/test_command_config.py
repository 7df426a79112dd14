"""The board's configuration replies and SIC messages on the real linkhub:
each changes exactly its fields of the saved /usrdata/config.ini, errors and
partial parses included; the keywords' side effects on the stand-ins."""

import datetime as dt

import pytest

import command_record as rec
from boardsim import with_checksum
from linkhub_run import CONFIG, LinkhubRun, app_built, linkhub_built, wait_for

pytestmark = pytest.mark.skipif(not (linkhub_built() and app_built()),
                                reason="app and linkhub are not built")


def base_image():
    img = bytearray(rec.SIZE)
    rec.put_socket(img, 4, IP="10.0.0.1", Port_Local=7)
    rec.put(img, "NtripHost", "old.host")
    rec.put(img, "InitFlag", 255)
    rec.put(img, "InitCompleteFlag", 255)
    return bytes(img)


def wait_saved(run, want, timeout=20):
    try:
        wait_for(lambda: run.sb.read_file(CONFIG) == bytes(want), timeout, "record saved")
    except TimeoutError:
        got = run.sb.read_file(CONFIG)
        raise AssertionError(f"saved record differs in {rec.diff(got, want)}")


def send_all(run, lines):
    for line in lines:
        if isinstance(line, bytes):
            run.board.send(line)
        else:
            run.board.send_line(line, checksum=line.startswith("#") and "*" not in line
                                and not line[1:4].upper() in ("SIC", "CAR"))


# (line as the board sends it, changes to the expected record)
DEVICE_KEYWORDS = [
    ("#SET,SERIAL,NV2024144001", lambda i: (rec.put(i, "SERIAL", "NV2024144001"), rec.or_flag(i, 0x08))),
    ("#GET,PID,P5-RTK", lambda i: (rec.put(i, "PID", "P5-RTK"), rec.or_flag(i, 0x20))),
    ("#GET,VERSION,GB100,R4.10Build5", lambda i: rec.put(i, "APP_VER", "R4.10Build5")),
    ("#set,mode,base", lambda i: (rec.put(i, "WorkMode", 2), rec.or_flag(i, 0x01))),
    ("#GET,DATALINK,network", lambda i: (rec.put(i, "DataLink", 16), rec.or_flag(i, 0x02))),
    ("#GET,SOCKET2,TCP-CLIENT,192.168.1.9,2101,6000,GNSS-TEXT",
     lambda i: (rec.put_socket(i, 1, Type_Mode="TCP-CLIENT", IP="192.168.1.9", Port_Remote=2101,
                               Port_Local=6000, Type_Data="GNSS-TEXT"), rec.or_flag(i, 0x04))),
    # empty IP and local port keep the old values
    ("#GET,SOCKET5,UDP,,9000,,GNSS-RAW",
     lambda i: rec.put_socket(i, 4, Type_Mode="UDP", Port_Remote=9000, Type_Data="GNSS-RAW")),
    ("#GET,SOCKET6,TCP,1.2.3.4,1,2,GNSS-TEXT", lambda i: None),
    ("#GET,NETWORK.CONNECTTYPE,CLOUD", lambda i: (rec.put(i, "ConnectType", 1), rec.or_flag(i, 0x40))),
    # the host stops at '-': transport set, host partly written
    ("#SET,NETWORK,NTRIP,ab-cd,2101,MP",
     lambda i: (rec.put(i, "NetMode", 2), rec.put(i, "NtripHost", "ab"))),
    ("#SET,DIFFERENTIALSOURCE,SOCKET3", lambda i: rec.put(i, "DifferentialSource", "SOCKET3")),
    ("#SET,DIFFERENTIALSOURCE,ABCDEFGHIJKLMNOPQ", lambda i: None),   # too long: refused
    ("#SET,MODE,ROVER*00", lambda i: None),                         # bad checksum
    ("#SET,CAMERA,AIM,ON", lambda i: rec.put(i, "AimStreamOn", 1)),
]

SIC_AND_NTRIP = [
    ("#SET,NTRIPCLIENT,ENABLE,caster.example.com,2101,MP01,alice,secret,inter'net;reboot,u1,p1",
     lambda i: (rec.put(i, "NtripClientEnable", 1), rec.put(i, "NtripHost", "caster.example.com"),
                rec.put(i, "NtripPort", "2101"), rec.put(i, "NtripMountPoint", "MP01"),
                rec.put(i, "NtripUsrPwd", "alice:secret"), rec.put(i, "NtripUsrPwd2", "alice:secret"),
                rec.put(i, "apn", "inter'net;reboot"), rec.put(i, "apn_user", "u1"),
                rec.put(i, "apn_pass", "p1"))),
    # same APN texts as the last applied ones: no second uci round
    ("#SET,NTRIPSERVER,ENABLE", lambda i: rec.put(i, "NtripServerEnable", 1)),
    ("#SIC,,set,DEVICE.sys_mode,STATIC", lambda i: (rec.put(i, "WorkMode", 4), rec.put(i, "WorkModeKnown", 1))),
    ("@SIC,,get,DEVICE.cur_datalink,OK,uhf_net",
     lambda i: (rec.put(i, "DataLink", 128), rec.put(i, "DataLinkKnown", 1))),
    ("#CAR,,set,NETWORK.CONNECTTYPE,RADIDU", lambda i: (rec.put(i, "ConnectType", 2), rec.or_flag(i, 0x40))),
    ("#SIC,,set,NETWORK.allpara,R2|a|b|c|modegsm|modevrs|cors-2.example.org|8002|RTCM3|bob:pw|cmnet|au|ap"
     "|x|y|z|8.8.8.8|w|v",
     lambda i: (rec.put(i, "AllPara0", "R2"), rec.put(i, "NetMode", 1),
                rec.put(i, "NtripHost", "cors-2.example.org"), rec.put(i, "NtripPort", "8002"),
                rec.put(i, "NtripMountPoint", "RTCM3"), rec.put(i, "NtripUsrPwd", "bob:pw"),
                rec.put(i, "NtripUsrPwd2", "bob:pw"), rec.put(i, "apn", "cmnet"), rec.put(i, "apn_user", "au"),
                rec.put(i, "apn_pass", "ap"), rec.put(i, "ConnectType", 0))),
    ("#SIC,,set,GNSS.timezone,+8", lambda i: (rec.put(i, "TimeZone_HM", 8.0), rec.or_flag(i, 0x80))),
    ("#SIC,,set,GNSS.timezone,25", lambda i: None),   # out of range
    ("#SIC,,set,DEVICE.sys_mode,walk", lambda i: None),
]


@pytest.mark.parametrize("lines", [DEVICE_KEYWORDS, SIC_AND_NTRIP], ids=["device-keywords", "sic-and-ntrip"])
def test_lines_change_exactly_their_fields(lines):
    with LinkhubRun(config=base_image()) as run:
        want = rec.loaded(base_image())
        wait_saved(run, want)
        send_all(run, [line for line, _ in lines])
        for _, change in lines:
            change(want)
        wait_saved(run, want)
        if lines is SIC_AND_NTRIP:
            # the APN reached uci as one quoted word per option, once
            uci = [c.args for c in run.sb.calls("uci")]
            assert ["set", "wan_default.default.apn=inter'net;reboot"] in uci
            assert ["set", "wan_default.default.usr_4g=u1"] in uci
            assert uci.count(["commit", "wan_default"]) == 1
            assert not run.sb.calls("reboot")


def test_caster_source_table_and_start_only_when_not_running():
    with LinkhubRun(config=base_image()) as run:
        run.sb.set_answer("/bin/ntripcaster", script="sleep 1000")   # keeps running once started
        run.board.send_line("#SET,NTRIPCASTER,ENABLE,2101,BASE01", checksum=True)
        run.sb.wait_calls("/bin/ntripcaster", 1)
        table = run.sb.read_file("/tmp/sourcetable.dat")
        assert len(table) == 256
        text = table.rstrip(b"\0")
        assert text.startswith(b"STR;BASE01;BASE01;RTCM 3.2;") and text.endswith(b";9600;")
        wait_for(lambda: run.sb.pids("ntripcaster"), 5, "caster running")

        run.board.send_line("#SET,NTRIPCASTER,ENABLE,2102,BASE02", checksum=True)
        wait_for(lambda: b"BASE02" in run.sb.read_file("/tmp/sourcetable.dat"), 5, "new source table")
        want = rec.loaded(base_image())
        rec.put(want, "CasterEnable", 1)
        rec.put(want, "CasterPort", "2102")
        rec.put(want, "CasterMountPoint", "BASE02")
        rec.or_flag(want, 0x10)
        wait_saved(run, want)
        assert len(run.sb.calls("/bin/ntripcaster")) == 1

        # a port that is not digits abandons the rest of the line; the
        # enable value before it stays
        run.board.send_line("#SET,NTRIPCASTER,DISABLE,21x2,BASE03", checksum=True)
        rec.put(want, "CasterEnable", 0)
        wait_saved(run, want)
        assert b"BASE02" in run.sb.read_file("/tmp/sourcetable.dat")


def test_country_code_reply_and_nothing_for_latitude_91():
    with LinkhubRun(config=base_image(), start=False) as run:
        run.sb.set_answer("/usr/bin/geocoder/geocoder",
                          script='case "$1" in 22.*) echo CN,156 ;; *) echo no-code ;; esac')
        run.start()
        run.board.send_line("#GET,COUNTRYCODE,22.5,113.9", checksum=True)
        want = with_checksum("$GET,COUNTRYCODE,22.500,113.900,CN,OK")[1:].encode() + b"\r\n"
        run.board.wait_received(want, timeout=10)
        calls = run.sb.calls("/usr/bin/geocoder/geocoder")
        assert [c.args for c in calls] == [["22.500", "113.900"]]

        run.board.send_line("#GET,COUNTRYCODE,-33.9,18.4", checksum=True)
        want = with_checksum("$GET,COUNTRYCODE,-33.900,18.400,,ERROR")[1:].encode() + b"\r\n"
        run.board.wait_received(want, timeout=10)

        run.board.clear_received()
        run.board.send_line("#GET,COUNTRYCODE,91,10", checksum=True)
        run.board.send_line("#GET,SERIAL,AFTER91", checksum=True)
        want_img = rec.loaded(base_image())
        rec.put(want_img, "SERIAL", "AFTER91")
        rec.or_flag(want_img, 0x08)
        wait_saved(run, want_img)
        assert b"COUNTRYCODE" not in run.board.received()
        assert len(run.sb.calls("/usr/bin/geocoder/geocoder")) == 2


def test_direct_link_mode_holds_replies_until_the_board_speaks_again():
    def far_zda():
        # another hour in the GGA, so the ZDA is not taken as matching the clock
        now = dt.datetime.now(dt.timezone.utc)
        run.board.send_line(with_checksum(f"$GNGGA,{(now.hour + 5) % 24:02d}0000.00,,,,,0,00,,,M,,M,,"))
        run.board.send_line(with_checksum("$GNZDA,120000.00,01,01,2030,00,00"))

    with LinkhubRun(config=base_image()) as run:
        run.board.send_line("#SIC,,set,DEVICE.directlink")
        far_zda()
        run.sb.wait_calls("date", 1, args=["-s", "2030-01-01 12:00:00"])
        run.board.send_line("$GNGSV,1,1,00")   # NMEA does not end direct-link mode
        far_zda()
        run.sb.wait_calls("date", 2, args=["-s", "2030-01-01 12:00:00"])
        assert b"$PKRM,time,ok" not in run.board.received()

        run.board.send_line("#GET,SERIAL,BACK", checksum=True)   # a reply ends it
        far_zda()
        run.board.wait_received(b"$PKRM,time,ok\r\n")
