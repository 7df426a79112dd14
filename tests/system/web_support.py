"""Helpers of the web page and status tests: the page's files installed in
the sandbox's web root and the status route fetched over HTTP."""

import json
import urllib.request
from pathlib import Path

WWW_SRC = Path(__file__).resolve().parents[2] / "linkhub/web/www"
RTCM_FILE = "/work/shared/data/rtcm/GMSD7_20121014.rtcm3"


def install_www(sb):
    """The page's files at their device paths (what the firmware image holds)."""
    for f in WWW_SRC.rglob("*"):
        if f.is_file():
            sb.install_file(f, "/WEBSERVER/www/" + str(f.relative_to(WWW_SRC)), mode=0o644)


def http(sb, path, body=None, timeout=5):
    """(status, body bytes) of a GET, or a POST when body is given."""
    req = urllib.request.Request(sb.url(path=path), data=body)
    try:
        with urllib.request.urlopen(req, timeout=timeout) as r:
            return r.status, r.read()
    except urllib.error.HTTPError as e:
        return e.code, e.read()


def status(sb):
    code, body = http(sb, "/api/status")
    assert code == 200, (code, body[:200])
    return json.loads(body)
