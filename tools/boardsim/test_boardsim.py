"""The simulator on its own pseudo-terminal: checksums, answers, NMEA, recording."""

import os
import select
import sys
import threading
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from boardsim import BoardSim, nmea_sentences, with_checksum, xor_checksum  # noqa: E402


def read_until(fd, marker, timeout=5):
    got = b""
    deadline = time.monotonic() + timeout
    while marker not in got and time.monotonic() < deadline:
        r, _, _ = select.select([fd], [], [], 0.05)
        if r:
            got += os.read(fd, 4096)
    return got


def test_checksums():
    # Examples checked by hand: XOR of the characters between '#'/'$' and '*'.
    assert xor_checksum("GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,") == "47"
    assert with_checksum("#SERIAL,AB") == "#SERIAL,AB*" + xor_checksum("SERIAL,AB")
    assert with_checksum("#X*00") == "#X*00"
    assert with_checksum("plain") == "plain"
    for line in nmea_sentences(__import__("datetime").datetime(2026, 1, 2, 3, 4, 5), kinds=("GGA", "ZDA", "RMC")):
        body, cs = line[1:].rstrip("\r\n").split("*")
        assert xor_checksum(body) == cs


def test_answers_records_and_streams():
    board = BoardSim(profile={"GET,SERIAL": "#SERIAL,ABC123", "get,pid": ["#PID,P1", "#PID,P2*00"]})
    board.start()
    module = os.open(board.slave_path, os.O_RDWR | os.O_NOCTTY)
    try:
        os.write(module, b"GET,SERIAL\r\n\0")
        got = read_until(module, b"\r\n")
        assert got == f"#SERIAL,ABC123*{xor_checksum('SERIAL,ABC123')}\r\n".encode()
        os.write(module, b"GET,PID\r\n")
        got = read_until(module, b"#PID,P2*00\r\n")
        assert got.startswith(b"#PID,P1*") and got.endswith(b"#PID,P2*00\r\n")
        board.wait_received(b"GET,PID\r\n")
        assert board.requests() == ["GET,SERIAL", "GET,PID"]
        assert board.received() == b"GET,SERIAL\r\n\0GET,PID\r\n"
        # Raw bytes (binary, any length) arrive unchanged.
        blob = bytes(range(256)) * 64
        sender = threading.Thread(target=board.inject, args=(blob,))
        sender.start()   # larger than the pty holds: the module must read meanwhile
        got = b""
        while len(got) < len(blob) and select.select([module], [], [], 2)[0]:
            got += os.read(module, 65536)
        sender.join()
        assert got == blob
        board.start_nmea(rate_hz=50)
        got = read_until(module, b"ZDA", timeout=2)
        board.stop_nmea()
        assert b"$GNGGA," in got
    finally:
        os.close(module)
        board.close()


def test_survey_sentences_and_scripted_solution_types():
    import datetime
    import re
    from boardsim import NMEA_PROFILES, parse_fix_script
    lines = nmea_sentences(datetime.datetime(2026, 1, 2, 3, 4, 5), kinds=NMEA_PROFILES["survey"], quality=5)
    for line in lines:
        body, cs = line[1:].rstrip("\r\n").split("*")
        assert xor_checksum(body) == cs
    # Every satellite in view once per system, in whole cycles.
    gsv = [l.split(",") for l in lines if l[3:6] == "GSV"]
    assert sum(len(f[4:-1]) // 4 for f in gsv) == sum(int(f[3]) for f in gsv if f[2] == "1")
    assert [l[:6] for l in lines].count("$GNGSA") == 4
    # No fix: an empty position, no satellites used, no deviations.
    none = nmea_sentences(datetime.datetime(2026, 1, 2, 3, 4, 5), kinds=NMEA_PROFILES["survey"], quality=0)
    assert none[0].startswith("$GNGGA,030405.00,,,,,0,00,")
    assert not any(l[3:6] == "GST" for l in none)

    board = BoardSim().start()
    module = os.open(board.slave_path, os.O_RDWR | os.O_NOCTTY)
    try:
        board.start_nmea(rate_hz=50, kinds="survey",
                         fix_script=parse_fix_script("single:0.1,float:0.1,fixed:0.1,none:0.1"))
        got = read_until(module, b"ZZZ", timeout=0.7)
        board.stop_nmea()
        seen = []
        for q in re.findall(rb"\$GNGGA,[^,]*,[^,]*,[^,]*,[^,]*,[^,]*,(\d)", got):
            if not seen or seen[-1] != int(q):
                seen.append(int(q))
        assert seen[:5] in ([1, 5, 4, 0, 1], [5, 4, 0, 1, 5], [4, 0, 1, 5, 4], [0, 1, 5, 4, 0]), seen
    finally:
        os.close(module)
        board.close()
