"""The real cq50 binary at /usrdata/cq50 in the sandbox root (no camera
there), with a TCP viewer on the host side of the sandbox's network."""

import os
import socket
import subprocess
import sys
import time

import pytest

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(REPO, "tools", "devroot"))
from devroot import Sandbox  # noqa: E402

# The search waits 7.5 s and captures fail 10 ms apart: run ten times faster.
FAST = "+0 x10"
ASAN = {"ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", "detect_leaks=1") + ":verify_asan_link_order=0"}


@pytest.fixture
def sandbox():
    sb = Sandbox(programs=["cq50"], uart=False).start()
    yield sb
    sb.close()


def connect(sb, timeout=30):
    deadline = time.monotonic() + timeout
    while True:
        try:
            return socket.create_connection((sb.ip, 8082), timeout=5)
        except OSError:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.1)


def test_without_camera_it_listens_and_reports_failed_captures(sandbox):
    # no -w/-h (unconfigured); the lone trailing "-h" is ignored
    prog = sandbox.spawn(["/usrdata/cq50", "-r", "20", "-h"], env=ASAN, faketime=FAST, log="cq50")
    viewer = connect(sandbox)
    prog.wait_output(r"New client connected: \d+\.\d+\.\d+\.\d+:\d+\n", 10)
    out = prog.output()
    assert out.count("No suitable device found, retrying...\n") == 3
    for n in range(3):
        assert f"Failed to open device: /dev/video{n}\n" in out
    assert "Open Fail:/dev/video1\r\n" in out
    # after every 1001 failed captures, and the count starts again
    prog.wait_output(r"(?s)(Capture failed 1001 times reset count\.\.\.\n.*){2}", 60)
    assert "Capture failed 1002" not in prog.output()
    viewer.settimeout(0.2)
    with pytest.raises(socket.timeout):
        viewer.recv(1)  # nothing captured, nothing sent
    viewer.close()
    assert prog.poll() is None


def test_port_in_use_ends_with_status_1(sandbox):
    # a listener without SO_REUSEPORT holds 8082 in the sandbox's network
    holder = sandbox.host_popen(
        ["/usr/bin/python3", "-c",
         "import socket, time\n"
         "s = socket.socket(); s.bind(('0.0.0.0', 8082)); s.listen(1)\n"
         "print('bound', flush=True); time.sleep(120)"],
        stdout=subprocess.PIPE)
    assert holder.stdout.readline() == b"bound\n"
    prog = sandbox.spawn(["/usrdata/cq50", "-w", "1920", "-h", "1080"], env=ASAN, faketime=FAST, log="cq50")
    assert prog.wait(timeout=60) == 1
    assert "bind failed: Address already in use\n" in prog.output()
    holder.kill()
    holder.wait()
