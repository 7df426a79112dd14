"""Robustness: the real recording mutated (flipped bytes, cut files, forged
CRCs, huge counts, bad header lengths) never crashes or hangs the converter,
keeps its memory bounded, and the valid logs after a broken one still convert."""
import os
import random
import struct
import subprocess
import time

import pytest

from rnxlogs import RECORDING, RNXCONV, crc32, iter_logs, outputs, read_obs

CLEAN = RECORDING.read_bytes()
LOGS = list(iter_logs(CLEAN))
MAX_RSS_KB = 256 * 1024  # the sanitizer build's own overhead included


def reforge(data, off, total):
    """Recomputes the CRC of the log at `off` so that it passes the check."""
    struct.pack_into("<I", data, off + total - 4, crc32(bytes(data[off:off + total - 4])))


def mutate(rng, kind):
    data = bytearray(CLEAN)
    off, mid, h, total = rng.choice(LOGS)
    if kind == "flip":
        for _ in range(rng.randint(1, 40)):
            data[rng.randrange(len(data))] ^= 1 << rng.randrange(8)
    elif kind == "cut":
        data = data[:rng.randrange(len(data))]
    elif kind == "forged body":  # garbage the CRC check cannot catch
        for _ in range(rng.randint(1, 30)):
            data[off + h + rng.randrange(total - h - 4)] = rng.randrange(256)
        reforge(data, off, total)
    elif kind == "huge count":
        if mid == 140:
            struct.pack_into("<I", data, off + h, rng.choice([0xFFFF, 0xFFFFFFFF, 0x10000, 70]))
        else:
            struct.pack_into("<H", data, off + 4, 792)  # becomes a GLONASS raw log with a wild count
            struct.pack_into("<I", data, off + h + 16, rng.choice([0xFFFFFFFF, 1025, 1024, 5]))
        reforge(data, off, min(total, len(data) - off))
    elif kind == "header":
        data[off + 3] = rng.choice([0, 3, 4, 27, 255])
        struct.pack_into("<H", data, off + 4, rng.choice([7, 41, 140, 412, 723, 792, 1047, 1122, 1331]))
    return bytes(data)


def run_measured(path):
    """Runs rnxconv; returns (exit status, stderr, peak resident KiB of that run)."""
    err_path = f"{path}.stderr"
    with open(err_path, "wb") as err, open(os.devnull, "wb") as out:
        proc = subprocess.Popen([str(RNXCONV), "-p", str(path)], stdout=out, stderr=err)
    deadline = time.monotonic() + 30
    while True:
        pid, status, usage = os.wait4(proc.pid, os.WNOHANG)
        if pid:
            break
        if time.monotonic() > deadline:
            proc.kill()
            os.wait4(proc.pid, 0)
            pytest.fail(f"rnxconv hangs on {path}")
        time.sleep(0.005)
    proc.returncode = os.waitstatus_to_exitcode(status)
    with open(err_path, "rb") as f:
        err = f.read()
    os.unlink(err_path)
    return proc.returncode, err, usage.ru_maxrss


@pytest.mark.parametrize("kind", ["flip", "cut", "forged body", "huge count", "header"])
def test_mutated_recordings_convert_safely(tmp_path, kind):
    rng = random.Random(f"rnxconv-{kind}")
    for i in range(30):
        src = tmp_path / f"{i}.gps"
        src.write_bytes(mutate(rng, kind))
        rc, err, _ = run_measured(src)
        assert rc == 0, (kind, i, err[-2000:])
        assert b"runtime error" not in err and b"Sanitizer" not in err, (kind, i, err[-2000:])
        obs, nav = outputs(src)
        assert obs.exists() and nav.exists()
        lines = obs.read_text(errors="replace").splitlines()
        assert all(len(l) == 80 for l in lines[:63]), (kind, i)
        assert lines[63] == " " * 60 + "END OF HEADER"
        src.unlink()
        obs.unlink()
        nav.unlink()


def test_memory_stays_bounded(tmp_path):
    src = tmp_path / "big.gps"
    with open(src, "wb") as f:  # the recording 8 times over
        for _ in range(8):
            f.write(CLEAN)
    rc, err, peak = run_measured(src)
    assert rc == 0, err
    assert 0 < peak < MAX_RSS_KB


def epochs(path):
    return [(e[0], sorted(e[1].items())) for e in read_obs(outputs(path)[0])[1]]


@pytest.mark.parametrize("damage", ["crc", "count", "header length", "cut inside"])
def test_valid_logs_after_a_broken_one_still_convert(tmp_path, damage):
    ranges = [l for l in LOGS if l[1] == 140]
    victim = ranges[len(ranges) // 2]
    off, _, h, total = victim
    data = bytearray(CLEAN)
    if damage == "crc":
        data[off + total - 1] ^= 0xFF
    elif damage == "count":
        struct.pack_into("<I", data, off + h, 0xFFFF)
    elif damage == "header length":
        data[off + 3] = 12
    elif damage == "cut inside":
        del data[off + total // 2:off + total]
    clean_src, broken_src = tmp_path / "clean.gps", tmp_path / "broken.gps"
    clean_src.write_bytes(CLEAN)
    broken_src.write_bytes(bytes(data))
    assert run_measured(clean_src)[0] == 0 and run_measured(broken_src)[0] == 0
    clean, broken = epochs(clean_src), epochs(broken_src)
    index = ranges.index(victim)
    assert len(clean) == 46
    assert broken == clean[:index] + clean[index + 1:]
