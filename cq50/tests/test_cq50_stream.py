"""cq50 end to end on the emulated camera: the program's own start-up,
capture loop and sending on port 8082, read by a real TCP viewer."""

import os
import socket
import subprocess
import time

import pytest

from cq50_viewer import Isolated, binary, make_jpegs, sync_exposure_bits


def start(tmp_path, files, interval_ms, args=("-w", "1920", "-h", "1080"), env=None):
    return Isolated([binary("cq50_emulated")] + list(args), env={
        "CQ50_EMU_FRAMES": ":".join(str(f) for f in files),
        "CQ50_EMU_INTERVAL_MS": str(interval_ms),
        # freed packets leave the process at once, so its size shows what it holds
        "ASAN_OPTIONS": "quarantine_size_mb=1:detect_leaks=1:verify_asan_link_order=0",
        **(env or {}),
    })


@pytest.fixture(scope="module")
def small(tmp_path_factory):
    tmp = tmp_path_factory.mktemp("small")
    files = make_jpegs(tmp, 4, 160, 120)
    # a lone trailing word is ignored: 1280 x 720 stays
    prog = start(tmp, files, 10, ("-w", "1280", "-h", "720", "-w"))
    yield prog, [f.read_bytes() for f in files]
    prog.stop()


def test_packets_carry_the_frames_ids_exposure_and_checksum(small):
    prog, jpegs = small
    viewer = prog.connect()
    normal = sync = 0
    wrapped = False
    last_id = None
    deadline = time.monotonic() + 60
    while not (wrapped and sync >= 50) and time.monotonic() < deadline:
        p = viewer.read_packet()
        assert p.problems() == [], p.problems()
        assert p.data in jpegs
        if p.exposure == 0.0:
            assert sync == 0, "normal-mode frame after sync mode began"
            assert p.frame_id == 0
            normal += 1
            continue
        sync += 1
        # sync mode: the camera's ID plus one; exposure from the same report
        assert 0 <= p.frame_id <= 255
        assert p.data == jpegs[p.frame_id % 4]
        assert p.exposure_bits == sync_exposure_bits(p.frame_id)
        if last_id == 255 and p.frame_id == 0:
            wrapped = True
        last_id = p.frame_id
    viewer.close()
    assert wrapped, "no frame ID went from 255 to 0"
    out = prog.output()
    assert "Set Image Size:1280,720\r\n" in out
    assert "New client connected: 127.0.0.1:" in out
    assert "Total Frame: 100,Frame Rate:" in out
    assert "Set CQ50 Sync Mode success\r" in out


def test_a_second_viewer_replaces_the_first(small):
    prog, jpegs = small
    first = prog.connect()
    assert first.read_packet().problems() == []
    second = prog.connect()
    assert first.closed_by_peer(), "first viewer still connected"
    for _ in range(5):
        p = second.read_packet()
        assert p.problems() == []
        assert p.data in jpegs
    second.close()


def test_a_viewer_that_left_is_dropped_and_the_next_one_served(small):
    prog, jpegs = small
    before = prog.output().count("Client disconnected\n")
    gone = prog.connect()
    gone.read_packet()
    gone.close()
    assert prog.wait_output("Client disconnected\n", 10, count=before + 1)
    nxt = prog.connect()
    assert nxt.read_packet().data in jpegs
    nxt.close()
    assert prog.proc.poll() is None


def test_a_slow_viewer_sees_the_newest_frames_and_memory_stays_bounded(tmp_path):
    files = make_jpegs(tmp_path, 4, 720, 480, random_pixels=True)
    sizes = [f.stat().st_size for f in files]
    assert min(sizes) > 250_000
    prog = start(tmp_path, files, 10)
    try:
        viewer = prog.connect(rcvbuf=65536)
        # into sync mode, where frames carry IDs
        deadline = time.monotonic() + 60
        p = viewer.read_packet()
        while p.exposure == 0.0 and time.monotonic() < deadline:
            p = viewer.read_packet()
        assert p.exposure != 0.0
        # stall: the camera makes about 300 frames of 300 KB meanwhile
        rss_before = prog.rss_kb()
        time.sleep(3)
        rss_after = prog.rss_kb()
        # reading about 30 packets a second from a camera making 100 a
        # second: after what the sockets took in, frames are skipped
        ids = []
        for _ in range(60):
            p = viewer.read_packet()
            assert p.problems() == []
            ids.append(p.frame_id)
            time.sleep(0.03)
        gaps = [(b - a) % 256 for a, b in zip(ids, ids[1:])]
        assert sum(1 for g in gaps if g > 1) >= 5, f"frames were not skipped: {ids}"
        growth_mb = (rss_after - rss_before) / 1024
        # a queue that kept every frame would have grown by about 90 MB
        assert growth_mb < 20, f"grew {growth_mb:.1f} MB while the viewer stalled"
        viewer.close()
    finally:
        prog.stop()


def test_a_camera_lost_in_sync_mode_ends_the_program_cleanly(tmp_path):
    files = make_jpegs(tmp_path, 1, 64, 48)
    # 150 frames, the last 50 or so in sync mode, then every read fails
    prog = start(tmp_path, files, 2, env={"CQ50_EMU_FAIL_AFTER": "150"})
    try:
        assert prog.proc.wait(timeout=60) == 0
        prog._reader.join(timeout=5)
        out = prog.output()
        assert out.count("Frame Lost:0,") == 51
        assert "Frame Lost Count:51\r\n" in out
        assert "CQ50ImageReadThread Exit\r" in out
        assert "ERROR: " not in out  # no sanitizer or leak report on the way out
    finally:
        prog.stop()


def cpu_seconds(pid):
    """User and system time the process has used so far."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def test_a_failing_camera_costs_little_cpu_and_few_lines(tmp_path):
    files = make_jpegs(tmp_path, 1, 64, 48)
    # every wait for a frame fails at once, as with an unplugged camera
    prog = start(tmp_path, files, 10, env={"CQ50_EMU_FAIL_AFTER": "0"})
    try:
        assert prog.wait_output("CQ50ImageReadThread Start\r", 20)
        cpu_before = cpu_seconds(prog.proc.pid)
        lines_before = prog.output().count("Read Error:")
        time.sleep(2)
        cpu = cpu_seconds(prog.proc.pid) - cpu_before
        lines = prog.output().count("Read Error:") - lines_before
        assert prog.proc.poll() is None
        # about one line a second, each with the count of those not shown
        assert 1 <= lines <= 4, f"{lines} error lines in 2 s"
        assert "Read failures not shown since the last: " in prog.output()
        assert cpu < 0.5, f"{cpu:.2f} s of CPU in 2 s"
    finally:
        prog.stop()


def test_a_viewer_that_never_sends_and_closed_its_sending_side_is_served(small):
    prog, jpegs = small
    viewer = prog.connect()
    viewer.sock.shutdown(socket.SHUT_WR)
    for _ in range(5):
        p = viewer.read_packet()
        assert p.problems() == []
        assert p.data in jpegs
    viewer.close()


def listen_drops(pid):
    """The kernel's counts of connections its listen queues turned away, in
    the process's network namespace."""
    with open(f"/proc/{pid}/net/netstat") as f:
        lines = f.read().splitlines()
    names, values = (line.split()[1:] for line in lines if line.startswith("TcpExt:"))
    table = dict(zip(names, map(int, values)))
    return table["ListenOverflows"] + table["ListenDrops"]


def test_a_burst_of_connections_is_accepted_without_drops(small):
    prog, jpegs = small
    before = prog.output().count("New client connected: ")
    drops_before = listen_drops(prog.proc.pid)
    flood = []
    for _ in range(60):
        s = prog.socket()
        s.setblocking(False)
        s.connect_ex(("127.0.0.1", 8082))
        flood.append(s)
    assert prog.wait_output("New client connected: ", 20, count=before + len(flood))
    assert listen_drops(prog.proc.pid) == drops_before
    for s in flood:
        s.close()
    viewer = prog.connect()
    assert viewer.read_packet().data in jpegs
    viewer.close()


def test_a_second_program_cannot_take_the_port(small):
    prog, _ = small
    second = subprocess.Popen(
        ["nsenter", f"--net=/proc/{prog.proc.pid}/ns/net", "--",
         "unshare", "--mount", "sh", "-c", "mount -t tmpfs none /dev && exec \"$0\" \"$@\"",
         binary("cq50_emulated"), "-w", "1920", "-h", "1080"],
        env={**os.environ, "CQ50_EMU_DEVICE": "/dev/video0",
             "ASAN_OPTIONS": "detect_leaks=1:verify_asan_link_order=0"},
        stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    try:
        out, _ = second.communicate(timeout=20)
    except subprocess.TimeoutExpired:
        second.kill()
        out, _ = second.communicate()
    out = out.decode("latin-1")
    assert second.returncode == 1, out
    assert "bind failed: Address already in use\n" in out
    viewer = prog.connect()
    assert viewer.read_packet().problems() == []
    viewer.close()


def test_a_camera_without_sync_mode_found_by_the_fallback_keeps_streaming(tmp_path):
    files = make_jpegs(tmp_path, 2, 64, 48)
    prog = start(tmp_path, files, 5, env={
        "CQ50_EMU_DEVICE": "/dev/video1", "CQ50_EMU_CARD": "Other Camera", "CQ50_EMU_NO_SYNC": "1"})
    try:
        viewer = prog.connect()
        assert prog.wait_output("Sync mode refused 10 times, staying in normal mode\r\n", 30), prog.output()[-500:]
        for _ in range(20):
            p = viewer.read_packet()
            assert p.problems() == []
            assert (p.exposure, p.frame_id) == (0.0, 0)
        assert prog.wait_output("Total Frame: 300,", 30)
        out = prog.output()
        assert "Open device: /dev/video1" in out
        assert out.count("Fail:CQ50SetSyncMode VIDIOC_S_CTRL\r") == 10
        viewer.close()
    finally:
        prog.stop()
