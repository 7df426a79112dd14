"""Hostile and careless clients of port 80 against the real linkhub, while
the board streams at the full UART rate to a good WebSocket client that
must receive every byte, in order: one client may cost the others neither
board data nor service, and the daemon's memory stays bounded."""

import socket
import subprocess
import threading
import time

import pytest

from attacks import (StreamWatch, TimedWs, cpu_seconds, get_status, host_pid, open_fds, ping_flood,
                     pipeline_flood, read_status, unfinished_uploads)
from http_raw import closed_by_server
from linkhub_run import LinkhubRun, app_built, linkhub_built, wait_for

pytestmark = pytest.mark.skipif(not (linkhub_built() and app_built()),
                                reason="app and linkhub are not built")

BODY_LIMIT = 26214400


@pytest.fixture(scope="module")
def run():
    # No configuration file and a board that answers nothing: the start-up
    # requests go out once, and the board stream is all the test sends.
    with LinkhubRun() as r:
        r.board.wait_received(b"GET,GNSS.TIMEZONE\r\n\0", timeout=15)
        r.sb.write_file("/WEBSERVER/www/index.html", b"<h1>module</h1>\n")
        yield r


def during(attack, *args):
    """Runs attack(*args) on a thread; returns a function that joins it."""
    t = threading.Thread(target=attack, args=args, daemon=True)
    t.start()
    return lambda: t.join(30)


HEAD = b"HEAD /index.html HTTP/1.1\r\nHost: x\r\n\r\n"
MISSING = b"GET /no/such/file HTTP/1.1\r\nHost: x\r\n\r\n"


@pytest.mark.parametrize("name, attack, args", [
    ("pipelined HEADs, answers never read", pipeline_flood, (HEAD, 8 << 20, 5)),
    ("pipelined 404s, answers never read", pipeline_flood, (MISSING, 8 << 20, 5)),
    ("WebSocket pings, pongs never read", ping_flood, (8 << 20, 5)),
])
def test_one_flooding_client_costs_others_no_board_data_or_service(run, name, attack, args):
    with StreamWatch(run) as watch:
        join = during(attack, run.sb.ip, *args)
        time.sleep(1)
        # Another web client is served while the flood is on.
        assert get_status(run.sb.ip) == 200
        join()
    print(f"{name}: {watch.report()}")
    assert watch.exact, watch.report()
    assert get_status(run.sb.ip) == 200


def test_unfinished_uploads_share_one_capped_buffer(run):
    # Six uploads announce a body just under the 25 MiB request limit and
    # send 7 MiB each: 42 MiB together, over the 32 MiB that all
    # connections may hold. Those that would pass it are answered 503; the
    # others still wait for their body.
    with StreamWatch(run) as watch:
        socks = unfinished_uploads(run.sb.ip, 6, BODY_LIMIT - 1024, 7 << 20)
        statuses = [read_status(s, 1.0) for s in socks]
        for s in socks:
            s.close()
    assert 503 in statuses, statuses
    assert statuses.count(None) >= 3, statuses  # 3 x 7 MiB fit, and stay open
    assert watch.exact, watch.report()
    # With the memory back, a whole upload reaches the route (no such file).
    body = b"x" * (1 << 20)
    with socket.create_connection((run.sb.ip, 80), timeout=10) as s:
        s.sendall(b"POST /upload.bin HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                  b"Content-Length: %d\r\n\r\n" % len(body) + body)
        assert read_status(s, 10) == 404


def test_slow_headers_and_idle_connections_time_out_but_quiet_websockets_stay(run):
    ip = run.sb.ip
    partial = socket.create_connection((ip, 80), timeout=5)
    partial.sendall(b"GET /index.html HTTP/1.1\r\nHost: x\r\n")   # never finished
    silent = socket.create_connection((ip, 80), timeout=5)          # never sends
    kept = socket.create_connection((ip, 80), timeout=5)            # keep-alive, then quiet
    kept.sendall(b"GET /index.html HTTP/1.1\r\nHost: x\r\n\r\n")
    assert read_status(kept, 5) == 200
    body = socket.create_connection((ip, 80), timeout=5)            # body stops half way
    body.sendall(b"POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n" + b"y" * 500)
    quiet_ws = TimedWs(f"ws://{ip}:80/websocket")                   # sends nothing, ever
    start = time.monotonic()
    try:
        # The unfinished header is answered 408 after 5 s and closed.
        assert read_status(partial, 8) == 408
        assert 4.5 < time.monotonic() - start < 8
        assert closed_by_server(partial, 3)
        # Nothing moves on the others: closed after 10 s.
        for s in (silent, kept, body):
            assert closed_by_server(s, 14 - (time.monotonic() - start))
        assert time.monotonic() - start > 9.5
        # The quiet WebSocket client is no idle HTTP connection: it stays
        # and still gets the board stream.
        run.board.send(b"$GNTXT,01,01,02,quiet-client-still-here*00\r\n")
        wait_for(lambda: b"quiet-client-still-here" in quiet_ws.data(), 5, "stream to the quiet client")
        assert quiet_ws.is_open()
    finally:
        for s in (partial, silent, kept, body):
            s.close()
        quiet_ws.close()


def test_descriptors_used_up_make_accept_rest_not_spin(run):
    pid = host_pid(run.sb)
    # One request first: the sanitizer build checks a parser type on its
    # first use with a pipe of its own, which it could not open later.
    assert get_status(run.sb.ip) == 200
    soft, hard = subprocess.run(["prlimit", "--pid", str(pid), "--nofile", "-o", "SOFT,HARD", "--noheadings"],
                                capture_output=True, text=True, check=True).stdout.split()
    subprocess.run(["prlimit", "--pid", str(pid), f"--nofile={open_fds(pid) + 4}:{hard}"], check=True)
    socks = []
    try:
        # Half-sent requests hold the few descriptors left; more wait in the
        # listen queue, so accept() fails with EMFILE over and over.
        for _ in range(20):
            s = socket.create_connection((run.sb.ip, 80), timeout=5)
            s.sendall(b"GET / HTTP/1.1\r\n")
            socks.append(s)
        time.sleep(0.5)
        c0, t0 = cpu_seconds(pid), time.monotonic()
        time.sleep(2)
        busy = (cpu_seconds(pid) - c0) / (time.monotonic() - t0)
        assert busy < 0.5, f"linkhub used {busy:.0%} of a core while out of descriptors"
    finally:
        subprocess.run(["prlimit", "--pid", str(pid), f"--nofile={soft}:{hard}"], check=True)
        for s in socks:
            s.close()
    # Descriptors back: the listener serves again.
    assert wait_for(lambda: get_status(run.sb.ip) == 200, 10, "served again")


def test_many_clients_with_one_request_each_are_all_served(run):
    # 800 browsers' worth of requests at once is no attack: the shared
    # buffer cap must leave room for every one of them.
    socks = [socket.create_connection((run.sb.ip, 80), timeout=10) for _ in range(800)]
    try:
        for s in socks:
            s.sendall(b"GET /index.html HTTP/1.1\r\nHost: x\r\n\r\n")
        statuses = [read_status(s, 10) for s in socks]
        assert statuses == [200] * len(socks), {x: statuses.count(x) for x in set(statuses)}
    finally:
        for s in socks:
            s.close()


def test_connections_over_the_limit_wait_until_one_closes(run):
    idle = [socket.create_connection((run.sb.ip, 80), timeout=5) for _ in range(1024)]
    late = socket.create_connection((run.sb.ip, 80), timeout=5)  # in the kernel's backlog
    try:
        late.sendall(b"GET /index.html HTTP/1.1\r\nHost: x\r\n\r\n")
        assert read_status(late, 1.5) is None
        for s in idle[:8]:
            s.close()
        assert read_status(late, 5) == 200
    finally:
        for s in idle:
            s.close()
        late.close()
