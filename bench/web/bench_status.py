"""Prints the requests per second, latency and linkhub's CPU use while 50
keep-alive wrk connections poll /api/status (and, for reference, a small
static file), with the NTRIP client streaming corrections from a str2str
caster so the snapshot carries message types and a full history."""

import argparse
import re
import subprocess
import sys
import threading
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
for sub in ("tools/devroot", "tools/boardsim", "tests/system", "bench/linkhub"):
    sys.path.insert(0, str(REPO / sub))

from bench_linkhub import TICK, cpu_ticks, host_pid_of  # noqa: E402
from linkhub_run import LinkhubRun, wait_for  # noqa: E402
from ntrip_peers import Str2strCaster, board_profile, rover_image  # noqa: E402
from rtcm3 import whole_frames  # noqa: E402
from web_support import RTCM_FILE, http, install_www, status  # noqa: E402


def wrk(url, seconds, conns):
    out = subprocess.run(["wrk", "-t2", f"-c{conns}", f"-d{seconds}s", "--latency", url],
                         capture_output=True, text=True, check=True).stdout
    rps = re.search(r"Requests/sec:\s+([\d.]+)", out).group(1)
    p50 = re.search(r"50%\s+(\S+)", out).group(1)
    p99 = re.search(r"99%\s+(\S+)", out).group(1)
    errors = [l.strip() for l in out.splitlines() if "Socket errors" in l or "Non-2xx" in l]
    return float(rps), p50, p99, errors


def feed_forever(caster, data, stop):
    while not stop.is_set():
        for i in range(0, len(data), 1024):
            if stop.is_set():
                return
            try:
                caster.feeder.sendall(data[i:i + 1024])
            except OSError:
                return
            time.sleep(0.05)   # about 20 KB/s, a dense multi-constellation stream


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--seconds", type=int, default=10)
    ap.add_argument("--connections", type=int, default=50)
    args = ap.parse_args()
    with LinkhubRun(start=False, profile=board_profile()) as run:
        caster = Str2strCaster(run.sb).start()
        stop = threading.Event()
        try:
            run.sb.write_file("/usrdata/config.ini", rover_image("127.0.0.1", caster.out_port))
            run.board.start_nmea(1)
            run.start()
            install_www(run.sb)
            wait_for(lambda: status(run.sb)["ntrip"]["connected"], 20, "NTRIP client streaming")
            data = whole_frames(open(RTCM_FILE, "rb").read(), 250000)
            threading.Thread(target=feed_forever, args=(caster, data, stop), daemon=True).start()
            wait_for(lambda: status(run.sb)["ntrip"]["bytes_per_sec"] > 0, 20, "corrections counted")
            time.sleep(5)   # every message type of the stream seen once
            body = http(run.sb, "/api/status")[1]
            pid = host_pid_of(run.sb, "linkhub")
            print(f"/api/status body: {len(body)} bytes, "
                  f"{len(status(run.sb)['ntrip']['rtcm'])} RTCM message types")
            for label, path in (("/api/status", "/api/status"), ("static /style.css", "/style.css")):
                c0, t0 = cpu_ticks(pid), time.monotonic()
                rps, p50, p99, errors = wrk(run.sb.url(path=path), args.seconds, args.connections)
                cpu = 100.0 * (cpu_ticks(pid) - c0) / TICK / (time.monotonic() - t0)
                print(f"{label}, wrk {args.connections} keep-alive connections: {rps:.0f} requests/s, "
                      f"latency median {p50}, 99th percentile {p99}, linkhub CPU {cpu:.0f} %")
                for e in errors:
                    print(f"  {e}")
            # The corrections still reached the board during the load.
            s = status(run.sb)
            print(f"corrections during the run: {s['ntrip']['bytes_per_sec']} B/s, "
                  f"last {s['ntrip']['last_correction_age_ms']} ms ago")
        finally:
            stop.set()
            caster.stop()


if __name__ == "__main__":
    main()
