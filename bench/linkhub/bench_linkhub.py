"""Prints linkhub's CPU use (per cent of one core) and resident memory while
idle and while the simulated board streams at the full UART rate (460800
baud, 46080 bytes/s) to one WebSocket client."""

import argparse
import datetime as dt
import os
import sys
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
for sub in ("tools/devroot", "tools/boardsim", "tests/system"):
    sys.path.insert(0, str(REPO / sub))

from boardsim import nmea_sentences
from attacks import host_pid as host_pid_of
from linkhub_run import LinkhubRun, wait_for

UART_BYTES_PER_S = 460800 // 10
TICK = os.sysconf("SC_CLK_TCK")


def cpu_ticks(pid):
    f = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return int(f[11]) + int(f[12])   # utime + stime


def memory(pid):
    vals = {}
    for l in open(f"/proc/{pid}/status"):
        k, _, v = l.partition(":")
        if k in ("VmRSS", "VmHWM"):
            vals[k] = v.strip()
    return vals


def measure(pid, seconds):
    c0, t0 = cpu_ticks(pid), time.monotonic()
    time.sleep(seconds)
    c1, t1 = cpu_ticks(pid), time.monotonic()
    return 100.0 * (c1 - c0) / TICK / (t1 - t0)


def board_stream(seconds_worth):
    """About one second of realistic board output per 46080 bytes: GGA,
    RMC, ZDA at 20 Hz plus satellite-view sentences to fill the line rate."""
    t = dt.datetime(2026, 1, 1, 12, 0, 0)
    out = bytearray()
    n = 0
    while len(out) < seconds_worth * UART_BYTES_PER_S:
        out += "".join(nmea_sentences(t + dt.timedelta(milliseconds=50 * n),
                                      kinds=("GGA", "RMC", "ZDA"))).encode()
        for k in range(4):
            body = f"GPGSV,4,{k + 1},16,{10 + k:02d},45,123,42,{20 + k:02d},33,210,38,{30 + k:02d},12,300,29,{40 + k:02d},60,045,47"
            c = 0
            for ch in body.encode():
                c ^= ch
            out += f"${body}*{c:02X}\r\n".encode()
        n += 1
    return bytes(out)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--seconds", type=float, default=15.0)
    args = ap.parse_args()

    with LinkhubRun() as run:
        run.board.wait_received(b"GET,GNSS.TIMEZONE\r\n\0", timeout=20)
        pid = host_pid_of(run.sb, "linkhub")
        time.sleep(1.0)
        idle = measure(pid, args.seconds)
        mem_idle = memory(pid)

        ws = run.websocket()
        stream = board_stream(args.seconds + 2)
        chunk = UART_BYTES_PER_S // 50        # every 20 ms, as the UART delivers
        sent = 0
        start = time.monotonic()
        c0 = cpu_ticks(pid)
        t_measure = None
        while sent < len(stream):
            run.board.send(stream[sent:sent + chunk])
            sent += chunk
            if t_measure is None and time.monotonic() - start >= 1.0:
                t_measure, c0 = time.monotonic(), cpu_ticks(pid)
            delay = start + sent / UART_BYTES_PER_S - time.monotonic()
            if delay > 0:
                time.sleep(delay)
        t1, c1 = time.monotonic(), cpu_ticks(pid)
        busy = 100.0 * (c1 - c0) / TICK / (t1 - t_measure)
        rate = sent / (t1 - start)
        wait_for(lambda: len(ws.data()) >= len(stream), 10, "client caught up")
        got = ws.data()
        mem_busy = memory(pid)

    print(f"linkhub idle: CPU {idle:.2f}% of one core over {args.seconds:.0f} s; "
          f"RSS {mem_idle.get('VmRSS')}")
    print(f"linkhub full stream ({rate:.0f} B/s from the board, one WebSocket client): "
          f"CPU {busy:.2f}% of one core; RSS {mem_busy.get('VmRSS')}, peak {mem_busy.get('VmHWM')}")
    print(f"WebSocket client received {len(got)} of {len(stream)} bytes, "
          f"{'identical' if got == stream else 'DIFFERENT'}")


if __name__ == "__main__":
    main()
