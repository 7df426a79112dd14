"""The send path to the board under a flood, on the real binaries: a peer of
server slot 4 (whose bytes always go to the board) writes as fast as TCP
lets it while str2str, as the caster, carries numbered corrections and the
board is busy for a while (it stops reading its UART). The module's own
traffic has its own share of the send queue: not one correction is lost,
and the peer is made to wait (TCP backpressure) instead of losing bytes."""

import re
import socket
import threading
import time

import pytest

from linkhub_run import LinkhubRun, app_built, linkhub_built, wait_for
from ntrip_peers import Str2strCaster, board_profile, frames_in, numbered_frame, start_rover_logged_in

pytestmark = pytest.mark.skipif(not (linkhub_built() and app_built()),
                                reason="app and linkhub are not built")

FLOOD_PORT = 9110
CORRECTIONS = 600


def flood_bytes(n):
    """Letters only: no 0xD3, so no frame is found in the flood."""
    return bytes(97 + (i * 7 + i // 4093) % 26 for i in range(n))


def without_own(got, frames):
    """The board's bytes less the corrections (which arrive in order) and
    the HEART lines: what the peer sent."""
    pieces, at = [], 0
    for f in frames:
        i = got.find(f, at)
        if i < 0:
            break
        pieces.append(got[at:i])
        at = i + len(f)
    pieces.append(got[at:])
    return re.sub(rb"HEART,[^\r\n]*\r\n", b"", b"".join(pieces))


def test_a_flood_toward_the_board_loses_no_correction_and_waits_itself():
    with LinkhubRun(start=False, profile=board_profile()) as run:
        caster = Str2strCaster(run.sb).start()
        stop = threading.Event()
        try:
            start_rover_logged_in(run, caster)
            run.board.send_line(f"#SET,SOCKET5,TCP-SERVER,,,{FLOOD_PORT},", checksum=True)
            run.wait_log("SERVER_4 is listening", 10)
            peer = socket.create_connection((run.sb.ip, FLOOD_PORT), timeout=5)
            run.wait_log("SERVER_4 accepted a connection", 5)
            run.board.clear_received()

            block = flood_bytes(1 << 20)
            written = [0]

            def flood():
                peer.settimeout(0.2)
                while not stop.is_set():
                    try:
                        written[0] += peer.send(block[written[0] % len(block):])
                    except socket.timeout:
                        continue        # the module makes it wait
                    except OSError:
                        return

            flooder = threading.Thread(target=flood, daemon=True)
            flooder.start()
            frames = [numbered_frame(n) for n in range(CORRECTIONS)]
            run.board.hold(True)        # a busy board: the queue toward it fills
            for i, f in enumerate(frames):
                caster.feeder.sendall(f)
                time.sleep(0.01)
                if i == 200:
                    run.board.hold(False)
                if i == 300:
                    run.board.hold(True)
                if i == 400:
                    run.board.hold(False)
            stop.set()
            flooder.join(5)
            total = written[0]

            def all_in():
                got = run.board.received()
                return got if len(frames_in(got)) >= CORRECTIONS else None

            try:
                got = wait_for(all_in, 60, f"{CORRECTIONS} corrections at the board")
            finally:
                found = set(frames_in(run.board.received()))
                lost = sum(1 for f in frames if f not in found)
                print(f"corrections lost under the flood: {lost} of {CORRECTIONS}; "
                      f"flood bytes written by the peer: {total}")
            assert frames_in(got) == frames       # all of them, in order
            # The peer's bytes waited instead of being dropped: every one
            # arrives, in order, between whole frames and lines.
            want = (block * (total // len(block) + 1))[:total]
            def flood_part():
                return without_own(run.board.received(), frames)

            rest = wait_for(lambda: (lambda r: len(r) >= total and r)(flood_part()), 60, "the flood at the board")
            if rest != want:
                at = next((i for i, (a, b) in enumerate(zip(rest, want)) if a != b), min(len(rest), len(want)))
                pytest.fail(f"flood at the board differs at byte {at} of {len(want)} ({len(rest)} got): "
                            f"{rest[at - 20:at + 60]!r} / {want[at - 20:at + 60]!r}")
            assert total > 2 * 512 * 1024, "the flood outran the send queue"
            assert run.linkhub_pid() is not None
            peer.close()
        finally:
            stop.set()
            caster.stop()
