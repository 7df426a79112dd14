"""Times rnxconv and convbin on recordings of two sizes built from the real
one (repeated with shifted times and recomputed CRCs) and prints wall time,
throughput and peak resident memory of each run, and the size of the
navigation files (the copies repeat the same ephemerides)."""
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
from rnxlogs import RECORDING, crc32, iter_logs  # noqa: E402

BUILD_DIR = pathlib.Path(os.environ.get("BUILD_DIR", REPO / "build-rel"))
RNXCONV = BUILD_DIR / "rnxconv" / "rnxconv"
SIZES_MB = [int(x) for x in os.environ.get("RNX_BENCH_SIZES_MB", "16 64").split()]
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


def best_of(cmd, cwd):
    runs = [run(cmd, cwd) for _ in range(REPEAT)]
    return min(r[0] for r in runs), min(r[1] for r in runs), max(r[2] for r in runs)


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
        for size in SIZES_MB:
            src = pathlib.Path(d) / f"rec{size}.gps"
            build_recording(src, size)
            mb = src.stat().st_size / 1e6
            t_rnx, u_rnx, rss_rnx = best_of([str(RNXCONV), "-p", str(src)], d)
            t_cb, u_cb, rss_cb = best_of(["convbin", "-r", "nov", "-v", "3.02", "-od", "-os", "-o", "ref.obs", "-n",
                                          "ref.nav", str(src)], d)
            for name, t, u, rss in (("rnxconv", t_rnx, u_rnx, rss_rnx), ("convbin", t_cb, u_cb, rss_cb)):
                print(f"{mb:7.1f}M {name:>8} {t:8.3f} {u:8.2f} {mb / t:8.1f} {rss:12.1f}")
            print(f"{'':8} rnxconv faster than convbin: {t_cb / t_rnx:.1f}x (wall), "
                  f"{u_cb / max(u_rnx, 0.01):.1f}x (user CPU)")
            nav = pathlib.Path(d) / f"rec{size}.gps_MN.rnx"
            print(f"{'':8} navigation file: rnxconv {nav.stat().st_size / 1e3:.1f} kB, "
                  f"convbin {(pathlib.Path(d) / 'ref.nav').stat().st_size / 1e3:.1f} kB")
            for p in pathlib.Path(d).iterdir():
                p.unlink()


if __name__ == "__main__":
    main()
