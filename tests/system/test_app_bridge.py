"""app's bridge on the real binary in the sandbox: board bytes into the
receive ring, send ring bytes to the board, the segments' life, start-up
failures."""

import termios
import time

import pytest

from app_support import config_image, pattern, start_app
from shmring import RECV_CAPACITY, RECV_KEY, SEND_CAPACITY, SEND_KEY


def ready(app):
    app.wait_output(r"shmid_send=\d+")


def test_every_board_byte_reaches_the_receive_ring_in_order_across_wraps(make_sandbox, make_board):
    sb, board, app = start_app(make_sandbox, make_board, config_image(b"SN1"))
    ready(app)
    rx = sb.recv_ring()
    assert rx.write_pos == 0
    data = pattern(2 * RECV_CAPACITY + 5000)   # wraps twice
    got = bytearray()
    # Paced in chunks so this (slow) reader is never lapped by the producer.
    for off in range(0, len(data), 4000):
        chunk = data[off:off + 4000]
        board.send(chunk)
        got += rx.collect(len(chunk), timeout=10)
    assert bytes(got) == data
    assert rx.write_pos == len(data) % RECV_CAPACITY
    assert app.poll() is None


def test_send_ring_reaches_the_board_in_order_with_wrap_and_stalled_line(make_sandbox, make_board):
    sb, board, app = start_app(make_sandbox, make_board, config_image(b"SN1"))
    ready(app)
    tx = sb.send_ring()
    # Up to near the end of the ring, then a message that wraps (two pieces).
    first = pattern(SEND_CAPACITY - 300, 1)
    tx.put(first)
    board.wait_received(len(first))
    wrap = pattern(1000, 2)
    tx.put(wrap)
    board.wait_received(len(first) + len(wrap))
    assert board.received() == first + wrap
    assert tx.read_pos == tx.write_pos == (len(first) + len(wrap)) % SEND_CAPACITY

    # The board stops reading: a piece far larger than the tty buffer is
    # taken only in part; read_pos stays short of write_pos, nothing is lost.
    board.clear_received()
    board.hold(True)
    big = pattern(SEND_CAPACITY - 1, 3)
    tx.put(big)
    time.sleep(0.3)
    assert tx.read_pos != tx.write_pos
    board.hold(False)
    board.wait_received(len(big))
    tx.wait_drained()
    assert board.received() == big


def test_segments_created_reused_and_positions_kept(make_sandbox, make_board):
    sb, board, app = start_app(make_sandbox, make_board, config_image(b"SN1"))
    m = app.wait_output(r"shmid=(\d+)\r\nshmid_send=(\d+)\n")
    ids = sb.shm_ids()
    assert ids == {RECV_KEY: int(m.group(1)), SEND_KEY: int(m.group(2))}
    recv, send = sb.segment(RECV_KEY), sb.segment(SEND_KEY)
    assert recv.size == send.size == 20480
    assert recv.u32(0) == 0 and send.u32(4) == 0

    # Traffic moves the positions; linkhub's send write_pos is its own.
    board.send(b"x" * 500)
    sb.recv_ring().collect(500)
    tx = sb.send_ring()
    tx.put(b"y" * 77)
    board.wait_received(77)
    # app moves read_pos just after the write: stopped between the two, the
    # next app would send the piece again (at least once, never lost). The
    # stop comes once the send is on record.
    tx.wait_drained()
    recv.set_u32(8, 0xDEAD)
    app.stop()

    # A second start finds the same segments and carries on from their
    # positions: the 77 bytes already sent are not sent again, and readers
    # of the receive ring see only new bytes. The reserved word is zeroed.
    board.clear_received()
    app2 = sb.spawn(["/APP/app"], log="app2")
    m2 = app2.wait_output(r"shmid=(\d+)\r\nshmid_send=(\d+)\n")
    assert (int(m2.group(1)), int(m2.group(2))) == (ids[RECV_KEY], ids[SEND_KEY])
    tx.put(b"new")
    assert board.wait_received(3) == b"new"
    # The bridge runs, so start-up is over (the segment lines come before
    # its end): positions kept, the reserved word zeroed.
    assert recv.u32(0) == 500 and recv.u32(8) == 0
    tx.wait_drained()
    assert send.u32(0) == send.u32(4) == 80
    rx = sb.recv_ring()
    rx.cursor = 500
    board.send(b"after restart")
    assert rx.collect(13) == b"after restart"
    app2.stop()

    # Positions out of range (a damaged segment) start again at 0.
    recv.set_u32(0, 99999)
    send.set_u32(4, 99999)
    send.set_u32(0, 0)
    app3 = sb.spawn(["/APP/app"], log="app3")
    app3.wait_output(r"shmid_send=\d+\n")
    deadline = time.monotonic() + 10
    while (recv.u32(0), send.u32(4)) != (0, 0) and time.monotonic() < deadline:
        time.sleep(0.02)
    assert (recv.u32(0), send.u32(4)) == (0, 0)


def test_line_set_up_raw_8n1_460800_and_power_on(make_sandbox, make_board):
    sb, _, app = start_app(make_sandbox, make_board, config_image(b"SN1"))
    ready(app)
    assert "uart init /dev/ttyS2,speed,460800\n" in app.output()
    iflag, oflag, cflag, lflag, ispeed, ospeed, cc = termios.tcgetattr(sb.uart_slave)
    assert (ispeed, ospeed) == (termios.B460800, termios.B460800)
    assert cflag & termios.CSIZE == termios.CS8
    assert cflag & termios.CREAD and cflag & termios.CLOCAL
    assert not cflag & (termios.PARENB | termios.CSTOPB | termios.CRTSCTS)
    assert (iflag, oflag, lflag) == (0, 0, 0)
    assert (cc[termios.VMIN], cc[termios.VTIME]) == (1, 0)
    assert sb.read_file("/sys/class/tty/ttyS2/device/power/control") == b"on"


def test_no_uart_ends_with_status_0(make_sandbox, make_board):
    sb, _, app = start_app(make_sandbox, make_board, config_image(b"SN1"), uart=False)
    assert app.wait(10) == 0
    out = app.output()
    assert "INIT: app_Ver:NV_Q52XX-app_V1_0_0-260129" in out
    assert "can't open device" in out
    assert sb.shm_ids() == {}


@pytest.mark.parametrize("bad_key, message", [(RECV_KEY, None), (SEND_KEY, "shmget_send")])
def test_segment_that_cannot_be_created_ends_with_status_1(make_sandbox, make_board, bad_key, message):
    """A segment of the key that is too small makes every create fail; after
    eleven tries with growing pauses (500 s .. 5500 s, run 20000 times
    faster here) app ends with status 1."""
    from conftest import require_built
    require_built("app")
    sb = make_sandbox(programs=["app"])
    board = make_board(sb)
    sb.segment(bad_key, create_size=64)
    app = sb.spawn(["/APP/app"], log="app", faketime="+0 x20000")
    assert app.wait(60) == 1
    out = app.output()
    if message:
        assert message in out
        assert "shmid=" in out
    else:
        assert "shmid" not in out and "shmget" not in out and "shmat" not in out
    del board
