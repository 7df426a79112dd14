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


def recording_frame(name, data):
    """The board's raw data for recording: "#EMMC,HEX_R," name, count, data,
    '*', the data's XOR in hex, CR LF (bytes)."""
    x = 0
    for b in data:
        x ^= b
    return b"#EMMC,HEX_R," + name + b"," + str(len(data)).encode() + b"," + data + b"*%02X\r\n" % x


def _nmea_coord(value, is_lat):
    hemi = ("N" if value >= 0 else "S") if is_lat else ("E" if value >= 0 else "W")
    v = abs(value)
    deg = int(v)
    minutes = (v - deg) * 60
    return (f"{deg:02d}{minutes:08.5f}" if is_lat else f"{deg:03d}{minutes:08.5f}"), hemi


# The simulated sky: (talker, NMEA system id, [(prn, elevation, azimuth,
# C/N0 or None when not tracked)]) at the start; azimuths turn slowly with
# time so that a sky plot moves. Satellites at 15 degrees or more that are
# tracked are used in the solution.
SKY = (
    ("GP", 1, [(2, 62, 40, 47), (5, 35, 110, 44), (12, 18, 300, 39), (13, 77, 210, 49), (15, 8, 160, None),
               (18, 41, 255, 45), (20, 24, 15, 41), (25, 52, 320, 46), (29, 12, 95, 36)]),
    ("GL", 2, [(65, 48, 70, 44), (66, 22, 140, 40), (72, 66, 280, 47), (80, 5, 20, None), (81, 30, 330, 42)]),
    ("GA", 3, [(3, 57, 180, 46), (7, 27, 60, 41), (8, 71, 350, 48), (13, 10, 240, None), (26, 36, 125, 43)]),
    ("GB", 4, [(6, 44, 200, 44), (9, 63, 100, 47), (16, 29, 270, 41), (19, 80, 30, 49), (22, 15, 150, 38),
               (35, 53, 310, 45), (40, 3, 60, None)]),
)

# Sentence sets the simulated board prints each epoch.
NMEA_PROFILES = {
    "basic": ("GGA", "ZDA"),
    "survey": ("GGA", "GSA", "GSV", "GST", "ZDA"),
}

# GGA quality by solution-type name (NMEA 0183).
QUALITY = {"none": 0, "single": 1, "dgnss": 2, "fixed": 4, "float": 5}
# Position deviations (m) the board reports for each quality in GST.
_SIGMA = {1: 1.5, 2: 0.45, 4: 0.012, 5: 0.18}


def sky_at(when):
    """[(talker, system id, [(prn, el, az, snr), ...])] at time `when`."""
    turn = (when.hour * 3600 + when.minute * 60 + when.second) / 240.0   # one degree in four minutes
    return [(t, sid, [(p, el, int(az + turn) % 360, snr) for p, el, az, snr in sats]) for t, sid, sats in SKY]


def _used(sats):
    return [p for p, el, _, snr in sats if el >= 15 and snr is not None]


def _sentence(body):
    return f"${body}*{xor_checksum(body)}\r\n"


def nmea_sentences(when, lat=31.2304, lon=121.4737, height=12.3, kinds=("GGA", "ZDA"), talker="GN",
                   quality=4):
    """NMEA lines (with checksum and CR LF) for time `when` (UTC datetime)
    and the GGA `quality` (0 none, 1 single, 2 DGNSS, 4 RTK fixed, 5 float)."""
    hms = when.strftime("%H%M%S") + f".{when.microsecond // 10000:02d}"
    la, ns = _nmea_coord(lat, True)
    lo, ew = _nmea_coord(lon, False)
    sky = sky_at(when)
    used = sum(len(_used(sats)) for _, _, sats in sky) if quality else 0
    out = []
    for k in kinds:
        if k == "GGA":
            if quality:
                diff = "1.0,0000" if quality in (2, 4, 5) else ","
                body = (f"{talker}GGA,{hms},{la},{ns},{lo},{ew},{quality},{used:02d},0.6,{height:.3f},M,8.5,M,"
                        f"{diff}")
            else:
                body = f"{talker}GGA,{hms},,,,,0,00,,,M,,M,,"
            out.append(_sentence(body))
        elif k == "ZDA":
            out.append(_sentence(f"{talker}ZDA,{hms},{when.day:02d},{when.month:02d},{when.year:04d},00,00"))
        elif k == "RMC":
            out.append(_sentence(f"{talker}RMC,{hms},A,{la},{ns},{lo},{ew},0.01,0.0,"
                                 f"{when.strftime('%d%m%y')},,,D"))
        elif k == "GSA":
            # one sentence per system (NMEA 4.10 system id last)
            for _, sid, sats in sky:
                prns = (_used(sats) if quality else [])[:12]
                fields = [f"{p:02d}" for p in prns] + [""] * (12 - len(prns))
                mode = 3 if quality else 1
                out.append(_sentence(f"{talker}GSA,A,{mode},{','.join(fields)},1.1,0.6,0.9,{sid}"))
        elif k == "GSV":
            # every satellite in view, four to a sentence, signal 1 (L1)
            for t, _, sats in sky:
                total = (len(sats) + 3) // 4
                for i in range(total):
                    groups = ",".join(f"{p:02d},{el:02d},{az:03d},{'' if snr is None else f'{snr:02d}'}"
                                      for p, el, az, snr in sats[i * 4:i * 4 + 4])
                    out.append(_sentence(f"{t}GSV,{total},{i + 1},{len(sats):02d},{groups},1"))
        elif k == "GST":
            if quality in _SIGMA:
                sd = _SIGMA[quality]
                out.append(_sentence(f"{talker}GST,{hms},{sd * 1.2:.3f},{sd * 1.3:.3f},{sd:.3f},35.0,"
                                     f"{sd:.3f},{sd * 0.9:.3f},{sd * 2:.3f}"))
        else:
            raise ValueError(f"unknown sentence {k}")
    return out


def parse_fix_script(text):
    """'single:20,float:15,fixed:60,none:10' -> [(quality, seconds), ...]."""
    out = []
    for part in text.split(","):
        name, _, secs = part.partition(":")
        out.append((QUALITY[name.strip()], float(secs)))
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
        self.quality = 4          # RTK fixed until told otherwise
        self.epoch_quality = None  # the quality of the epoch sent last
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
                   lon=121.4737, height=12.3, fix_script=None):
        """Streams NMEA sentences rate_hz times a second; the time starts at
        `start` (UTC datetime, default now) and advances with the stream.
        kinds: sentence names or a name of NMEA_PROFILES. fix_script:
        [(quality, seconds), ...] played in a loop (else set_quality's)."""
        self.stop_nmea()
        self._nmea_stop.clear()
        if isinstance(kinds, str):
            kinds = NMEA_PROFILES[kinds]
        t0 = start or _dt.datetime.now(_dt.timezone.utc).replace(tzinfo=None)
        period = 1.0 / rate_hz
        script_len = sum(secs for _, secs in fix_script) if fix_script else 0

        def quality_at(elapsed):
            if not script_len:
                return self.quality
            t = elapsed % script_len
            for q, secs in fix_script:
                if t < secs:
                    return q
                t -= secs
            return fix_script[-1][0]

        def run():
            n = 0
            next_t = time.monotonic()
            while not self._nmea_stop.is_set():
                when = t0 + _dt.timedelta(seconds=n * period)
                self.epoch_quality = quality_at(n * period)
                self.send("".join(nmea_sentences(when, lat, lon, height, kinds, quality=self.epoch_quality)))
                n += 1
                next_t += period
                self._nmea_stop.wait(max(0.0, next_t - time.monotonic()))

        self._nmea = threading.Thread(target=run, name="boardsim-nmea", daemon=True)
        self._nmea.start()

    def set_quality(self, quality):
        """The GGA quality of the next epochs (a name of QUALITY or a number)."""
        self.quality = QUALITY.get(quality, quality)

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

    def wait_received(self, what, timeout=10, since=0):
        """Waits until the bytes received after the first `since` contain
        `what` (bytes, or a compiled regular expression over bytes), or reach
        `what` bytes (int); returns those bytes (the match for a pattern).
        The board reads on its own thread, so what the module wrote just now
        may still be on its way."""
        deadline = time.monotonic() + timeout
        while True:
            data = self.received()[since:]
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
    ap.add_argument("--sentences", default="GGA,ZDA",
                    help="comma-separated GGA,ZDA,RMC,GSA,GSV,GST, or a set: " + ", ".join(NMEA_PROFILES))
    ap.add_argument("--fix-script", help="solution types in a loop, e.g. single:20,float:15,fixed:60,none:10")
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
        kinds = args.sentences if args.sentences in NMEA_PROFILES else tuple(args.sentences.split(","))
        board.start_nmea(args.nmea_rate, kinds,
                         fix_script=parse_fix_script(args.fix_script) if args.fix_script else None)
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
