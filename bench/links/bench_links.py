"""Figures of the TCP/UDP links at the board's full rate (460800 baud,
46080 bytes/s):

- linkhub idle CPU (no board data, no peers), beside str2str's at rest;
- every link slot active (a slot is a client or a server, so two runs: five
  clients on five sources, five servers with two TCP peers on each TCP
  slot), plus a vision peer: linkhub CPU (per cent of one core), resident
  memory, and the latency from a board byte to the TCP peer of the board
  bridge (slot 4), median and 99th percentile, with a byte-exact check of
  every peer;
- side by side in the same run: str2str (Debian's rtklib) relays the same
  stream from its own pseudo-terminal to a TCP peer (serial in, tcpsvr
  out), inside the sandbox's network namespace; its CPU and latency, and
  CPU per byte of both;
- how often each woke and its CPU per wake-up, beside what a bare sleep
  and wake-up costs on this machine at the same pace (bench/links/wake_cost):
  the floor under every turn.

The minutes-long zero-loss run: --seconds 180. Where linkhub's time goes:
--perf DIR records each full-rate run with perf (Debian linux-perf) into
DIR/<run>.data and prints its heaviest functions. --no-vision leaves the
vision peer out, so that slot 4 alone has one peer, as str2str has."""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import time
import tty
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
for sub in ("tools/devroot", "tools/boardsim", "tests/system", "bench/linkhub"):
    sys.path.insert(0, str(REPO / sub))

from bench_linkhub import host_pid_of, memory  # noqa: E402
from devroot import build_dir  # noqa: E402
from link_peers import TcpConn, TcpListenerPeer, UdpPeer  # noqa: E402
from link_stream import LinkStream, UART_BYTES_PER_S  # noqa: E402
from linkhub_run import LinkhubRun, wait_for  # noqa: E402

TICK = os.sysconf("SC_CLK_TCK")


def cpu_ns(pid):
    """CPU time of every thread of pid in nanoseconds (scheduler's count,
    finer than the clock ticks of /proc/pid/stat)."""
    total = 0
    for t in os.listdir(f"/proc/{pid}/task"):
        try:
            total += int(open(f"/proc/{pid}/task/{t}/schedstat").read().split()[0])
        except OSError:
            pass
    return total
STR2STR_PORT = 9555
UART_PACE_MS = 2  # pieces this often: near how a real UART delivers a full stream


def main_thread_ns(pid):
    return int(open(f"/proc/{pid}/task/{pid}/schedstat").read().split()[0])


def task_sleeps(pid, tid):
    """Times thread tid of pid went to sleep (each sleep ends in a wake-up);
    0 when it has ended."""
    try:
        for line in open(f"/proc/{pid}/task/{tid}/status"):
            if line.startswith("voluntary_ctxt_switches:"):
                return int(line.split()[1])
    except OSError:
        pass
    return 0


def main_thread_sleeps(pid):
    return task_sleeps(pid, pid)


def threads_sleeps(pid):
    """Times any thread of pid went to sleep."""
    return sum(task_sleeps(pid, t) for t in os.listdir(f"/proc/{pid}/task"))


def wake_floor_us(ms):
    """CPU in microseconds of one bare sleep and wake-up at this pace on this
    machine (bench/links/wake_cost), about a second's worth of them."""
    ms = max(1, round(ms))
    out = subprocess.run([str(build_dir() / "bench/links/wake_cost"), str(ms), str(max(10, 1000 // ms))],
                         capture_output=True, text=True, check=True)
    return float(out.stdout)


def measure_ns(pid, seconds):
    """CPU of the whole process and of its main thread (the main loop), per
    cent of one core, and the main loop's wake-ups per second."""
    c0, m0, w0, t0 = cpu_ns(pid), main_thread_ns(pid), main_thread_sleeps(pid), time.monotonic()
    time.sleep(seconds)
    dt = time.monotonic() - t0
    return (100.0 * (cpu_ns(pid) - c0) / 1e9 / dt, 100.0 * (main_thread_ns(pid) - m0) / 1e9 / dt,
            (main_thread_sleeps(pid) - w0) / dt)


class TimedPeer(TcpConn):
    """A TCP connection that notes when each byte offset arrived."""

    def __init__(self, sock, **kw):
        self.marks = []            # (end offset, monotonic time)
        self._n = 0
        super().__init__(sock, **kw)

    def _add(self, data):
        super()._add(data)
        self._n += len(data)
        self.marks.append((self._n, time.monotonic()))


def timed_connect(host, port, timeout=10):
    return TimedPeer.connect(host, port, timeout=timeout, rcvbuf=4 << 20)


def latencies(sent_marks, peer):
    """For every chunk the board sent: arrival of its last byte minus the
    time it was written to the pseudo-terminal (ms)."""
    out, i = [], 0
    marks = peer.marks
    for end, t_sent in sent_marks:
        while i < len(marks) and marks[i][0] < end:
            i += 1
        if i == len(marks):
            break
        out.append((marks[i][1] - t_sent) * 1000.0)
    return out


def pct(values, p):
    if not values:
        return float("nan")
    v = sorted(values)
    return v[min(len(v) - 1, int(round(p / 100.0 * (len(v) - 1))))]


def set_socket(run, slot, mode, ip="", rport="", lport="", data=""):
    run.board.send_line(f"#SET,SOCKET{slot + 1},{mode},{ip},{rport},{lport},{data}", checksum=True)


CLIENTS = {0: ("TCP-CLIENT", "HMPNT", "hmpnt"), 1: ("UDP-CLIENT", "INS-NAVI", "ins"),
           2: ("TCP-CLIENT", "GNSS-DIFF", "diff"), 3: ("TCP-CLIENT", "GNSS-RAW", "raw"),
           4: ("TCP-CLIENT", "GNSS-TEXT", "board")}
SERVERS = {0: ("TCP-SERVER", "", "nmea"), 1: ("UDP-SERVER", "", "nmea"), 2: ("TCP-SERVER", "", "nmea"),
           3: ("TCP-SERVER", "", "nmea"), 4: ("TCP-SERVER", "", "board")}


def open_layout(run, layout, base_port):
    peers = {}
    for slot, (mode, data, _) in layout.items():
        if mode.endswith("CLIENT"):
            if slot == 4:
                p = TcpListenerPeer(run.sb.host_ip, conn_class=TimedPeer)
            else:
                p = UdpPeer(run.sb.host_ip) if mode.startswith("UDP") else TcpListenerPeer(run.sb.host_ip)
            set_socket(run, slot, mode, run.sb.host_ip, p.port, "", data)
            peers[slot] = [p]
        else:
            set_socket(run, slot, mode, "", "", base_port + slot, data)
    time.sleep(2.5)
    for slot, (mode, _, _) in layout.items():
        if mode.endswith("SERVER"):
            if mode.startswith("UDP"):
                u = UdpPeer(run.sb.host_ip)
                u.send_to(b"hello", (run.sb.ip, base_port + slot))
                peers[slot] = [u]
            elif slot == 4:
                peers[slot] = [timed_connect(run.sb.ip, base_port + slot)]
            else:
                peers[slot] = [TcpConn.connect(run.sb.ip, base_port + slot, rcvbuf=4 << 20) for _ in range(2)]
    if layout[4][0].endswith("CLIENT"):
        # The bridge's listener: wrap its accepted connection for timing.
        lp = peers[4][0]
        wait_for(lambda: lp.conns, 10, "slot 4 connected")
        peers[4] = [lp]
    time.sleep(1.0)
    return peers


def bridge_marks(peers):
    p = peers[4][0]
    if isinstance(p, TcpListenerPeer):
        return p.conns[0]
    return p


def start_str2str(run):
    """str2str on its own pseudo-terminal, in the sandbox's network namespace."""
    master, slave = os.openpty()
    tty.setraw(master)
    tty.setraw(slave)
    name = os.ttyname(slave)                       # /dev/pts/N
    port = name[len("/dev/"):]
    proc = run.sb.host_popen(["str2str", "-in", f"serial://{port}:460800:8:n:1:off",
                              "-out", f"tcpsvr://:{STR2STR_PORT}"],
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    peer = timed_connect(run.sb.ip, STR2STR_PORT, timeout=10)
    return proc, master, slave, peer


def str2str_idle(run, seconds):
    """CPU of str2str relaying nothing (its serial port silent, no peer), per
    cent of one core: what a plain relay costs at rest."""
    master, slave = os.openpty()
    tty.setraw(master)
    tty.setraw(slave)
    port = os.ttyname(slave)[len("/dev/"):]
    proc = run.sb.host_popen(["str2str", "-in", f"serial://{port}:460800:8:n:1:off",
                              "-out", f"tcpsvr://:{STR2STR_PORT}"],
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        time.sleep(1.0)
        c0, t0 = cpu_ns(proc.pid), time.monotonic()
        time.sleep(seconds)
        return 100.0 * (cpu_ns(proc.pid) - c0) / 1e9 / (time.monotonic() - t0)
    finally:
        proc.terminate()
        proc.wait(5)
        os.close(master)
        os.close(slave)


def start_perf(pid, path):
    """perf record of pid (call graphs) until stop_perf."""
    return subprocess.Popen(["perf", "record", "-q", "-F", "2000", "-g", "-p", str(pid), "-o", str(path)],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def stop_perf(proc, path, top=18):
    proc.send_signal(2)
    proc.wait(30)
    rep = subprocess.run(["perf", "report", "-q", "--stdio", "-i", str(path), "--no-children", "-g", "none",
                          "--sort", "dso,symbol", "--percent-limit", "1.5"],
                         capture_output=True, text=True)
    lines = [l for l in rep.stdout.splitlines() if l.strip()][:top]
    print(f"  perf ({path}), self time by function:")
    for l in lines:
        print("    " + l.strip())


def run_phase(run, pid, layout, seconds, base_port, with_str2str, perf_path=None, chunk_ms=20, app_pid=None,
              with_vision=True):
    peers = open_layout(run, layout, base_port)
    vision = TcpConn.connect(run.sb.ip, 8083, rcvbuf=4 << 20) if with_vision else None
    s2s = start_str2str(run) if with_str2str else None
    time.sleep(0.5)
    s = LinkStream(tag="B", payload=64)
    data = s.chunk(int(UART_BYTES_PER_S * seconds))
    chunk = UART_BYTES_PER_S * chunk_ms // 1000     # as the UART delivers, every chunk_ms
    marks = []
    perf = start_perf(pid, perf_path) if perf_path else None
    start = time.monotonic()
    c0 = cpu_ns(pid)
    a0 = cpu_ns(app_pid) if app_pid else 0
    s0 = cpu_ns(s2s[0].pid) if s2s else 0
    w0 = main_thread_sleeps(pid)
    sw0 = threads_sleeps(s2s[0].pid) if s2s else 0
    sent = 0
    while sent < len(data):
        piece = data[sent:sent + chunk]
        run.board.send(piece)
        if s2s:
            os.write(s2s[1], piece)
        sent += len(piece)
        marks.append((sent, time.monotonic()))
        delay = start + sent / UART_BYTES_PER_S - time.monotonic()
        if delay > 0:
            time.sleep(delay)
    t1 = time.monotonic()
    cpu = 100.0 * (cpu_ns(pid) - c0) / 1e9 / (t1 - start)
    app_cpu = 100.0 * (cpu_ns(app_pid) - a0) / 1e9 / (t1 - start) if app_pid else None
    s2s_cpu = 100.0 * (cpu_ns(s2s[0].pid) - s0) / 1e9 / (t1 - start) if s2s else None
    turns = (main_thread_sleeps(pid) - w0) / (t1 - start)
    s2s_turns = (threads_sleeps(s2s[0].pid) - sw0) / (t1 - start) if s2s else None
    if perf:
        stop_perf(perf, perf_path)
    mem = memory(pid)
    exact = []
    for slot, ps in peers.items():
        want = bytes(s.expected[layout[slot][2]])
        for p in ps:
            try:
                p.wait_bytes(len(want), timeout=10)
            except TimeoutError:
                pass
            exact.append((f"slot {slot}", p.data() == want, len(p.data()), len(want)))
    if vision:
        want = bytes(s.expected["vision"])
        try:
            vision.wait_bytes(len(want), timeout=10)
        except TimeoutError:
            pass
        exact.append(("vision", vision.data() == want, len(vision.data()), len(want)))
    lat = latencies(marks, bridge_marks(peers))
    delivered = sum(e[2] for e in exact)
    out = {"cpu": cpu, "app_cpu": app_cpu, "mem": mem, "lat": lat, "exact": exact, "rate": sent / (t1 - start), "bytes": sent,
           "delivered": delivered, "seconds": t1 - start, "turns": turns}
    if s2s:
        proc, master, slave, peer = s2s
        try:
            peer.wait_bytes(len(data), timeout=10)
        except TimeoutError:
            pass
        out["s2s_cpu"] = s2s_cpu
        out["s2s_turns"] = s2s_turns
        out["s2s_lat"] = latencies(marks, peer)
        out["s2s_exact"] = (peer.data() == data, len(peer.data()), len(data))
        peer.close()
        proc.terminate()
        proc.wait(5)
        os.close(master)
        os.close(slave)
    for ps in peers.values():
        for p in ps:
            p.close()
    if vision:
        vision.close()
    for slot in layout:
        set_socket(run, slot, "OFF")
    time.sleep(1.5)
    return out


def report(name, r):
    lat = r["lat"]
    print(f"{name}: {r['rate']:.0f} B/s from the board for {r['bytes'] / UART_BYTES_PER_S:.0f} s; "
          f"linkhub CPU {r['cpu']:.2f}% of one core; RSS {r['mem'].get('VmRSS')}, peak {r['mem'].get('VmHWM')}")
    print(f"  board byte -> TCP peer of slot 4: median {statistics.median(lat):.2f} ms, "
          f"p99 {pct(lat, 99):.1f} ms, max {max(lat):.1f} ms ({len(lat)} chunks)")
    bad = [e for e in r["exact"] if not e[1]]
    print(f"  byte-exact: {len(r['exact']) - len(bad)} of {len(r['exact'])} peers"
          + "".join(f"; {w} got {g} of {n} bytes" for w, _, g, n in bad))
    if "s2s_cpu" in r:
        sl = r["s2s_lat"]
        ok, g, n = r["s2s_exact"]
        print(f"  str2str (serial -> tcpsvr, one peer): CPU {r['s2s_cpu']:.2f}% of one core; "
              f"latency median {statistics.median(sl):.1f} ms, p99 {pct(sl, 99):.1f} ms; "
              f"{'byte-exact' if ok else f'got {g} of {n} bytes'}")
        # CPU ms per MB: of the board stream taken in, and of what reached peers.
        per_in = lambda c: c / 100.0 / r["rate"] * 1e6 * 1000.0
        out_rate = r["delivered"] / r["seconds"]
        print(f"  CPU per MB from the board: linkhub {per_in(r['cpu']):.1f} ms (parses it and feeds "
              f"{len(r['exact'])} peers), str2str {per_in(r['s2s_cpu']):.1f} ms (1 peer)")
        per_out = r["cpu"] / 100.0 / out_rate * 1e9
        print(f"  CPU per MB delivered to peers: linkhub {per_out:.1f} ms "
              f"({out_rate:.0f} B/s out), str2str {per_in(r['s2s_cpu']):.1f} ms; "
              f"ratio linkhub/str2str {per_out / per_in(r['s2s_cpu']):.2f}")
        # The floor under both: each wake-up costs at least what a bare one
        # costs on this machine at the same pace.
        lh_floor, s2s_floor = wake_floor_us(1000.0 / r["turns"]), wake_floor_us(1000.0 / r["s2s_turns"])
        print(f"  wake-ups: linkhub's main loop {r['turns']:.0f}/s, {r['cpu'] * 1e4 / r['turns']:.0f} us of CPU each "
              f"(a bare one here: {lh_floor:.0f} us, {lh_floor * r['turns'] / 1e4:.2f}% of one core); "
              f"str2str {r['s2s_turns']:.0f}/s, {r['s2s_cpu'] * 1e4 / r['s2s_turns']:.0f} us each "
              f"(bare: {s2s_floor:.0f} us, {s2s_floor * r['s2s_turns'] / 1e4:.2f}%)")
        if r.get("app_cpu") is not None:
            print(f"  (app, which reads the UART for linkhub as str2str reads its own: CPU {r['app_cpu']:.2f}% "
                  f"of one core; linkhub + app per MB from the board "
                  f"{per_in(r['cpu'] + r['app_cpu']):.1f} ms)")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--seconds", type=float, default=20.0, help="length of each full-rate run")
    ap.add_argument("--idle", type=float, default=10.0)
    ap.add_argument("--bridge-only", action="store_true", help="only the slot-4 run beside str2str")
    ap.add_argument("--perf", metavar="DIR", help="record each full-rate run with perf into DIR")
    ap.add_argument("--chunk-ms", type=int, default=20,
                    help="the board's bytes come in pieces this often (20: bursts; 2: near a real UART's pace, "
                         "which a last slot-4 run uses anyway)")
    ap.add_argument("--no-vision", action="store_true",
                    help="no vision peer in the runs: slot 4 alone then has one peer, as str2str has")
    args = ap.parse_args()
    plus = "" if args.no_vision else " + vision"
    opts = dict(app_pid=None, with_vision=not args.no_vision)
    perf_dir = Path(args.perf) if args.perf else None
    if perf_dir:
        perf_dir.mkdir(parents=True, exist_ok=True)
    perf_of = lambda name: perf_dir / f"{name}.data" if perf_dir else None
    have_s2s = shutil.which("str2str") is not None
    with LinkhubRun() as run:
        run.board.wait_received(b"GET,GNSS.TIMEZONE\r\n\0", timeout=20)
        run.board.send_line("#SET,MODE,ROVER", checksum=True)
        pid = host_pid_of(run.sb, "linkhub")
        opts["app_pid"] = host_pid_of(run.sb, "app")
        time.sleep(2.0)
        idle, idle_main, wakes = measure_ns(pid, args.idle)
        floor = wake_floor_us(1000.0 / wakes)
        print(f"linkhub idle (no board data): CPU {idle:.3f}% of one core over {args.idle:.0f} s "
              f"(main loop {idle_main:.3f}%, {wakes:.1f} wake-ups/s; the other threads {idle - idle_main:.3f}%); "
              f"RSS {memory(pid).get('VmRSS')}")
        print(f"  a bare sleep and wake-up at the main loop's pace costs {floor:.0f} us here: "
              f"{floor * wakes / 1e4:.3f}% of one core at {wakes:.1f}/s")
        if have_s2s:
            print(f"str2str idle (no serial data, no peer): CPU {str2str_idle(run, args.idle):.3f}% of one core")
        report(f"slot 4 alone (board bridge, one TCP peer){plus}",
               run_phase(run, pid, {4: SERVERS[4]}, args.seconds, 9500, have_s2s, perf_of("slot4"), args.chunk_ms,
                         **opts))
        if args.bridge_only:
            return
        report(f"five client slots{plus}",
               run_phase(run, pid, CLIENTS, args.seconds, 9600, have_s2s, perf_of("clients"), args.chunk_ms, **opts))
        report(f"five server slots{plus}",
               run_phase(run, pid, SERVERS, args.seconds, 9700, have_s2s, perf_of("servers"), args.chunk_ms, **opts))
        if args.chunk_ms != UART_PACE_MS:
            # A real UART hands the stream over in small pieces all the time:
            # the main loop then turns at its dense-stream pace, not per burst.
            report(f"slot 4 alone{plus}, the board's bytes in {UART_PACE_MS} ms pieces (a UART's pace)",
                   run_phase(run, pid, {4: SERVERS[4]}, args.seconds, 9800, have_s2s, perf_of("slot4-dense"),
                             UART_PACE_MS, **opts))
        time.sleep(2.0)
        idle, idle_main, wakes = measure_ns(pid, args.idle)
        print(f"linkhub idle again: CPU {idle:.3f}% of one core (main loop {idle_main:.3f}%, "
              f"{wakes:.1f} wake-ups/s); "
              f"RSS {memory(pid).get('VmRSS')}")
    if not have_s2s:
        print("str2str not installed (Debian rtklib): no side-by-side figures")


if __name__ == "__main__":
    main()
