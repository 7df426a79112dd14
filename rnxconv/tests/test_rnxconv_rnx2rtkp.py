"""rnxconv's files are as good for positioning as convbin's: RTKLIB's
rnx2rtkp computes a single-point solution from each tool's files of the same
recording, and both use the same satellites in every epoch and give the same
positions (within 1 mm). On the shared recording and on a built multi-GNSS
recording (GPS, GLONASS, Galileo, BeiDou MEO and GEO, QZSS) whose
pseudoranges come from its own ephemerides."""
import math
import shutil
import struct
import subprocess

import pytest

import gnss_sim as sim
from rnxlogs import (RECORDING, SC2RAD, bdsephemeris, frame, lnav_subframes, lnav_values, outputs, qzss_subframes,
                     rangecmp, run_rnxconv)

SPP_OPTIONS = """pos1-posmode       =single
pos1-frequency     =l1
pos1-navsys        =61
pos1-elmask        =10
pos1-ionoopt       ={iono}
pos1-tropopt       ={tropo}
pos1-sateph        =brdc
out-solformat      =xyz
out-timesys        =gpst
out-timeform       =tow
out-timendec       =3
out-outstat        =residual
"""


def single_point_solutions(d, obs, nav, name, atmosphere=True):
    """rnx2rtkp's solution per epoch: {time of week: ((x, y, z), satellites used)}."""
    conf = d / "spp.conf"
    conf.write_text(SPP_OPTIONS.format(iono="brdc" if atmosphere else "off", tropo="saas" if atmosphere else "off"))
    out = d / f"{name}.pos"
    subprocess.run(["rnx2rtkp", "-k", str(conf), "-o", str(out), str(obs), str(nav)], check=True,
                   capture_output=True, timeout=120)
    used = {}  # the status file has a residual line for each satellite of the solution
    for line in (d / f"{name}.pos.stat").read_text().splitlines():
        f = line.split(",")
        if f[0] == "$SAT":
            used.setdefault(float(f[2]), set()).add(f[3])
    solutions = {}
    for line in out.read_text().splitlines():
        if line.startswith("%"):
            continue
        f = line.split()
        tow = float(f[1])
        solutions[tow] = (tuple(float(v) for v in f[2:5]), used.get(tow, set()))
        assert len(solutions[tow][1]) == int(f[6]), line  # the number of satellites the solution gives
    return solutions


def both_solutions(d, src, atmosphere=True):
    if shutil.which("rnx2rtkp") is None or shutil.which("convbin") is None:
        pytest.fail("rnx2rtkp and convbin (Debian package rtklib) are needed: run scripts/deps.sh")
    r = run_rnxconv(src)
    assert r.returncode == 0, r.stderr
    obs, nav = outputs(src)
    subprocess.run(["convbin", "-r", "nov", "-v", "3.02", "-od", "-os", "-o", str(d / "ref.obs"), "-n",
                    str(d / "ref.nav"), str(src)], check=True, capture_output=True, timeout=60)
    return (single_point_solutions(d, obs, nav, "ours", atmosphere),
            single_point_solutions(d, d / "ref.obs", d / "ref.nav", "ref", atmosphere))


def assert_same_solutions(ours, ref):
    assert sorted(ours) == sorted(ref)
    for tow, (pos, sats) in ref.items():
        assert ours[tow][1] == sats, tow
        assert math.dist(ours[tow][0], pos) <= 0.001, (tow, ours[tow][0], pos)


def test_shared_recording_positions_as_from_convbins_files(tmp_path):
    src = tmp_path / RECORDING.name
    shutil.copyfile(RECORDING, src)
    ours, ref = both_solutions(tmp_path, src)
    assert len(ref) == 46
    assert min(len(sats) for _, sats in ref.values()) >= 10
    assert_same_solutions(ours, ref)


# ---- the built multi-GNSS recording ----

WEEK, T0 = 2250, 306000  # GPS week and second of the first epoch (February 2023)
TOE = 305392  # reference times before the first epoch (RTKLIB takes no Galileo ephemeris from the future)
SITE = sim.geodetic_to_ecef(35.0, 125.0, 50.0)
RX_CLOCK = 1.5e-4  # s
SATELLITES = {
    "G": [3, 7, 12, 18, 25, 30],
    "E": [2, 5, 11, 24],
    "C": [11, 12, 23, 30, 1, 3, 4, 59, 60],  # MEO, then GEO
    "J": [1, 2],
    "R": [1, 8, 17],
}
GLONASS_CHANNELS = {1: 1, 8: -5, 17: 4}
LEAP_SECONDS = 18
GLONASS_TOE = T0 - 900 + LEAP_SECONDS  # tb: a quarter hour of UTC (RTKLIB rounds to one)
CLOCK = dict(af0=-2.5e-4, af1=1.5e-11)


def lnav_fields(eph, tow):
    """Raw LNAV fields of an ephemeris (quantized as broadcast)."""
    q = lambda v, scale: int(round(v / scale))
    sc = lambda v, scale: int(round(v / scale / SC2RAD))
    p = lambda n: 2.0 ** n
    return dict(tow=tow, week10=WEEK % 1024, ura=0, health=0, iodc=0x12, tgd=0, toc=TOE, af2=0,
                af1=q(eph.af1, p(-43)), af0=q(eph.af0, p(-31)), iode=0x12, crs=q(eph.crs, p(-5)),
                deln=sc(eph.deln, p(-43)), M0=sc(eph.M0, p(-31)), cuc=q(eph.cuc, p(-29)), e=q(eph.e, p(-33)),
                cus=q(eph.cus, p(-29)), sqrtA=q(eph.sqrtA, p(-19)), toe=TOE, cic=q(eph.cic, p(-29)),
                OMG0=sc(eph.OMG0, p(-31)), cis=q(eph.cis, p(-29)), i0=sc(eph.i0, p(-31)), crc=q(eph.crc, p(-5)),
                omg=sc(eph.omg, p(-31)), OMGd=sc(eph.OMGd, p(-43)), idot=sc(eph.idot, p(-43)))


def from_lnav(sys, prn, f):
    v = lnav_values(f)
    return sim.Ephemeris(sys, prn, WEEK, v["toe"], f["toc"], v["sqrtA"], v["e"], v["i0"], v["OMG0"], v["omg"], v["M0"],
                         v["deln"], v["OMGd"], v["idot"], v["cuc"], v["cus"], v["crc"], v["crs"], v["cic"], v["cis"],
                         v["af0"], v["af1"], v["af2"])


def galileo_log(eph):
    """GALEPHEMERIS with the I/NAV clock only, healthy."""
    orbit = [eph.sqrtA, eph.deln, eph.M0, eph.e, eph.omg, eph.cuc, eph.cus, eph.crc, eph.crs, eph.cic, eph.cis,
             eph.i0, eph.idot, eph.OMG0, eph.OMGd]
    body = struct.pack("<III6BBBII15dI3dI3ddd", eph.prn, 0, 1, 0, 0, 0, 0, 0, 0, 107, 0, 40, TOE, *orbit, TOE,
                       0.0, 0.0, 0.0, TOE, eph.af0, eph.af1, eph.af2, 0.0, 0.0)
    return frame(1122, body, week=WEEK, ms=T0 * 1000)


def beidou_log(eph):
    f = dict(ura=2.0, health=0, tgd1=0.0, tgd2=0.0, aodc=1, toc=eph.toc, a0=eph.af0, a1=eph.af1, a2=eph.af2, aode=1,
             toe=eph.toe, sqrtA=eph.sqrtA, e=eph.e, omg=eph.omg, deln=eph.deln, M0=eph.M0, OMG0=eph.OMG0,
             OMGd=eph.OMGd, i0=eph.i0, idot=eph.idot, cuc=eph.cuc, cus=eph.cus, crc=eph.crc, crs=eph.crs,
             cic=eph.cic, cis=eph.cis)
    return bdsephemeris(eph.prn, WEEK - sim.BDT_GPS_WEEKS, f, week=WEEK, ms=T0 * 1000)


def glonass_log(eph):
    """GLOEPHEM of a state vector: reference time on GPS time, frame time tk
    on Moscow time; positions, velocities and accelerations in m, m/s, m/s^2."""
    e_time = int(eph.toe - WEEK * sim.WEEK) * 1000
    t_offset = 10800 - LEAP_SECONDS  # GLONASS minus GPS time
    tk = (e_time // 1000 + t_offset - 30) % 86400
    body = struct.pack("<HHHHIIHxxII12dIIIII", eph.prn + 37, eph.channel + 7, 1, WEEK, e_time, t_offset, 0, 0, 0,
                       *eph.pos, *eph.vel, *eph.acc, eph.taun, 0.0, eph.gamn, tk, 0, 0, 1, 0)
    return frame(723, body, week=WEEK, ms=e_time)


def satellite(sys, prn, rng):
    """A visible satellite's ephemeris and the log that carries it."""
    t0 = WEEK * sim.WEEK + T0
    if sys == "R":
        eph = sim.visible_glonass(prn, GLONASS_CHANNELS[prn], WEEK * sim.WEEK + GLONASS_TOE, t0, SITE, rng)
        return eph, glonass_log(eph)
    if sys == "C":  # BeiDou ephemerides are on BeiDou time
        eph = sim.visible_ephemeris(sys, prn, WEEK - sim.BDT_GPS_WEEKS, TOE - int(sim.GPS_MINUS_BDT), t0, SITE, rng,
                                    **CLOCK)
        return eph, beidou_log(eph)
    eph = sim.visible_ephemeris(sys, prn, WEEK, TOE, t0, SITE, rng, **CLOCK)
    if sys == "E":
        return eph, galileo_log(eph)
    f = lnav_fields(eph, T0 - 18)  # GPS and QZSS: broadcast subframes, values as quantized
    if sys == "G":
        return from_lnav(sys, prn, f), frame(41, struct.pack("<III", prn, WEEK, T0) + lnav_subframes(f), week=WEEK,
                                             ms=T0 * 1000)
    return from_lnav(sys, prn, f), qzss_subframes(192 + prn, f, week=WEEK, ms=T0 * 1000)


def multi_gnss_recording():
    """Ephemeris logs of every satellite, then five epochs of pseudoranges
    (GPS, GLONASS and QZSS L1 C/A, Galileo E1C, BeiDou B1I, and B2I of the GEOs)."""
    rng = sim.new_rng(22)
    logs, ephemerides = [], []
    for sys, prns in SATELLITES.items():
        for prn in prns:
            eph, log = satellite(sys, prn, rng)
            logs.append(log)
            ephemerides.append(eph)
    codes = {"G": (0, [0]), "E": (3, [2]), "J": (5, [0]), "R": (1, [0])}
    mhz = {("R", 0): 1602.0, ("G", 0): 1575.42, ("E", 2): 1575.42, ("J", 0): 1575.42, ("C", 0): 1561.098,
           ("C", 4): 1561.098, ("C", 5): 1207.14}
    for k in range(5):
        t = WEEK * sim.WEEK + T0 + k
        records = []
        for eph in ephemerides:
            psr = sim.pseudorange(eph, t, SITE, RX_CLOCK)
            if eph.sys == "C":
                sys_code, sigs = 4, [4, 5] if sim.is_geo("C", eph.prn) else [0]
            else:
                sys_code, sigs = codes[eph.sys]
            for sig in sigs:
                cycles = psr * mhz[(eph.sys, sig)] / 299.792458
                prn = eph.prn + {"J": 192, "R": 37}.get(eph.sys, 0)
                records.append({"sys": sys_code, "sig": sig, "prn": prn, "psr": psr, "adr": -cycles, "dop": 0.0,
                                "cno": 45, "chan": GLONASS_CHANNELS.get(eph.prn, 0) if eph.sys == "R" else 0})
        logs.append(rangecmp(records, week=WEEK, ms=(T0 + k) * 1000))
    return b"".join(logs)


def test_multi_gnss_recording_positions_as_from_convbins_files(tmp_path):
    src = tmp_path / "multi.gps"
    src.write_bytes(multi_gnss_recording())
    ours, ref = both_solutions(tmp_path, src, atmosphere=False)
    assert len(ref) == 5
    expected = {"%s%02d" % (sys, prn) for sys, prns in SATELLITES.items() for prn in prns}
    for tow, (pos, sats) in ref.items():
        assert sats == expected, tow  # every satellite, the BeiDou GEOs included
        assert math.dist(pos, SITE) < 1.0, (tow, pos)  # the built sky is consistent
    assert_same_solutions(ours, ref)
