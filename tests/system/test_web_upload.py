"""Firmware uploads on the real linkhub and app in the sandbox, with curl's
multipart bodies: the board's package (flashing tool stand-in at
/bin/upgrade_um980), the module's update package (real unzip, the script
inside the package) and the OTA image (hand-off to the bus stand-in). Shows
the exact replies, the command sequence of each route, the receiver
commands on the UART, and app running again after every board update."""

import io
import zipfile

import pytest

from app_support import app_pid as app_pid_of
from curl_http import curl
from linkhub_run import LinkhubRun, app_built, linkhub_built, wait_for

pytestmark = pytest.mark.skipif(not (linkhub_built() and app_built()),
                                reason="app and linkhub are not built")

# Pass-through stand-ins: logged, then busybox does the real work.
LOGGED_TOOLS = ["killall", "rm", "mkdir", "cp", "unzip", "chmod"]
TOOLS = ["mount", "/bin/upgrade_um980", "ubus"] + LOGGED_TOOLS
BOOTLOADERS = ["/bin/R7_bootloader_update_115200.pkg", "/bin/R7_bootloader_update_460800.pkg"]
FLASH_ARGS = ["-d", "/dev/ttyS2", "-b", "460800", "-w", "460800", "-reset", "-p", "oem.pkg", "-m", "0x08"]
REMOUNT = ["mount", "-o", "remount,rw", "/"]
KILL_APP = ["killall", "-9", "app"]

OEM_OK = b'{"code": 200,\r\n"msg":"Upload success",\r\n"data":{"state":1}}'
OEM_FAIL = b'{"code": 200,\r\n"msg":"Upload fail",\r\n"data":{"state":2}}'
OEM_NONE = b'{"code": 200,\r\n"msg":"No files uploaded or failed to save files, ofs:0",\r\n"data":{"state":2}}'
NONE = b"No files uploaded or failed to save files, ofs:0"
FW_OK = b'{"code": 200,\r\n"msg":"Upload and unzip success"}'
OTA_DONE = (b'{"code":200,"msg":"Upgrade completed successfully. '
            b'Please reboot the system to activate the update."}')


@pytest.fixture(scope="module")
def run():
    with LinkhubRun(start=False) as r:
        for tool in LOGGED_TOOLS:
            r.sb.add_standin(tool)
            r.sb.set_answer(tool, script=f'exec /bin/busybox {tool} "$@"')
        for path in BOOTLOADERS:
            r.sb.write_file(path, path.encode())
        r.start()
        yield r


def url(run, path):
    return f"http://{run.sb.ip}:80{path}"


def calls(run):
    return [[c.tool] + list(c.args) for c in run.sb.calls() if c.tool in TOOLS]


def app_pid(run):
    return app_pid_of(run.sb)


def upload(run, route, tmp_path, files=(), fields=(), timeout=120):
    """POST a multipart form: files are (field, file name, bytes)."""
    args = []
    for i, (field, name, data) in enumerate(files):
        p = tmp_path / f"part{i}"
        p.write_bytes(data)
        args += ["-F", f"{field}=@{p};filename={name}"]
    for field, value in fields:
        args += ["-F", f"{field}={value}"]
    return curl(url(run, route), *args, timeout=timeout)


def zip_of(entries):
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as z:
        for name, data in entries.items():
            z.writestr(name, data)
    return buf.getvalue()


def app_restarted(run, old_pid):
    """app runs again under a new pid, and the board is reachable: a
    WebSocket message goes through the send path (direct link over) and
    the restarted app to the UART."""
    new_pid = wait_for(lambda: (lambda p: p if p not in (None, old_pid) else None)(app_pid(run)), 10,
                       "app restarted")
    ws = run.websocket()
    marker = b"after-update-%d\r\n" % new_pid
    ws.send(marker)
    run.board.wait_received(marker, timeout=10)


def test_board_upload_flashes_the_last_file_and_restarts_app(run, tmp_path):
    run.sb.set_answer("/bin/upgrade_um980", status=0,
                      script="cat oem.pkg > /tmp/flashed.pkg; ls /bin/loader > /tmp/loader.txt")
    old = app_pid(run)
    mark = len(run.board.received())
    run.sb.clear_calls()
    r = upload(run, "/api/upDataOEM", tmp_path,
               files=[("file", "first.pkg", b"first package"), ("file", "second.pkg", b"second package"),
                      ("other", "last.pkg", b"\x00\xff last package")])
    assert (r.status, r.body) == (200, OEM_OK)
    assert list(r.headers) == ["content-length"]
    assert run.sb.read_file("/tmp/flashed.pkg") == b"\x00\xff last package"
    assert run.sb.read_file("/tmp/loader.txt").split() == [b"R7_bootloader_update_115200.pkg",
                                                           b"R7_bootloader_update_460800.pkg"]
    assert calls(run) == [
        REMOUNT, ["rm", "-f", "/bin/oem.pkg"], ["mkdir", "/bin/loader"],
        ["cp", BOOTLOADERS[0], "/bin/loader"], ["cp", BOOTLOADERS[1], "/bin/loader"],
        KILL_APP, KILL_APP, ["/bin/upgrade_um980"] + FLASH_ARGS, ["rm", "/bin/oem.pkg"],
    ]
    assert not run.sb.exists("/bin/oem.pkg")
    uart = run.board.wait_received(b"EXIT=\r\n", since=mark)
    start = uart.index(b"#car,,set,device.directlink.oem1\r\n")
    assert uart.index(b"EXIT=\r\n") > start
    app_restarted(run, old)
    for line in ["upDataOEM, delet old files", "recevice file:second.pkg", "save as oem.pkg",
                 "recevice file success, save file:/bin/oem.pkg", "recevice file success, kill app",
                 "directlink oem", "command:./upgrade_um980 -d /dev/ttyS2", "Upload success",
                 "delete oem.pkg", "exit directlink oem", "restart app"]:
        run.wait_log(line)


def test_board_upload_fails_when_the_tool_fails_and_still_restarts_app(run, tmp_path):
    run.sb.set_answer("/bin/upgrade_um980", status=3)
    old = app_pid(run)
    mark = len(run.board.received())
    run.sb.clear_calls()
    r = upload(run, "/api/upDataOEM", tmp_path, files=[("file", "bad.pkg", b"bad")])
    assert (r.status, r.body) == (400, OEM_FAIL)
    assert calls(run)[-2:] == [["/bin/upgrade_um980"] + FLASH_ARGS, ["rm", "/bin/oem.pkg"]]
    run.board.wait_received(b"EXIT=\r\n", since=mark)
    app_restarted(run, old)
    run.wait_log("upgrade_um980 exit code: 3")


def test_uploads_without_file_names_leave_everything_alone(run, tmp_path):
    old = app_pid(run)
    for route, body in [("/api/upDataOEM", OEM_NONE), ("/api/upDataFirmware", NONE),
                        ("/api/upDataOTAFirmware", NONE)]:
        run.sb.clear_calls()
        r = upload(run, route, tmp_path, fields=[("file", "no-file-name"), ("x", "y")])
        assert (r.status, r.body) == (400, body), route
        r = curl(url(run, route))     # no body at all
        assert (r.status, r.body) == (400, body), route
        assert not [c for c in calls(run) if c[0] in ("killall", "/bin/upgrade_um980", "unzip", "ubus")]
    assert app_pid(run) == old
    run.wait_log("part.filename.len:0")


def test_upload_file_names_never_leave_their_folder(run, tmp_path):
    old = app_pid(run)
    for route in ["/api/upDataFirmware", "/api/upDataOTAFirmware"]:
        for name in ["../evil.zip", "../../tmp/evil.zip", "a/b.zip", "..", "/tmp/evil.zip"]:
            r = upload(run, route, tmp_path, files=[("file", name, zip_of({"x": b"x"}))])
            assert (r.status, r.body) == (400, NONE), (route, name)
    assert not run.sb.exists("/data/evil.zip")
    assert not run.sb.exists("/tmp/evil.zip")
    assert app_pid(run) == old


def test_upload_over_25_mib_never_reaches_the_route(run, tmp_path):
    run.sb.set_answer("/bin/upgrade_um980", status=0, script="cat oem.pkg > /tmp/flashed.pkg")
    old = app_pid(run)
    run.sb.clear_calls()
    r = upload(run, "/api/upDataOEM", tmp_path, files=[("file", "big.pkg", b"\xa5" * (25 << 20))])
    assert r.status == 413
    assert calls(run) == []
    assert app_pid(run) == old
    # Just under the limit with the form around it: flashed whole.
    data = bytes(range(256)) * ((24 << 20) // 256)
    r = upload(run, "/api/upDataOEM", tmp_path, files=[("file", "near.pkg", data)])
    assert (r.status, r.body) == (200, OEM_OK)
    assert run.sb.read_file("/tmp/flashed.pkg") == data
    app_restarted(run, old)


UPDATE_SCRIPT = "echo ran > /tmp/script_ran\nexit {rc}\n"


def test_module_package_runs_its_script_and_restarts_app(run, tmp_path):
    for rc, status, body in [(0, 200, FW_OK), (5, 400, b"execute command failed")]:
        run.sb.clear_calls()
        run.sb.write_file("/tmp/script_ran", b"")
        old = app_pid(run)
        mark = len(run.board.received())
        package = zip_of({"lte/upgradelte.sh": UPDATE_SCRIPT.format(rc=rc), "lte/mcu.bin": b"\x01" * 1000})
        r = upload(run, "/api/upDataFirmware", tmp_path, files=[("file", "pkg.zip", package)])
        assert (r.status, r.body) == (status, body), rc
        assert run.sb.read_file("/tmp/script_ran") == b"ran\n"
        seq = calls(run)
        assert seq[0] == REMOUNT and seq[1][:2] == ["rm", "-rf"]
        assert seq[2:] == [["mkdir", "/data/update"], ["unzip", "-o", "/data/update/pkg.zip", "-d", "/data/update"],
                           KILL_APP, KILL_APP, ["chmod", "777", "/data/update/lte/upgradelte.sh"]]
        uart = run.board.wait_received(b"EXIT=\r\n", since=mark)
        assert uart.index(b"#car,,get,build_info\r\n") < uart.index(b"EXIT=\r\n")
        app_restarted(run, old)


def test_module_package_that_does_not_unzip_leaves_app_running(run, tmp_path):
    old = app_pid(run)
    run.sb.clear_calls()
    r = upload(run, "/api/upDataFirmware", tmp_path, files=[("file", "pkg.zip", b"no zip at all")])
    assert (r.status, r.body) == (400, b"unzip files failes")
    assert KILL_APP not in calls(run)
    assert app_pid(run) == old


def test_ota_image_answers_once_with_the_outcome(run, tmp_path):
    image = b"\x7fOTA" * 5000
    cases = [  # (package, bus status, HTTP status, body)
        (zip_of({"FbfForOTA.bin": image}), 0, 200, OTA_DONE),
        (zip_of({"FbfForOTA.bin": image}), 1, 400, b'{"code":400,"msg":"Upgrade failed"}'),
        (zip_of({"other.bin": image}), 0, 400, b"missing FbfForOTA.bin"),
        (b"no zip at all", 0, 400, b"unzip failed"),
    ]
    old = app_pid(run)
    for package, bus, status, body in cases:
        run.sb.set_ubus("ota", "download", "{}", status=bus)
        run.sb.clear_calls()
        r = upload(run, "/api/upDataOTAFirmware", tmp_path, files=[("file", "ota.zip", package)])
        # curl_http.curl checks that exactly one response came.
        assert (r.status, r.body) == (status, body)
        handoff = [c for c in calls(run) if c[0] == "ubus" and "call" in c]
        if body in (b"missing FbfForOTA.bin", b"unzip failed"):
            assert handoff == []
        else:
            assert handoff == [["ubus", "-t", "60", "call", "ota", "download",
                                '{"type":2,"size":%d,"url":"/data/update/FbfForOTA.bin",'
                                '"username":"","password":"","sync":1}' % len(image)]]
        assert calls(run)[:2] == [REMOUNT, ["rm", "-rf", "/data/update/FbfForOTA.bin"]]
    run.sb.remove_ubus("ota")
    assert app_pid(run) == old


def test_broken_multipart_bodies_never_crash_or_hang(run, tmp_path):
    import http.client
    import random
    rnd = random.Random(77)
    boundary = b"----b0undary"
    good = (b"--" + boundary + b'\r\nContent-Disposition: form-data; name="file"; filename="ota.zip"\r\n'
            b"Content-Type: application/zip\r\n\r\n" + zip_of({"other.bin": b"x" * 300}) + b"\r\n--" + boundary + b"--\r\n")
    bodies = [good[:n] for n in (0, 10, 60, 120, len(good) - 5)]
    for _ in range(6):
        b = bytearray(good)
        for _ in range(rnd.randrange(1, 20)):
            b[rnd.randrange(len(b))] = rnd.choice(b'"\r\n-;/.\x00\xff')
        bodies.append(bytes(b))
    bodies.append(good.replace(b'filename="ota.zip"', b'filename="' + b"a" * 5000 + b'"'))
    bodies.append(good.replace(b'filename="ota.zip"', b'filename="\x00;\'$(touch /tmp/pwned)"'))
    old = app_pid(run)
    pid = run.linkhub_pid()
    conn = http.client.HTTPConnection(run.sb.ip, 80, timeout=60)
    for body in bodies:
        conn.request("POST", "/api/upDataOTAFirmware", body=body,
                     headers={"Content-Type": "multipart/form-data; boundary=" + boundary.decode()})
        r = conn.getresponse()
        assert r.status == 400, body[:80]
        r.read()
    conn.close()
    assert run.linkhub_pid() == pid and app_pid(run) == old
    assert not run.sb.exists("/tmp/pwned")


def test_a_slow_preparation_never_stalls_the_board_stream(run, tmp_path):
    """The folders are prepared and the files saved off the main loop: with
    a remount that takes 2 s (a busy flash), the board's stream reaches a
    WebSocket client whole and without a pause while the upload is handled."""
    from attacks import StreamWatch
    run.sb.set_answer("mount", script="sleep 2")
    try:
        with StreamWatch(run) as watch:
            r = upload(run, "/api/upDataFirmware", tmp_path, files=[("file", "pkg.zip", b"no zip at all")])
        assert (r.status, r.body) == (400, b"unzip files failes")
    finally:
        run.sb.clear_answer("mount")
    assert watch.exact, "board bytes were lost while the upload was handled"
    assert watch.longest_gap < 1.0, f"the stream paused {watch.longest_gap:.2f} s"


def test_a_second_upload_while_one_is_in_hand_is_refused_and_spares_its_files(run, tmp_path):
    """One update at a time: while the board is being flashed, another
    upload is answered 503 and neither replaces the package being flashed
    nor stops the update."""
    import threading
    run.sb.set_answer("/bin/upgrade_um980", status=0, script="sleep 2; cat oem.pkg > /tmp/flashed.pkg")
    old = app_pid(run)
    run.sb.clear_calls()
    first = {}
    t = threading.Thread(target=lambda: first.update(
        r=upload(run, "/api/upDataOEM", tmp_path, files=[("file", "first.pkg", b"the package being flashed")])))
    t.start()
    try:
        wait_for(lambda: any(c.tool == "/bin/upgrade_um980" for c in run.sb.calls()), 15, "flashing started")
        for route in ("/api/upDataOEM", "/api/upDataFirmware", "/api/upDataOTAFirmware"):
            r = upload(run, route, tmp_path, files=[("file", "second.pkg", b"a second package")])
            assert (r.status, r.body) == (503, b"busy, try again later\n"), route
        assert run.sb.read_file("/bin/oem.pkg") == b"the package being flashed"
    finally:
        t.join(60)
    assert (first["r"].status, first["r"].body) == (200, OEM_OK)
    assert run.sb.read_file("/tmp/flashed.pkg") == b"the package being flashed"
    app_restarted(run, old)
    # The next update is taken again.
    r = upload(run, "/api/upDataFirmware", tmp_path, files=[("file", "pkg.zip", b"no zip at all")])
    assert (r.status, r.body) == (400, b"unzip files failes")


def test_a_chunked_upload_is_saved_whole(run, tmp_path):
    """A body sent in chunks is reassembled apart from the receive buffer
    (it is copied for the update lane, not handed over): the package that
    reaches the flashing tool is byte for byte what was sent."""
    package = bytes(range(256)) * 4096 + b"end of package"  # 1 MiB and a bit, every byte value
    run.sb.set_answer("/bin/upgrade_um980", status=0, script="cat oem.pkg > /tmp/flashed.pkg")
    old = app_pid(run)
    p = tmp_path / "big.pkg"
    p.write_bytes(package)
    r = curl(url(run, "/api/upDataOEM"), "-H", "Transfer-Encoding: chunked", "-F", f"file=@{p};filename=big.pkg",
             timeout=120)
    assert (r.status, r.body) == (200, OEM_OK)
    assert run.sb.read_file("/tmp/flashed.pkg") == package
    app_restarted(run, old)


def test_the_next_request_on_the_connection_of_an_upload_is_answered(run):
    """An upload's receive buffer goes to the update lane with its body: the
    same keep-alive connection then reads and answers its next request."""
    import socket
    from http_raw import read_response
    boundary = b"b0undary"
    body = (b"--" + boundary + b"\r\nContent-Disposition: form-data; name=\"file\"; filename=\"pkg.zip\"\r\n"
            b"Content-Type: application/octet-stream\r\n\r\n" + b"no zip at all" * 1000 + b"\r\n--" + boundary + b"--\r\n")
    upload_req = (b"POST /api/upDataFirmware HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; boundary="
                  + boundary + b"\r\nContent-Length: " + str(len(body)).encode() + b"\r\n\r\n" + body)
    with socket.create_connection((run.sb.ip, 80), timeout=30) as s:
        s.sendall(upload_req)
        status, _, answer, rest = read_response(s)
        assert (status, answer, rest) == ("HTTP/1.1 400 Bad Request", b"unzip files failes", b"")
        s.sendall(b"GET /api/getNtripOptions HTTP/1.1\r\nHost: x\r\n\r\n")
        status, _, answer, _ = read_response(s)
        assert status == "HTTP/1.1 200 OK" and answer.startswith(b"{"), (status, answer)
