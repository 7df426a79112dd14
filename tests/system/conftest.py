"""Shared fixtures of the system tests: sandboxes and boards that are always
torn down, even when a test fails."""

import sys
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[2]
for sub in ("tools/devroot", "tools/boardsim", "tests/system"):
    p = str(REPO / sub)
    if p not in sys.path:
        sys.path.insert(0, p)

from boardsim import BoardSim  # noqa: E402
from devroot import Sandbox, build_dir  # noqa: E402


@pytest.fixture
def make_sandbox():
    """Factory: make_sandbox(**Sandbox kwargs) -> started Sandbox; all are
    closed after the test."""
    made = []

    def make(**kw):
        sb = Sandbox(**kw).start()
        made.append(sb)
        return sb

    yield make
    for sb in reversed(made):
        sb.close()


@pytest.fixture
def make_board():
    """Factory: make_board(sandbox, profile=None) -> started BoardSim on the
    sandbox's /dev/ttyS2."""
    made = []

    def make(sb, profile=None):
        b = BoardSim(sb.uart_master, profile).start()
        made.append(b)
        return b

    yield make
    for b in made:
        b.close()


@pytest.fixture
def page():
    """factory: page(run, **Browser options) -> Browser showing the module's
    page (its files installed in the sandbox), after its first status."""
    # (imported here: the browser's packages are needed by its tests only)
    import browser
    from selenium.webdriver.common.by import By
    from linkhub_run import wait_for
    from web_support import install_www
    made = []

    def open_page(run, **kw):
        install_www(run.sb)
        b = browser.Browser(run.sb, **kw)
        made.append(b)
        run.close_with_run(b)  # before the sandbox (and the browser's network) goes
        b.driver.get(run.sb.url(path="/"))
        wait_for(lambda: b.driver.find_element(By.ID, "live").text == "live", 10, "first status")
        return b
    yield open_page
    for b in made:
        b.close()


def require_built(name):
    """Fails the test when the program is not built in $BUILD_DIR."""
    rel = {"app": "app/app", "linkhub": "linkhub/linkhub", "rnxconv": "rnxconv/rnxconv",
           "cq50": "cq50/cq50"}[name]
    path = build_dir() / rel
    if not path.exists():
        pytest.fail(f"{name} not built at {path}")
    return path


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    """A skipped test proved nothing: every skip (a program not built, a
    tool scripts/deps.sh installs missing) is reported as a failure with
    its reason."""
    outcome = yield
    rep = outcome.get_result()
    if rep.skipped and not hasattr(rep, "wasxfail"):
        reason = rep.longrepr[2] if isinstance(rep.longrepr, tuple) else str(rep.longrepr)
        rep.outcome = "failed"
        rep.longrepr = f"skipped, which proves nothing; set the fixture up instead: {reason}"
