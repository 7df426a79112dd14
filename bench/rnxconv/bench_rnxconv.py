"""Times rnxconv and convbin on recordings of two kinds and prints wall time,
throughput and peak resident memory of each run, the ratio of the two
programs' times measured side by side, and the size of the navigation files:

- the real recording (GPS and GLONASS, 14 satellites) repeated to 16 and
  64 MB with shifted times and recomputed CRCs (the copies repeat the same
  ephemerides);
- a multi-GNSS recording as today's receivers log it (GPS, GLONASS,
  Galileo, BeiDou with its GEO satellites, QZSS: 48 satellites, 130
  signals an epoch, 1 Hz) of 13 MB, built from one epoch moved on in time.
"""
import os
import pathlib
import shutil
import struct
import subprocess
import sys
import tempfile
import time

REPO = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO / "rnxconv" / "tests"))
from rnxlogs import RECORDING, crc32, iter_logs, rangecmp  # noqa: E402

BUILD_DIR = pathlib.Path(os.environ.get("BUILD_DIR", REPO / "build-rel"))
RNXCONV = BUILD_DIR / "rnxconv" / "rnxconv"
SIZES_MB = [int(x) for x in os.environ.get("RNX_BENCH_SIZES_MB", "16 64").split()]
MULTI_GNSS_MB = int(os.environ.get("RNX_BENCH_MULTI_GNSS_MB", "13"))
REPEAT = int(os.environ.get("RNX_BENCH_REPEAT", "3"))  # best of: the machine may be shared


def build_recording(path, size_mb):
    """The real recording repeated; each copy's logs moved on in time by the
    recording's span and their CRCs recomputed."""
    data = RECORDING.read_bytes()
    logs = list(iter_logs(data))
    span_ms = 60000
    with open(path, "wb") as out:
        copy = 0
        while out.tell() < size_mb * 1024 * 1024:
            chunk = bytearray(data)
            for off, _, _, total in logs:
                week, ms = struct.unpack_from("<HI", chunk, off + 14)
                ms += copy * span_ms
                week += ms // 604800000
                struct.pack_into("<HI", chunk, off + 14, week, ms % 604800000)
                struct.pack_into("<I", chunk, off + total - 4, crc32(bytes(chunk[off:off + total - 4])))
            out.write(chunk)
            copy += 1


# system code, satellite numbers as logged, signal types
MULTI_GNSS_SKY = [
    (0, [2, 5, 7, 9, 13, 15, 18, 20, 24, 29], [0, 9, 14, 17]),      # GPS L1 C/A, P(Y), L5, L2C
    (1, [38, 40, 41, 45, 46, 52, 53, 60], [0, 5]),                  # GLONASS L1, L2
    (3, [3, 7, 8, 13, 15, 26, 30, 33], [2, 12, 17]),                # Galileo E1C, E5a, E5b
    (4, [6, 9, 11, 12, 14, 16, 19, 20, 21], [0, 17, 21]),           # BeiDou MEO/IGSO B1I, B2I, B3I
    (4, [1, 2, 3, 4, 59], [4, 5, 6]),                               # BeiDou GEO B1I, B2I, B3I (D2)
    (5, [193, 194, 195], [0, 14, 17]),                              # QZSS L1 C/A, L5, L2C
]


def build_multi_gnss_recording(path, size_mb):
    """One dense epoch, repeated at 1 Hz with its time and CRC renewed."""
    records = []
    for k, (gnss, prns, sigs) in enumerate(MULTI_GNSS_SKY):
        for n, prn in enumerate(prns):
            for sig in sigs:
                psr = 20000000.0 + 731234.567 * n + 1000.0 * k + 3.25 * sig
                records.append({"sys": gnss, "sig": sig, "prn": prn, "psr": psr, "adr": -psr * 5.25,
                                "dop": -2500.0 + 97.5 * n, "cno": 35 + n, "chan": n - 4})
    epoch = bytearray(rangecmp(records, week=2250, ms=0))
    with open(path, "wb") as out:
        second = 0
        while out.tell() < size_mb * 1024 * 1024:
            struct.pack_into("<HI", epoch, 14, 2250, (300000 + second) * 1000)
            struct.pack_into("<I", epoch, len(epoch) - 4, crc32(bytes(epoch[:-4])))
            out.write(epoch)
            second += 1


def side_by_side(cmd_a, cmd_b, cwd):
    """Best wall and user times and largest peak of each command, the runs of
    the two taken in turn so that both see the same load of a shared machine."""
    runs_a, runs_b = [], []
    for _ in range(REPEAT):
        runs_a.append(run(cmd_a, cwd))
        runs_b.append(run(cmd_b, cwd))
    best = lambda runs: (min(r[0] for r in runs), min(r[1] for r in runs), max(r[2] for r in runs))
    return best(runs_a), best(runs_b)


def run(cmd, cwd):
    """Wall and user seconds and peak resident MB of one run. GNU time measures
    the peak: a child forked from this interpreter would report the
    interpreter's own high-water mark."""
    report = pathlib.Path(cwd) / "time.txt"
    start = time.monotonic()
    r = subprocess.run(["/usr/bin/time", "-o", str(report), "-f", "%U %M"] + cmd, cwd=cwd,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    elapsed = time.monotonic() - start
    if r.returncode != 0:
        raise SystemExit(f"{cmd[0]} failed")
    user, rss_kb = report.read_text().split()[-2:]
    return elapsed, float(user), int(rss_kb) / 1024.0


def main():
    if not RNXCONV.exists():
        raise SystemExit(f"{RNXCONV} not built")
    if shutil.which("convbin") is None:
        raise SystemExit("convbin not installed (scripts/deps.sh)")
    print(f"rnxconv: {RNXCONV} (best of {REPEAT} runs; peak RSS: the largest)")
    print(f"{'input':>8} {'program':>8} {'wall s':>8} {'user s':>8} {'MB/s':>8} {'peak RSS MB':>12}")
    with tempfile.TemporaryDirectory() as d:
        inputs = [(f"rec{size}.gps", build_recording, size) for size in SIZES_MB]
        inputs += [(f"multi{MULTI_GNSS_MB}.gps", build_multi_gnss_recording, MULTI_GNSS_MB)] if MULTI_GNSS_MB else []
        for name, build, size in inputs:
            src = pathlib.Path(d) / name
            build(src, size)
            mb = src.stat().st_size / 1e6
            print(f"{name}:")
            (t_rnx, u_rnx, rss_rnx), (t_cb, u_cb, rss_cb) = side_by_side(
                [str(RNXCONV), "-p", str(src)],
                ["convbin", "-r", "nov", "-v", "3.02", "-od", "-os", "-o", "ref.obs", "-n", "ref.nav", str(src)], d)
            for prog, t, u, rss in (("rnxconv", t_rnx, u_rnx, rss_rnx), ("convbin", t_cb, u_cb, rss_cb)):
                print(f"{mb:7.1f}M {prog:>8} {t:8.3f} {u:8.2f} {mb / t:8.1f} {rss:12.1f}")
            print(f"{'':8} rnxconv faster than convbin: {t_cb / t_rnx:.1f}x (wall), "
                  f"{u_cb / max(u_rnx, 0.01):.1f}x (user CPU)")
            kb = lambda f: f.stat().st_size / 1e3 if f.exists() else 0.0  # convbin writes none without ephemerides
            print(f"{'':8} navigation file: rnxconv {kb(pathlib.Path(d) / f'{name}_MN.rnx'):.1f} kB, "
                  f"convbin {kb(pathlib.Path(d) / 'ref.nav'):.1f} kB")
            for p in pathlib.Path(d).iterdir():
                p.unlink()


if __name__ == "__main__":
    main()
