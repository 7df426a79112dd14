"""rnxconv as a program: command line, messages, exit status, output names,
the text header, the header placeholders and the frame scanner."""
import os
import struct

import pytest

from rnxlogs import RECORDING, frame, outputs, rangecmp, read_obs, run_rnxconv

GPS_L1 = {"sys": 0, "sig": 0, "prn": 5, "psr": 21000000.0, "adr": -1000.0, "dop": 10.0, "cno": 44}


def convert(tmp_path, content, name="rec.gps"):
    src = tmp_path / name
    src.write_bytes(content)
    r = run_rnxconv(src)
    return r, src


@pytest.mark.parametrize("args, message", [
    ([], "Usage: -p path\n"),
    (["-p"], "Usage: -p path\n"),
    (["-t", "x", "-p"], "Error: Missing path after -p\n"),
    (["-p", "/x", "-t"], "Error: Missing argument for -t\n"),
    (["-x", "y"], "Unknown option: x\n"),
    (["-t", "x", "y"], "Invalid path\n"),
    (["-p", "/nonexistent/rec.gps"], "open error: No such file or directory\n"),
    (["-p", "/tmp"], "open error: Is a directory\n"),
    (["-p", "/dev/zero"], "open error: not a regular file\n"),
])
def test_command_line_errors(args, message):
    r = run_rnxconv(None, *args)
    assert r.returncode == 1
    assert r.stderr.decode() == message


def test_normal_run_prints_its_steps(tmp_path):
    header = b"#marker.name=M1\r\n#device.sn=S2\r\n\r\n"
    src = tmp_path / "site.txt"
    src.write_bytes(header + rangecmp([GPS_L1]))
    r = run_rnxconv(src, "-t", "tag")
    assert r.returncode == 0, r.stderr
    out = r.stdout.decode()
    expected = (f"optind: 3, optarg: {src}\nThe argument of -p is {src}\n"
                f"optind: 5, optarg: tag\nThe argument of -t is tag\n"
                f"{src}\r\n{tmp_path}/\r\nglFileName:site\r\n"
                f"header content:\n#marker.name=M1\r\n#device.sn=S2\r\n\n"
                f"fullPath: {tmp_path}/site_MO.rnx\nnavFullPath: {tmp_path}/site_MN.rnx\n")
    assert out == expected
    assert r.stderr == b""


@pytest.mark.parametrize("name, base", [
    ("rec.txt", "rec"),
    ("two.dots.txt", "two.dots"),
    ("rec.gps", "rec.gps"),
    ("rec.TXT", "rec.TXT"),
    ("rec.txt.bak", "rec.txt.bak"),
    ("noext", "noext"),
    ("x" * 60 + ".txt", "x" * 42),
])
def test_output_names(tmp_path, name, base):
    r, src = convert(tmp_path, rangecmp([GPS_L1]), name)
    assert r.returncode == 0, r.stderr
    obs, nav = tmp_path / (base + "_MO.rnx"), tmp_path / (base + "_MN.rnx")
    assert obs.exists() and nav.exists()
    assert len(obs.name) <= 49 and len(nav.name) <= 49
    assert sorted(p.name for p in tmp_path.iterdir()) == sorted([name, obs.name, nav.name])  # no temporaries left


def test_existing_outputs_are_replaced(tmp_path):
    src = tmp_path / "rec.gps"
    obs, nav = outputs(src)
    obs.write_text("old")
    nav.write_text("old")
    src.write_bytes(rangecmp([GPS_L1]))
    assert run_rnxconv(src).returncode == 0
    assert obs.read_text().startswith("     3.02")
    assert nav.read_text().startswith("     3.02")


@pytest.mark.parametrize("case", ["obs name", "nav name", "hard link", "symbolic link"])
def test_output_that_is_the_input_is_refused(tmp_path, case):
    """Re-converting an earlier output whose name is already at the length cut
    gives it its own name back; a link from an output name to the recording is
    the same file under another name. Either way the recording must survive."""
    content = rangecmp([GPS_L1])
    if case in ("obs name", "nav name"):
        src = tmp_path / ("r" * 42 + ("_MO.rnx" if case == "obs name" else "_MN.rnx"))
        src.write_bytes(content)
        target = src
    else:
        src = tmp_path / "rec.gps"
        src.write_bytes(content)
        target = outputs(src)[1]
        if case == "hard link":
            os.link(src, target)
        else:
            target.symlink_to(src)
    before = sorted(p.name for p in tmp_path.iterdir())
    r = run_rnxconv(src)
    assert r.returncode != 0
    assert r.stderr.decode() == f"Output {target} is the input file: not converted\n"
    assert src.read_bytes() == content
    assert sorted(p.name for p in tmp_path.iterdir()) == before  # no output, no temporaries


def test_output_that_cannot_be_written_fails(tmp_path):
    src = tmp_path / "rec.gps"
    src.write_bytes(rangecmp([GPS_L1]))
    obs, _ = outputs(src)
    obs.mkdir()  # a directory where the observation file belongs
    r = run_rnxconv(src)
    assert r.returncode != 0
    assert b"Error renaming the output files" in r.stderr
    assert sorted(p.name for p in tmp_path.iterdir()) == ["rec.gps", obs.name]


PLACEHOLDER = " " * 60 + "COMMENT" + " " * 13 + "\n"
END = " " * 60 + "END OF HEADER\n"


@pytest.mark.parametrize("content", [b"", b"#marker.name=X\n\nno logs here\n", b"\xaa\x44\x12" * 10,
                                     rangecmp([GPS_L1])[:-1]])
def test_no_valid_logs_gives_the_placeholders(tmp_path, content):
    r, src = convert(tmp_path, content)
    assert r.returncode == 0, r.stderr
    obs, nav = outputs(src)
    assert obs.read_text() == PLACEHOLDER * 63 + END
    lines = nav.read_text().splitlines(keepends=True)
    assert lines[0] == "     3.02           NAVIGATION DATA     M: MIXED            RINEX VERSION / TYPE\n"
    assert lines[1].startswith("rnxconvnav" + " " * 30) and lines[1].endswith(" UTC PGM / RUN BY / DATE \n")
    assert lines[2] == "    18                  GPS                                 LEAP SECONDS        \n"
    assert "".join(lines[3:]) == PLACEHOLDER * 12 + END


def header_lines(obs):
    text = obs.read_text().splitlines(keepends=True)
    return text[:text.index(END) + 1]


def test_header_values_reach_the_observation_header(tmp_path):
    header = ("#marker.name=" + "N" * 70 + "\n#marker.number=\n#device.sn=SN1\n#device.model=MODEL\n"
              "#device.firmware=FW\n#antenna.name=ANT\n#antenna.height=1.5\n#antenna.measure=RH\n"
              "#gnss.board=BOARD\n#gnss.firmware=GFW\n#gnss.hardware=GHW\n#gnss.sn=GSN\n"
              "#position.latitude=0\n#position.longitude=90\n#position.height=10\n\n").encode()
    r, src = convert(tmp_path, header + rangecmp([GPS_L1]))
    assert r.returncode == 0
    lines = header_lines(outputs(src)[0])
    assert len(lines) == 64 and all(len(l) == 81 for l in lines[:-1])
    assert lines[2] == "N" * 60 + "MARKER NAME         \n"  # cut to its column
    assert lines[3] == " " * 60 + "MARKER NUMBER       \n"
    assert lines[6] == f"{'SN1':20}{'MODEL':20}{'FW':20}REC # / TYPE / VERS \n"
    assert lines[7] == f"{'':20}{'ANT':40}ANT # / TYPE        \n"
    assert lines[8] == f"{0.0:14.4f}{6378147.0:14.4f}{0.0:14.4f}{'':18}APPROX POSITION XYZ \n"
    assert lines[9] == f"{1.5:14.4f}{0.0:14.4f}{0.0:14.4f}{'':18}ANTENNA: DELTA H/E/N\n"
    comments = [l for l in lines if " = " in l]
    assert [l[16:20].strip() for l in comments] == ["RH", "GFW", "GHW", "BOAR", "GSN"]


def test_long_header_stops_at_the_last_whole_line(tmp_path):
    line = "#gnss.sn=" + "s" * 40 + "\n"  # 50 characters
    header = (line * 20 + "#marker.name=LAST\n" + "#marker.number=LOST\n" + line * 10).encode()
    r, src = convert(tmp_path, header + b"\n" + rangecmp([GPS_L1]))
    assert r.returncode == 0
    assert r.stderr.decode() == "curlen:1018,maxlen:1024,overflow\n"  # 1018 + 20 would pass 1022
    obs = outputs(src)[0].read_text()
    assert "LAST" in obs and "LOST" not in obs
    assert b"LOST" not in r.stdout


def epochs_of(src):
    return read_obs(outputs(src)[0])[1]


def test_file_starting_with_logs_converts(tmp_path):
    r, src = convert(tmp_path, rangecmp([GPS_L1]) + rangecmp([GPS_L1], ms=43201000))
    assert r.returncode == 0
    assert len(epochs_of(src)) == 2
    assert b"header content:\n\xaaD\x12\x1c\x8c\n" in r.stdout  # echoed up to its first zero byte


def gps_raw_log_bytes():
    data = RECORDING.read_bytes()
    i = data.find(b"\xaa\x44\x12\x1c\x29\x00")
    return data[i:i + 28 + 106]


@pytest.mark.parametrize("case, content, epochs", [
    ("two sync starts", b"\xaa\xaa" + rangecmp([GPS_L1])[1:], 1),
    ("sync in garbage", b"\x00\xaa\x44\x00\xaa" + rangecmp([GPS_L1]) + b"\xaa\x44", 1),
    ("count zero", rangecmp([], ms=1000) + rangecmp([GPS_L1]), 1),
    ("short header", frame(140, b"\0" * 8, header_len=20) + rangecmp([GPS_L1]), 1),
    ("huge count", rangecmp([GPS_L1], count=60000) + rangecmp([GPS_L1], ms=43201000), 1),
    ("bad crc", rangecmp([GPS_L1])[:-1] + b"\0" + rangecmp([GPS_L1], ms=43201000), 1),
    ("other ids", frame(43, b"\xaa\x44\x12" * 30) + rangecmp([GPS_L1]), 1),
    ("truncated last", rangecmp([GPS_L1]) + rangecmp([GPS_L1], ms=43201000)[:40], 1),
])
def test_frame_scanner(tmp_path, case, content, epochs):
    r, src = convert(tmp_path, content)
    assert r.returncode == 0, case
    assert len(epochs_of(src)) == epochs, case


@pytest.mark.parametrize("log_id, body_len, message", [
    (7, 224, "验证失败\n"), (41, 102, "验证失败\n"), (412, 412, "验证失败\n"), (1047, 232, "验证失败\n"),
    (1122, 220, "验证失败\n"), (1331, 102, "验证失败\n"), (723, 144, "Verification failed\n"),
])
def test_ephemeris_with_bad_crc_prints_and_scanning_goes_on(tmp_path, log_id, body_len, message):
    bad = bytearray(frame(log_id, bytes(body_len)))
    bad[-1] ^= 0xFF
    r, src = convert(tmp_path, bytes(bad) + gps_raw_log_bytes())
    assert r.returncode == 0
    assert r.stdout.count(message.encode()) == 1
    nav = outputs(src)[1].read_text()
    assert nav.count("\nG") == 1  # the raw GPS ephemeris after the broken log


def test_glonass_raw_bad_crc_message(tmp_path):
    body = bytearray(20 + 12 * 4)
    struct.pack_into("<I", body, 16, 4)
    bad = bytearray(frame(792, bytes(body)))
    bad[-2] ^= 1
    r, src = convert(tmp_path, bytes(bad))
    assert r.returncode == 0
    assert r.stdout.count(b"Verification failed\n") == 1
    assert outputs(src)[1].read_text().count("\n") == 16


def test_every_table_signal_fills_the_header_exactly(tmp_path):
    signals = {0: [0, 3, 6, 9, 11, 14, 17], 1: [0, 5, 6, 7], 2: [0, 6], 3: [1, 2, 12, 17, 18, 22],
               4: [0, 4, 5, 6, 17, 21], 5: [0, 3, 6, 11, 14, 17, 27]}
    first_prn = {0: 1, 1: 38, 2: 120, 3: 1, 4: 1, 5: 193}
    records = [{"sys": sys, "sig": sig, "prn": first_prn[sys]} for sys, sigs in signals.items() for sig in sigs]
    records += [{"sys": 1, "sig": 0, "prn": 38 + k, "chan": k % 14 - 7} for k in range(30)]  # 30 slots
    r, src = convert(tmp_path, rangecmp(records))
    assert r.returncode == 0
    assert r.stderr == b""  # 63 lines: nothing left out
    lines = header_lines(outputs(src)[0])
    assert len(lines) == 64 and all(len(l) == 81 for l in lines[:-1])
    labels = [l[60:].rstrip() for l in lines]
    assert labels.count("SYS / # / OBS TYPES") == 11
    assert labels.count("SYS / PHASE SHIFT") == 28  # BeiDou GEO signals share the other satellites' types
    assert labels.count("GLONASS SLOT / FRQ #") == 3
    assert lines[labels.index("GLONASS SLOT / FRQ #")].startswith(" 24 R01  0 R02 -6 ")  # first seen first
    # 62 lines: one blank placeholder COMMENT line stays before END OF HEADER
    assert labels[-8:] == ["LEAP SECONDS"] + ["COMMENT"] * 6 + ["END OF HEADER"]
    assert lines[-2].strip() == "COMMENT"
    shifts = {l[:5]: float(l[6:14]) for l in lines if "SYS / PHASE SHIFT" in l}
    assert shifts["G L2L"] == -0.25 and shifts["E L1C"] == 0.5 and shifts["J L1L"] == 0.0
    assert len(read_obs(outputs(src)[0])[1][0][1]) == 6 + 29  # satellites of the epoch
