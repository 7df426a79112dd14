"""Runs the real app and linkhub in a sandbox root with the board simulator,
plus a small WebSocket client for the port-80 bridge.

    with LinkhubRun() as run:
        run.board.start_nmea(5)
        ws = run.websocket()
        ws.wait_bytes(b"GGA")
"""

import asyncio
import re
import threading
import time

from boardsim import BoardSim
import command_record
import devroot
from devroot import Sandbox, build_dir
import shmring
import websockets

CONFIG = "/usrdata/config.ini"
LOG = "/sdcard/syslog/log.txt"


_HEART_LINE = re.compile(rb"HEART,[^\r\n]*\r\n")


def without_heart(data):
    """What the module sent the board, less the periodic HEART lines (they
    come from their own thread at any point between other messages)."""
    return _HEART_LINE.sub(b"", data)


def wait_for(cond, timeout=10, what="condition", poll=0.02):
    deadline = time.monotonic() + timeout
    while True:
        v = cond()
        if v:
            return v
        if time.monotonic() > deadline:
            raise TimeoutError(f"timed out waiting for {what}")
        time.sleep(poll)


class WsClient:
    """A WebSocket client on its own thread: collects every binary/text
    frame it receives; send() queues a message."""

    def __init__(self, url, open_timeout=10, headers=None):
        self.url = url
        self.headers = headers or {}
        self.frames = []
        self._lock = threading.Lock()
        self._loop = asyncio.new_event_loop()
        self._ws = None
        self._opened = threading.Event()
        self._error = None
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()
        if not self._opened.wait(open_timeout) or self._ws is None:
            raise RuntimeError(f"WebSocket {url} did not open: {self._error!r}")

    def _run(self):
        asyncio.set_event_loop(self._loop)
        self._loop.run_until_complete(self._main())

    async def _main(self):
        try:
            self._ws = await websockets.connect(self.url, max_size=None, open_timeout=10,
                                                ping_interval=None, extra_headers=self.headers)
        except Exception as e:  # reported by the constructor
            self._error = e
            self._opened.set()
            return
        self._opened.set()
        try:
            async for msg in self._ws:
                if isinstance(msg, str):
                    msg = msg.encode("latin-1")
                with self._lock:
                    self.frames.append(msg)
        except websockets.ConnectionClosed:
            pass
        # Let the closing handshake (and any close() call) finish before the
        # loop ends.
        await self._ws.wait_closed()
        others = [t for t in asyncio.all_tasks() if t is not asyncio.current_task()]
        await asyncio.gather(*others, return_exceptions=True)

    def data(self):
        with self._lock:
            return b"".join(self.frames)

    def wait_bytes(self, what, timeout=10):
        if isinstance(what, int):
            return wait_for(lambda: len(self.data()) >= what and self.data(), timeout, f"{what} bytes")
        return wait_for(lambda: what in self.data() and self.data(), timeout, repr(what))

    def send(self, data, timeout=30):
        fut = asyncio.run_coroutine_threadsafe(self._ws.send(data), self._loop)
        fut.result(timeout)

    def close(self):
        if self._ws is not None and self._thread.is_alive():
            try:
                asyncio.run_coroutine_threadsafe(self._ws.close(), self._loop).result(5)
            except Exception:
                pass
        self._thread.join(5)


class LinkhubRun:
    """Sandbox with app (which starts /bin/linkhub through its watchdog, or
    the harness starts it once app made the segments), the board simulator
    on /dev/ttyS2, and optionally the SD card and a configuration file."""

    def __init__(self, config=None, sdcard=True, profile=None, faketime=None,
                 programs=("app", "linkhub"), start=True):
        self.config = config
        self.sdcard = sdcard
        self.profile = profile
        self.faketime = faketime
        self.programs = list(programs)
        self.auto_start = start
        self.sb = None
        self.board = None
        self.app = None
        self.linkhub = None
        self._clients = []

    def __enter__(self):
        self.sb = Sandbox(programs=self.programs).start()
        self.sb.report_files.append(LOG)
        try:
            if self.config is not None:
                self.sb.write_file(CONFIG, self.config)
            if self.sdcard:
                self.sb.insert_sdcard()
            self.board = BoardSim(self.sb.uart_master, profile=self.profile).start()
            if self.auto_start:
                self.start()
        except BaseException:
            self.__exit__(None, None, None)
            raise
        return self

    def start(self):
        self.app = self.sb.spawn(["/APP/app"], log="app", faketime=self.faketime)
        self.sb.wait_segment(shmring.RECV_KEY)
        self.sb.wait_segment(shmring.SEND_KEY)
        try:
            wait_for(lambda: self.sb.pids("linkhub"), timeout=3, what="linkhub started by app")
        except TimeoutError:
            self.linkhub = self.sb.spawn(["/bin/linkhub"], log="linkhub", faketime=self.faketime)
        self.wait_listening()
        return self

    def linkhub_pid(self):
        # The oldest process of the name: a command linkhub's threads start
        # carries the name too between its fork and its exec.
        pids = self.sb.pids("linkhub")
        return min(pids) if pids else None

    def wait_listening(self, timeout=20):
        import socket

        def up():
            try:
                with socket.create_connection((self.sb.ip, 80), timeout=0.5):
                    return True
            except OSError:
                return False
        wait_for(up, timeout, "port 80")

    def websocket(self, path="/websocket", headers=None):
        c = WsClient(f"ws://{self.sb.ip}:80{path}", headers=headers)
        self._clients.append(c)
        return c

    def close_with_run(self, client):
        """client.close() runs when the run ends, before its sandbox closes."""
        self._clients.append(client)

    def log_text(self):
        try:
            return self.sb.read_file(LOG).decode("utf-8", "replace")
        except FileNotFoundError:
            return ""

    def saved_config(self):
        """The configuration file as linkhub last saved it; zeros (no flag
        set) while it has never been saved."""
        try:
            return self.sb.read_file(CONFIG)
        except FileNotFoundError:
            return bytes(command_record.SIZE)

    def wait_log(self, text, timeout=10):
        return wait_for(lambda: text in self.log_text(), timeout, f"log line {text!r}")

    def __exit__(self, *exc):
        for c in self._clients:
            c.close()
        if self.board:
            self.board.close()
        if self.sb:
            if exc and exc[0] is not None:
                # The test failed inside: the module's log goes with the
                # sandbox, so its tail goes into the report first.
                devroot.POSTMORTEM.extend(self.sb.report_file_tails())
            self.sb.close()


def linkhub_built():
    return (build_dir() / "linkhub" / "linkhub").exists()


def app_built():
    return (build_dir() / "app" / "app").exists()
