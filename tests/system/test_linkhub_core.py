"""linkhub's core runtime on the real binaries: start-up, the configuration
file's life, the SD card and the log file."""

import struct
from pathlib import Path
import time

import pytest

from devroot import Sandbox
from linkhub_run import CONFIG, LOG, LinkhubRun, app_built, linkhub_built, wait_for, without_heart

pytestmark = pytest.mark.skipif(not (linkhub_built() and app_built()),
                                reason="app and linkhub are not built")

LOAD_REQUESTS = [
    b"GET,ALL\r\n", b"GET,MODE\r\n", b"GET,DATALINK\r\n",
    b"GET,SOCKET1\r\n", b"GET,SOCKET2\r\n", b"GET,SOCKET3\r\n", b"GET,SOCKET4\r\n", b"GET,SOCKET5\r\n",
    b"GET,SERIAL\r\n", b"GET,NTRIPCASTER\r\n", b"GET,PID\r\n",
    b"GET,NETWORK.CONNECTTYPE\r\n", b"GET,GNSS.TIMEZONE\r\n",
]
REPEAT_REQUESTS = LOAD_REQUESTS[:-2] + [b"#car,,get,network.connecttype\r\n", b"#car,,get,gnss.timezone\r\n"]

SERIAL_OFF, INITFLAG_OFF, INITCOMPLETE_OFF, PID_OFF = 32, 4116, 4120, 4176
STREAM_FLAG_OFFS = (4174, 4175, 4837)


def record(serial=b"", init_flag=0, init_complete=0, pid=b"", stream_flags=0):
    img = bytearray(4956)
    img[SERIAL_OFF:SERIAL_OFF + len(serial)] = serial
    struct.pack_into("<II", img, INITFLAG_OFF, init_flag, init_complete)
    img[PID_OFF:PID_OFF + len(pid)] = pid
    for off in STREAM_FLAG_OFFS:
        img[off] = stream_flags
    return bytes(img)


def read_config(run):
    """The configuration file, or 4956 zero bytes while there is none yet."""
    try:
        return run.sb.read_file(CONFIG)
    except FileNotFoundError:
        return bytes(4956)


def board_requests(board):
    """Messages received by the board, split at their trailing zero bytes."""
    data = without_heart(board.received())
    assert data.endswith(b"\0"), data[-40:]
    return [m for m in data[:-1].split(b"\0")]


def test_without_segments_reports_shmget_and_exits_1():
    with Sandbox(programs=["linkhub"]) as sb:
        p = sb.spawn(["/bin/linkhub"], log="linkhub")
        assert p.wait(20) == 1
        assert "shmget" in p.output()
        # Start-up order up to the segments: adbd, then the wlan0-vxd cycle.
        calls = [(c.tool, c.args) for c in sb.calls() if c.tool in ("/etc/init.d/adbd", "ifconfig")]
        assert calls == [("/etc/init.d/adbd", ["start"]),
                         ("ifconfig", ["wlan0-vxd", "down"]),
                         ("ifconfig", ["wlan0-vxd", "up"])]


def test_first_start_requests_every_group_and_writes_empty_record():
    with LinkhubRun() as run:
        run.board.wait_received(b"GET,GNSS.TIMEZONE\r\n\0", timeout=15)
        time.sleep(1.0)   # no answers: nothing more may follow
        assert board_requests(run.board) == [r for r in LOAD_REQUESTS]
        assert run.sb.read_file(CONFIG) == bytes(4956)


def test_loaded_file_repeats_requests_until_groups_answer():
    img = record(serial=b"SN-FROM-FILE", init_flag=255, init_complete=255, pid=b"P7", stream_flags=1)
    with LinkhubRun(config=img) as run:
        run.board.wait_received(b"#car,,get,gnss.timezone\r\n\0", timeout=15)
        first = board_requests(run.board)
        assert first[:len(REPEAT_REQUESTS)] == REPEAT_REQUESTS
        # No group answers: the same requests come again a few turns later.
        run.board.clear_received()
        run.board.wait_received(b"#car,,get,gnss.timezone\r\n\0", timeout=15)
        assert board_requests(run.board)[:len(REPEAT_REQUESTS)] == REPEAT_REQUESTS
        # The loaded record is saved back with the run-time flags reset
        # (InitFlag 0, InitCompleteFlag 255, streams off) once it differs.
        want = bytearray(img)
        struct.pack_into("<II", want, INITFLAG_OFF, 0, 255)
        for off in STREAM_FLAG_OFFS:
            want[off] = 0
        wait_for(lambda: read_config(run) == bytes(want), 20, "record saved back")


def test_short_config_file_loads_its_length():
    img = record(serial=b"SHORT1")[:64]
    with LinkhubRun(config=img) as run:
        want = bytearray(4956)
        want[:64] = img
        struct.pack_into("<II", want, INITFLAG_OFF, 0, 255)
        wait_for(lambda: read_config(run) == bytes(want), 20, "short record saved whole")


def test_log_starts_only_once_the_card_is_mounted():
    # x10 clock: the card thread checks every 10 s, so every second here.
    with LinkhubRun(sdcard=False, faketime="+0 x10") as run:
        # The main loop runs without a card: it asks the board for its groups.
        run.board.wait_received(b"GET,GNSS.TIMEZONE\r\n\0", timeout=15)
        assert not run.sb.exists(LOG)
        assert run.sb.calls("mount") == []   # no device node: no mount attempt
        # The device node appears but is not mounted: linkhub tries to mount it.
        run.sb.write_file("/dev/mmcblk0p1", b"")
        run.sb.wait_calls("mount", args=["/dev/mmcblk0p1", "/media/sdcard"], timeout=15)
        assert not run.sb.exists(LOG)
        # The card gets mounted (here from outside): logging starts on it, and
        # the file grows as linkhub works (WebSocket messages are logged).
        run.sb.insert_sdcard()
        ws = run.websocket()

        def logged():
            ws.send(b"#car,,get,build_info\r\n")
            return run.sb.exists(LOG) and "build_info" in run.log_text()
        wait_for(logged, 20, "log file on the card", poll=0.5)
        size0 = len(run.log_text())
        ws.send(b"more\r\n")
        wait_for(lambda: len(run.log_text()) > size0, 10, "log growth")


DEVICE_PROFILE = Path(__file__).resolve().parents[2] / "tools/boardsim/profiles/device.json"


def get_requests(board):
    return [r for r in board.requests() if r.upper().startswith(("GET,", "#CAR,,GET"))]


@pytest.mark.parametrize("with_file", [False, True], ids=["first-start", "with-file"])
def test_board_answers_fill_the_file_and_requests_stop(with_file):
    img = record(serial=b"OLD-SERIAL", init_flag=255, init_complete=255) if with_file else None
    with LinkhubRun(config=img, profile=str(DEVICE_PROFILE)) as run:
        def saved():
            data = read_config(run)
            return data[SERIAL_OFF:SERIAL_OFF + 14] == b"SIM0000000001\0" and data
        data = wait_for(saved, 20, "answers saved")
        assert data[143] == 1                      # WorkMode ROVER
        assert data[145] == 16                     # DataLink NETWORK
        assert data[PID_OFF:PID_OFF + 33] == b"SIMPID01" + b"0" * 24 + b"\0"
        assert struct.unpack_from("<f", data, 3672)[0] == 8.0   # TimeZone_HM
        for i in range(5):
            assert data[3700 + 76 * i:3700 + 76 * i + 4] == b"OFF\0"
        # Every group has answered: no request goes out any more.
        wait_for(lambda: struct.unpack_from("<I", read_config(run), INITFLAG_OFF)[0] == 255,
                 20, "InitFlag 255 saved")
        n = len(get_requests(run.board))
        time.sleep(4.0)   # twenty turns or more
        assert len(get_requests(run.board)) == n


def test_restarted_linkhub_sends_nothing_twice():
    # linkhub dies and starts again while app keeps running: the send ring's
    # positions stay as they were, so app transmits nothing already sent and
    # no stale ring contents.
    with LinkhubRun() as run:
        run.board.wait_received(b"GET,GNSS.TIMEZONE\r\n\0", timeout=15)
        ws = run.websocket()
        ws.send(b"MARK-ONE\r\n")
        run.board.wait_received(b"MARK-ONE\r\n")
        ws.close()
        pid = run.linkhub_pid()
        run.sb.run(["kill", "-9", str(pid)], check=True)
        wait_for(lambda: run.linkhub_pid() != pid, 10, "old linkhub gone")
        mark = len(run.board.received())
        run.linkhub = run.sb.spawn(["/bin/linkhub"], log="linkhub2")
        run.wait_listening()
        run.board.wait_received(b"#car,,get,gnss.timezone\r\n\0", timeout=15, since=mark)
        time.sleep(0.5)
        after = without_heart(run.board.received()[mark:])
        assert b"MARK-ONE" not in after
        messages = after.split(b"\0")
        assert messages[-1] == b""
        assert all(m.startswith((b"GET,", b"#car,,get,")) for m in messages[:-1]), after[:200]


def test_restarted_linkhub_runs_no_board_line_twice():
    # The command consumer's position survives a linkhub restart: an old
    # time sentence is not run again, and lines sent while no linkhub ran
    # are still handled.
    with LinkhubRun() as run:
        run.board.send_line("$PKRM,TIME,20261212-153000*00")
        run.sb.wait_calls("date", 1, args=["-s", "2026-12-12 15:30:00"])
        pid = run.linkhub_pid()
        run.sb.run(["kill", "-9", str(pid)], check=True)
        wait_for(lambda: run.linkhub_pid() != pid, 10, "old linkhub gone")
        run.board.send_line("$PKRM,TIME,20271212-153000*00")   # while none runs
        time.sleep(0.3)
        run.linkhub = run.sb.spawn(["/bin/linkhub"], log="linkhub2")
        run.wait_listening()
        run.sb.wait_calls("date", 1, args=["-s", "2027-12-12 15:30:00"])
        run.board.send_line("$PKRM,TIME,20281212-153000*00")   # marker
        run.sb.wait_calls("date", 1, args=["-s", "2028-12-12 15:30:00"])
        sets = [c.args for c in run.sb.calls("date") if c.args[:1] == ["-s"]]
        assert sets.count(["-s", "2026-12-12 15:30:00"]) == 1, sets


def test_card_thread_gives_up_after_ten_mount_attempts():
    # x20 clock: ten attempts 10 s apart take about five seconds here.
    with LinkhubRun(sdcard=False, faketime="+0 x20") as run:
        run.sb.write_file("/dev/mmcblk0p1", b"")   # device node, never mounted
        run.sb.wait_calls("mount", n=10, args=["/dev/mmcblk0p1", "/media/sdcard"], timeout=30)
        time.sleep(2.0)   # forty seconds of its clock: no eleventh attempt
        assert len([c for c in run.sb.calls("mount") if c.args[:1] == ["/dev/mmcblk0p1"]]) == 10
        # Logging stays off for good, card or not; linkhub itself runs on.
        run.sb.run(["rm", "-f", "/dev/mmcblk0p1"])
        run.sb.insert_sdcard()
        ws = run.websocket()
        ws.send(b"after-give-up\r\n")
        run.board.wait_received(b"after-give-up\r\n")
        time.sleep(1.0)
        assert not run.sb.exists(LOG)
