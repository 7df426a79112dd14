"""Firmware updates whose tools misbehave or whose linkhub dies, on the real
linkhub and app in the sandbox.

- A tool that leaves a background child holding its output: the route
  answers when the tool itself ends, app runs again meanwhile.
- linkhub killed (-9) while the board's flashing tool or the module's
  update script runs, or just as it ends: the module comes back by itself
  (app and linkhub running, port 80 answering) and the receiver was told to
  leave direct link. The time from the tool's end to both daemons running
  is printed (pytest -s).
- Nothing linkhub sends reaches the send ring while the board is flashed.
"""

import threading
import time

import pytest

from curl_http import curl
from linkhub_run import LinkhubRun, app_built, linkhub_built, wait_for
from test_web_upload import BOOTLOADERS, app_pid, upload, zip_of

pytestmark = pytest.mark.skipif(not (linkhub_built() and app_built()),
                                reason="app and linkhub are not built")

# A tool that runs until the test creates /tmp/release (its pid in /tmp/tool.pid).
HOLD = "echo $$ > /tmp/tool.pid\nwhile [ ! -e /tmp/release ]; do sleep 0.05; done\n"


@pytest.fixture
def run():
    with LinkhubRun(start=False) as r:
        for tool in ["killall", "rm", "mkdir", "cp", "unzip", "chmod"]:
            r.sb.add_standin(tool)
            r.sb.set_answer(tool, script=f'exec /bin/busybox {tool} "$@"')
        for path in BOOTLOADERS:
            r.sb.write_file(path, path.encode())
        r.start()
        yield r


def alive(run, pid):
    return run.sb.run(["/bin/busybox", "kill", "-0", str(pid)]).returncode == 0


def in_background(fn):
    """Runs fn in a thread; the result (or the exception) in box[0]."""
    box = []

    def body():
        try:
            box.append(fn())
        except BaseException as e:  # the connection dies with linkhub
            box.append(e)
    t = threading.Thread(target=body, daemon=True)
    t.start()
    return t, box


def both_daemons_back(run, old_app, old_linkhub, timeout=60):
    """app and linkhub run under new pids and port 80 answers; seconds taken."""
    t0 = time.monotonic()
    wait_for(lambda: app_pid(run) not in (None, old_app), timeout, "app running again")
    wait_for(lambda: run.linkhub_pid() not in (None, old_linkhub), timeout, "linkhub running again")
    run.wait_listening(timeout)
    return time.monotonic() - t0


def module_package(script):
    return zip_of({"lte/upgradelte.sh": script, "lte/mcu.bin": b"\x01" * 100})


@pytest.mark.parametrize("route", ["/api/upDataOEM", "/api/upDataFirmware"])
def test_a_background_child_of_the_tool_does_not_hold_the_answer(run, tmp_path, route):
    # The tool starts a child that keeps its output open for 60 s and ends.
    leave_child = "sleep 60 &\necho $! > /tmp/child.pid\necho started\n"
    if route == "/api/upDataOEM":
        run.sb.set_answer("/bin/upgrade_um980", status=0, script=leave_child)
        files = [("file", "a.pkg", b"package")]
    else:
        files = [("file", "pkg.zip", module_package(leave_child + "exit 0\n"))]
    old = app_pid(run)
    r = upload(run, route, tmp_path, files=files, timeout=50)
    assert r.status == 200, r
    child = int(run.sb.read_file("/tmp/child.pid"))
    assert alive(run, child), "answered only after the child ended"
    wait_for(lambda: app_pid(run) not in (None, old), 10, "app restarted")


def test_the_shell_route_answers_when_its_command_ends(run):
    r = curl(f"http://{run.sb.ip}:80/api/shell", "--data-raw",
             "command=echo+hi%3B+sleep+60+%26+echo+$!+>+/tmp/child.pid", timeout=50)
    assert (r.status, r.body) == (200, b"{\"msg\": \r\nhi\n}\r\n")
    assert alive(run, int(run.sb.read_file("/tmp/child.pid")))


def test_nothing_reaches_the_send_ring_while_the_board_is_flashed(run, tmp_path):
    run.sb.set_answer("/bin/upgrade_um980", status=0, script=HOLD)
    old = app_pid(run)
    ws = run.websocket()
    ring = run.sb.send_ring()
    t, box = in_background(lambda: upload(run, "/api/upDataOEM", tmp_path, files=[("file", "a.pkg", b"p")]))
    wait_for(lambda: run.sb.exists("/tmp/tool.pid"), 20, "flashing tool running")
    before = ring.write_pos
    ws.send(b"while flashing\r\n")
    run.wait_log("directlink mode, not allow send usart data")
    assert ring.write_pos == before
    run.sb.write_file("/tmp/release", b"")
    t.join(30)
    assert box and not isinstance(box[0], BaseException) and box[0].status == 200, box
    # Direct link over: the next message goes through the restarted app.
    wait_for(lambda: app_pid(run) not in (None, old), 10, "app restarted")
    marker = b"after flashing\r\n"
    ws.send(marker)
    run.board.wait_received(marker, timeout=10)
    assert b"while flashing" not in run.board.received()


@pytest.mark.parametrize("kind", ["board", "module"])
@pytest.mark.parametrize("when", ["while the tool runs", "as the tool ends"])
def test_a_linkhub_killed_during_an_update_comes_back_with_app(run, tmp_path, kind, when):
    if kind == "board":
        run.sb.set_answer("/bin/upgrade_um980", status=0, script=HOLD)
        route, files = "/api/upDataOEM", [("file", "a.pkg", b"package")]
    else:
        route, files = "/api/upDataFirmware", [("file", "pkg.zip", module_package(HOLD + "exit 0\n"))]
    old_app, old_linkhub = app_pid(run), run.linkhub_pid()
    mark = len(run.board.received())
    t, box = in_background(lambda: upload(run, route, tmp_path, files=files, timeout=60))
    wait_for(lambda: run.sb.exists("/tmp/tool.pid"), 20, "tool running")
    wait_for(lambda: app_pid(run) is None, 10, "app stopped by the update")
    kill = ["/bin/busybox", "kill", "-9", str(old_linkhub)]
    if when == "while the tool runs":
        run.sb.run(kill, check=True)
        wait_for(lambda: run.linkhub_pid() is None, 10, "linkhub gone")
        run.sb.write_file("/tmp/release", b"")
    else:
        run.sb.write_file("/tmp/release", b"")
        run.sb.run(kill, check=True)
    released = time.monotonic()
    took = both_daemons_back(run, old_app, old_linkhub)
    print(f"\n{kind} update, linkhub killed {when}: both daemons running "
          f"{time.monotonic() - released:.2f} s after the tool ended (waited {took:.2f} s)")
    uart = run.board.wait_received(b"EXIT=\r\n", timeout=10, since=mark)
    if kind == "board":
        assert uart.index(b"#car,,set,device.directlink.oem1\r\n") < uart.index(b"EXIT=\r\n")
        assert not run.sb.exists("/bin/oem.pkg")
    # The new pair works: a WebSocket message reaches the board.
    ws = run.websocket()
    marker = b"after the kill\r\n"
    ws.send(marker)
    run.board.wait_received(marker, timeout=10)
    t.join(10)


def test_a_killed_supervisor_is_cleaned_up_by_linkhub(run, tmp_path):
    """The supervisor itself dies while the board is flashed: linkhub ends
    the tool it left on the UART, takes the receiver out of direct link,
    starts app and answers the failure."""
    run.sb.set_answer("/bin/upgrade_um980", status=0, script=HOLD)
    old_app = app_pid(run)
    mark = len(run.board.received())
    t, box = in_background(lambda: upload(run, "/api/upDataOEM", tmp_path, files=[("file", "a.pkg", b"p")]))
    wait_for(lambda: run.sb.exists("/tmp/tool.pid"), 20, "flashing tool running")
    tool = int(run.sb.read_file("/tmp/tool.pid"))
    supervisor = int(run.sb.read_file("/tmp/update_supervisor.pid"))
    run.sb.run(["/bin/busybox", "kill", "-9", str(supervisor)], check=True)
    t.join(30)
    assert box and not isinstance(box[0], BaseException), box
    assert box[0].status == 400, box[0]
    wait_for(lambda: not alive(run, tool), 10, "the tool ended")
    wait_for(lambda: app_pid(run) not in (None, old_app), 10, "app running again")
    assert run.board.wait_received(b"EXIT=\r\n", timeout=10, since=mark).count(b"EXIT=\r\n") == 1
