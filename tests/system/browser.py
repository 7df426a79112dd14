"""Debian's chromium, headless, driven through chromium-driver by Selenium:
a fresh profile per browser, run inside the sandbox's network namespace
(it reaches the module as a phone on its network would, and no other
sandbox's veth coming or going on this host disturbs its requests), console
messages collected for the tests."""

import itertools
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time
from pathlib import Path

from linkhub_run import wait_for
from selenium import webdriver
from selenium.common.exceptions import NoSuchElementException, StaleElementReferenceException
from selenium.webdriver.chromium.remote_connection import ChromiumRemoteConnection
from selenium.webdriver.common.by import By

ARTIFACTS = Path(os.environ.get("BUILD_DIR", "build")) / "artifacts" / "web_page"
FLAGS = ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
         "--disable-background-networking", "--disable-component-update", "--disable-sync",
         "--disable-dev-shm-usage"]
# The driver's port inside the sandbox's namespace: one per browser of this
# process, so two browsers on one sandbox do not meet.
DRIVER_PORTS = itertools.count(39515)


def available():
    return shutil.which("chromium") and shutil.which("chromedriver")


def start_driver(sb, port, timeout=20):
    """chromedriver in the sandbox's network namespace (with the sandbox's
    capabilities dropped), in a process group of its own that also holds
    the chromium it starts; answers on sb.ip:port to this host only."""
    # (not sb.host_popen: the sandbox would wait for the driver at its close)
    p = subprocess.Popen(sb.net_argv([shutil.which("chromedriver"), f"--port={port}", f"--allowed-ips={sb.host_ip}"]),
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
    deadline = time.monotonic() + timeout
    while True:
        try:
            socket.create_connection((sb.ip, port), timeout=1).close()
            return p
        except OSError:
            if p.poll() is not None or time.monotonic() > deadline:
                stop_driver(p)
                raise RuntimeError(f"chromedriver did not answer on {sb.ip}:{port}")
            time.sleep(0.05)


def stop_driver(p):
    try:
        os.killpg(p.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    p.wait(10)


class Browser:
    def __init__(self, sb, width=1280, height=1800, phone=False):
        self.profile = tempfile.mkdtemp(prefix="page-test-chromium-")
        opts = webdriver.ChromeOptions()
        opts.binary_location = shutil.which("chromium")
        for f in FLAGS:
            opts.add_argument(f)
        opts.add_argument(f"--user-data-dir={self.profile}")
        opts.add_argument(f"--window-size={width},{height}")
        opts.set_capability("goog:loggingPrefs", {"browser": "ALL"})
        port = next(DRIVER_PORTS)
        self._driver_proc = start_driver(sb, port)
        try:
            # (chromium's connection knows the DevTools command the phone view uses)
            conn = ChromiumRemoteConnection(f"http://{sb.ip}:{port}", vendor_prefix="goog", browser_name="chrome")
            self.driver = webdriver.Remote(command_executor=conn, options=opts)
        except Exception:
            stop_driver(self._driver_proc)
            shutil.rmtree(self.profile, ignore_errors=True)
            raise
        self.console = []
        if phone:
            # A phone's viewport (the desktop window has a minimum width).
            self.driver.execute("executeCdpCommand", {
                "cmd": "Emulation.setDeviceMetricsOverride",
                "params": {"width": 390, "height": 1800, "deviceScaleFactor": 1, "mobile": True}})

    def text(self, el_id):
        """The element's text; "" while the page is (re)loading and the
        element is not there, so a wait on a text goes on through a reload."""
        try:
            return self.driver.find_element(By.ID, el_id).text
        except (NoSuchElementException, StaleElementReferenceException):
            return ""

    def wait_text(self, el_id, want, timeout=10, what=None):
        """Waits until the element's text is want; on a time-out the error
        also says what the element showed last."""
        last = [""]

        def shown():
            last[0] = self.text(el_id)
            return last[0] == want
        try:
            wait_for(shown, timeout, what or f"{el_id} showing {want!r}")
        except TimeoutError as e:
            raise TimeoutError(f"{e}; {el_id} showed {last[0]!r}") from None

    def console_errors(self):
        """Console messages at level SEVERE so far (kept across calls)."""
        self.console += self.driver.get_log("browser")
        return [m for m in self.console if m.get("level") == "SEVERE"]

    def screenshot(self, name):
        ARTIFACTS.mkdir(parents=True, exist_ok=True)
        path = ARTIFACTS / f"{name}.png"
        self.driver.save_screenshot(str(path))
        return path

    def close(self):
        """Ends the browser and its driver; closing again does nothing."""
        if self._driver_proc is None:
            return
        try:
            self.driver.quit()
        except Exception:
            pass  # the driver's group is killed below either way
        finally:
            stop_driver(self._driver_proc)
            self._driver_proc = None
            shutil.rmtree(self.profile, ignore_errors=True)
