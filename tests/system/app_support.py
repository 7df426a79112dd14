"""Helpers of the app system tests: a sandbox with app, its board, a config
file with a serial number."""

import time

from conftest import require_built

CONFIG_SIZE = 4956
SERIAL_OFFSET = 32


def config_image(serial=b"", size=CONFIG_SIZE):
    """A configuration file image of `size` bytes with the serial number."""
    img = bytearray(CONFIG_SIZE)
    img[SERIAL_OFFSET:SERIAL_OFFSET + len(serial)] = serial
    return bytes(img[:size])


def start_app(make_sandbox, make_board, config=None, faketime=None, uart=True, prepare=None,
              **sandbox_kw):
    """Sandbox with /APP/app (everything else a stand-in), board attached,
    app started. prepare(sb) runs just before the start (answers, files).
    Returns (sb, board, app)."""
    require_built("app")
    sb = make_sandbox(programs=["app"], uart=uart, **sandbox_kw)
    if config is not None:
        sb.write_file("/usrdata/config.ini", config)
    if prepare:
        prepare(sb)
    board = make_board(sb) if uart else None
    app = sb.spawn(["/APP/app"], log="app", faketime=faketime)
    return sb, board, app


def pattern(n, seed=0):
    return bytes((seed + i * 7 + i // 251) & 0xFF for i in range(n))


def app_pid(sb):
    """The sandbox's app pid, or None when app does not run. A child that
    app forks for a command carries app's name until it executes: while
    more than one shows, look again."""
    for _ in range(100):
        pids = sb.pids("app")
        if len(pids) <= 1:
            return pids[0] if pids else None
        time.sleep(0.02)
    return None
