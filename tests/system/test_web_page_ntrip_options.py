"""The page's NTRIP options block (corrections panel) in headless chromium
against the real linkhub: the options file's values shown, a change stored
through the route and shown back."""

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

OPTIONS = "/usrdata/ntrip_options"


def test_options_shown_set_and_stored(page):  # noqa: F811
    with LinkhubRun(start=False, profile=board_profile()) as run:
        run.sb.write_file(OPTIONS, b"version=2\ntls=0\n")
        run.start()
        b = page(run)
        f = b.driver.find_element(By.ID, "ntrip-options-form")

        def selected(name):
            return Select(f.find_element(By.NAME, name)).first_selected_option.get_attribute("value")
        wait_for(lambda: selected("version") == "2", 10, "version 2.0 shown from the file")
        assert selected("tls") == "0"
        Select(f.find_element(By.NAME, "tls")).select_by_value("1")
        Select(f.find_element(By.NAME, "version")).select_by_value("1")
        f.find_element(By.CSS_SELECTOR, "button[type=submit]").click()
        b.wait_text("ntrip-options-result", "set ntrip options success", 10, "options set")
        assert run.sb.read_file(OPTIONS) == b"version=1\ntls=1\n"
        b.driver.refresh()
        f = b.driver.find_element(By.ID, "ntrip-options-form")
        wait_for(lambda: selected("tls") == "1", 10, "TLS on shown after a reload")
        assert selected("version") == "1"
