"""Resident memory of the ARM build's linkhub, run under qemu-arm in the
sandbox root with the native app and the board simulator: idle, and while
the board streams at the full UART rate (460800 baud) to one WebSocket
client.

How it is measured: user-mode qemu keeps the whole 32-bit guest address
space in one window of its own (guest address 0 is host address 0 here),
so the pages resident in that window are exactly the ARM program's: its
code, data, heap, thread stacks and shared libraries, counted as the
module's kernel would count VmRSS. qemu's own memory (the emulator, its
translation cache, the host libraries) lies above the window and is shown
apart. The emulated linkhub runs as a process named "linkhub" (qemu-arm
installed under that name), so app's watchdog finds it with pidof and does
not start another.
"""

import argparse
import os
import shutil
import sys
import tempfile
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
for sub in ("tools/devroot", "tools/boardsim", "tests/system", "bench/linkhub"):
    sys.path.insert(0, str(REPO / sub))

from boardsim import BoardSim  # noqa: E402
from devroot import Sandbox  # noqa: E402
from linkhub_run import WsClient, wait_for  # noqa: E402
import shmring  # noqa: E402
from bench_linkhub import UART_BYTES_PER_S, board_stream, host_pid_of  # noqa: E402

GUEST_WINDOW = 1 << 32          # a 32-bit guest's address space
QEMU_AS_LINKHUB = "/usr/libexec/armhf/linkhub"
ARM_LINKHUB = "/bin/linkhub.arm"


def resident_kb(pid):
    """(guest kB, emulator kB) resident for the qemu process `pid`."""
    guest = other = 0
    inside = False
    binary_low = None
    with open(f"/proc/{pid}/smaps") as f:
        for line in f:
            head = line.split(None, 1)[0]
            if "-" in head and not head.endswith(":"):
                start = int(head.split("-")[0], 16)
                inside = start < GUEST_WINDOW
                if line.rstrip().endswith(ARM_LINKHUB):
                    binary_low = start if binary_low is None else min(binary_low, start)
            elif head == "Rss:":
                kb = int(line.split()[1])
                if inside:
                    guest += kb
                else:
                    other += kb
    if binary_low is None or binary_low >= GUEST_WINDOW:
        raise RuntimeError("the ARM program is not mapped in the low 4 GiB: guest window unknown")
    return guest, other


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--seconds", type=float, default=8.0)
    ap.add_argument("--arm-build", default=os.environ.get("BUILD_ARM", str(REPO / "build-arm")))
    args = ap.parse_args()

    arm_linkhub = Path(args.arm_build) / "linkhub" / "linkhub"
    qemu = shutil.which("qemu-arm")
    if not arm_linkhub.exists() or not qemu:
        print(f"linkhub RSS under qemu-arm: not measured ({arm_linkhub} or qemu-arm missing)")
        return 1
    if os.geteuid() != 0:
        print("linkhub RSS under qemu-arm: not measured (the sandbox needs root)")
        return 1

    with tempfile.TemporaryDirectory() as tmp:
        # the ARM loader and libraries (libc6:armhf, libstdc++6:armhf,
        # libssl3:armhf) are under /usr/lib, which the sandbox binds
        wrapper = Path(tmp) / "linkhub"
        wrapper.write_text(f'#!/bin/sh\nexec {QEMU_AS_LINKHUB} {ARM_LINKHUB} "$@"\n')
        install = {QEMU_AS_LINKHUB: qemu, ARM_LINKHUB: str(arm_linkhub), "/bin/linkhub": str(wrapper)}
        with Sandbox(programs=["app"], install=install) as sb:
            sb.insert_sdcard()
            board = BoardSim(sb.uart_master).start()
            try:
                sb.spawn(["/APP/app"], log="app")
                sb.wait_segment(shmring.RECV_KEY)
                sb.wait_segment(shmring.SEND_KEY)
                wait_for(lambda: sb.pids("linkhub"), 20, "linkhub started by app")
                board.wait_received(b"GET,GNSS.TIMEZONE\r\n\0", timeout=60)
                pid = host_pid_of(sb, "linkhub")
                time.sleep(args.seconds)
                idle_guest, idle_qemu = resident_kb(pid)

                ws = WsClient(f"ws://{sb.ip}:80/websocket", open_timeout=30)
                stream = board_stream(args.seconds + 2)
                chunk = UART_BYTES_PER_S // 50
                sent = 0
                peak = 0
                start = time.monotonic()
                while sent < len(stream):
                    board.send(stream[sent:sent + chunk])
                    sent += chunk
                    if sent % (chunk * 25) == 0:
                        peak = max(peak, resident_kb(pid)[0])
                    delay = start + sent / UART_BYTES_PER_S - time.monotonic()
                    if delay > 0:
                        time.sleep(delay)
                rate = sent / (time.monotonic() - start)
                try:
                    wait_for(lambda: len(ws.data()) >= len(stream), 30, "client caught up")
                except TimeoutError:
                    pass
                busy_guest, busy_qemu = resident_kb(pid)
                peak = max(peak, busy_guest)
                got = ws.data()
                ws.close()
            finally:
                board.close()

    print(f"linkhub (ARM) idle under qemu-arm: RSS {idle_guest} kB "
          f"(emulator's own memory beside it: {idle_qemu} kB)")
    print(f"linkhub (ARM) at the full board stream ({rate:.0f} B/s, one WebSocket client): "
          f"RSS {busy_guest} kB, peak sampled {peak} kB (emulator: {busy_qemu} kB)")
    print(f"WebSocket client received {len(got)} of {len(stream)} bytes, "
          f"{'identical' if got == stream else 'DIFFERENT'}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
