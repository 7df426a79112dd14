"""Prints the requests per second on /api/getimei under 50 keep-alive wrk
connections while the module is busy: the five client link slots stream
the board's NMEA to five TCP peers, and the NTRIP client passes a str2str
caster's corrections (a real RTCM 3 recording, frame by frame) to the
board. In the same run, the correction latency from the caster's input to
the board's pseudo-terminal (median, 99th percentile), once without the
HTTP load for comparison and once under it."""

import argparse
import re
import statistics
import subprocess
import sys
import threading
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
for sub in ("tools/devroot", "tools/boardsim", "tests/system", "bench/linkhub"):
    sys.path.insert(0, str(REPO / sub))

from bench_linkhub import TICK, cpu_ticks, host_pid_of  # noqa: E402
from link_peers import TcpListenerPeer  # noqa: E402
from linkhub_run import LinkhubRun, wait_for  # noqa: E402
from ntrip_peers import Str2strCaster, board_profile, start_rover_logged_in  # noqa: E402
from rtcm3 import whole_frames  # noqa: E402
from web_support import RTCM_FILE, status  # noqa: E402

SLOTS = 5
HEARTBEAT_LINE = re.compile(rb"HEART,[^\r\n]*\r\n")
FEED_BYTES_PER_S = 20000   # a dense multi-constellation correction stream


def frames_of(data):
    """The RTCM 3 frames of a run of whole frames."""
    out, i = [], 0
    while i + 3 <= len(data):
        n = ((data[i + 1] & 3) << 8 | data[i + 2]) + 6
        out.append(data[i:i + n])
        i += n
    return out


class ArrivalLog:
    """Takes the place of the board simulator's recording file: notes the
    running count of bytes the board received, and when (its reader thread
    writes here right after each read)."""

    def __init__(self):
        self.lock = threading.Lock()
        self.total = 0
        self.marks = []      # (running byte count, monotonic time)
        self.data = bytearray()

    def write(self, data):
        t = time.monotonic()
        # The heartbeat's status line also goes to the board; the count is
        # of correction bytes only.
        data = HEARTBEAT_LINE.sub(b"", data)
        if not data:
            return
        with self.lock:
            self.total += len(data)
            self.marks.append((self.total, t))
            self.data += data

    def flush(self):
        pass

    def close(self):
        pass

    def count(self):
        with self.lock:
            return self.total


class Feeder:
    """Feeds the caster frame by frame at FEED_BYTES_PER_S and notes, for
    every frame, when it went in and where it ends in the stream."""

    def __init__(self, caster, frames):
        self.caster, self.frames = caster, frames
        self.sent = []       # (stream end offset, monotonic time)
        self.offset = 0
        self.stop = threading.Event()

    def run(self, seconds):
        t_end = time.monotonic() + seconds
        i = 0
        next_t = time.monotonic()
        while time.monotonic() < t_end and not self.stop.is_set():
            f = self.frames[i % len(self.frames)]
            i += 1
            t = time.monotonic()
            self.caster.feeder.sendall(f)
            self.offset += len(f)
            self.sent.append((self.offset, t))
            next_t += len(f) / FEED_BYTES_PER_S
            time.sleep(max(0.0, next_t - time.monotonic()))


def latencies_ms(sent, arrivals, base):
    """For every frame: arrival of its last byte at the board minus its
    feed time (frames still missing at the end are left out)."""
    with arrivals.lock:
        marks = list(arrivals.marks)
    out, j = [], 0
    for end, t in sent:
        while j < len(marks) and marks[j][0] - base < end:
            j += 1
        if j == len(marks):
            break
        out.append((marks[j][1] - t) * 1000.0)
    return out


def figures(ms):
    ms = sorted(ms)
    return statistics.median(ms), ms[min(len(ms) - 1, int(0.99 * len(ms)))]


def wrk(url, seconds, conns):
    out = subprocess.run(["wrk", "-t2", f"-c{conns}", f"-d{seconds}s", "--latency", url],
                         capture_output=True, text=True, check=True).stdout
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    p50 = re.search(r"50%\s+(\S+)", out).group(1)
    p99 = re.search(r"99%\s+(\S+)", out).group(1)
    errors = [l.strip() for l in out.splitlines() if "Socket errors" in l or "Non-2xx" in l]
    return rps, p50, p99, errors


def settle(arrivals, quiet_s=0.5, limit_s=10):
    """Waits until nothing reached the board for quiet_s: the phase's byte
    count starts from a still stream."""
    t_end = time.monotonic() + limit_s
    last = arrivals.count()
    while time.monotonic() < t_end:
        time.sleep(quiet_s)
        now = arrivals.count()
        if now == last:
            return
        last = now


def phase(run, caster, frames, arrivals, seconds, load=None):
    """Feeds for `seconds` (with `load` running alongside); returns the
    frames' latencies, the load's result and linkhub's CPU per cent."""
    settle(arrivals)
    base = arrivals.count()
    feeder = Feeder(caster, frames)
    result = {}
    loader = None
    if load:
        loader = threading.Thread(target=lambda: result.setdefault("load", load()), daemon=True)
        loader.start()
    pid = host_pid_of(run.sb, "linkhub")
    c0, t0 = cpu_ticks(pid), time.monotonic()
    feeder.run(seconds)
    if loader:
        loader.join(seconds + 30)
    cpu = 100.0 * (cpu_ticks(pid) - c0) / TICK / (time.monotonic() - t0)
    wait_for(lambda: arrivals.count() - base >= feeder.offset, 10, "every fed byte at the board")
    with arrivals.lock:
        got = bytes(arrivals.data[base:base + feeder.offset])
    fed = b"".join(frames[i % len(frames)] for i in range(len(feeder.sent)))
    return latencies_ms(feeder.sent, arrivals, base), result.get("load"), cpu, got == fed



def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--seconds", type=int, default=10)
    ap.add_argument("--connections", type=int, default=50)
    args = ap.parse_args()
    frames = frames_of(whole_frames(open(RTCM_FILE, "rb").read(), 400000))
    with LinkhubRun(start=False, profile=board_profile()) as run:
        caster = Str2strCaster(run.sb).start()
        peers = [TcpListenerPeer(run.sb.host_ip) for _ in range(SLOTS)]
        try:
            for i, p in enumerate(peers):
                run.board.set_reply(f"GET,SOCKET{i + 1}",
                                    f"#GET,SOCKET{i + 1},TCP-CLIENT,{run.sb.host_ip},{p.port},0,GNSS-TEXT")
            arrivals = ArrivalLog()
            run.board._record = arrivals   # the simulator's recording hook: every read, timed
            run.board.start_nmea(20, kinds=("GGA", "RMC", "ZDA"))
            start_rover_logged_in(run, caster)
            for p in peers:
                p.wait_conns(1, timeout=20)
            wait_for(lambda: all(l["connected"] for l in status(run.sb)["links"]), 10, "five slots connected")
            sent0 = [l["bytes_sent"] for l in status(run.sb)["links"]]
            t_start = time.monotonic()
            print(f"five client slots streaming NMEA at 20 Hz to TCP peers; corrections fed at "
                  f"{FEED_BYTES_PER_S} B/s, frame by frame; {args.seconds} s per phase")

            quiet, _, cpu, exact = phase(run, caster, frames, arrivals, args.seconds)
            med, p99 = figures(quiet)
            print(f"without HTTP load: correction latency caster input -> board median {med:.1f} ms, "
                  f"99th percentile {p99:.1f} ms ({len(quiet)} frames, byte-exact: {exact}), "
                  f"linkhub CPU {cpu:.0f} %")

            url = run.sb.url(path="/api/getimei")
            loaded, (rps, w50, w99, errors), cpu, exact = phase(
                run, caster, frames, arrivals, args.seconds,
                load=lambda: wrk(url, args.seconds, args.connections))
            med, p99 = figures(loaded)
            print(f"/api/getimei, wrk {args.connections} keep-alive connections: {rps:.0f} requests/s, "
                  f"latency median {w50}, 99th percentile {w99}, linkhub CPU {cpu:.0f} %")
            for e in errors:
                print(f"  {e}")
            print(f"under HTTP load: correction latency caster input -> board median {med:.1f} ms, "
                  f"99th percentile {p99:.1f} ms ({len(loaded)} frames, byte-exact: {exact})")
            links = status(run.sb)["links"]
            elapsed = time.monotonic() - t_start
            rates = [(l["bytes_sent"] - s0) / elapsed for l, s0 in zip(links, sent0)]
            got = [len(p.data()) for p in peers]
            print("link slots during the run: " + ", ".join(f"{r:.0f}" for r in rates)
                  + " B/s; every slot still connected: " + str(all(l["connected"] for l in links))
                  + f"; peers received {min(got)}..{max(got)} bytes")
        finally:
            run.board.stop_nmea()
            for p in peers:
                p.close()
            caster.stop()


if __name__ == "__main__":
    main()
