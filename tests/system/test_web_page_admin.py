"""The page's administrator section in headless chromium against the real
linkhub: set a password, find the settings closed, log in, change a
setting and write to the board, log out."""

import pytest
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import Select

import browser
from linkhub_run import LinkhubRun, app_built, linkhub_built, wait_for
from ntrip_peers import board_profile

pytestmark = [
    pytest.mark.skipif(not (linkhub_built() and app_built()), reason="app and linkhub are not built"),
    pytest.mark.skipif(not browser.available(), reason="chromium and chromedriver are not installed"),
]

PASSWORD = "page-pass-123"


def _fill(b, form_id, **fields):
    f = b.driver.find_element(By.ID, form_id)
    for name, value in fields.items():
        el = f.find_element(By.NAME, name)
        el.clear()
        el.send_keys(value)
    f.find_element(By.CSS_SELECTOR, "button[type=submit]").click()


def _set_apn(b, value):
    f = b.driver.find_element(By.ID, "apn-form")
    Select(f.find_element(By.NAME, "auth_type")).select_by_value(value)
    f.find_element(By.CSS_SELECTOR, "button[type=submit]").click()


def _send_console(b, line):
    b.driver.find_element(By.ID, "line").send_keys(line)
    b.driver.find_element(By.CSS_SELECTOR, "#console-form button").click()


def _chap_calls(run):
    return [c for c in run.sb.calls("uci") if "CHAP" in " ".join(c.args)]


def test_log_in_change_a_setting_log_out(page):  # noqa: F811
    with LinkhubRun(profile=board_profile()) as run:
        run.board.start_nmea(2)
        b = page(run)
        wait_for(lambda: b.text("admin-state").startswith("none"), 10, "no password shown")
        assert not b.driver.find_element(By.ID, "login-form").is_displayed()

        # Set the password from the page.
        _fill(b, "password-form", new=PASSWORD, again=PASSWORD + "x")
        b.wait_text("password-result", "the two new passwords differ", 10, "mismatch shown")
        _fill(b, "password-form", new=PASSWORD, again=PASSWORD)
        b.wait_text("password-result", "admin password set", 10, "password set")
        b.wait_text("admin-state", "set, not logged in", 10, "state after setting")
        assert run.sb.exists("/usrdata/admin_password")
        b.screenshot("admin-1-password-set")

        # Closed now: the setting is refused and the console only reads.
        _set_apn(b, "2")
        b.wait_text("apn-result", "admin password required", 10, "refusal shown")
        wait_for(lambda: "GGA" in b.text("stream"), 15, "board lines still shown")
        _send_console(b, "GET,LOCKED")
        _fill(b, "login-form", password="wrong-password")
        b.wait_text("login-result", "wrong admin password", 10, "wrong password shown")
        assert _chap_calls(run) == []
        assert b"GET,LOCKED" not in run.board.received()

        # Log in: the page loads again with the session.
        _fill(b, "login-form", password=PASSWORD)
        b.wait_text("admin-state", "set, logged in", 10, "logged in")
        cookies = {c["name"]: c for c in b.driver.get_cookies()}
        assert cookies["lh_session"]["httpOnly"] and cookies["lh_session"]["sameSite"] == "Strict"
        assert b.driver.execute_script("return document.cookie") == ""  # not readable by scripts
        _set_apn(b, "2")
        b.wait_text("apn-result", "set apn auth type success", 10, "setting changed")
        wait_for(lambda: _chap_calls(run), 10, "CHAP reaches uci")
        b.wait_text("ws-state", "open", 10, "console open")
        _send_console(b, "GET,UNLOCKED")
        run.board.wait_received(b"GET,UNLOCKED\r\n")
        b.screenshot("admin-2-logged-in")

        # Log out: closed again.
        b.driver.find_element(By.ID, "logout").click()
        b.wait_text("admin-state", "set, not logged in", 10, "logged out")
        n = len(_chap_calls(run))
        _set_apn(b, "1")
        b.wait_text("apn-result", "admin password required", 10, "refused after log-out")
        assert len(_chap_calls(run)) == n
        b.screenshot("admin-3-logged-out")
        # The refusals are the routes' 401 answers, which the browser logs as
        # failed loads; nothing else went wrong (no login dialog either:
        # the page's requests are answered without a Basic challenge).
        errors = b.console_errors()
        assert errors and all("401" in e["message"] for e in errors), errors
