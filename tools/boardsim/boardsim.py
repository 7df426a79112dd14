#!/usr/bin/python3
"""GNSS board simulator: the board's side of the module's UART /dev/ttyS2.

It holds the master side of a pseudo-terminal, records every byte it
receives, answers configuration requests from a profile, streams NMEA at a
chosen rate and injects whatever line or bytes a test asks for.

    from boardsim import BoardSim
    board = BoardSim(sb.uart_master)      # or BoardSim() for a pty of its own
    board.start()
    board.send_line("#SERIAL,ABC123", checksum=True)
    board.wait_received(b"GET,SERIAL")

By hand: python3 tools/boardsim/boardsim.py --help
"""

import argparse
import datetime as _dt
import json
import os
import re
import select
import sys
import threading
import time
import tty


_LINE_END = re.compile(rb"[\r\n\x00]")


def xor_checksum(text):
    """XOR of the characters of text, as two upper-case hex digits."""
    c = 0
    for ch in text.encode("latin-1"):
        c ^= ch
    return f"{c:02X}"


def with_checksum(line):
    """'#BODY' -> '#BODY*XX' (XOR of the characters between '#' and '*');
    '$BODY' -> '$BODY*XX' (NMEA). Lines that already carry '*' are kept."""
    if "*" in line or not line or line[0] not in "#$":
        return line
    return f"{line}*{xor_checksum(line[1:])}"


def _nmea_coord(value, is_lat):
    hemi = ("N" if value >= 0 else "S") if is_lat else ("E" if value >= 0 else "W")
    v = abs(value)
    deg = int(v)
    minutes = (v - deg) * 60
    return (f"{deg:02d}{minutes:08.5f}" if is_lat else f"{deg:03d}{minutes:08.5f}"), hemi


def nmea_sentences(when, lat=31.2304, lon=121.4737, height=12.3, kinds=("GGA", "ZDA"), talker="GN"):
    """NMEA lines (with checksum and CR LF) for time `when` (UTC datetime)."""
    hms = when.strftime("%H%M%S") + f".{when.microsecond // 10000:02d}"
    la, ns = _nmea_coord(lat, True)
    lo, ew = _nmea_coord(lon, False)
    out = []
    for k in kinds:
        if k == "GGA":
            body = f"{talker}GGA,{hms},{la},{ns},{lo},{ew},4,24,0.6,{height:.3f},M,8.5,M,1.0,0000"
        elif k == "ZDA":
            body = f"{talker}ZDA,{hms},{when.day:02d},{when.month:02d},{when.year:04d},00,00"
        elif k == "RMC":
            body = (f"{talker}RMC,{hms},A,{la},{ns},{lo},{ew},0.01,0.0,"
                    f"{when.strftime('%d%m%y')},,,D")
        else:
            raise ValueError(f"unknown sentence {k}")
        out.append(f"${body}*{xor_checksum(body)}\r\n")
    return out


class BoardSim:
    """The board. Thread-safe; start() runs the reader (and answers)."""

    def __init__(self, master_fd=None, profile=None, record_path=None):
        """master_fd: the board's side of /dev/ttyS2 (Sandbox.uart_master).
        Without it a new pseudo-terminal is made; its other side is
        slave_path. profile: {request: reply or [replies]} or a JSON file
        name (see README.md). record_path: also append received bytes there."""
        self._own_slave = None
        self.slave_path = None
        if master_fd is None:
            master_fd, self._own_slave = os.openpty()
            tty.setraw(self._own_slave)
            self.slave_path = os.ttyname(self._own_slave)
        self.fd = master_fd
        os.set_blocking(self.fd, False)
        self._lock = threading.Lock()
        self._write_lock = threading.Lock()
        self._rx = bytearray()
        self.rx_marks = []   # (monotonic time, len of received bytes) after each read
        self._line = bytearray()
        self._requests = []
        self.profile = {}
        if profile:
            self.load_profile(profile)
        self._record = open(record_path, "ab") if record_path else None
        self._stop = threading.Event()
        self._reading = threading.Event()
        self._reading.set()
        self._paused = threading.Event()
        self._reader = None
        self._nmea = None
        self._nmea_stop = threading.Event()
        self.sent_bytes = 0

    # ------------------------------------------------------------ control
    def start(self):
        if not self._reader:
            self._reader = threading.Thread(target=self._read_loop, name="boardsim-rx", daemon=True)
            self._reader.start()
        return self

    def close(self):
        self.stop_nmea()
        self._stop.set()
        if self._reader:
            self._reader.join(2)
        if self._own_slave is not None:
            os.close(self._own_slave)
            os.close(self.fd)
            self._own_slave = None
        if self._record:
            self._record.close()
            self._record = None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.close()

    # ------------------------------------------------------------ profile
    def load_profile(self, profile):
        """Requests are matched case-insensitively against the start of each
        received line (CR, LF and NUL stripped). A reply text starting with
        '#' or '$' gets its '*XX' checksum unless it has one; CR LF is added."""
        if isinstance(profile, (str, os.PathLike)):
            with open(profile) as f:
                profile = json.load(f)
        for req, rep in profile.items():
            self.set_reply(req, rep)

    def set_reply(self, request, reply):
        """Answer `request` with one line or a list of lines (None: stop answering)."""
        with self._lock:
            if reply is None:
                self.profile.pop(request.upper(), None)
            else:
                self.profile[request.upper()] = [reply] if isinstance(reply, str) else list(reply)

    def requests(self):
        """Complete lines received so far (as text, CR/LF/NUL stripped)."""
        with self._lock:
            return list(self._requests)

    # ------------------------------------------------------------ sending
    def send(self, data):
        """Writes raw bytes to the module (all of them, waiting while the
        pseudo-terminal is full)."""
        if isinstance(data, str):
            data = data.encode("latin-1")
        view = memoryview(data)
        with self._write_lock:
            while view:
                try:
                    n = os.write(self.fd, view)
                except BlockingIOError:
                    select.select([], [self.fd], [], 0.05)
                    continue
                view = view[n:]
                self.sent_bytes += n

    inject = send

    def send_line(self, line, checksum=False):
        """Sends line + CR LF; checksum=True appends '*XX' (see with_checksum)."""
        if checksum:
            line = with_checksum(line)
        self.send(line + "\r\n")

    def start_nmea(self, rate_hz=1.0, kinds=("GGA", "ZDA"), start=None, lat=31.2304,
                   lon=121.4737, height=12.3):
        """Streams NMEA sentences rate_hz times a second; the time starts at
        `start` (UTC datetime, default now) and advances with the stream."""
        self.stop_nmea()
        self._nmea_stop.clear()
        t0 = start or _dt.datetime.now(_dt.timezone.utc).replace(tzinfo=None)
        period = 1.0 / rate_hz

        def run():
            n = 0
            next_t = time.monotonic()
            while not self._nmea_stop.is_set():
                when = t0 + _dt.timedelta(seconds=n * period)
                self.send("".join(nmea_sentences(when, lat, lon, height, kinds)))
                n += 1
                next_t += period
                self._nmea_stop.wait(max(0.0, next_t - time.monotonic()))

        self._nmea = threading.Thread(target=run, name="boardsim-nmea", daemon=True)
        self._nmea.start()

    def stop_nmea(self):
        if self._nmea:
            self._nmea_stop.set()
            self._nmea.join(2)
            self._nmea = None

    def hold(self, on=True):
        """hold(True): stop reading (the line fills up and the module's
        writes stall, as with a busy board); hold(False): read again."""
        if on:
            self._paused.clear()
            self._reading.clear()
            if self._reader and self._reader.is_alive():
                self._paused.wait(2)   # the reader finished any read under way
        else:
            self._reading.set()

    # ------------------------------------------------------------ receiving
    def received(self):
        """Every byte received from the module so far."""
        with self._lock:
            return bytes(self._rx)

    def received_timed(self):
        """(bytes, marks): every byte received so far and, after each read,
        (monotonic time, number of bytes received up to then)."""
        with self._lock:
            return bytes(self._rx), list(self.rx_marks)

    def clear_received(self):
        with self._lock:
            self._rx.clear()
            self.rx_marks.clear()
            self._requests.clear()

    def wait_received(self, what, timeout=10):
        """Waits until the received bytes contain `what` (bytes, or a compiled
        regular expression over bytes), or reach `what` bytes (int)."""
        deadline = time.monotonic() + timeout
        while True:
            data = self.received()
            if isinstance(what, int):
                if len(data) >= what:
                    return data
            elif isinstance(what, re.Pattern):
                m = what.search(data)
                if m:
                    return m
            elif what in data:
                return data
            if time.monotonic() > deadline:
                raise TimeoutError(f"board did not receive {what!r}; got {data[-300:]!r}")
            time.sleep(0.005)

    def _read_loop(self):
        while not self._stop.is_set():
            if not self._reading.is_set():
                self._paused.set()
                self._reading.wait(0.05)
                continue
            r, _, _ = select.select([self.fd], [], [], 0.05)
            if not r:
                continue
            try:
                data = os.read(self.fd, 65536)
            except BlockingIOError:
                continue
            except OSError:
                # EIO: nobody holds the other side right now.
                time.sleep(0.02)
                continue
            if not data:
                continue
            replies = []
            with self._lock:
                self._rx += data
                self.rx_marks.append((time.monotonic(), len(self._rx)))
                parts = _LINE_END.split(data)
                for i, part in enumerate(parts):
                    if len(self._line) < 4096:
                        self._line += part[:4096 - len(self._line)]
                    if i < len(parts) - 1 and self._line:
                        text = self._line.decode("latin-1")
                        self._requests.append(text)
                        replies += self._replies_for(text)
                        self._line.clear()
            if self._record:
                self._record.write(data)
                self._record.flush()
            for rep in replies:
                self.send_line(rep, checksum=True)

    def _replies_for(self, line):
        up = line.upper()
        best = None
        for req, reps in self.profile.items():
            if up.startswith(req) and (best is None or len(req) > len(best[0])):
                best = (req, reps)
        return list(best[1]) if best else []


def main(argv=None):
    ap = argparse.ArgumentParser(description="GNSS board simulator on a pseudo-terminal.")
    ap.add_argument("--link", help="make a symlink to the pseudo-terminal's module side here")
    ap.add_argument("--fd", type=int, help="use this inherited master fd instead of a new pty")
    ap.add_argument("--nmea-rate", type=float, default=1.0, help="NMEA epochs per second (0: none)")
    ap.add_argument("--sentences", default="GGA,ZDA", help="comma-separated: GGA,ZDA,RMC")
    ap.add_argument("--profile", help="JSON file: request -> reply line(s)")
    ap.add_argument("--record", help="append everything received to this file")
    ap.add_argument("--quiet", action="store_true", help="do not echo received lines")
    args = ap.parse_args(argv)

    board = BoardSim(args.fd, args.profile, args.record).start()
    if board.slave_path:
        print(f"boardsim: module side is {board.slave_path}", flush=True)
        if args.link:
            if os.path.islink(args.link):
                os.unlink(args.link)
            os.symlink(board.slave_path, args.link)
            print(f"boardsim: linked at {args.link}", flush=True)
    if args.nmea_rate > 0:
        board.start_nmea(args.nmea_rate, tuple(args.sentences.split(",")))
    seen = 0
    try:
        # Lines typed on standard input go to the module.
        while True:
            r, _, _ = select.select([sys.stdin], [], [], 0.2)
            if r:
                line = sys.stdin.readline()
                if not line:
                    break
                board.send_line(line.rstrip("\r\n"), checksum=line.startswith("#"))
            reqs = board.requests()
            if not args.quiet:
                for text in reqs[seen:]:
                    print(f"boardsim <- {text}", flush=True)
            seen = len(reqs)
    except KeyboardInterrupt:
        pass
    finally:
        board.close()
        if args.link and os.path.islink(args.link):
            os.unlink(args.link)


if __name__ == "__main__":
    main()
