"""What `make run` runs: a sandbox with every built program, the board
simulator on /dev/ttyS2 streaming NMEA, the SD card in, and /APP/app (whose
watchdog starts /bin/linkhub). Prints where to look, then follows the
programs' output, the stand-in calls and the lines the board receives until
Ctrl-C; then tears everything down."""

import argparse
import signal
import socket
import subprocess
import sys
import threading
import time
from pathlib import Path

from boardsim import NMEA_PROFILES, BoardSim, parse_fix_script, recording_frame, with_checksum
from devroot import DROPPED_CAPS, SETPRIV_IN_ROOT, Sandbox, build_dir

HERE = Path(__file__).resolve().parent
REPO = HERE.parents[1]
RTCM_DEFAULT = "/work/shared/data/rtcm/GMSD7_20121014.rtcm3"
RECORDING_DEFAULT = "/work/shared/data/recordings/oemv_200911218.gps"
CASTER_IN, CASTER_PORT, CASTER_MOUNT = 2201, 2101, "MNT"


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--nmea-rate", type=float, default=1.0)
    ap.add_argument("--sentences", default="survey", choices=sorted(NMEA_PROFILES),
                    help="the NMEA the board prints each epoch (survey: GGA, GSA, GSV, GST, ZDA)")
    ap.add_argument("--fix-script", default="single:20,float:20,fixed:90,none:10",
                    help="the board's solution types in a loop, name:seconds,...")
    ap.add_argument("--profile", default=str(REPO / "tools/boardsim/profiles/device.json"))
    ap.add_argument("--quiet", action="store_true", help="print the addresses only")
    ap.add_argument("--no-links", action="store_true",
                    help="leave the link slots as the profile has them (off)")
    ap.add_argument("--record", default=RECORDING_DEFAULT, metavar="FILE",
                    help="raw data the board hands over for recording, about 2 kB/s in a loop "
                         f"(default {RECORDING_DEFAULT}; '' for none)")
    ap.add_argument("--str2str-caster", nargs="?", const=RTCM_DEFAULT, metavar="RTCM_FILE",
                    help="run str2str as an NTRIP caster inside the sandbox, feed it RTCM_FILE "
                         f"(default {RTCM_DEFAULT}) in a loop, and set the board's NTRIP client to it")
    args = ap.parse_args()

    if not (build_dir() / "app/app").exists():
        sys.exit(f"app is not built in {build_dir()}")
    # Ctrl-C and a plain kill stop everything cleanly, whatever the starting
    # process left set (an ignored or blocked SIGINT is inherited, and
    # Python then leaves it ignored).
    signal.pthread_sigmask(signal.SIG_UNBLOCK, {signal.SIGINT, signal.SIGTERM})
    signal.signal(signal.SIGINT, signal.default_int_handler)
    signal.signal(signal.SIGTERM, lambda *_: (_ for _ in ()).throw(KeyboardInterrupt()))
    sb = Sandbox()
    board = None
    try:
        sb.start()
        sb.insert_sdcard()
        www = REPO / "linkhub/web/www"
        if www.is_dir():
            for f in www.rglob("*"):
                if f.is_file():
                    sb.install_file(f, "/WEBSERVER/www/" + str(f.relative_to(www)), mode=0o644)
        board = BoardSim(sb.uart_master, args.profile, record_path=sb.logdir / "board.bin").start()
        if args.nmea_rate > 0:
            board.start_nmea(args.nmea_rate, args.sentences, fix_script=parse_fix_script(args.fix_script))
        app = sb.spawn(["/APP/app"], log="programs")
        if args.record:
            threading.Thread(target=feed_recording, args=(board, args.record), daemon=True).start()
        if not args.no_links:
            threading.Thread(target=configure_links, args=(sb, board), daemon=True).start()
        caster = start_str2str_caster(sb, board, args.str2str_caster) if args.str2str_caster else None
        installed = ", ".join(f"{k} at {v}" for k, v in sb.installed.items())
        enter = (f"nsenter -t {sb.holder} -m -u -i -n -p --root --wd "
                 f"{SETPRIV_IN_ROOT} --bounding-set {DROPPED_CAPS} -- /bin/sh")
        print(f"""
== The module runs in a sandbox ({installed})
   web page and API (linkhub)  http://{sb.ip}/
   camera stream (cq50)        {sb.ip}:8082
   program output (app, linkhub and what they start)  {sb.logdir}/programs.log
   linkhub log (SD card)       /sdcard/syslog/log.txt inside (cat it from the shell below)
   device tool calls           {sb.path('/var/lib/standin/calls.log')}
   bytes the board received    {sb.logdir}/board.bin
   TCP peer of a server slot   nc {sb.ip} {SERVER_PORT}   (SOCKET2 is a TCP server: the NMEA the board prints)
   listener for a client slot  nc -lk {sb.host_ip} {CLIENT_PORT}   (SOCKET1 connects there, within a second of it listening)
   root folder (host view)     {sb.root}
   a shell inside              {enter}{caster_text(caster)}
   Ctrl-C stops everything.
""", flush=True)
        follow(sb, board, app, args.quiet, caster)
    except KeyboardInterrupt:
        pass
    finally:
        print("\n== stopping: processes, mounts, segments and links of the sandbox go", flush=True)
        if board:
            board.close()
        sb.close()


SERVER_PORT = 9001
CLIENT_PORT = 9000


def configure_links(sb, board):
    """Once linkhub has read the board's link slots (all off in the
    profile), the board switches two of them on, as a surveyor's controller
    would: SOCKET2 a TCP server on SERVER_PORT, SOCKET1 a TCP client of
    CLIENT_PORT on this machine; both carry NMEA ("GNSS-TEXT")."""
    deadline = time.monotonic() + 120
    while time.monotonic() < deadline and not any("SOCKET5" in r for r in board.requests()):
        time.sleep(0.5)
    time.sleep(3)
    board.send_line(f"#SET,SOCKET2,TCP-SERVER,,0,{SERVER_PORT},GNSS-TEXT", checksum=True)
    board.send_line(f"#SET,SOCKET1,TCP-CLIENT,{sb.host_ip},{CLIENT_PORT},0,GNSS-TEXT", checksum=True)


def feed_recording(board, path, name=b"0A0B", chunk=1000, period=0.5):
    """The board's raw data for recording, as a receiver that logs does:
    "#EMMC,HEX_R," frames of `chunk` bytes every `period` s, from the file
    in a loop. The module writes them to /sdcard/<date>/<name>.MET."""
    data = Path(path).read_bytes()
    i = 0
    while True:
        try:
            board.send(recording_frame(name, data[i:i + chunk]))
        except OSError:   # the board is gone: the run is ending
            return
        i = (i + chunk) % len(data)
        time.sleep(period)


def start_str2str_caster(sb, board, rtcm_file):
    """str2str as the NTRIP caster in the sandbox's network namespace (the
    module reaches it at 127.0.0.1), fed with rtcm_file in a loop at about
    1.2 kB/s; the board then sets the module's NTRIP client to it."""
    data = Path(rtcm_file).read_bytes()
    table = f"{CASTER_MOUNT};RTCM 3.2;;2;GNSS;SIM;XXX;31.23;121.47;0;0;str2str;none;N;N;0;"
    sb.host_popen(["str2str", "-in", f"tcpsvr://:{CASTER_IN}", "-out",
                   f"ntripc://user:pass@:{CASTER_PORT}/{CASTER_MOUNT}:{table}"],
                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + 10
    while True:
        try:
            feeder = socket.create_connection((sb.ip, CASTER_IN), timeout=1)
            break
        except OSError:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.2)
    feeder.settimeout(None)

    def feed():
        i = 0
        while True:
            try:
                feeder.sendall(data[i:i + 120])
            except OSError:
                return
            i = (i + 120) % len(data)
            time.sleep(0.1)
    threading.Thread(target=feed, daemon=True).start()
    # The board's NETWORK setting, once linkhub listens: NTRIP to the
    # caster, with its user.
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        try:
            socket.create_connection((sb.ip, 80), timeout=0.5).close()
            break
        except OSError:
            time.sleep(0.3)
    board.send_line(with_checksum(f"#SET,NETWORK,NTRIP,127.0.0.1,{CASTER_PORT},{CASTER_MOUNT},user,pass"))
    return {"file": rtcm_file}


def caster_text(caster):
    if not caster:
        return ""
    return (f"\n   NTRIP caster (str2str)     127.0.0.1:{CASTER_PORT}/{CASTER_MOUNT} inside, fed with {caster['file']};"
            "\n                               the board's NTRIP client points at it (corrections: 'board<- | RTCM')")


def _rtcm_frame_at(data, k):
    """Length of a whole, CRC-24Q checked RTCM 3 frame at data[k] (0xD3);
    0 when it is none; None when it may still become one (bytes missing)."""
    if k + 3 > len(data):
        return None
    ln = ((data[k + 1] & 3) << 8) | data[k + 2]
    if k + 6 + ln > len(data):
        return None
    crc = 0
    for b in data[k:k + 3 + ln]:
        crc ^= b << 16
        for _ in range(8):
            crc = (crc << 1) ^ (0x1864CFB if crc & 0x800000 else 0)
    return 6 + ln if (crc & 0xFFFFFF).to_bytes(3, "big") == data[k + 3 + ln:k + 6 + ln] else 0


def board_stream(data, pos):
    """What the board received from pos on, split into its text lines (CR,
    LF or NUL ended; lines with bytes that are no text are left out) and the
    whole RTCM 3 frames between them, which are counted, not shown:
    (lines, frames, frame bytes, next pos). Stops before a frame or line
    that is not complete yet."""
    lines, n, nbytes, start, i = [], 0, 0, pos, pos
    while i < len(data):
        b = data[i]
        if b == 0xD3:
            size = _rtcm_frame_at(data, i)
            if size is None:
                break
            if size:
                n, nbytes = n + 1, nbytes + size
                i += size
                start = i
                continue
        if b in (0x0D, 0x0A, 0x00):
            text = data[start:i]
            if text and all(0x20 <= c < 0x7F for c in text):
                lines.append(text.decode("ascii"))
            start = i + 1
        i += 1
    return lines, n, nbytes, start


def follow(sb, board, app, quiet, caster=None):
    board_pos = rtcm_frames = rtcm_bytes = rtcm_shown = 0
    rtcm_said = time.monotonic()
    out_pos = 0
    calls_seen = 0
    log = Path(app.log_path)
    while True:
        time.sleep(0.3)
        if quiet:
            continue
        data = log.read_bytes()
        if len(data) > out_pos:
            for line in data[out_pos:].decode("utf-8", "replace").splitlines():
                if line.strip():
                    print(f"program | {line.strip()}", flush=True)
            out_pos = len(data)
        calls = sb.calls()
        for c in calls[calls_seen:]:
            print(f"tool    | {c.tool} {' '.join(c.args)}", flush=True)
        calls_seen = len(calls)
        # The board's lines as text; the corrections between them only as
        # a summary every 5 s.
        lines, n, nb, board_pos = board_stream(board.received(), board_pos)
        for line in lines:
            print(f"board<- | {line[:120]}", flush=True)
        rtcm_frames += n
        rtcm_bytes += nb
        if caster and time.monotonic() - rtcm_said > 5:
            if rtcm_frames != rtcm_shown:
                rtcm_shown = rtcm_frames
                print(f"board<- | RTCM 3 corrections from the caster: {rtcm_frames} frames, {rtcm_bytes} bytes so far",
                      flush=True)
            rtcm_said = time.monotonic()
        if app.poll() is not None:
            print(f"app ended with status {app.returncode}", flush=True)
            while True:
                time.sleep(1)


if __name__ == "__main__":
    main()
