"""Writes seed inputs for rnxconv_fuzz into the folder given as argument:
the real recording (whole and in slices) and one valid log of every ID the
converter handles, built with the rnxconv test helpers, with and without a
text header. Byte 0 of each seed is the harness's option byte (bit 0: repair
the CRCs, bit 1: decode exact-size copies of the logs too)."""
import pathlib
import struct
import sys

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "rnxconv" / "tests"))
import test_rnxconv_ephemeris as eph  # noqa: E402  (its tables of field values)
from rnxlogs import (RECORDING, bds_d1_blocks, bds_d2_blocks, frame, galephemeris_body, glo_strings,  # noqa: E402
                     iter_logs, lnav_subframes, rangecmp)

HEADER = (b"#file=seed.gps\n#file.version=1\n#antenna.height=1.5\n#antenna.name=ANT1\n#device.sn=SN1\n"
          b"#device.model=M1\n#device.firmware=F1\n#gnss.board=B1\n#gnss.sn=GS\n#marker.name=MK\n"
          b"#position.latitude=30.5\n#position.longitude=114.3\n#position.height=20\n\n")


def logs():
    o = eph.ORBIT
    yield "gpsephem", frame(7, struct.pack("<IdIIIII16dI5dIdd", 7, 302424.0, 0, 88, 88, 2300, 2300, *o.values(),
                                           497, 309600.0, -1.1e-8, 1.25e-4, -2.5e-12, 0.0, 0, 0.0, 6.25))
    yield "bd2ephem", frame(1047, struct.pack("<IdIIIII16dI6dIdd", 7, 302424.0, 0, 3, 3, 944, 944, *o.values(),
                                              3, 309600.0, 1e-9, 2e-9, 1.25e-4, -2.5e-12, 0.0, 0, 0.0, 6.25))
    gal, _ = galephemeris_body(1, 1)
    yield "galephem", frame(1122, gal, week=2300, ms=302412345)
    values = [1.2e7, -2.3e7, 4.5e6, 1500.5, -2500.25, 300.125, 9.3e-7, -1.86e-6, 0.0, 1.25e-4, -2.8e-9, 1.8e-12]
    yield "gloephem", frame(723, struct.pack("<HHHHIIHxxII12dIIIII", 45, 2, 1, 2300, 295200000, 10782, 0, 0, 5,
                                             *values, 47700, 0, 0, 3, 0))
    yield "gpsraw", frame(41, struct.pack("<III", 9, 0, 0) + lnav_subframes(eph.LNAV))
    yield "qzssraw", frame(1331, struct.pack("<III", 193, 0, 0) + lnav_subframes(dict(eph.LNAV, iode=0x44)))
    yield "bdsraw_d1", frame(412, struct.pack("<III", 10, 944, 302410) + bds_d1_blocks(eph.BDS))
    yield "bdsraw_d2", frame(412, struct.pack("<III", 3, 944, 302410) + bds_d2_blocks(eph.BDS))
    f = dict(tk_h=13, tk_m=30, tk_30=1, Bn=4, tb=50, gamma=-123, tau=-45678, dtau=3, En=7, slot=8, x=12345678,
             vx=-1234567, ax=3, y=-23456789, vy=2345678, ay=-2, z=3456789, vy_=0, vz=-345678, az=1)
    yield "gloraw", frame(792, struct.pack("<HHIIII", 45, 9, 0, 2300, 208818000, 4) + b"".join(glo_strings(f)))
    recs = [dict(sys=s, sig=g, prn=p, chan=c, adr=-12345.5, dop=-1234.5)
            for s, g, p, c in [(0, 0, 5, 0), (0, 9, 5, 0), (1, 0, 45, -3), (1, 5, 45, -3), (2, 0, 133, 0),
                               (3, 1, 11, 0), (3, 12, 11, 0), (4, 0, 7, 0), (4, 17, 7, 0), (5, 0, 193, 0)]]
    yield "rangecmp", rangecmp(recs) + rangecmp(recs, ms=43201000) + rangecmp(recs[:3], ms=43230000)
    # Every signal the converter knows and 26 GLONASS slots: the header outgrows its room.
    signals = [(0, g) for g in (0, 3, 6, 9, 11, 14, 17)] + [(1, g) for g in (0, 5, 6, 7)] + [(2, 0), (2, 6)] + \
        [(3, g) for g in (1, 2, 12, 17, 18, 22)] + [(4, g) for g in (0, 4, 5, 6, 17, 21)] + \
        [(5, g) for g in (0, 3, 6, 11, 14, 17, 27)]
    prns = {0: 3, 1: 38, 2: 120, 3: 4, 4: 6, 5: 195}
    full = [dict(sys=s, sig=g, prn=prns[s]) for s, g in signals]
    full += [dict(sys=1, sig=0, prn=38 + n, chan=n % 14 - 7) for n in range(26)]
    yield "rangecmp_all_signals", rangecmp(full) + rangecmp(full, ms=43205000)


def main(out):
    out = pathlib.Path(out)
    out.mkdir(parents=True, exist_ok=True)
    rec = RECORDING.read_bytes()
    (out / "recording").write_bytes(b"\0" + rec)
    (out / "recording_header").write_bytes(b"\0" + HEADER + rec[:20000])
    found = list(iter_logs(rec))
    for i in range(0, len(found), 10):  # slices of ten logs each
        a, b = found[i][0], found[min(i + 9, len(found) - 1)]
        (out / f"slice{i:03d}").write_bytes(b"\2" + rec[a:b[0] + b[3]])
    everything = b""
    for name, log in logs():
        (out / name).write_bytes(b"\3" + log)
        (out / (name + "_header")).write_bytes(b"\0" + HEADER + log)
        everything += log
    (out / "all_ids").write_bytes(b"\3" + HEADER + everything)


if __name__ == "__main__":
    main(sys.argv[1])
