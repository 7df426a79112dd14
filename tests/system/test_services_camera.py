"""Camera supervision on the real linkhub in the sandbox: the stream
programs are stand-ins that run until killed, /sys/class/video4linux is a
fake tree, and the camera switches of the live configuration record are
set in the running process (as the board's CAMERA command sets them)."""

import re
import time

import pytest

from linkhub_run import LinkhubRun, app_built, linkhub_built, wait_for
import process_memory

pytestmark = pytest.mark.skipif(not (linkhub_built() and app_built()),
                                reason="app and linkhub are not built")

AIM, STAKEOUT, CQ50 = "/usrdata/uvc_stream_AIM", "/usrdata/uvc_stream_STAKEOUT", "/usrdata/cq50"
SWITCH_OFFSETS = {"aim": 4175, "stakeout": 4174, "vision": 4837}   # in SysInfoConfig


class Switches:
    def __init__(self, run):
        self.run = run
        self.pid = wait_for(lambda: process_memory.host_pid_of(run.sb, "linkhub"), 10, "linkhub")
        self.record = process_memory.symbol_address(run.sb, self.pid, "/bin/linkhub",
                                                    "SysInfoConfig_current")

    def set(self, **on):
        for name, value in on.items():
            process_memory.write_bytes(self.pid, self.record + SWITCH_OFFSETS[name], bytes([int(value)]))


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

        # aim off: stake-out takes over on the bottom camera, aim is killed
        sw.set(aim=0)
        sb.wait_calls(STAKEOUT, 1, timeout=15)
        wait_for(lambda: not running(sb, "uvc_stream_AIM") and running(sb, "uvc_stream_STAKEOUT"), 5,
                 "stake-out instead of aim")
        assert start_args(sb, STAKEOUT) == [["-d", "/dev/video1", "-r", "800x600", "-f", "60"]]

        # stake-out over vision: cq50 does not start while stake-out is on
        sw.set(vision=1)
        time.sleep(3)
        assert sb.calls(CQ50) == [] and running(sb, "uvc_stream_STAKEOUT")

        # vision alone: cq50 starts and stake-out is killed
        sw.set(stakeout=0)
        sb.wait_calls(CQ50, 1, timeout=15)
        assert start_args(sb, CQ50)[-1] == ["-w", "1920", "-h", "1080"]
        wait_for(lambda: running(sb, "cq50") and not running(sb, "uvc_stream_STAKEOUT"), 5, "cq50 only")

        # Let the thread settle into its wait after seeing cq50 run, then
        # switch everything off: cq50 is gone within about a second.
        time.sleep(3)
        sw.set(vision=0)
        off = time.monotonic()
        wait_for(lambda: not running(sb, "cq50"), 5, "cq50 killed", poll=0.05)
        assert time.monotonic() - off < 2.5
        assert not running(sb, "uvc_stream_AIM") and not running(sb, "uvc_stream_STAKEOUT")
        run.wait_log("cq50 is running, kill it...")
