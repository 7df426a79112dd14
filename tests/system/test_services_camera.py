"""Camera supervision on the real linkhub in the sandbox: the stream
programs are stand-ins that run until killed, /sys/class/video4linux is a
fake tree, and the camera switches are set by the board's CAMERA lines
from the board simulator. The lines have effects of their own (an OFF
kills its program, VISION.POWER,ON starts cq50 at once), so each step
below tells the command's part from the camera thread's."""

import re
import time

import pytest

from linkhub_run import LinkhubRun, app_built, linkhub_built, wait_for

pytestmark = pytest.mark.skipif(not (linkhub_built() and app_built()),
                                reason="app and linkhub are not built")

AIM, STAKEOUT, CQ50 = "/usrdata/uvc_stream_AIM", "/usrdata/uvc_stream_STAKEOUT", "/usrdata/cq50"
SWITCH_LINES = {"aim": "#SET,CAMERA,AIM,{}", "stakeout": "#SET,CAMERA,STAKEOUT,{}",
                "vision": "#SET,CAMERA,VISION.POWER,{}"}


class Switches:
    """The camera switches, set by the board's CAMERA lines."""

    def __init__(self, run):
        self.run = run

    def set(self, **on):
        """Sends one line per switch, in the order given, and waits until
        linkhub has taken each (its "DEV1:" log line comes just before the
        handler runs)."""
        for name, value in on.items():
            line = SWITCH_LINES[name].format("ON" if value else "OFF")
            seen = f"DEV1:{line}*"
            before = self.run.log_text().count(seen)
            self.run.board.send_line(line, checksum=True)
            wait_for(lambda: self.run.log_text().count(seen) > before, 10, f"{line} handled")


def thread_log(run, text):
    """Log lines of the camera thread (services/camera.cpp) carrying text;
    the CAMERA command logs some of the same texts from its own file."""
    return [ln for ln in run.log_text().splitlines() if "(camera.cpp:" in ln and text in ln]


def running(sb, name):
    return bool(sb.pids(name))


def start_args(sb, program):
    return [c.args for c in sb.calls(program)]


def last_selection(run, who):
    text = run.log_text()
    front = re.findall(rf"{who} Front Camera: (\S*)", text)
    bottom = re.findall(rf"{who} Bottom Camera: (\S*)", text)
    return (front[-1] if front else None, bottom[-1] if bottom else None)


SELECTION_CASES = [
    ("USB camera on video0, another on video1", [("video0", "USB Camera"), ("video1", "Integrated")],
     "/dev/video0", "/dev/video1"),
    ("one PC camera only", [("video0", "PC Camera")], "/dev/video0", "/dev/video0"),
    ("no known camera", [("video0", "Webcam"), ("video1", None)], "N/A", "N/A"),
    ("both kinds, nodes made in reverse", [("video1", "KR-BS-Cam1"), ("video0", "Hy-QSXGA(9D35)-Camera")],
     "/dev/video1", "/dev/video0"),
    ("no video devices at all", [], "N/A", "N/A"),
]


def test_selection_from_sysfs_trees():
    # Ten times faster: each rescan follows a killed stake-out stream within
    # the (scaled) eleven-second wait.
    with LinkhubRun(faketime="+0 x10") as run:
        sb = run.sb
        sw = Switches(run)
        for what, devices, front, bottom in SELECTION_CASES:
            sb.set_video_devices(devices)
            n = len(sb.calls(STAKEOUT))
            if n == 0:
                sw.set(stakeout=1)
            else:
                sb.run(["killall", "-9", "uvc_stream_STAKEOUT"], check=True)
            sb.wait_calls(STAKEOUT, n + 1, timeout=20)
            run.wait_log("stakeout Bottom Camera:", timeout=5)
            wait_for(lambda: last_selection(run, "stakeout")[1] is not None, 5, "selection in log")
            assert last_selection(run, "stakeout") == (front, bottom), what
            # started on the bottom camera (an empty bottom leaves "-d" bare)
            assert start_args(sb, STAKEOUT)[-1] == ["-d", bottom, "-r", "800x600", "-f", "60"], what


def test_switch_priorities_and_prompt_kill():
    with LinkhubRun() as run:
        sb = run.sb
        sb.set_video_devices([("video0", "USB Camera"), ("video1", "PC Camera")])
        sw = Switches(run)

        # aim over stake-out: only the aim stream runs, on the front camera
        sw.set(aim=1, stakeout=1)
        sb.wait_calls(AIM, 1, timeout=15)
        wait_for(lambda: running(sb, "uvc_stream_AIM"), 5, "aim stream")
        assert start_args(sb, AIM) == [["-d", "/dev/video0", "-r", "800x600", "-f", "60"]]
        time.sleep(3)
        assert running(sb, "uvc_stream_AIM") and not running(sb, "uvc_stream_STAKEOUT")
        assert sb.calls(STAKEOUT) == []

        # aim off: the line kills aim, and the thread, whose wait ends when
        # the switches change, starts stake-out on the bottom camera within
        # about a second
        sw.set(aim=0)
        off = time.monotonic()
        sb.wait_calls(STAKEOUT, 1, timeout=15)
        assert time.monotonic() - off < 2.5
        wait_for(lambda: not running(sb, "uvc_stream_AIM") and running(sb, "uvc_stream_STAKEOUT"), 5,
                 "stake-out instead of aim")
        assert start_args(sb, STAKEOUT) == [["-d", "/dev/video1", "-r", "800x600", "-f", "60"]]

        # stake-out over vision: the VISION.POWER,ON line itself starts cq50
        # and kills stake-out; the thread brings stake-out back (it outranks
        # vision) ...
        sw.set(vision=1)
        sb.wait_calls(CQ50, 1, timeout=5)
        sb.wait_calls(STAKEOUT, 2, timeout=15)
        wait_for(lambda: running(sb, "uvc_stream_STAKEOUT"), 5, "stake-out back")
        # ... and never starts cq50 itself while stake-out is on
        sb.run(["killall", "-9", "cq50"], check=True)
        wait_for(lambda: not running(sb, "cq50"), 5, "cq50 gone")
        time.sleep(3)
        assert len(sb.calls(CQ50)) == 1 and running(sb, "uvc_stream_STAKEOUT")
        assert thread_log(run, "cq50 is not running, starting it...") == []

        # vision alone: the line kills stake-out, the thread starts cq50
        # within about a second
        sw.set(stakeout=0)
        off = time.monotonic()
        sb.wait_calls(CQ50, 2, timeout=15)
        assert time.monotonic() - off < 2.5
        assert start_args(sb, CQ50)[-1] == ["-w", "1920", "-h", "1080"]
        wait_for(lambda: running(sb, "cq50") and not running(sb, "uvc_stream_STAKEOUT"), 5, "cq50 only")
        assert len(thread_log(run, "cq50 is not running, starting it...")) == 1

        # Let the thread settle into its wait after seeing cq50 run, then
        # switch everything off: cq50 is gone within about a second.
        time.sleep(3)
        sw.set(vision=0)
        off = time.monotonic()
        wait_for(lambda: not running(sb, "cq50"), 5, "cq50 killed", poll=0.05)
        assert time.monotonic() - off < 2.5
        assert not running(sb, "uvc_stream_AIM") and not running(sb, "uvc_stream_STAKEOUT")
        run.wait_log("cq50 is running, kill it...")


def test_thread_kills_what_the_switched_off_line_left_running():
    # The VISION.POWER,OFF line's own kill is lost (the first killall of
    # cq50 does nothing): the camera thread, seeing no switch on, kills cq50
    # within about a second.
    with LinkhubRun() as run:
        sb = run.sb
        sw = Switches(run)
        sw.set(vision=1)
        wait_for(lambda: running(sb, "cq50"), 10, "cq50 started")
        sb.set_answer("killall", args=["-9", "cq50"], script=(
            "if [ -e /tmp/cq50_kill_lost ]; then /bin/busybox killall \"$@\"; "
            "else : > /tmp/cq50_kill_lost; fi\n"))
        time.sleep(2)                     # the thread is in its wait on cq50
        sw.set(vision=0)
        off = time.monotonic()
        wait_for(lambda: not running(sb, "cq50"), 5, "cq50 killed by the thread", poll=0.05)
        assert time.monotonic() - off < 2.5
        assert [c.args for c in sb.calls("killall")][-2:] == [["-9", "cq50"], ["-9", "cq50"]]
        wait_for(lambda: thread_log(run, "cq50 is running, kill it..."), 5, "the thread's kill line")


def test_a_stream_program_holds_none_of_linkhubs_files():
    # The stream programs run for hours: one that kept linkhub's log file on
    # the card (or a socket) open would hold the card busy and the space of
    # a rotated log, and a port after linkhub let it go.
    with LinkhubRun() as run:
        sb = run.sb
        sb.set_video_devices([("video0", "USB Camera")])
        run.wait_log("INIT: Ver")
        Switches(run).set(aim=1)
        wait_for(lambda: running(sb, "uvc_stream_AIM"), 15, "aim stream")
        targets = {}
        # The oldest of the name: the stand-in's loop forks a child, named
        # like it until it executes sleep, every second.
        for who, pid in (("linkhub", run.linkhub_pid()), ("stream", min(sb.pids("uvc_stream_AIM")))):
            listing = sb.run(f"ls -l /proc/{pid}/fd", check=True).stdout.decode()
            targets[who] = {ln.split(" -> ")[1] for ln in listing.splitlines() if " -> " in ln}
        # (What the test looks for must be there to find.)
        assert "/media/sdcard/syslog/log.txt" in targets["linkhub"]
        assert any(t.startswith("socket:") for t in targets["linkhub"])
        leaked = {t for t in targets["stream"] & targets["linkhub"] if t.startswith(("/media/sdcard", "socket:",
                                                                                       "anon_inode:"))}
        assert leaked == set()
