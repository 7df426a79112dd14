"""The real cq50 binary on a machine without a camera, each run in its own
network namespace with an empty /dev."""

import socket

import pytest

from cq50_viewer import PORT, Isolated, binary


@pytest.fixture
def no_camera():
    # no -w/-h (the camera stays unconfigured anyway); the lone "-h" is ignored
    prog = Isolated([binary("cq50"), "-r", "20", "-h"])
    yield prog
    prog.stop()


def test_without_camera_it_listens_and_reports_failed_captures(no_camera):
    prog = no_camera
    viewer = prog.connect(timeout=30)  # after three search passes, about 7.5 s
    out = prog.output()
    assert out.count("No suitable device found, retrying...\n") == 3
    assert "Failed to open device: /dev/video0\n" in out
    assert "Open Fail:/dev/video1\r\n" in out
    assert prog.wait_output("New client connected: 127.0.0.1:", 5)
    # every 1001 failed captures (10 ms apart), and the count starts again
    assert prog.wait_output("Capture failed 1001 times reset count...\n", 60, count=2)
    assert "Capture failed 1002" not in prog.output()
    viewer.sock.settimeout(0.2)
    with pytest.raises(socket.timeout):
        viewer.sock.recv(1)  # nothing captured, nothing sent
    viewer.close()
    assert prog.proc.poll() is None


def test_port_in_use_ends_with_status_1():
    prog = Isolated([binary("cq50"), "-w", "1920", "-h", "1080"])
    try:
        # take the port first (it binds after its camera search), without
        # SO_REUSEPORT, inside the namespace
        blocker = prog.socket()
        blocker.bind(("0.0.0.0", PORT))
        blocker.listen(1)
        assert prog.proc.wait(timeout=60) == 1
        prog._reader.join(timeout=5)
        out = prog.output()
        assert "bind failed: Address already in use\n" in out
        blocker.close()
    finally:
        prog.stop()
