"""Helpers of the web page and status tests: the page's files installed in
the sandbox's web root, the status route fetched over HTTP, and RTCM 3
frames counted the way a receiver's decoder would."""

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


def whole_frames(data, limit):
    """The longest run of whole frames from the start of data within limit bytes."""
    i = 0
    while i + 3 <= len(data):
        n = 3 + (((data[i + 1] & 3) << 8) | data[i + 2]) + 3
        if i + n > limit:
            break
        i += n
    return data[:i]


def message_counts(frames):
    """{message number: frames} of a run of whole frames."""
    out, i = {}, 0
    while i + 3 <= len(frames):
        n = ((frames[i + 1] & 3) << 8) | frames[i + 2]
        num = (frames[i + 3] << 4) | (frames[i + 4] >> 4)
        out[num] = out.get(num, 0) + 1
        i += n + 6
    return out
