"""rnxconv against Debian's convbin (RTKLIB) on the real receiver recording:
the same epochs, satellites and measurements, the same navigation records."""
import pathlib
import shutil
import struct
import subprocess

import pytest

from rnxlogs import (RECORDING, bdsephemeris, frame, galephemeris_body, nav_number, outputs, qzss_subframes, rangecmp,
                     read_nav, read_obs, run_rnxconv)

# The two converters name some signals differently; ours come from our signal table.
CODE_MAP = {
    "G": {"C2P": "C2W", "L2P": "L2W", "D2P": "D2W", "S2P": "S2W"},
    "R": {"C2C": "C2P", "L2C": "L2P", "D2C": "D2P", "S2C": "S2P"},
}

# Differences our output has by design, not compared value by value:
# - loss-of-lock indicators (" " or "3" from the tracking flags) and strength
#   digits (from our C/No table) differ from convbin's;
# - carrier phase is written as a magnitude plus the table's phase shift
#   (convbin writes the receiver's sign);
# - the navigation file writes fit interval 0, codes on L2 0 and the URA as
#   whole metres for raw GPS ephemerides;
# - convbin writes no LEAP SECONDS and no INTERVAL line; ours come from our
#   leap-second table and the epochs.
NAV_SKIP = {"G": {20, 23, 28}}  # codes on L2, SV accuracy, fit interval (value index)
# Transmission and frame times: every log has its own; convbin keeps one of them.
NAV_TRANSMISSION = {"G": 27, "R": 2}  # GPS transmission time, GLONASS frame time


@pytest.fixture(scope="module")
def converted(tmp_path_factory):
    if shutil.which("convbin") is None:
        pytest.fail("convbin (Debian package rtklib) is not installed: run scripts/deps.sh")
    d = tmp_path_factory.mktemp("convbin")
    src = d / RECORDING.name
    shutil.copyfile(RECORDING, src)
    r = run_rnxconv(src)
    assert r.returncode == 0, r.stderr
    obs, nav = outputs(src)
    subprocess.run(["convbin", "-r", "nov", "-v", "3.02", "-od", "-os", "-o", str(d / "ref.obs"),
                    "-n", str(d / "ref.nav"), str(src)], check=True, capture_output=True, timeout=60)
    return obs, nav, d / "ref.obs", d / "ref.nav"


def phase_shifts(path):
    shifts = {}
    for line in pathlib.Path(path).read_text().splitlines():
        if line[60:77] == "SYS / PHASE SHIFT":
            shifts[(line[0], line[2:5])] = float(line[6:14])
        if line[60:73] == "END OF HEADER":
            break
    return shifts


def test_same_epochs_satellites_and_measurements(converted):
    obs, _, ref_obs, _ = converted
    types, epochs = read_obs(obs)
    ref_types, ref_epochs = read_obs(ref_obs)
    shifts = phase_shifts(obs)
    assert len(epochs) == 46
    when = lambda e: [float(x) for x in e[0].split()]
    assert [when(e) for e in epochs] == [when(e) for e in ref_epochs]
    compared = {"C": 0, "L": 0, "D": 0, "S": 0}
    for (when, sats, count), (_, ref_sats, ref_count) in zip(epochs, ref_epochs):
        assert sorted(sats) == sorted(ref_sats), when
        assert count == ref_count == len(sats)
        for sat, signals in sats.items():
            sys = sat[0]
            for code, (value, lli, ssi) in signals.items():
                ref_code = CODE_MAP.get(sys, {}).get(code, code)
                assert ref_code in ref_types[sys], (sys, code)
                ref_value = ref_sats[sat][ref_code][0]
                if value is None or ref_value is None:
                    assert value is None and ref_value is None, (when, sat, code)
                    continue
                if code[0] == "L":
                    assert abs(value - shifts[(sys, code)] - abs(ref_value)) <= 0.0011, (when, sat, code)
                    assert lli in " 3" and ssi in "123456789"
                    cno = signals["S" + code[1:]][0]
                    strength = 1 if cno <= 11 else 9 if cno >= 54 else int(cno - 12) // 6 + 2
                    assert int(ssi) == strength, (when, sat, code)
                else:
                    assert abs(value - ref_value) <= 0.0011, (when, sat, code, value, ref_value)
                compared[code[0]] += 1
    assert min(compared.values()) > 500, compared


def test_header_matches_the_run(converted):
    obs, nav, ref_obs, _ = converted
    text = obs.read_text().splitlines()
    ref = ref_obs.read_text().splitlines()
    header = text[:text.index(next(l for l in text if l[60:73] == "END OF HEADER")) + 1]
    assert all(len(l) == 80 for l in header[:-1])
    first = next(l for l in header if "TIME OF FIRST OBS" in l)
    last = next(l for l in header if "TIME OF LAST OBS" in l)
    ref_first = next(l for l in ref if "TIME OF FIRST OBS" in l)
    ref_last = next(l for l in ref if "TIME OF LAST OBS" in l)
    assert [float(x) for x in first[:43].split()] == [float(x) for x in ref_first[:43].split()]
    assert [float(x) for x in last[:43].split()] == [float(x) for x in ref_last[:43].split()]
    # 5I6,F13.7,5X,A3: the time system in columns 49-51, blanks around it
    for line in (first, last, ref_first, ref_last):
        assert line[43:60] == "     GPS         ", line
    slots = next(l for l in header if "GLONASS SLOT / FRQ #" in l)
    ref_slots = next(l for l in ref if "GLONASS SLOT / FRQ #" in l)
    pairs = lambda l: sorted(l[4 + 7 * k:4 + 7 * k + 6] for k in range(int(l[:3])))
    assert pairs(slots) == pairs(ref_slots)
    # December 2009: GPS was 15 s ahead of UTC
    assert [l for l in header if l[60:72] == "LEAP SECONDS"] == ["    15" + " " * 18 + "GPS" + " " * 33 + "LEAP SECONDS" + " " * 8]
    nav_header = nav.read_text().splitlines()[:3]
    assert nav_header[2] == "    15" + " " * 18 + "GPS" + " " * 33 + "LEAP SECONDS        "
    # INTERVAL: the smallest gap between the epochs convbin read
    when = [sum(float(x) * f for x, f in zip(l[19:29].split(), [1])) + 60 * int(l[16:18]) + 3600 * int(l[13:15])
            for l in ref if l.startswith(">")]
    interval = next(l for l in header if l[60:68] == "INTERVAL")
    assert float(interval[:10]) == min(b - a for a, b in zip(when, when[1:]))
    # epoch lines: flag, count and an empty receiver clock offset, as convbin writes them
    epoch_lines = [l for l in text if l.startswith(">")]
    ref_epoch_lines = [l for l in ref if l.startswith(">")]
    assert [l[29:] for l in epoch_lines] == [l[29:] for l in ref_epoch_lines]
    assert all(len(l) == 56 and l[35:] == " " * 21 for l in epoch_lines)


def test_same_navigation_records(converted):
    """The receiver logged most ephemerides two or three times: each
    satellite's issue is written once, the satellites and reference times
    those of convbin."""
    _, nav, _, ref_nav = converted
    ours = read_nav(nav)
    ref = {(sat, epoch): values for sat, epoch, values in read_nav(ref_nav)}
    assert sorted((s, e) for s, e, _ in ours) == sorted((s, e) for s, e, _ in read_nav(ref_nav))
    assert len(ours) == 14
    assert {s[0] for s, _ in ref} == {"G", "R"}
    checked = 0
    transmission = {}
    for sat, epoch, values in ours:
        ref_values = ref[(sat, epoch)]
        assert len(values) == len(ref_values), sat
        for k, (a, b) in enumerate(zip(values, ref_values)):
            if k in NAV_SKIP.get(sat[0], ()):
                continue
            if k == NAV_TRANSMISSION.get(sat[0]):
                transmission.setdefault((sat, epoch, b), set()).add(a)
                continue
            x, y = nav_number(a), nav_number(b)
            # equal to the printed precision: one unit of the twelfth digit
            assert a == b or abs(x - y) <= 1.01e-12 * max(abs(x), abs(y)), (sat, epoch, k, a, b)
            checked += 1
    assert checked > 290  # 14 records: all values but the skipped ones
    for (sat, epoch, ref_time), times in transmission.items():
        assert ref_time in times, (sat, epoch, ref_time, times)


def navigation_of_both(tmp_path, logs):
    """Navigation records of rnxconv and convbin for built logs behind one GPS epoch."""
    src = tmp_path / "built.gps"
    src.write_bytes(rangecmp([{"sys": 0, "sig": 0, "prn": 5}], week=2300, ms=302412000) + logs)
    assert run_rnxconv(src).returncode == 0
    subprocess.run(["convbin", "-r", "nov", "-v", "3.02", "-od", "-os", "-o", str(tmp_path / "ref.obs"),
                    "-n", str(tmp_path / "ref.nav"), str(src)], check=True, capture_output=True, timeout=60)
    return read_nav(outputs(src)[1]), read_nav(tmp_path / "ref.nav")


def test_galileo_and_glonass_ephemerides_built_from_known_values(tmp_path):
    """GALEPHEMERIS is not in the recording: convbin decodes our built logs too."""
    body, _ = galephemeris_body(1, 1)
    e_time = (3 * 86400 + 36000) * 1000
    glo_values = [1.2e7, -2.3e7, 4.5e6, 1500.5, -2500.25, 300.125, 9.3e-7, -1.86e-6, 0.0, 1.25e-4, -2.8e-9, 1.8e-12]
    glo = struct.pack("<HHHHIIHxxII12dIIIII", 45, 2, 1, 2300, e_time, 10782, 0, 0, 0, *glo_values,
                      13 * 3600 + 15 * 60, 0, 0, 3, 0)
    ours, ref = navigation_of_both(tmp_path, frame(1122, body, week=2300, ms=302412345) +
                                   frame(723, glo, week=2300, ms=e_time))
    assert sorted(r[0] for r in ref) == ["E11", "R08"]
    for sat, epoch, values in ref:
        source = values[20] if sat[0] == "E" else None
        (mine,) = [r for r in ours if r[0] == sat and (source is None or r[2][20] == source)]
        assert mine[1] == epoch
        if sat[0] == "E":
            # convbin writes a spare after the week; health bits, BGD E5b/E1 of
            # the F/NAV record and the transmission time's fraction differ by design.
            pairs = [(k, k) for k in range(22)] + [(22, 23), (24, 25)]
            assert int(nav_number(mine[2][26])) == int(nav_number(values[27]))
        else:
            pairs = [(k, k) for k in range(len(values))]
        for a, b in pairs:
            assert nav_number(mine[2][a]) == nav_number(values[b]), (sat, a, mine[2][a], values[b])


def test_record_epochs_are_clock_reference_times_as_convbin_reads_them(tmp_path):
    """Built logs whose clock reference time (Toc) is not the orbit's (Toe):
    convbin dates each record by Toc, and so do we."""
    from test_rnxconv_ephemeris import LNAV, gal_body, raw_lnav_log
    gal = frame(1122, gal_body(fnav_toc=309000, inav_toc=309300), week=2300, ms=302412345)
    ours, ref = navigation_of_both(tmp_path, raw_lnav_log(41, 9, dict(LNAV, toc=309584)) + gal)
    assert sorted(r[0] for r in ref) == ["E11", "G09"]
    for sat, epoch, values in ref:
        mine = [r for r in ours if r[0] == sat and (sat[0] != "E" or r[2][20] == values[20])]
        assert [r[1] for r in mine] == [epoch], sat
        assert nav_number(mine[0][2][11]) == nav_number(values[11]) == 309600  # Toe stays in its slot


def observations_of_both(tmp_path, logs):
    src = tmp_path / "signals.gps"
    src.write_bytes(logs)
    r = run_rnxconv(src)
    assert r.returncode == 0, r.stderr
    subprocess.run(["convbin", "-r", "nov", "-v", "3.02", "-od", "-os", "-o", str(tmp_path / "ref.obs"),
                    "-n", str(tmp_path / "ref.nav"), str(src)], check=True, capture_output=True, timeout=60)
    return read_obs(outputs(src)[0]), read_obs(tmp_path / "ref.obs"), phase_shifts(outputs(src)[0])


# BeiDou signal types 4-6 are B1I/B2I/B3I of the GEO satellites (D2 message),
# type 0 the B1I of the others; GLONASS types 6 and 7 are G3. Every record
# carries its own values, so a signal in a wrong column shows.
SIGNAL_CASES = [
    # sys, sig, prn, our code, convbin's code for the same bytes (None: convbin has no such signal)
    (4, 0, 10, "1I", "1I"),
    (4, 17, 10, "7I", None),
    (4, 21, 10, "6I", None),
    (4, 4, 1, "1I", "1I"),
    (4, 5, 1, "7I", "7I"),
    (4, 6, 1, "6I", "6I"),
    (4, 4, 59, "1I", "1I"),
    (4, 5, 59, "7I", "7I"),
    (4, 6, 59, "6I", "6I"),
    (1, 0, 40, "1C", "1C"),
    (1, 6, 40, "3I", "3Q"),  # the receiver's G3 signal types name I (6) and Q (7)
    (1, 7, 41, "3Q", None),
]


def test_beidou_geo_b1i_and_glonass_g3_codes_as_convbin_reads_them(tmp_path):
    mhz = {"1I": 1561.098, "7I": 1207.14, "6I": 1268.52, "1C": 1602.0 - 2 * 0.5625, "3I": 1202.025, "3Q": 1202.025}
    records, phases = [], []
    for k, (sys, sig, prn, code, _) in enumerate(SIGNAL_CASES):
        psr = 21000000.0 + 1000.5 * k
        # carrier phase (cycles) near the range in wavelengths; the log holds
        # its negative, wrapped into the 32-bit field
        phase = round((psr * mhz[code] / 299.792458 + 12.25 * k) * 256) / 256
        phases.append(phase)
        records.append({"sys": sys, "sig": sig, "prn": prn, "psr": psr, "adr": -phase, "dop": -1500.5 + 10 * k,
                        "cno": 30 + k, "chan": -2})
    # convbin needs the GLONASS channel from an ephemeris for the L1 carrier.
    e_time = (3 * 86400 + 36000) * 1000
    glo = struct.pack("<HHHHIIHxxII12dIIIII", 40, 5, 1, 2300, e_time, 10782, 0, 0, 0, *([1.0] * 12), 47700, 0, 0, 3, 0)
    logs = frame(723, glo, week=2300, ms=e_time) + rangecmp(records, week=2300, ms=e_time + 1000)
    (types, epochs), (ref_types, ref_epochs), shifts = observations_of_both(tmp_path, logs)
    assert types["C"] == ["C1I", "L1I", "D1I", "S1I", "C7I", "L7I", "D7I", "S7I", "C6I", "L6I", "D6I", "S6I"]
    assert types["R"] == ["C1C", "L1C", "D1C", "S1C", "C3I", "L3I", "D3I", "S3I", "C3Q", "L3Q", "D3Q", "S3Q"]
    assert all(shift == 0.0 for (sys, _), shift in shifts.items() if sys in "CR")
    (_, sats, _), = epochs
    (_, ref_sats, _), = ref_epochs
    compared = 0
    for k, (sys, sig, prn, code, ref_code) in enumerate(SIGNAL_CASES):
        sat = "%s%02d" % ("GRSECJ"[sys], prn - 37 if sys == 1 else prn)
        r = records[k]
        mine = {t: sats[sat]["%s%s" % (t, code)][0] for t in "CLDS"}
        assert mine["C"] == r["psr"] and mine["D"] == r["dop"] and mine["S"] == r["cno"], (sat, code, mine)
        assert abs(mine["L"] - phases[k]) <= 0.0006, (sat, code, mine, phases[k])  # no phase shift
        if ref_code is None:
            continue
        ref = {t: ref_sats[sat]["%s%s" % (t, ref_code)][0] for t in "CLDS"}
        assert ref["C"] == mine["C"] and ref["D"] == mine["D"] and ref["S"] == mine["S"], (sat, code, ref)
        assert abs(ref["L"]) == mine["L"], (sat, code, ref)
        compared += 1
    assert compared == 9
    # RTKLIB reads our file back as the same signals: a RINEX 3.04 copy
    # (where B1 is band 2) carries every GEO signal beside the others.
    back = tmp_path / "back.obs"
    subprocess.run(["convbin", "-r", "rinex", "-v", "3.04", "-od", "-os", "-o", str(back),
                    str(outputs(tmp_path / "signals.gps")[0])], check=True, capture_output=True, timeout=60)
    back_types, ((_, back_sats, _),) = read_obs(back)
    assert sorted(back_types["C"]) == sorted(t + b for t in "CLDS" for b in ("2I", "7I", "6I"))
    assert sorted(back_types["R"]) == sorted(t + b for t in "CLDS" for b in ("1C", "3I", "3Q"))
    for sat in ("C01", "C59"):
        for ours, theirs in (("C1I", "C2I"), ("C7I", "C7I"), ("C6I", "C6I")):
            assert back_sats[sat][theirs][0] == sats[sat][ours][0], (sat, ours)


def test_current_receiver_ephemerides_as_convbin_reads_them(tmp_path):
    """The decoded BeiDou ephemeris (1696; a MEO and a GEO satellite) and QZSS
    raw subframes (1330) built from known values: the records convbin reads
    from the same bytes, value for value."""
    from test_rnxconv_ephemeris import BDSEPH, LNAV
    logs = (bdsephemeris(12, 944, dict(BDSEPH, toc=309584), week=2300, ms=302424500) +
            bdsephemeris(1, 944, BDSEPH, week=2300, ms=302425000) +
            qzss_subframes(193, dict(LNAV, iode=0x44, iodc=0x144), week=2300, ms=302430000))
    ours, ref = navigation_of_both(tmp_path, logs)
    assert sorted((s, e) for s, e, _ in ours) == sorted((s, e) for s, e, _ in ref)
    assert sorted(s for s, _, _ in ref) == ["C01", "C12", "J01"]
    # BeiDou: convbin writes zeros for the spares (ours: a blank one after
    # IDOT, none after the week). QZSS: SV accuracy, transmission time and fit
    # interval as for GPS raw ephemerides (see NAV_SKIP).
    pairs = {"C": [(k, k) for k in range(20)] + [(21, 21)] + [(k, k + 1) for k in range(22, 28)],
             "J": [(k, k) for k in range(29) if k not in (20, 23, 27, 28)]}
    mine = {(s, e): v for s, e, v in ours}
    for sat, epoch, values in ref:
        got = mine[(sat, epoch)]
        assert len(got) == {"C": 28, "J": 29}[sat[0]] and len(values) == 29
        for a, b in pairs[sat[0]]:
            assert nav_number(got[a]) == nav_number(values[b]), (sat, a, got[a], values[b])
        if sat[0] == "C":
            assert got[20] == ""
