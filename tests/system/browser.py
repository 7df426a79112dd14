"""Debian's chromium, headless, driven through chromium-driver by Selenium:
a fresh profile per browser, no network of its own (the machine's is
closed), console messages collected for the tests."""

import os
import shutil
import tempfile
from pathlib import Path

from selenium import webdriver
from selenium.common.exceptions import NoSuchElementException, StaleElementReferenceException
from selenium.webdriver.common.by import By
from selenium.webdriver.chrome.service import Service

ARTIFACTS = Path(os.environ.get("BUILD_DIR", "build")) / "artifacts" / "web_page"
FLAGS = ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
         "--disable-background-networking", "--disable-component-update", "--disable-sync",
         "--disable-dev-shm-usage"]


# Chromium ends a request under way with ERR_NETWORK_CHANGED when this host's
# addresses change: another test's sandbox adding or removing its veth. That
# is the machine, not the page, so it is not counted as the page's error.
HOST_NETWORK_EVENTS = ("net::ERR_NETWORK_CHANGED",)


def available():
    return shutil.which("chromium") and shutil.which("chromedriver")


class Browser:
    def __init__(self, width=1280, height=1800, phone=False):
        self.profile = tempfile.mkdtemp(prefix="page-test-chromium-")
        opts = webdriver.ChromeOptions()
        opts.binary_location = shutil.which("chromium")
        for f in FLAGS:
            opts.add_argument(f)
        opts.add_argument(f"--user-data-dir={self.profile}")
        opts.add_argument(f"--window-size={width},{height}")
        opts.set_capability("goog:loggingPrefs", {"browser": "ALL"})
        self.driver = webdriver.Chrome(service=Service(shutil.which("chromedriver")), options=opts)
        self.console = []
        if phone:
            # A phone's viewport (the desktop window has a minimum width).
            self.driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride",
                                        {"width": 390, "height": 1800, "deviceScaleFactor": 1, "mobile": True})

    def text(self, el_id):
        """The element's text; "" while the page is (re)loading and the
        element is not there, so a wait on a text goes on through a reload."""
        try:
            return self.driver.find_element(By.ID, el_id).text
        except (NoSuchElementException, StaleElementReferenceException):
            return ""

    def console_errors(self):
        """Console messages at level SEVERE so far (kept across calls), less
        requests the host's own network changes ended."""
        self.console += self.driver.get_log("browser")
        return [m for m in self.console if m.get("level") == "SEVERE"
                and not any(e in m.get("message", "") for e in HOST_NETWORK_EVENTS)]

    def screenshot(self, name):
        ARTIFACTS.mkdir(parents=True, exist_ok=True)
        path = ARTIFACTS / f"{name}.png"
        self.driver.save_screenshot(str(path))
        return path

    def close(self):
        try:
            self.driver.quit()
        finally:
            shutil.rmtree(self.profile, ignore_errors=True)
