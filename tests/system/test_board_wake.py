"""app wakes a sleeping linkhub when board bytes arrive, on the real
binaries: linkhub arms the word at offset 12 of the receive segment before
its main loop sleeps; app, once it has published new bytes, takes the word
back and sends one datagram to linkhub's socket /tmp/linkhub.wake.

linkhub is stopped (SIGSTOP) while it sleeps armed, so what app does can be
seen without a race: the word taken, exactly one datagram queued however
many bytes follow, and the bytes reaching the peer only once linkhub runs."""

import os
import signal
import subprocess
import time

import pytest

from attacks import host_pid
from link_peers import TcpConn
from linkhub_run import LinkhubRun, wait_for
from shmring import RECV_KEY

WAKE_WORD = 12
WAKE_PATH = "/tmp/linkhub.wake"
PORT = 9160


@pytest.fixture(scope="module")
def run():
    with LinkhubRun() as r:
        r.board.wait_received(b"GET,GNSS.TIMEZONE\r\n\0", timeout=15)
        yield r


def wake_sockets(run):
    """The sockets bound at linkhub's wake path (ss in the sandbox's network
    namespace, where the socket's path is the sandbox's own): their rows,
    and ss's whole answer."""
    p = run.sb.host_popen(["/usr/bin/ss", "-x", "-a", "-n", "-H"], stdout=subprocess.PIPE, text=True)
    out, _ = p.communicate(timeout=10)
    return [line.split() for line in out.splitlines() if WAKE_PATH in line.split()], out


def app_connected(run):
    """Whether a socket (app's) is connected to linkhub's wake socket."""
    rows, out = wake_sockets(run)
    if len(rows) != 1:
        return False
    inode = rows[0][5]  # Netid State Recv-Q Send-Q Local Inode Peer PeerInode
    return any(line.split()[7:8] == [inode] for line in out.splitlines())


def queued_bytes(run):
    """Bytes waiting in linkhub's wake socket."""
    rows, out = wake_sockets(run)
    assert len(rows) == 1, f"no single socket at {WAKE_PATH}: {out!r}"
    return int(rows[0][2])  # Netid State Recv-Q ...


def stopped(pid):
    return open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()[0] == "T"


def stop_while_armed(pid, seg, timeout=10):
    """Stops linkhub at a moment its loop sleeps armed (it sleeps nearly all
    the time while the board is silent; a stop during a turn is undone)."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        os.kill(pid, signal.SIGSTOP)
        wait_for(lambda: stopped(pid), 5, "linkhub stopped")
        if seg.u32(WAKE_WORD) == 1:
            return
        os.kill(pid, signal.SIGCONT)
        time.sleep(0.01)
    raise TimeoutError("linkhub never found sleeping armed")


def test_app_wakes_a_sleeping_linkhub_once_per_sleep_and_the_bytes_follow(run):
    run.board.send_line("#SET,SOCKET5,TCP-SERVER,,,%d,GNSS-TEXT" % PORT, checksum=True)
    peer = TcpConn.connect(run.sb.ip, PORT)
    run.wait_log("SERVER_4 accepted a connection")
    seg = run.sb.segment(RECV_KEY)
    pid = host_pid(run.sb, "linkhub")
    first, second = b"$GPTXT,01,01,02,wake one*00\r\n", b"$GPTXT,01,01,02,wake two*00\r\n"
    try:
        stop_while_armed(pid, seg)
        assert queued_bytes(run) == 0

        pos = seg.u32(0)
        run.board.send(first)
        wait_for(lambda: seg.u32(0) != pos, 5, "app published the bytes")
        wait_for(lambda: seg.u32(WAKE_WORD) == 0, 5, "app took the wake word")
        wait_for(lambda: queued_bytes(run) > 0, 5, "the wake-up datagram")
        one = queued_bytes(run)

        pos = seg.u32(0)
        run.board.send(second)  # the same sleep: no second datagram
        wait_for(lambda: seg.u32(0) != pos, 5, "app published the bytes")
        assert queued_bytes(run) == one
        assert peer.data() == b""  # linkhub has not run
    finally:
        os.kill(pid, signal.SIGCONT)
    peer.wait_bytes(first + second)
    assert peer.data() == first + second
    wait_for(lambda: queued_bytes(run) == 0, 5, "linkhub read the datagram")
    # Back asleep, armed again.
    wait_for(lambda: seg.u32(WAKE_WORD) == 1, 5, "linkhub armed again")
    peer.close()


def test_app_wakes_a_restarted_linkhub():
    # app's wake socket stays connected to the listener it last reached; a
    # new linkhub binds a new one at the same path, and app's next wake-up
    # must reach that one, not vanish with the old listener.
    with LinkhubRun() as run:
        run.board.wait_received(b"GET,GNSS.TIMEZONE\r\n\0", timeout=15)
        seg = run.sb.segment(RECV_KEY)

        def woke_the_first():
            # bytes that come while linkhub sleeps armed make app connect
            wait_for(lambda: seg.u32(WAKE_WORD) == 1, 5, "linkhub armed")
            run.board.send(b"$GPTXT,01,01,02,to the first*00\r\n")
            time.sleep(0.2)
            return app_connected(run)

        wait_for(woke_the_first, 15, "app's socket connected to the first linkhub")
        old = run.linkhub_pid()
        run.sb.run(["kill", "-9", str(old)], check=True)
        wait_for(lambda: run.linkhub_pid() != old, 10, "old linkhub gone")
        run.linkhub = run.sb.spawn(["/bin/linkhub"], log="linkhub2")
        run.wait_listening()
        wait_for(lambda: len(wake_sockets(run)[0]) == 1, 10, "the new linkhub's wake socket")
        pid = host_pid(run.sb, "linkhub")
        try:
            stop_while_armed(pid, seg)
            assert queued_bytes(run) == 0
            pos = seg.u32(0)
            run.board.send(b"$GPTXT,01,01,02,to the second*00\r\n")
            wait_for(lambda: seg.u32(0) != pos, 5, "app published the bytes")
            wait_for(lambda: seg.u32(WAKE_WORD) == 0, 5, "app took the wake word")
            wait_for(lambda: queued_bytes(run) > 0, 5, "the wake-up datagram at the new linkhub")
        finally:
            os.kill(pid, signal.SIGCONT)
