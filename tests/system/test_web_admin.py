"""The administrator password of the HTTP API on the real linkhub in the
sandbox, with curl and a WebSocket client: setting and clearing it, the
routes it closes and the ones it leaves open, Basic credentials and the
page's session, the wait after wrong passwords, cross-site requests, the
stored record, a kill during a change, and the recovery from the board."""

import re
import subprocess
import time

import pytest

from boardsim import with_checksum
from curl_http import curl, parse_replies, post_form
from linkhub_run import LinkhubRun, app_built, linkhub_built, wait_for

pytestmark = pytest.mark.skipif(not (linkhub_built() and app_built()),
                                reason="app and linkhub are not built")

RECORD = "/usrdata/admin_password"
PASSWORD = "correct horse 42"
RECORD_RE = re.compile(rb"^pbkdf2-sha256\$(\d+)\$([0-9a-f]{32})\$([0-9a-f]{64})\n$")

# Every route the administrator owns, with a body that leaves the sandbox
# as it is and answers at once when it runs (status other than 401).
PROTECTED = [
    ("/api/shell", "command=echo+ran"),
    ("/api/setwifichannel", "channel=6"),
    ("/api/setApnAuthType", "auth_type=1"),
    ("/api/downloadFile", "url_name=/etc/passwd"),
    ("/api/upDataOEM", "x=1"),
    ("/api/upDataFirmware", "x=1"),
    ("/api/upDataOTAFirmware", "x=1"),
    ("/api/setWifi", "type=none"),
    ("/api/setwifi", "type=none"),
    ("/api/setWiFi", "type=none"),
    ("/api/setWIFI", "type=none"),
    ("/api/visitTrimbleWeb", "action=2"),
    ("/api/setsharenetwork", "isshare=2"),
    ("/api/toRinex", ""),
]
OPEN = ["/api/getimei", "/api/getWifi", "/api/getApnAuthType", "/api/getnetworkinfo", "/api/status",
        "/api/getAdminState"]


# One linkhub per test: wrong passwords count per address for a minute.
@pytest.fixture
def run():
    with LinkhubRun() as r:
        yield r


@pytest.fixture
def admin(run):
    """A password set for the test, cleared again after it."""
    r = post_form(url(run, "/api/setAdminPassword"), "new=" + PASSWORD.replace(" ", "+"))
    assert r.status == 200, r
    yield run
    if run.sb.exists(RECORD):
        r = post_form(url(run, "/api/setAdminPassword"), "new=&current=" + PASSWORD.replace(" ", "+"))
        assert r.status == 200, r


def url(run, path):
    return f"http://{run.sb.ip}:80{path}"


def login(run):
    """The page's session cookie after a login (as the page sends it)."""
    r = post_form(url(run, "/api/login"), "password=" + PASSWORD.replace(" ", "+"),
                  "-H", f"Origin: http://{run.sb.ip}")
    assert r.status == 200, r
    cookie = r.headers["set-cookie"]
    m = re.match(r"lh_session=([0-9a-f]{32}); Path=/; HttpOnly; SameSite=Strict$", cookie)
    assert m, cookie
    return m.group(1)


def test_without_a_password_everything_is_open_and_the_state_says_so(run):
    assert not run.sb.exists(RECORD)
    r = post_form(url(run, "/api/getAdminState"), "")
    assert (r.status, r.body) == (200, b'{"code": 200,\r\n"password_set":false,\r\n"logged_in":false}\r\n')
    r = post_form(url(run, "/api/shell"), "command=echo+open")
    assert (r.status, r.body) == (200, b'{"msg": \r\nopen\n}\r\n')
    assert "www-authenticate" not in r.headers
    r = post_form(url(run, "/api/login"), "password=whatever1")
    assert r.status == 400


def test_setting_changing_and_clearing_the_password(run):
    cases = [  # body, status, msg
        ("new=short", 400, "password shorter than 8 characters"),
        ("new=abcdefgh%00xyz", 400, "password with a NUL byte"),  # would be cut short
        ("", 400, "new password missing (empty clears it)"),
        ("new=" + "x" * 128, 400, "password longer than 127 characters"),
        ("new=first-pass", 200, "admin password set"),
        ("new=second-pass", 401, "wrong current password"),
        ("new=second-pass&current=first-pasX", 401, "wrong current password"),
        ("new=short&current=first-pass", 400, "password shorter than 8 characters"),
        ("new=second-pass&current=first-pass", 200, "admin password set"),
        ("new=&current=first-pass", 401, "wrong current password"),
        ("new=&current=second-pass", 200, "admin password cleared"),
        ("new=", 200, "admin password cleared"),  # nothing set: stays open
    ]
    for body, status, msg in cases:
        r = post_form(url(run, "/api/setAdminPassword"), body)
        assert (r.status, r.body) == (status, f'{{"code": {status},\r\n"msg":"{msg}"}}\r\n'.encode()), (body, r)
        if status == 401:
            assert r.headers["www-authenticate"] == 'Basic realm="receiver module", charset="UTF-8"'
    assert not run.sb.exists(RECORD)
    # The password never reaches the log.
    log = run.log_text()
    for word in ("first-pass", "second-pass", "first-pasX"):
        assert word not in log


def test_the_stored_record_is_private_salted_and_derived(admin):
    run = admin
    path = run.sb.path(RECORD)
    assert path.stat().st_mode & 0o777 == 0o600
    m = RECORD_RE.match(path.read_bytes())
    assert m, path.read_bytes()
    iterations, salt, digest = int(m.group(1)), bytes.fromhex(m.group(2).decode()), m.group(3).decode()
    import hashlib
    assert hashlib.pbkdf2_hmac("sha256", PASSWORD.encode(), salt, iterations).hex() == digest
    assert iterations >= 10000
    assert not run.sb.exists(RECORD + ".new")


def test_protected_routes_need_the_administrator(admin):
    run = admin
    foreign = "0123456789abcdef0123456789abcdef"
    for path, body in PROTECTED + [("/api/getMount", "")]:
        for creds in ([], ["-b", f"lh_session={foreign}", "-H", f"Origin: http://{run.sb.ip}"]):
            r = post_form(url(run, path), body, *creds)
            assert r.status == 401, (path, creds, r)
            assert r.headers["www-authenticate"].startswith("Basic realm="), (path, r)
    # Wrong credentials (fewer than the five that make an address wait).
    for path, body in PROTECTED[:2]:
        for user, pw in (("admin", "wrong-pass"), ("root", PASSWORD)):
            r = post_form(url(run, path), body, "-u", f"{user}:{pw}")
            assert (r.status, r.body) == (401, b'{"code": 401,\r\n"msg":"wrong admin credentials"}\r\n'), (path, r)
    # The right ones: each route runs as it would without a password.
    for path, body in PROTECTED:
        r = post_form(url(run, path), body, "-u", f"admin:{PASSWORD}")
        assert r.status != 401, (path, r)
    r = post_form(url(run, "/api/shell"), "command=echo+ran", "-u", f"admin:{PASSWORD}")
    assert (r.status, r.body) == (200, b'{"msg": \r\nran\n}\r\n')
    assert b"root:" in post_form(url(run, "/api/downloadFile"), "url_name=/etc/passwd",
                                 "-u", f"admin:{PASSWORD}").body
    for path in OPEN:
        assert post_form(url(run, path), "").status != 401, path
    assert curl(url(run, "/")).status != 401


def test_the_pages_session_works_from_the_page_only(admin):
    run = admin
    token = login(run)
    page = ["-b", f"lh_session={token}", "-H", f"Origin: http://{run.sb.ip}"]
    r = post_form(url(run, "/api/shell"), "command=echo+session", *page)
    assert (r.status, r.body) == (200, b'{"msg": \r\nsession\n}\r\n')
    r = post_form(url(run, "/api/shell"), "command=echo+referer", "-b", f"lh_session={token}",
                  "-H", f"Referer: http://{run.sb.ip}/index.html")
    assert r.status == 200, r
    state = post_form(url(run, "/api/getAdminState"), "", "-b", f"lh_session={token}")
    assert b'"logged_in":true' in state.body
    # A forged cross-site POST: the browser sends the cookie (were it not
    # SameSite) and the other site's origin. Also one that names neither.
    for extra in (["-H", "Origin: http://evil.example"], ["-H", "Referer: http://evil.example/x.html"],
                  ["-H", "Origin: null"], []):
        r = post_form(url(run, "/api/shell"), "command=touch+/tmp/forged", "-b", f"lh_session={token}", *extra)
        assert (r.status, r.body) == (403, b'{"code": 403,\r\n"msg":"cross-site request refused"}\r\n'), (extra, r)
    # Basic credentials from another site are refused as well (a browser
    # that remembered them sends them along).
    r = post_form(url(run, "/api/shell"), "command=touch+/tmp/forged", "-u", f"admin:{PASSWORD}",
                  "-H", "Origin: http://evil.example")
    assert r.status == 403
    assert not run.sb.exists("/tmp/forged")
    # The login and password routes refuse other sites too.
    assert post_form(url(run, "/api/login"), "password=" + PASSWORD, "-H", "Origin: http://evil.example").status == 403
    assert post_form(url(run, "/api/setAdminPassword"), "new=&current=" + PASSWORD.replace(" ", "+"),
                     "-H", "Origin: http://evil.example").status == 403
    # Logged out: the cookie is worth nothing.
    r = post_form(url(run, "/api/logout"), "", *page)
    assert r.status == 200 and "Max-Age=0" in r.headers["set-cookie"]
    r = post_form(url(run, "/api/shell"), "command=echo+after", *page)
    assert r.status == 401
    # A page request (X-Requested-With) gets no Basic challenge: the page
    # shows its own login form instead of the browser's dialog.
    r = post_form(url(run, "/api/shell"), "command=echo+x", "-H", "X-Requested-With: fetch")
    assert r.status == 401 and "www-authenticate" not in r.headers
    # Neither the password nor a session token reaches the log.
    log = run.log_text()
    assert "admin: page logged in" in log
    assert PASSWORD not in log and token not in log


def test_a_password_change_ends_the_other_sessions(admin):
    run = admin
    mine, other = login(run), login(run)
    origin = ["-H", f"Origin: http://{run.sb.ip}"]
    pw2 = "another-pass"
    r = post_form(url(run, "/api/setAdminPassword"), f"new={pw2}&current=" + PASSWORD.replace(" ", "+"),
                  "-b", f"lh_session={mine}", *origin)
    assert r.status == 200, r
    assert post_form(url(run, "/api/shell"), "command=true", "-b", f"lh_session={mine}", *origin).status == 200
    assert post_form(url(run, "/api/shell"), "command=true", "-b", f"lh_session={other}", *origin).status == 401
    assert post_form(url(run, "/api/shell"), "command=true", "-u", f"admin:{PASSWORD}").status == 401
    assert post_form(url(run, "/api/shell"), "command=true", "-u", f"admin:{pw2}").status == 200
    r = post_form(url(run, "/api/setAdminPassword"), "new=" + PASSWORD.replace(" ", "+") + f"&current={pw2}")
    assert r.status == 200


def test_the_websocket_bridge_reads_for_all_and_writes_for_the_administrator(admin):
    run = admin
    run.board.start_nmea(5)
    try:
        anyone = run.websocket()
        anyone.wait_bytes(b"GGA")  # reading stays open
        anyone.send(b"FROM-ANYONE\r\n")
        import base64
        basic = "Basic " + base64.b64encode(f"admin:{PASSWORD}".encode()).decode()
        owner = run.websocket(headers={"Authorization": basic})
        owner.wait_bytes(b"GGA")
        owner.send(b"FROM-OWNER\r\n")
        run.board.wait_received(b"FROM-OWNER\r\n")
        assert b"FROM-ANYONE" not in run.board.received()
        # The page's console after its session ended: it still reads.
        ended = run.websocket(headers={"Cookie": "lh_session=" + "0" * 32, "Origin": f"http://{run.sb.ip}"})
        ended.wait_bytes(b"GGA")
        ended.send(b"FROM-ENDED\r\n")
        owner.send(b"FROM-OWNER-2\r\n")
        run.board.wait_received(b"FROM-OWNER-2\r\n")
        assert b"FROM-ENDED" not in run.board.received()
        # A session of the page makes a writer too.
        token = login(run)
        page = run.websocket(headers={"Cookie": "lh_session=" + token, "Origin": f"http://{run.sb.ip}"})
        page.send(b"FROM-PAGE\r\n")
        run.board.wait_received(b"FROM-PAGE\r\n")
        with pytest.raises(RuntimeError):
            run.websocket(headers={"Authorization": "Basic " + base64.b64encode(b"admin:wrong-pass").decode()})
    finally:
        run.board.stop_nmea()


def test_the_board_clears_the_password_and_the_network_cannot(admin):
    run = admin
    line = with_checksum("#SET,ADMINPASSWORD,CLEAR")
    # The same line sent by a network peer goes to the board, not to the
    # command layer: the password stays.
    import base64
    basic = "Basic " + base64.b64encode(f"admin:{PASSWORD}".encode()).decode()
    ws = run.websocket(headers={"Authorization": basic})
    ws.send((line + "\r\n").encode())
    run.board.wait_received(line.encode())
    assert run.sb.exists(RECORD)
    # A "#GET" report or a bad checksum does nothing either.
    run.board.send_line("#GET,ADMINPASSWORD,CLEAR", checksum=True)
    run.board.send_line("#SET,ADMINPASSWORD,CLEAR*00")
    run.wait_log("DEV XOR ERROR:#SET,ADMINPASSWORD,CLEAR*00")
    assert run.sb.exists(RECORD)
    run.board.send_line(line)
    wait_for(lambda: not run.sb.exists(RECORD), 10, "record removed")
    r = post_form(url(run, "/api/shell"), "command=echo+open+again")
    assert (r.status, r.body) == (200, b'{"msg": \r\nopen again\n}\r\n')


def test_wrong_passwords_make_one_address_wait_and_not_others():
    with LinkhubRun() as run:
        r = post_form(url(run, "/api/setAdminPassword"), "new=" + PASSWORD.replace(" ", "+"))
        assert r.status == 200
        for _ in range(5):
            assert post_form(url(run, "/api/shell"), "command=true", "-u", "admin:guess-pass").status == 401
        # This address now waits a minute, even with the right password,
        # for the login form and the password route too.
        for path, body, args in (("/api/shell", "command=true", ["-u", f"admin:{PASSWORD}"]),
                                 ("/api/login", "password=" + PASSWORD.replace(" ", "+"), []),
                                 ("/api/setAdminPassword", "new=&current=" + PASSWORD.replace(" ", "+"), [])):
            r = post_form(url(run, path), body, *args)
            assert r.status == 429, (path, r)
            assert 55 <= int(r.headers["retry-after"]) <= 60
        # Another address (the sandbox's own loopback) is not affected.
        p = run.sb.host_popen(["curl", "-sS", "-i", "--http1.1", "--max-time", "20", "-u", f"admin:{PASSWORD}",
                               "--data-raw", "command=echo+other", "http://127.0.0.1:80/api/shell"],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        out, err = p.communicate(timeout=30)
        assert p.returncode == 0, err
        replies = parse_replies(out)
        assert [(x.status, x.body) for x in replies] == [(200, b'{"msg": \r\nother\n}\r\n')]


def test_a_kill_during_a_password_change_leaves_a_usable_password():
    passwords = [f"password-{i:02d}" for i in range(8)]
    with LinkhubRun() as run:
        r = post_form(url(run, "/api/setAdminPassword"), f"new={passwords[0]}")
        assert r.status == 200
        for i in range(1, len(passwords)):
            old, new = passwords[i - 1], passwords[i]
            proc = subprocess.Popen(["curl", "-sS", "--max-time", "5", "--data-raw", f"new={new}&current={old}",
                                     url(run, "/api/setAdminPassword")],
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            time.sleep(0.008 * i)  # a different point of the change each time
            pid = run.linkhub_pid()
            run.sb.run(["kill", "-9", str(pid)], check=True)
            proc.wait(10)
            wait_for(lambda: run.linkhub_pid() != pid, 10, "old linkhub gone")
            data = run.sb.read_file(RECORD)
            assert RECORD_RE.match(data), data
            run.linkhub = run.sb.spawn(["/bin/linkhub"], log=f"linkhub{i}")
            run.wait_listening()
            ok = [pw for pw in (old, new)
                  if post_form(url(run, "/api/shell"), "command=true", "-u", f"admin:{pw}").status == 200]
            assert len(ok) == 1, (old, new, ok)
            if ok == [old]:  # killed before the change: make it now
                assert post_form(url(run, "/api/setAdminPassword"), f"new={new}&current={old}").status == 200
