"""Ephemeris logs the real recording lacks, built from known values and
decoded back by the real binary: decoded logs (7, 1047, 1122, 723) and raw
broadcast messages (41, 1331, 412, 792)."""
import datetime
import math
import struct

import pytest

from rnxlogs import (bds_d1_blocks, bds_d2_blocks, bds_values, bdsephemeris, frame, galephemeris_body, glo_strings,
                     lnav_subframes, lnav_values, nav_number, outputs, qzss_subframes, read_nav, run_rnxconv)

GPS0 = datetime.datetime(1980, 1, 6)
BDT0 = datetime.datetime(2006, 1, 1)
GST0 = datetime.datetime(1999, 8, 22)
LEAP_2024 = 18


def calendar(origin, week, seconds):
    t = origin + datetime.timedelta(weeks=week, seconds=seconds)
    return (t.year, t.month, t.day, t.hour, t.minute, t.second)


def nav_records(tmp_path, *logs):
    src = tmp_path / "eph.gps"
    src.write_bytes(b"".join(logs))
    r = run_rnxconv(src)
    assert r.returncode == 0, r.stderr
    nav = outputs(src)[1]
    assert all(len(l) <= 80 for l in nav.read_text().splitlines())
    return read_nav(nav)


def assert_values(got, expected):
    assert len(got) == len(expected), (got, expected)
    for k, (text, want) in enumerate(zip(got, expected)):
        if want is None:
            assert text == "", k
            continue
        value = nav_number(text)
        assert math.isclose(value, want, rel_tol=5.01e-12, abs_tol=1e-300), (k, text, want)


ORBIT = dict(Toe=309600.0, A=26560000.0 ** 1, D_N=4.5e-9, M0=-1.25, Ecc=0.0123, w=0.75, Cuc=-1.5e-6, Cus=7.25e-6,
             crc=212.5, crs=-33.75, cic=1.1e-7, cis=-2.2e-7, I0=0.96, IDOT=-3.3e-10, O0=2.1, Odot=-8.1e-9)
ORBIT_KEYS = list(ORBIT)


def test_gpsephem(tmp_path):
    clock = dict(toc=309600.0, tgd=-1.1e-8, af0=1.25e-4, af1=-2.5e-12, af2=0.0)
    body = struct.pack("<IdIIIII16dI5dIdd", 7, 302424.0, 0, 88, 88, 2300, 2300, *ORBIT.values(), 497,
                       *clock.values(), 0, 0.0, 6.25)
    (rec,) = nav_records(tmp_path, frame(7, body))
    assert rec[0] == "G07"
    assert rec[1] == calendar(GPS0, 2300, 309600)
    o = ORBIT
    assert_values(rec[2], [1.25e-4, -2.5e-12, 0.0, 88, o["crs"], o["D_N"], o["M0"], o["Cuc"], o["Ecc"], o["Cus"],
                           math.sqrt(o["A"]), o["Toe"], o["cic"], o["O0"], o["cis"], o["I0"], o["crc"], o["w"],
                           o["Odot"], o["IDOT"], 0, 2300, 0, 2.5, 0, -1.1e-8, 497, 302424.0, 26])


def test_bd2ephem(tmp_path):
    clock = dict(toc=309600.0, tgd1=2.1e-9, tgd2=-3.2e-9, af0=-2.5e-4, af1=1.5e-11, af2=0.0)
    body = struct.pack("<IdIIIII16dI6dIdd", 12, 302400.0, 1, 5, 5, 2300, 2300, *ORBIT.values(), 9,
                       *clock.values(), 0, 0.0, 4.0)
    (rec,) = nav_records(tmp_path, frame(1047, body))
    assert rec[0] == "C12"
    assert rec[1] == calendar(BDT0, 2300 - 1356, 309600)
    o = ORBIT
    assert_values(rec[2], [-2.5e-4, 1.5e-11, 0.0, 5, o["crs"], o["D_N"], o["M0"], o["Cuc"], o["Ecc"], o["Cus"],
                           math.sqrt(o["A"]), o["Toe"], o["cic"], o["O0"], o["cis"], o["I0"], o["crc"], o["w"],
                           o["Odot"], o["IDOT"], None, 944, 2.0, 1, 2.1e-9, -3.2e-9, 302400.0, 9])


def test_galephemeris_writes_fnav_and_inav_records(tmp_path):
    body, orbit = galephemeris_body(1, 1)
    week, ms = 2300, 302412345
    recs = nav_records(tmp_path, frame(1122, body, week=week, ms=ms))
    assert [r[0] for r in recs] == ["E11", "E11"]
    assert recs[0][1] == recs[1][1] == calendar(GST0, week - 1024, 309600)
    common = [77, orbit[8], orbit[1], orbit[2], orbit[5], orbit[3], orbit[6], orbit[0], 309600, orbit[9],
              orbit[13], orbit[10], orbit[11], orbit[7], orbit[4], orbit[14], orbit[12]]
    sisa = 2.0 + 7 * 0.16
    assert_values(recs[0][2], [1.5e-3, -2.5e-12, 0.0] + common +
                  [258, week, sisa, 2 * 16 + 0 * 8, 2.3e-9, 0.0, 302412])
    assert_values(recs[1][2], [1.75e-3, -3.5e-12, 0.0] + common +
                  [512, week, sisa, 3 * 128 + 1 * 64 + 1 * 2 + 1, 2.3e-9, 2.7e-9, 302412])


@pytest.mark.parametrize("fnav, inav, count", [(1, 0, 1), (0, 1, 1), (0, 0, 0)])
def test_galephemeris_sources(tmp_path, fnav, inav, count):
    body, _ = galephemeris_body(fnav, inav)
    recs = nav_records(tmp_path, frame(1122, body))
    assert len(recs) == count
    if count:
        assert nav_number(recs[0][2][20]) == (258 if fnav else 512)


def test_gloephem(tmp_path):
    e_time = (3 * 86400 + 36000) * 1000  # Wednesday 10:00:00 GPS
    t_offset = 10800 - LEAP_2024         # GLONASS minus GPS time
    tk = 13 * 3600 + 15 * 60             # Moscow time of day of the frame
    values = [1.2e7, -2.3e7, 4.5e6, 1500.5, -2500.25, 300.125, 9.3e-7, -1.86e-6, 0.0, 1.25e-4, -2.8e-9, 1.8e-12]
    body = struct.pack("<HHHHIIHxxII12dIIIII", 45, 2, 1, 2300, e_time, t_offset, 0, 0, 4 | 1, *values, tk, 0, 0,
                       3, 0)
    (rec,) = nav_records(tmp_path, frame(723, body))
    assert rec[0] == "R08"
    assert rec[1] == calendar(GPS0, 2300, e_time // 1000 - LEAP_2024)
    tof = 3 * 86400 + tk - t_offset - LEAP_2024
    px, py, pz, vx, vy, vz, ax, ay, az, tau, dtau, gamma = values
    assert_values(rec[2], [-tau, gamma, tof, px / 1e3, vx / 1e3, ax / 1e3, 1, py / 1e3, vy / 1e3, ay / 1e3, -5,
                           pz / 1e3, vz / 1e3, az / 1e3, 3])


LNAV = dict(tow=302400, week10=2300 % 1024, ura=3, health=5, iodc=0x155, tgd=-5, toc=309600, af2=3, af1=-1234,
            af0=-123456, iode=0x55, crs=-1000, deln=12345, M0=-123456789, cuc=-2345, e=12345678, cus=3456,
            sqrtA=2702000000, toe=309600, cic=-12, OMG0=987654321, cis=45, i0=654321987, crc=7000, omg=-87654321,
            OMGd=-12345, idot=-321)


def raw_lnav_log(msg_id, prn, fields, **kw):
    return frame(msg_id, struct.pack("<III", prn, 0, 0) + lnav_subframes(fields, **kw))


def lnav_expected(fields, week, transmission):
    v = lnav_values(fields)
    return [v["af0"], v["af1"], v["af2"], v["iode"], v["crs"], v["deln"], v["M0"], v["cuc"], v["e"], v["cus"],
            v["sqrtA"], v["toe"], v["cic"], v["OMG0"], v["cis"], v["i0"], v["crc"], v["omg"], v["OMGd"], v["idot"],
            0, week, 0, 7, v["health"], v["tgd"], v["iodc"], transmission, 0]


def test_gps_raw_ephemeris(tmp_path):
    (rec,) = nav_records(tmp_path, raw_lnav_log(41, 9, LNAV))
    assert rec[0] == "G09"
    assert rec[1] == calendar(GPS0, 2300, 309600)
    assert_values(rec[2], lnav_expected(LNAV, 2300, 302400))


@pytest.mark.parametrize("change, kw", [
    ({}, {"iode3": 0x56}),            # subframe 3 IODE differs
    ({"iodc": 0x156}, {}),            # IODE differs from the low bits of IODC
    ({}, {"sfids": (1, 2, 4)}),       # not subframes 1, 2, 3
])
def test_gps_raw_ephemeris_inconsistent_writes_nothing(tmp_path, change, kw):
    assert nav_records(tmp_path, raw_lnav_log(41, 9, dict(LNAV, **change), **kw)) == []


def test_gps_raw_ephemeris_week_follows_toe(tmp_path):
    late = dict(LNAV, tow=6000, toe=590400, toc=590400)  # toe more than half a week after the TOW
    early = dict(LNAV, tow=600000, toe=1200, toc=1200)
    recs = nav_records(tmp_path, raw_lnav_log(41, 9, late), raw_lnav_log(41, 9, early))
    assert recs[0][1] == calendar(GPS0, 2299, 590400)
    assert nav_number(recs[0][2][21]) == 2299
    assert recs[1][1] == calendar(GPS0, 2301, 1200)


def test_qzss_raw_ephemeris(tmp_path):
    fields = dict(LNAV, iode=0x44)  # no consistency check for QZSS
    recs = nav_records(tmp_path, raw_lnav_log(1331, 193, fields), raw_lnav_log(1331, 2, fields))
    assert [r[0] for r in recs] == ["J01", "J02"]
    assert_values(recs[0][2], lnav_expected(fields, 2300, fields["toe"]))


BDS = dict(sow=302394, satH1=1, aodc=5, ura=2, week=944, toe=302400, tgd1=-20, tgd2=30, a2=-3, a0=-1234567,
           a1=23456, aode=7, deln=1234, cuc=-23456, M0=-1234567890, e=1234567, cus=23456, crc=-12345, crs=23456,
           sqrtA=2702000000, i0=654321987, cic=-1234, OMGd=-23456, cis=4321, idot=-1234, OMG0=987654321,
           omg=-87654321)


def bds_expected(fields, log_week, log_sow):
    v = bds_values(fields)
    return [v["a0"], v["a1"], v["a2"], v["aode"], v["crs"], v["deln"], v["M0"], v["cuc"], v["e"], v["cus"],
            v["sqrtA"], v["toe"], v["cic"], v["OMG0"], v["cis"], v["i0"], v["crc"], v["omg"], v["OMGd"], v["idot"],
            None, log_week, 5, v["satH1"], v["tgd1"], v["tgd2"], log_sow - 14, v["aodc"]]


@pytest.mark.parametrize("prn, blocks", [(10, bds_d1_blocks), (3, bds_d2_blocks), (59, bds_d2_blocks)])
def test_beidou_raw_ephemeris(tmp_path, prn, blocks):
    log = frame(412, struct.pack("<III", prn, 944, 302410) + blocks(BDS))
    (rec,) = nav_records(tmp_path, log)
    assert rec[0] == f"C{prn:02d}"
    assert rec[1] == calendar(BDT0, 944, 302400)
    assert_values(rec[2], bds_expected(BDS, 944, 302410))


@pytest.mark.parametrize("prn, blocks, change", [
    (10, bds_d2_blocks, {}),             # D2 pages for a D1 satellite
    (3, bds_d1_blocks, {}),              # D1 subframes for a GEO satellite
    (10, bds_d1_blocks, {"toe": 302408}),  # toc differs from toe
])
def test_beidou_raw_ephemeris_inconsistent_writes_nothing(tmp_path, prn, blocks, change):
    fields = dict(BDS, **change)
    data = bytearray(blocks(fields))
    if "toe" in change:  # keep the clock epoch of subframe 1 at the old toe
        data[:40] = blocks(BDS)[:40]
    log = frame(412, struct.pack("<III", prn, 944, 302410) + bytes(data))
    assert nav_records(tmp_path, log) == []


def test_glonass_raw_ephemeris(tmp_path):
    f = dict(tk_h=13, tk_m=30, tk_30=1, Bn=4, tb=50, gamma=-123, tau=-45678, dtau=3, En=7, slot=8,
             x=12345678, vx=-1234567, ax=3, y=-23456789, vy=2345678, ay=-2, z=3456789, vy_=0, vz=-345678, az=1)
    ref_ms = (2 * 86400 + 36000) * 1000 + LEAP_2024 * 1000  # Tuesday 10:00:00 UTC
    body = struct.pack("<HHIIII", 45, 9, 0, 2300, ref_ms, 4) + b"".join(glo_strings(f))
    (rec,) = nav_records(tmp_path, frame(792, body))
    assert rec[0] == "R08"
    assert rec[1] == calendar(GPS0, 2300, 2 * 86400 + 36000)
    tk = 13 * 3600 + 30 * 60 + 30
    p = lambda n: 2.0 ** n
    assert_values(rec[2], [45678 * p(-30), -123 * p(-40), 2 * 86400 + tk - 10800,
                           f["x"] * p(-11), f["vx"] * p(-20), f["ax"] * p(-30), 1,
                           f["y"] * p(-11), f["vy"] * p(-20), f["ay"] * p(-30), 2,
                           f["z"] * p(-11), f["vz"] * p(-20), f["az"] * p(-30), 7])


def test_glonass_raw_ephemeris_needs_four_strings(tmp_path):
    f = dict(tk_h=1, tk_m=0, tk_30=0, Bn=0, tb=1, gamma=0, tau=0, dtau=0, En=0, slot=1, x=1, vx=1, ax=0, y=1,
             vy=1, ay=0, z=1, vz=1, az=0)
    body = struct.pack("<HHIIII", 38, 7, 0, 2300, 1000, 3) + b"".join(glo_strings(f)[:3])
    assert nav_records(tmp_path, frame(792, body)) == []


def glo_raw_body(week):
    f = dict(tk_h=13, tk_m=30, tk_30=1, Bn=4, tb=50, gamma=-123, tau=-45678, dtau=3, En=7, slot=8, x=12345678,
             vx=-1234567, ax=3, y=-23456789, vy=2345678, ay=-2, z=3456789, vz=-345678, az=1)
    return struct.pack("<HHIIII", 45, 9, 0, week, 208818000, 4) + b"".join(glo_strings(f))


def gps_ephem_body(week):
    return struct.pack("<IdIIIII16dI5dIdd", 7, 302424.0, 0, 88, 88, week, week, *ORBIT.values(), 497, 309600.0,
                       0.0, 1.25e-4, 0.0, 0.0, 0, 0.0, 6.25)


def bd2_ephem_body(week):
    return struct.pack("<IdIIIII16dI6dIdd", 7, 302424.0, 0, 3, 3, week, week, *ORBIT.values(), 3, 309600.0, 0.0,
                       0.0, 1.25e-4, 0.0, 0.0, 0, 0.0, 6.25)


@pytest.mark.parametrize("msg_id, body", [
    (7, gps_ephem_body(0x7FFFFFFF)),    # epoch in the year 41 million
    (7, gps_ephem_body(0x80000000)),    # the week taken as negative
    (1047, bd2_ephem_body(0xFFFFFFFF)),
    (412, struct.pack("<III", 10, 0xFFFFFFFF, 302410) + bds_d1_blocks(BDS)),
    (792, glo_raw_body(0x7FFFFFFF)),
], ids=["gps", "gps-negative", "bd2", "bds-raw", "glonass-raw"])
def test_epoch_beyond_four_digit_years_writes_no_record(tmp_path, msg_id, body):
    """A week that puts the epoch outside years 0-9999 cannot be written in the
    record's I4 year field: the record is left out, the next log still converts."""
    src = tmp_path / "eph.gps"
    src.write_bytes(frame(msg_id, body) + frame(7, gps_ephem_body(2300)))
    r = run_rnxconv(src)
    assert r.returncode == 0, r.stderr
    nav = outputs(src)[1]
    assert all(len(l) <= 80 for l in nav.read_text().splitlines())
    assert [(rec[0], rec[1]) for rec in read_nav(nav)] == [("G07", calendar(GPS0, 2300, 309600))]


def gal_body(iod=77, fnav_toc=309600, inav_toc=309600, toe=309600):
    body = bytearray(galephemeris_body(1, 1)[0])
    struct.pack_into("<II", body, 20, iod, toe)
    struct.pack_into("<I", body, 148, fnav_toc)
    struct.pack_into("<I", body, 176, inav_toc)
    return bytes(body)


def gps_ephem(prn=7, iode=88, toe=309600.0, toc=309600.0, tow=302424.0, week=2300):
    orbit = dict(ORBIT, Toe=toe)
    return frame(7, struct.pack("<IdIIIII16dI5dIdd", prn, tow, 0, iode, iode, week, week, *orbit.values(), 497,
                                toc, 0.0, 1.25e-4, 0.0, 0.0, 0, 0.0, 6.25))


def bd2_ephem(toe=309600.0, toc=309600.0):
    orbit = dict(ORBIT, Toe=toe)
    return frame(1047, struct.pack("<IdIIIII16dI6dIdd", 12, 302400.0, 1, 5, 5, 2300, 2300, *orbit.values(), 9,
                                   toc, 2.1e-9, -3.2e-9, -2.5e-4, 1.5e-11, 0.0, 0, 0.0, 4.0))


@pytest.mark.parametrize("log, sats, epochs", [
    (gps_ephem(toc=309584.0), ["G07"], [calendar(GPS0, 2300, 309584)]),
    (gps_ephem(toe=0.0, toc=604784.0), ["G07"], [calendar(GPS0, 2299, 604784)]),   # toc in the week before
    (gps_ephem(toe=604784.0, toc=0.0), ["G07"], [calendar(GPS0, 2301, 0)]),        # toc in the week after
    (raw_lnav_log(41, 9, dict(LNAV, toc=309584)), ["G09"], [calendar(GPS0, 2300, 309584)]),
    (raw_lnav_log(1331, 2, dict(LNAV, toc=309584)), ["J02"], [calendar(GPS0, 2300, 309584)]),
    (bd2_ephem(toc=309584.0), ["C12"], [calendar(BDT0, 944, 309584)]),
    (frame(1122, gal_body(fnav_toc=309000, inav_toc=309300), week=2300, ms=302412345), ["E11", "E11"],
     [calendar(GST0, 2300 - 1024, 309000), calendar(GST0, 2300 - 1024, 309300)]),
], ids=["gpsephem", "gpsephem-week-before", "gpsephem-week-after", "gps-raw", "qzss-raw", "bd2ephem", "galileo"])
def test_record_epoch_is_the_clock_reference_time(tmp_path, log, sats, epochs):
    """A navigation record's epoch is its clock's reference time (Toc), which
    may differ from the orbit's (Toe, still written in the third orbit line)."""
    recs = nav_records(tmp_path, log)
    assert [(r[0], r[1]) for r in recs] == list(zip(sats, epochs))


def issue_cases():
    glo = lambda tk: frame(723, struct.pack("<HHHHIIHxxII12dIIIII", 45, 2, 1, 2300, (3 * 86400 + 36000) * 1000,
                                            10800 - LEAP_2024, 0, 0, 0, *([1.0] * 12), tk, 0, 0, 3, 0))
    bds = frame(412, struct.pack("<III", 10, 944, 302410) + bds_d1_blocks(BDS))
    gal = frame(1122, gal_body(), week=2300, ms=302412345)
    return [
        ("repeated log", [gps_ephem()] * 3, [("G07", 88)]),
        ("new issue number", [gps_ephem(), gps_ephem(iode=89), gps_ephem()], [("G07", 88), ("G07", 89)]),
        ("new reference time", [gps_ephem(), gps_ephem(toe=316800.0, toc=316800.0)], [("G07", 88), ("G07", 88)]),
        ("other satellite", [gps_ephem(), gps_ephem(prn=8)], [("G07", 88), ("G08", 88)]),
        ("decoded then raw", [gps_ephem(prn=9, iode=0x55), raw_lnav_log(41, 9, LNAV)], [("G09", 0x55)]),
        ("galileo sources", [gal, gal, frame(1122, gal_body(iod=78), week=2300, ms=302412345)],
         [("E11", 77), ("E11", 77), ("E11", 78), ("E11", 78)]),
        ("beidou raw", [bds, bds], [("C10", 7)]),
        ("glonass", [glo(13 * 3600), glo(13 * 3600 + 30)], [("R08", 0)]),
    ]


@pytest.mark.parametrize("logs, expected", [c[1:] for c in issue_cases()], ids=[c[0] for c in issue_cases()])
def test_each_issue_of_an_ephemeris_is_written_once(tmp_path, logs, expected):
    """Receivers log the same ephemeris again and again: a satellite's issue
    (reference time and issue number; Galileo F/NAV and I/NAV apart) is
    written once, from its first log; every other record is kept."""
    recs = nav_records(tmp_path, *logs)
    issue = lambda r: 0 if r[0][0] == "R" else int(nav_number(r[2][3]))
    assert [(r[0], issue(r)) for r in recs] == expected
    if expected == [("G09", 0x55)]:
        assert nav_number(recs[0][2][28]) == 26  # the decoded log's fit interval: the first one kept
    if expected == [("R08", 0)]:
        assert nav_number(recs[0][2][2]) == 3 * 86400 + 13 * 3600 - 10800  # the first log's frame time


BDSEPH = dict(ura=2.0, health=1, tgd1=2.1e-9, tgd2=-3.2e-9, aodc=9, toc=309600, a0=-2.5e-4, a1=1.5e-11, a2=0.0,
              aode=5, toe=309600, sqrtA=5282.625, e=0.0123, omg=0.75, deln=4.5e-9, M0=-1.25, OMG0=2.1,
              OMGd=-8.1e-9, i0=0.96, idot=-3.3e-10, cuc=-1.5e-6, cus=7.25e-6, crc=212.5, crs=-33.75, cic=1.1e-7,
              cis=-2.2e-7)


def bdsephemeris_expected(f, week, transmission):
    return [f["a0"], f["a1"], f["a2"], f["aode"], f["crs"], f["deln"], f["M0"], f["cuc"], f["e"], f["cus"],
            f["sqrtA"], f["toe"], f["cic"], f["OMG0"], f["cis"], f["i0"], f["crc"], f["omg"], f["OMGd"], f["idot"],
            None, week, f["ura"], f["health"], f["tgd1"], f["tgd2"], transmission, f["aodc"]]


@pytest.mark.parametrize("prn", [12, 1, 59])  # MEO and GEO alike
def test_bdsephemeris(tmp_path, prn):
    """The decoded BeiDou ephemeris of current receivers (log 1696): BeiDou
    week and times, the record dated by Toc; transmission time = the log's GPS
    time less 14 s, in seconds of the BeiDou week."""
    log = bdsephemeris(prn, 944, dict(BDSEPH, toc=309584), week=2300, ms=302424500)
    (rec,) = nav_records(tmp_path, log)
    assert rec[0] == f"C{prn:02d}"
    assert rec[1] == calendar(BDT0, 944, 309584)
    assert_values(rec[2], bdsephemeris_expected(dict(BDSEPH, toc=309584), 944, 302424.5 - 14))


def test_qzss_raw_subframes_are_gathered_per_satellite(tmp_path):
    """QZSS raw subframes (log 1330) come one per log, interleaved between
    satellites and with subframes 4 and 5: each satellite's subframes 1-3 make
    its record, once; a set caught in the middle of an issue change waits
    for the subframes of the new issue."""
    old, new = dict(LNAV, iode=0x44, iodc=0x144), dict(LNAV, iode=0x45, iodc=0x145, toe=316800, toc=316800)
    logs = [qzss_subframes(193, old, ids=(4, 1)), qzss_subframes(194, old, ids=(3,)),
            qzss_subframes(193, old, ids=(2, 5, 3)),       # J01 complete
            qzss_subframes(194, old, ids=(1, 2)),          # J02 complete
            qzss_subframes(193, old, ids=(1, 2, 3)),       # J01 repeated: nothing new
            qzss_subframes(193, new, ids=(1, 2)),          # subframe 3 still of the old issue: waits
            qzss_subframes(193, new, ids=(3,))]            # J01's new issue
    recs = nav_records(tmp_path, *logs)
    assert [(r[0], int(nav_number(r[2][3]))) for r in recs] == [("J01", 0x44), ("J02", 0x44), ("J01", 0x45)]
    assert_values(recs[0][2], lnav_expected(old, 2300, old["toe"]))
    assert_values(recs[2][2], lnav_expected(new, 2300, new["toe"]))
    assert recs[2][1] == calendar(GPS0, 2300, 316800)


def test_navic_ephemeris_is_left_out(tmp_path):
    """RINEX 3.02 has no system for NavIC: its ephemeris log (2123) is read
    past, and the logs around it still convert."""
    navic = frame(2123, struct.pack("<I", 3) + bytes(200))
    recs = nav_records(tmp_path, navic + bdsephemeris(12, 944, BDSEPH) + navic)
    assert [r[0] for r in recs] == ["C12"]
