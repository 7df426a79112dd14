"""A simulated field day of the NTRIP client (bench_ntrip.py --soak): the
real linkhub in the sandbox under libfaketime (its clocks and timers run
`speed` times faster), str2str as the caster, and between them a proxy that
plays the mobile network and the caster's front door:

- "pass": requests go to str2str and its stream comes back; a SOURCE
  login (BASE) is accepted by the proxy itself and its upload swallowed;
- "blackhole": nothing moves either way and nothing is closed (a mobile
  link that died silently); new connections are held;
- "refuse": every login gets "HTTP/1.1 401 Unauthorized" and a close.

Events, one every few simulated minutes: str2str restarts, silent drops,
refused logins, ROVER/BASE switches and mountpoint-list requests. The feeder
pauses around the switches and list requests (the client ends the session
on purpose then; what is in flight is not a session's stream).

Figures: frames the proxy forwarded inside a session (whole, CRC-checked)
against the frames found whole and in order at the board (must be equal);
the longest time from a caster's return to the first correction at the
board (simulated seconds; target < 2 s, or the back-off step after
refusals); linkhub's RSS and descriptors at the start and the end."""

import bisect
import os
import re
import select
import socket
import threading
import time

from attacks import host_pid as host_pid_of
from linkhub_run import LinkhubRun, wait_for, without_heart
from ntrip_peers import RawCaster, Str2strCaster, board_profile, rover_image
from rtcm3 import frame_of, frames_at


def frame(seq, body_len=180):
    """An RTCM 3 frame (message 1077) whose body carries seq."""
    body = bytes([1077 >> 4, (1077 & 15) << 4]) + seq.to_bytes(4, "big")
    return frame_of(body + bytes((seq * 7 + i) & 0xFF for i in range(body_len - len(body))))


def seq_of(f):
    return int.from_bytes(f[5:9], "big")


class Proxy:
    def __init__(self, sb, upstream):
        self.upstream = upstream  # (ip, port) of str2str's caster output
        self.mode = "pass"
        self.forwarded = []       # frames forwarded to linkhub inside sessions, in order
        self.logins = 0
        self.sources = 0
        self._lock = threading.Lock()
        self._stop = threading.Event()
        # The listener on the host side of the sandbox's link; each
        # connection is served on its own thread.
        self.front = RawCaster(sb, lambda caster, c, index: self._serve(c))
        self.port = self.front.port

    def close(self):
        self._stop.set()
        self.front.close()

    def _hold_while_blackhole(self, c):
        while self.mode == "blackhole" and not self._stop.is_set():
            time.sleep(0.02)

    def _serve(self, c):
        up = None
        try:
            req = self.front.read_request(c, timeout=10)
            if b"\r\n\r\n" not in req:
                return
            self._hold_while_blackhole(c)
            if self.mode == "refuse":
                c.sendall(b"HTTP/1.1 401 Unauthorized\r\n\r\n")
                return
            if req.startswith(b"SOURCE "):
                self.sources += 1
                c.sendall(b"ICY 200 OK\r\n")
                c.settimeout(0.5)
                while not self._stop.is_set():
                    try:
                        if not c.recv(65536):
                            return
                    except socket.timeout:
                        continue
                return
            self.logins += 1
            up = socket.create_connection(self.upstream, timeout=5)
            up.sendall(req)
            self._pump(c, up, streaming=not req.startswith(b"GET / "))
        except OSError:
            pass
        finally:
            if up is not None:
                up.close()

    def _pump(self, c, up, streaming):
        """Both ways until either side closes; the caster's stream after its
        reply is parsed for the whole frames that reach linkhub."""
        c.setblocking(False)
        up.setblocking(False)
        head, stream, replied = b"", bytearray(), False
        while not self._stop.is_set():
            r, _, _ = select.select([c, up], [], [], 0.1)
            for s in r:
                try:
                    d = s.recv(65536)
                except BlockingIOError:
                    continue
                if not d:
                    self._count(stream if streaming else b"")
                    return
                if self.mode == "blackhole":
                    continue  # dropped on the dead link
                dst = c if s is up else up
                dst.setblocking(True)
                dst.sendall(d)
                dst.setblocking(False)
                if s is up and streaming:
                    if replied:
                        stream += d
                    else:
                        head += d
                        k = head.find(b"\r\n\r\n") if head.startswith(b"HTTP") else head.find(b"\r\n")
                        if k >= 0:
                            replied = True
                            stream += head[k + (4 if head.startswith(b"HTTP") else 2):]

    def _count(self, stream):
        with self._lock:
            self.forwarded.extend(f for _, f in frames_at(bytes(stream)))


class Feeder:
    """One frame every `period` real seconds into str2str's input, with
    increasing sequence numbers; survives caster restarts; can pause."""

    def __init__(self, caster, period):
        self.caster, self.period = caster, period
        self.seq = 0
        self.paused = threading.Event()
        self._stop = threading.Event()
        self._t = threading.Thread(target=self._run, daemon=True)
        self._t.start()

    def _run(self):
        while not self._stop.is_set():
            if not self.paused.is_set():
                try:
                    self.caster.feeder.sendall(frame(self.seq))
                    self.seq += 1
                except (OSError, AttributeError):
                    pass
            time.sleep(self.period)

    def stop(self):
        self._stop.set()
        self._t.join(2)


def resources(sb):
    pid = host_pid_of(sb, "linkhub")
    rss = "?"
    for line in open(f"/proc/{pid}/status"):
        if line.startswith("VmRSS:"):
            rss = line.split(":", 1)[1].strip()
    return rss, len(os.listdir(f"/proc/{pid}/fd"))


def first_frame_after(board, t):
    """Arrival time of the first whole frame that reached the board after t."""
    data, marks = board.received_timed()
    ts = [mt for mt, _ in marks]
    ns = [n for _, n in marks]
    i0 = bisect.bisect_left(ts, t)
    if i0 >= len(ts):
        return None
    prev = ns[i0 - 1] if i0 > 0 else 0
    for end, _ in frames_at(data[prev:]):
        j = bisect.bisect_left(ns, prev + end)
        if j < len(ts):
            return ts[j]
    return None


def run_soak(sim_minutes=30.0, speed=5, event_every_sim_s=150.0):
    sim = lambda real: real * speed  # noqa: E731
    real = lambda sim_s: sim_s / speed  # noqa: E731
    run = LinkhubRun(start=False, profile=board_profile(), faketime=f"+0 x{speed}").__enter__()
    caster = proxy = feeder = None
    try:
        caster = Str2strCaster(run.sb).start()
        proxy = Proxy(run.sb, (run.sb.ip, caster.out_port))
        run.sb.write_file("/usrdata/config.ini", rover_image(run.sb.host_ip, proxy.port))
        run.start()
        run.wait_log("ICY_200_OK,NTRIP AUTH OK", 20)
        rss0, fds0 = resources(run.sb)
        feeder = Feeder(caster, 0.05)
        returns = []   # (event, simulated seconds from return to the first correction, back-off step)
        events = ["restart", "silent drop", "refused logins", "base and back", "mountpoint list"]
        t_end = time.monotonic() + real(sim_minutes * 60)
        k = 0
        while time.monotonic() + real(event_every_sim_s) < t_end:
            time.sleep(real(event_every_sim_s))
            ev = events[k % len(events)]
            k += 1
            step = 0.0
            if ev == "restart":
                caster.stop()
                time.sleep(real(5))
                caster.start()
                proxy.upstream = (run.sb.ip, caster.out_port)
                t_back = time.monotonic()
            elif ev == "silent drop":
                proxy.mode = "blackhole"
                time.sleep(real(20))
                proxy.mode = "pass"
                t_back = time.monotonic()
            elif ev == "refused logins":
                log_before = len(run.log_text())
                proxy.mode = "refuse"
                # The refusals start with the next login: end the session.
                caster.stop()
                caster.start()
                time.sleep(real(45))
                proxy.mode = "pass"
                t_back = time.monotonic()
                waits = re.findall(r"next attempt in (\d+) ms", run.log_text()[log_before:])
                step = int(waits[-1]) / 1000.0 if waits else 0.0
            elif ev == "base and back":
                feeder.paused.set()
                time.sleep(real(2))
                run.board.send_line("#SET,MODE,BASE", checksum=True)
                wait_for(lambda: proxy.sources > 0, 30, "the SOURCE login")
                time.sleep(real(30))
                # Back to ROVER: no stream is in flight (the source session
                # carries none), so feeding goes on at once.
                run.board.send_line("#SET,MODE,ROVER", checksum=True)
                t_back = time.monotonic()
                feeder.paused.clear()
                proxy.sources = 0
            else:  # mountpoint list
                feeder.paused.set()
                time.sleep(real(2))
                n = run.log_text().count("Ntrip mountpoint list:")
                run.board.send_line("#SIC,,get,TRANSPORTATION.NTRIP.SOURCETABLE")
                wait_for(lambda: run.log_text().count("Ntrip mountpoint list:") > n, 60, "the list answered",
                         poll=0.05)
                t_back = time.monotonic()
                feeder.paused.clear()
            t_first = wait_for(lambda: first_frame_after(run.board, t_back), 60, f"corrections after {ev}", poll=0.1)
            returns.append((ev, sim(t_first - t_back), step))
        time.sleep(real(5))
        feeder.stop()
        time.sleep(1.0)
        # Close the last session so its frames are counted.
        caster.stop()
        time.sleep(1.0)
        rss1, fds1 = resources(run.sb)
        got = [f for _, f in frames_at(without_heart(run.board.received()))]
        sent = proxy.forwarded
        in_order = all(seq_of(a) < seq_of(b) for a, b in zip(got, got[1:]))
        print(f"soak: {sim_minutes:.0f} simulated minutes (libfaketime x{speed}), {k} events, "
              f"{feeder.seq} frames fed to str2str")
        print(f"  frames forwarded inside sessions: {len(sent)}; whole at the board: {len(got)}; "
              f"same frames in the same order: {'yes' if got == sent else 'NO'}; "
              f"increasing sequence at the board: {'yes' if in_order else 'NO'}")
        if got != sent:
            missing = sorted(set(map(seq_of, sent)) - set(map(seq_of, got)))
            extra = sorted(set(map(seq_of, got)) - set(map(seq_of, sent)))
            print(f"  missing at the board: {missing[:20]} ({len(missing)}), not forwarded: {extra[:20]} ({len(extra)})")
        for ev, s, step in returns:
            print(f"  {ev:16s} first correction {s:5.2f} s (simulated) after the caster's return"
                  + (f"; back-off step then {step:.0f} s" if step else ""))
        plain = [s for ev, s, step in returns if not step]
        refused = [(s, step) for ev, s, step in returns if step]
        if plain:
            print(f"  longest return without refusals: {max(plain):.2f} s (target < 2 s)")
        for s, step in refused:
            print(f"  after refusals: {s:.2f} s with a back-off step of {step:.0f} s (target < step + 2 s)")
        print(f"  linkhub RSS {rss0} -> {rss1}, descriptors {fds0} -> {fds1}")
    finally:
        if feeder:
            feeder.stop()
        if proxy:
            proxy.close()
        if caster:
            caster.stop()
        run.__exit__(None, None, None)
