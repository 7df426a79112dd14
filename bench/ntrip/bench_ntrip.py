"""Prints the NTRIP client's figures on the real linkhub in the sandbox,
with str2str as the caster inside the sandbox's network namespace:

1. latency of each correction byte from the caster's input to the board's
   pseudo-terminal, median and 99th percentile, side by side with str2str
   as the client in the same run (-in ntrip://... -out serial:// on a
   second pseudo-terminal); targets: p99 under 60 ms and no worse than
   str2str's;
2. a sustained 100 kbit/s stream of recorded corrections: bytes lost or
   out of order at the board (target: none);
3. reconnect after a caster restart: time from the caster listening again
   to the first correction byte at the board (target: under 2 s);
4. latency by protocol, each on a fresh linkhub against the tests' own
   caster (tests/system/ntrip2_caster.py): NTRIP 1.0, NTRIP 2.0 (chunked)
   and NTRIP 2.0 over TLS (test CA made with openssl); target: TLS adds no
   more than 5 ms to the median.

--soak runs a simulated field day instead (soak.py).
"""

import argparse
import bisect
import os
import tempfile
import select
import statistics
import subprocess
import sys
import threading
import time
import tty
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
for sub in ("tools/devroot", "tools/boardsim", "tests/system", "bench/ntrip"):
    sys.path.insert(0, str(REPO / sub))

import shmring
from linkhub_run import LinkhubRun, wait_for, without_heart
from ntrip_peers import Str2strCaster, board_profile, rover_image

RTCM_FILE = "/work/shared/data/rtcm/GMSD7_20121014.rtcm3"


def frames(data):
    """The whole RTCM frames of data, in order."""
    out, i = [], 0
    while i + 3 <= len(data):
        n = 3 + (((data[i + 1] & 3) << 8) | data[i + 2]) + 3
        if i + n > len(data):
            break
        out.append(data[i:i + n])
        i += n
    return out


class PtyReader:
    """The board side of a second pseudo-terminal (str2str's serial
    output): every byte with the time it was read."""

    def __init__(self):
        self.master, self.slave = os.openpty()
        tty.setraw(self.slave)
        self.name = os.ttyname(self.slave)
        self.data = bytearray()
        self.marks = []
        self._stop = threading.Event()
        self._t = threading.Thread(target=self._run, daemon=True)
        self._t.start()

    def _run(self):
        while not self._stop.is_set():
            r, _, _ = select.select([self.master], [], [], 0.05)
            if r:
                try:
                    d = os.read(self.master, 65536)
                except OSError:
                    continue
                self.data += d
                self.marks.append((time.monotonic(), len(self.data)))

    def timed(self):
        return bytes(self.data), list(self.marks)

    def close(self):
        self._stop.set()
        self._t.join(1)
        os.close(self.master)
        os.close(self.slave)


class SendRingTap:
    """What linkhub writes into the send ring (before app's UART loop, which
    looks at the ring at least every 10 ms), read every millisecond with the
    time it was seen."""

    def __init__(self, sb):
        self.seg = shmring.Segment.attach(sb.holder, shmring.SEND_KEY)
        self.data = bytearray()
        self.marks = []
        self._stop = threading.Event()
        self._t = threading.Thread(target=self._run, daemon=True)
        self._t.start()

    def _run(self):
        k, base = shmring.SEND_CAPACITY, shmring.SEND_DATA
        w0 = self.seg.u32(0) % k
        while not self._stop.is_set():
            w = self.seg.u32(0) % k
            if w != w0:
                if w > w0:
                    self.data += self.seg.read(base + w0, w - w0)
                else:
                    self.data += self.seg.read(base + w0, k - w0) + self.seg.read(base, w)
                self.marks.append((time.monotonic(), len(self.data)))
                w0 = w
            time.sleep(0.0005)

    def timed(self):
        return bytes(self.data), list(self.marks)

    def close(self):
        self._stop.set()
        self._t.join(1)
        self.seg.detach()


def byte_latencies(sent, received, marks):
    """sent: [(time, frame)] in order; received: the bytes at a board with
    (time, bytes so far) marks. Every byte of every frame found in order:
    its arrival time minus the time its frame went into the caster."""
    ends = [m[1] for m in marks]
    out, pos = [], 0
    for t, f in sent:
        k = received.find(f, pos)
        if k < 0:
            continue
        for off in range(k, k + len(f), 1):
            i = bisect.bisect_right(ends, off)
            if i < len(marks):
                out.append(marks[i][0] - t)
        pos = k + len(f)
    return out


def pct(v, p):
    v = sorted(v)
    return v[min(len(v) - 1, int(round(p / 100.0 * (len(v) - 1))))]


def feed_frames(caster, fs, period, seconds):
    """One frame every period seconds for seconds; returns [(time, frame)]."""
    sent, i, t_next, end = [], 0, time.monotonic(), time.monotonic() + seconds
    while time.monotonic() < end:
        f = fs[i % len(fs)]
        i += 1
        now = time.monotonic()
        caster.feeder.sendall(f)
        sent.append((now, f))
        t_next += period
        time.sleep(max(0.0, t_next - time.monotonic()))
    return sent


def start_run():
    run = LinkhubRun(start=False, profile=board_profile()).__enter__()
    caster = Str2strCaster(run.sb).start()
    run.sb.write_file("/usrdata/config.ini", rover_image("127.0.0.1", caster.out_port))
    run.start()
    run.wait_log("ICY_200_OK,NTRIP AUTH OK", 20)
    return run, caster


def bench_latency(run, caster, fs, seconds):
    pty = PtyReader()
    client = run.sb.host_popen(["str2str", "-in", f"ntrip://user:pass@127.0.0.1:{caster.out_port}/MNT",
                                "-out", f"serial://{pty.name[len('/dev/'):]}:460800"],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    tap = None
    try:
        time.sleep(3)  # str2str logs in
        tap = SendRingTap(run.sb)
        run.board.clear_received()
        sent = feed_frames(caster, fs, 0.02, seconds)
        time.sleep(1.0)
        ours = byte_latencies(sent, *run.board.received_timed())
        theirs = byte_latencies(sent, *pty.timed())
        ring = byte_latencies(sent, *tap.timed())
        total = sum(len(f) for _, f in sent)
        print(f"latency, {seconds:.0f} s of one frame per 20 ms, {total} bytes:")
        for name, v in (("linkhub", ours), ("str2str", theirs), ("linkhub to the send ring", ring)):
            if not v:
                print(f"  {name:8s} no bytes arrived")
                continue
            print(f"  {name:8s} bytes {len(v):7d}  median {1000 * statistics.median(v):6.1f} ms  "
                  f"p99 {1000 * pct(v, 99):6.1f} ms  max {1000 * max(v):6.1f} ms")
        if ours and theirs:
            print(f"  p99 ratio linkhub/str2str {pct(ours, 99) / pct(theirs, 99):.2f}  "
                  f"median ratio {statistics.median(ours) / statistics.median(theirs):.2f}  "
                  f"(targets: p99 < 60 ms, ratio <= 1)")
        print("  (linkhub: caster -> linkhub -> send ring -> app, whose UART loop looks at the ring at least"
              " every 10 ms -> board; str2str writes its serial port itself)")
    finally:
        if tap:
            tap.close()
        client.kill()
        client.wait(5)
        pty.close()


def bench_sustained(run, caster, data, seconds):
    rate = 100_000 // 8                 # bytes per second
    chunk = rate // 50                  # every 20 ms
    run.board.clear_received()
    sent = bytearray()
    t0 = time.monotonic()
    i = 0
    while time.monotonic() - t0 < seconds:
        piece = data[i % len(data):i % len(data) + chunk]
        if len(piece) < chunk:
            piece += data[:chunk - len(piece)]
        caster.feeder.sendall(piece)
        sent += piece
        i += chunk
        time.sleep(max(0.0, t0 + len(sent) / rate - time.monotonic()))
    elapsed = time.monotonic() - t0
    try:
        wait_for(lambda: len(without_heart(run.board.received())) >= len(sent), 10, "the stream's tail")
    except TimeoutError:
        pass
    got = without_heart(run.board.received())
    lost = max(0, len(sent) - len(got))
    same = got == bytes(sent)
    first_diff = next((k for k in range(min(len(got), len(sent))) if got[k] != sent[k]), None)
    print(f"sustained {8 * len(sent) / elapsed / 1000:.1f} kbit/s for {elapsed:.0f} s: sent {len(sent)} bytes, "
          f"board got {len(got)}, lost {lost}, identical and in order: {'yes' if same else 'no'}"
          + ("" if same else f" (first difference at byte {first_diff})"))


def bench_reconnect(run, caster, fs, rounds):
    times = []
    for _ in range(rounds):
        caster.stop()
        time.sleep(2)           # the client notices and retries against a closed port
        caster.start()
        t_up = time.monotonic()  # str2str listens (its input server answered)
        run.board.clear_received()
        stop = threading.Event()

        def feed():
            i = 0
            while not stop.is_set():
                try:
                    caster.feeder.sendall(fs[i % len(fs)])
                except OSError:
                    return
                i += 1
                time.sleep(0.02)
        th = threading.Thread(target=feed, daemon=True)
        th.start()
        try:
            wait_for(lambda: any(f in without_heart(run.board.received()) for f in fs[:50]), 15,
                     "corrections after the restart")
            data, marks = run.board.received_timed()
            clean = without_heart(data)
            k = min(clean.find(f) for f in fs[:50] if f in clean)
            # The first correction byte: the first read after the HEART-free offset k.
            t_first = next(t for t, n in marks if n > k)
            times.append(t_first - t_up)
        finally:
            stop.set()
            th.join(2)
    print(f"reconnect after a caster restart, {rounds} rounds: first correction byte after "
          + ", ".join(f"{1000 * t:.0f}" for t in times) + f" ms (max {1000 * max(times):.0f} ms; target < 2000 ms)")


def bench_protocols(fs, seconds):
    from cors_service import make_certs
    from ntrip2_caster import Ntrip2Caster
    print(f"latency by protocol, {seconds:.0f} s of one frame per 20 ms each, the tests' own caster:")
    medians = {}
    with tempfile.TemporaryDirectory() as tmp:
        for name, options, tls in (("NTRIP 1.0", None, False), ("NTRIP 2.0", "version=2\n", False),
                                   ("NTRIP 2.0 TLS", "version=2\ntls=1\n", True)):
            with LinkhubRun(start=False, profile=board_profile()) as run:
                certs = make_certs(tmp, run.sb.host_ip) if tls else None
                caster = Ntrip2Caster(run.sb, tls=certs, chunk_sizes=(65536,))
                try:
                    if options:
                        run.sb.write_file("/usrdata/ntrip_options", options.encode())
                    if certs:
                        run.sb.write_file("/ca.pem", open(certs["ca"], "rb").read())
                    run.sb.write_file("/usrdata/config.ini", rover_image(run.sb.host_ip, caster.port))
                    run.start()
                    caster.wait_streaming(1, 30)
                    time.sleep(1)
                    run.board.clear_received()
                    sent, i, t_next, end = [], 0, time.monotonic(), time.monotonic() + seconds
                    while time.monotonic() < end:
                        f = fs[i % len(fs)]
                        i += 1
                        sent.append((time.monotonic(), f))
                        caster.feed(f)
                        t_next += 0.02
                        time.sleep(max(0.0, t_next - time.monotonic()))
                    time.sleep(1.0)
                    v = byte_latencies(sent, *run.board.received_timed())
                finally:
                    caster.close()
            if not v:
                print(f"  {name:14s} no bytes arrived")
                continue
            medians[name] = statistics.median(v)
            print(f"  {name:14s} bytes {len(v):7d}  median {1000 * medians[name]:6.1f} ms  "
                  f"p99 {1000 * pct(v, 99):6.1f} ms  max {1000 * max(v):6.1f} ms")
    if "NTRIP 2.0" in medians and "NTRIP 2.0 TLS" in medians:
        print(f"  TLS adds {1000 * (medians['NTRIP 2.0 TLS'] - medians['NTRIP 2.0']):+.1f} ms to the median"
              " (target: <= 5 ms)")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--full", action="store_true", help="ten minutes of sustained stream")
    ap.add_argument("--latency-seconds", type=float, default=30)
    ap.add_argument("--sustained-seconds", type=float, default=None)
    ap.add_argument("--reconnects", type=int, default=5)
    ap.add_argument("--protocol-seconds", type=float, default=20)
    ap.add_argument("--soak", action="store_true",
                    help="a simulated field day instead: restarts, silent drops, refusals, mode switches, lists")
    ap.add_argument("--soak-minutes", type=float, default=30, help="simulated minutes of the soak")
    ap.add_argument("--soak-speed", type=int, default=5, help="libfaketime speed-up of linkhub in the soak")
    a = ap.parse_args()
    if a.soak:
        from soak import run_soak
        run_soak(a.soak_minutes, a.soak_speed)
        return
    sustained = a.sustained_seconds or (600 if a.full else 60)
    data = open(RTCM_FILE, "rb").read()
    fs = frames(data)
    whole = b"".join(fs)
    run, caster = start_run()
    try:
        bench_latency(run, caster, fs, a.latency_seconds)
        bench_sustained(run, caster, whole, sustained)
        bench_reconnect(run, caster, fs, a.reconnects)
    finally:
        caster.stop()
        run.__exit__(None, None, None)
    bench_protocols(fs, a.protocol_seconds)


if __name__ == "__main__":
    main()
