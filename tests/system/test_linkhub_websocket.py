"""The port-80 WebSocket bridge and static files on the real binaries: the
board's raw stream reaches every client, what a client sends reaches the
board through the send path (and the verbose log), refusals are logged."""

import os
import random
import re
import socket
import subprocess
import time

import pytest

from http_raw import check_pipelined, closed_by_server, pipeline, pipelined_cases, read_response
from linkhub_run import LinkhubRun, app_built, linkhub_built, wait_for
import shmring

pytestmark = pytest.mark.skipif(not (linkhub_built() and app_built()),
                                reason="app and linkhub are not built")


@pytest.fixture(scope="module")
def run():
    # First start without a file and a board that answers nothing: the
    # start-up requests go out once and none follow, so the board receives
    # only what the tests send.
    with LinkhubRun() as r:
        r.board.wait_received(b"GET,GNSS.TIMEZONE\r\n\0", timeout=15)
        yield r


UART_BYTES_PER_S = 460800 // 10


def send_at_uart_rate(board, data, chunk=UART_BYTES_PER_S // 50):
    """Sends as the UART delivers: no faster than 46080 bytes a second."""
    start = time.monotonic()
    for off in range(0, len(data), chunk):
        board.send(data[off:off + chunk])
        delay = start + (off + chunk) / UART_BYTES_PER_S - time.monotonic()
        if delay > 0:
            time.sleep(delay)


def test_clients_share_the_raw_stream_and_late_client_gets_only_new_data(run):
    a = run.websocket()
    b = run.websocket()
    run.board.send(b"$GNTXT,01,01,02,before-late-client*00\r\n")
    a.wait_bytes(b"before-late-client")
    b.wait_bytes(b"before-late-client")
    late = run.websocket()
    run.board.send(b"\x00\xffraw-bytes\r\n$GNTXT,01,01,02,after-late-client*00\r\n")
    for c in (a, b, late):
        c.wait_bytes(b"after-late-client")
    assert b"before-late-client" not in late.data()
    # Same frames for the two early clients, byte for byte.
    wait_for(lambda: a.data() == b.data(), 5, "identical streams")
    assert b"\x00\xffraw-bytes\r\n" in a.data()
    for c in (a, b, late):
        c.close()


def test_first_client_gets_only_data_after_it_connected(run):
    run.board.send(b"$GNTXT,01,01,02,nobody-listening*00\r\n")
    time.sleep(0.5)   # at least one push passes with no client
    c = run.websocket()
    run.board.send(b"$GNTXT,01,01,02,someone-listening*00\r\n")
    c.wait_bytes(b"someone-listening")
    assert b"nobody-listening" not in c.data()
    c.close()


def test_full_rate_stream_arrives_whole(run):
    # 100 KB, five times the receive ring, at the UART's 460800 baud: the
    # push comes round often enough that nothing is overrun.
    c = run.websocket()
    rnd = random.Random(7)
    lines = b"".join(b"$GNTXT,%06d,%s*00\r\n" % (i, bytes(rnd.choice(b"ABCDEFGH") for _ in range(60)))
                     for i in range(1500))
    send_at_uart_rate(run.board, lines)
    c.wait_bytes(lines[-30:], timeout=20)
    assert c.data() == lines
    c.close()


def test_client_message_reaches_board_intact_and_in_order(run):
    c = run.websocket()
    rnd = random.Random(11)
    big = bytes(rnd.getrandbits(8) for _ in range(200 * 1024))
    mark = len(run.board.received())
    c.send(b"first\r\n")
    c.send(big)
    c.send(b"last\r\n")
    data = run.board.wait_received(b"last\r\n", timeout=60, since=mark)
    assert data.endswith(b"last\r\n")
    body = data[data.index(b"first\r\n"):]
    assert body == b"first\r\n" + big + b"last\r\n"
    c.close()


def test_client_message_in_verbose_log_in_255_byte_pieces(run):
    c = run.websocket()
    rnd = random.Random(5)
    msg = b"LOGPIECE" + bytes(rnd.choice(b"abcdefghijklmnopqrstuvwxyz") for _ in range(592))
    c.send(msg)
    run.board.wait_received(msg)
    text = msg.decode()
    pieces = [text[0:255], text[255:510], text[510:600]]

    def piece_lines():
        found = []
        for n, line in enumerate(run.log_text().splitlines()):
            for run_ in re.findall(r"[a-zA-Z]{20,}", line):
                if run_ in pieces:
                    found.append((pieces.index(run_), n))
        return len(found) == 3 and found
    found = wait_for(piece_lines, 10, "three verbose log lines")
    # One line per piece, in order, nothing cut or merged.
    assert [i for i, _ in found] == [0, 1, 2]
    assert found[0][1] < found[1][1] < found[2][1]
    c.close()


def test_lock_word_of_another_copy_does_not_drop_a_client_message(run):
    # The lock word marks another thread's copy in progress; a sender waits
    # for that copy instead of dropping its message.
    seg = run.sb.segment(shmring.SEND_KEY)
    c = run.websocket()
    seg.set_u32(8, 1)
    try:
        c.send(b"while-locked\r\n")
        run.board.wait_received(b"while-locked\r\n")
    finally:
        seg.set_u32(8, 0)
    assert "USARTINFO_SEND Lock" not in run.log_text()
    c.close()


def test_direct_link_refuses_client_message_until_board_speaks(run):
    c = run.websocket()
    run.board.send(b"#SIC,,set,device.directlink\r\n")
    wait_for(lambda: "SIC:" in run.log_text(), 10, "SIC line handled")
    c.send(b"during-direct-link\r\n")
    run.wait_log("is_can_send_usart_data: directlink mode, not allow send usart data")
    run.board.send(b"$PKRM,HELLO\r\n")   # any proprietary sentence ends it
    wait_for(lambda: "PKRM:" in run.log_text(), 10, "PKRM line handled")
    c.send(b"after-direct-link\r\n")
    run.board.wait_received(b"after-direct-link\r\n")
    assert b"during-direct-link" not in run.board.received()
    c.close()


def test_static_files_from_webserver_www(run):
    run.sb.write_file("/WEBSERVER/www/index.html", b"<html>receiver</html>")
    run.sb.write_file("/WEBSERVER/www/js/app.js", b"var x = 1;\n")

    def curl(path):
        r = subprocess.run(["curl", "-s", "-o", "-", "-w", "\n%{http_code}", run.sb.url(80, path)],
                           stdout=subprocess.PIPE, timeout=10, check=True)
        body, _, code = r.stdout.rpartition(b"\n")
        return int(code), body

    assert curl("/") == (200, b"<html>receiver</html>")
    assert curl("/js/app.js") == (200, b"var x = 1;\n")
    assert curl("/missing.html")[0] == 404
    assert curl("/../usrdata/config.ini")[0] == 404
    # A plain GET of the WebSocket route without the upgrade is refused.
    assert curl("/websocket")[0] == 400


def www_files(run):
    """Files of 0 bytes, 1 byte, a few KB and over 256 KiB in the web root."""
    files = {"/a.txt": b"plain text\n", "/empty.txt": b"", "/one.txt": b"1",
             "/few.txt": bytes(range(256)) * 12, "/mid.bin": os.urandom(256 * 1024 + 1)}
    for uri, data in files.items():
        run.sb.write_file("/WEBSERVER/www" + uri, data)
    return files


def test_pipelined_static_requests_each_get_one_answer_in_order(run):
    cases = pipelined_cases(www_files(run))
    answers = pipeline(run.sb.ip, 80, cases, tail=b"GET /one.txt HTTP/1.1\r\nHost: x\r\n\r\n")
    check_pipelined(answers, cases)
    # And the daemon goes on serving.
    r = subprocess.run(["curl", "-s", run.sb.url(80, "/one.txt")], stdout=subprocess.PIPE, timeout=10, check=True)
    assert r.stdout == b"1"


@pytest.mark.parametrize("req,stays_open", [
    (b"GET /a.txt HTTP/1.1\r\nHost: x\r\n\r\n", True),
    (b"GET /a.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", False),
    (b"GET /a.txt HTTP/1.0\r\n\r\n", False),
    (b"GET /a.txt HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", True),
    (b"GET /missing HTTP/1.0\r\n\r\n", False),
    (b"GET /mid.bin HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", False),
])
def test_closing_requests_are_closed_after_the_answer(run, req, stays_open):
    files = www_files(run)
    s = socket.create_connection((run.sb.ip, 80), timeout=10)
    try:
        s.sendall(req)
        _, _, body, _ = read_response(s)
        uri = req.split(b" ")[1].decode()
        if uri in files:
            assert body == files[uri]
        if not stays_open:
            assert closed_by_server(s)
            return
        s.sendall(b"GET /one.txt HTTP/1.1\r\nHost: x\r\n\r\n")
        assert read_response(s)[2] == b"1"
    finally:
        s.close()


def test_http_1_0_client_that_reads_to_the_end(run):
    www_files(run)
    r = subprocess.run(["curl", "-sS", "--max-time", "5", "--http1.0", "--ignore-content-length",
                        run.sb.url(80, "/a.txt")], capture_output=True, timeout=10)
    assert (r.returncode, r.stdout) == (0, b"plain text\n"), r.stderr


def test_links_out_of_the_web_root_are_not_followed(run):
    run.sb.write_file("/usrdata/secret.txt", b"not for the web\n")
    run.sb.write_file("/WEBSERVER/www/a.txt", b"plain text\n")
    links = {"usrdata": "/usrdata", "secret.txt": "/usrdata/secret.txt", "up": "../..", "alias.txt": "a.txt"}
    for name, target in links.items():
        path = run.sb.path("/WEBSERVER/www/" + name)
        if os.path.lexists(path):
            os.unlink(path)
        os.symlink(target, path)

    def curl(path):
        r = subprocess.run(["curl", "-s", "--path-as-is", "-o", "-", "-w", "\n%{http_code}", run.sb.url(80, path)],
                           stdout=subprocess.PIPE, timeout=10, check=True)
        body, _, code = r.stdout.rpartition(b"\n")
        return int(code), body

    for path in ["/usrdata/secret.txt", "/secret.txt", "/up/usrdata/secret.txt", "/usrdata/config.ini"]:
        assert curl(path)[0] == 404, path
    assert curl("/alias.txt") == (200, b"plain text\n")


WS_LENGTHS = [0, 125, 126, 127, 128, 65535, 65536, 100000]


def test_client_messages_at_every_length_boundary_reach_the_board(run):
    c = run.websocket()
    rnd = random.Random(127)
    msgs = [bytes(rnd.getrandbits(8) for _ in range(n)) for n in WS_LENGTHS]
    mark = len(run.board.received())
    for m in msgs:
        c.send(m)
    c.send(b"after-the-boundaries\r\n")
    data = run.board.wait_received(b"after-the-boundaries\r\n", timeout=60, since=mark)
    assert data.endswith(b"".join(msgs) + b"after-the-boundaries\r\n")
    c.close()


def test_board_bursts_at_length_boundaries_reach_the_client(run):
    c = run.websocket()
    sent = b""
    for n in [1, 125, 126, 127, 128, 4000]:
        burst = bytes((i + n) % 251 for i in range(n))
        run.board.send(burst)
        sent += burst
        c.wait_bytes(len(sent))
        time.sleep(0.25)   # one burst per push
    assert c.data() == sent
    c.close()


VERBOSE_LINE = re.compile(r"^\x1b\[[0-9;]*mV/NO_TAG \[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d pid:\d{4} tid:\d{4}\] "
                          r"\(usart_send\.cpp:\d+\)([ -~]{1,1020})\x1b\[0m$")


def test_log_format_and_rotation_under_client_load(run):
    # About 1.2 MB of log lines from client messages: the file rotates to
    # log.txt.0 and every line on both sides of the cut is whole.
    c = run.websocket()
    rnd = random.Random(3)
    alphabet = b"ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"
    for i in range(36):
        c.send(b"ROT%02d" % i + bytes(rnd.choice(alphabet) for _ in range(30 * 1024)))
    # The client waits while the board's queue is full: all its messages
    # are in (and logged) once the last one reached the board.
    run.board.wait_received(b"ROT35", 30)
    wait_for(lambda: run.sb.exists("/sdcard/syslog/log.txt.0"), 30, "rotated log file")
    current = run.sb.read_file("/sdcard/syslog/log.txt")
    older = run.sb.read_file("/sdcard/syslog/log.txt.0")
    assert len(older) <= 1048576 + 1100
    assert len(current) <= 1048576 + 1100
    pieces = 0
    for text in (older, current):
        for line in text.decode("latin-1").split("\n"):
            if "V/NO_TAG" in line and "usart_send.cpp" in line:
                m = VERBOSE_LINE.match(line)
                assert m, repr(line[:200])
                pieces += 1
    assert pieces > 3000
    c.close()
