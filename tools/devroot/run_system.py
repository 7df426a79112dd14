"""What `make run` runs: a sandbox with every built program, the board
simulator on /dev/ttyS2 streaming NMEA, the SD card in, and /APP/app (whose
watchdog starts /bin/linkhub). Prints where to look, then follows the
programs' output, the stand-in calls and the lines the board receives until
Ctrl-C; then tears everything down."""

import argparse
import signal
import sys
import threading
import time
from pathlib import Path

from boardsim import BoardSim
from devroot import DROPPED_CAPS, SETPRIV_IN_ROOT, Sandbox, build_dir

HERE = Path(__file__).resolve().parent
REPO = HERE.parents[1]


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--nmea-rate", type=float, default=1.0)
    ap.add_argument("--profile", default=str(REPO / "tools/boardsim/profiles/device.json"))
    ap.add_argument("--quiet", action="store_true", help="print the addresses only")
    ap.add_argument("--no-links", action="store_true",
                    help="leave the link slots as the profile has them (off)")
    args = ap.parse_args()

    if not (build_dir() / "app/app").exists():
        sys.exit(f"app is not built in {build_dir()}")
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
            board.start_nmea(args.nmea_rate)
        app = sb.spawn(["/APP/app"], log="programs")
        if not args.no_links:
            threading.Thread(target=configure_links, args=(sb, board), daemon=True).start()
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
   a shell inside              {enter}
   Ctrl-C stops everything.
""", flush=True)
        follow(sb, board, app, args.quiet)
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


def follow(sb, board, app, quiet):
    out_pos = 0
    calls_seen = 0
    reqs_seen = 0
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
        reqs = board.requests()
        for r in reqs[reqs_seen:]:
            print(f"board<- | {r[:120]}", flush=True)
        reqs_seen = len(reqs)
        if app.poll() is not None:
            print(f"app ended with status {app.returncode}", flush=True)
            while True:
                time.sleep(1)


if __name__ == "__main__":
    main()
