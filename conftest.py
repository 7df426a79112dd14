"""For every pytest test of the tree (system tests and the programs' own
Python tests alike): what the sandboxes' programs left behind goes into a
failed test's report, and a sanitizer's report in their output fails the
test."""

import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent / "tools" / "devroot"))

import devroot  # noqa: E402


@pytest.fixture(autouse=True)
def _postmortem_per_test():
    """Runs around every test, outside its other fixtures: a sanitizer's
    report in any of its sandboxes' programs fails the test."""
    devroot.POSTMORTEM.clear()
    devroot.SANITIZER_REPORTS.clear()
    yield
    found = list(devroot.SANITIZER_REPORTS)
    devroot.SANITIZER_REPORTS.clear()
    if found:
        pytest.fail("a program's sanitizer reported a fault:\n" + "\n".join(f"--- {n}\n{t}" for n, t in found),
                    pytrace=False)


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    """A failed test's report carries what its sandboxes' programs wrote
    and the module log's tail (gone with the sandbox otherwise)."""
    outcome = yield
    rep = outcome.get_result()
    if rep.failed and rep.when in ("call", "teardown"):
        for title, text in devroot.postmortem():
            rep.sections.append((title, text))
        devroot.POSTMORTEM.clear()
