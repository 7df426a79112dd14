"""Port 80 of linkhub (release build) in figures:

1. HTTP rate: Debian's lighttpd and linkhub serve the same small static
   file from the sandbox's network namespace; wrk (2 threads, 50
   keep-alive connections) measures each in turns; requests per second
   and the 99th-percentile latency of both, and their ratio.
2. Memory: linkhub's resident size idle, with 1000 idle connections open,
   and with 50 WebSocket clients that never read during a full-rate board
   stream.
3. Main-loop turn under each attack of the limit tests: the longest pause
   between two frames of a good WebSocket client (the push runs every
   100 ms, so the turn is at most that pause), and whether the client got
   the board stream whole.
"""

import argparse
import re
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
for sub in ("tools/devroot", "tools/boardsim", "tests/system"):
    sys.path.insert(0, str(REPO / sub))

from attacks import (StreamWatch, host_pid, open_fds, ping_flood, pipeline_flood, read_status, rss_kb,  # noqa: E402
                     unfinished_uploads, ws_handshake)
from linkhub_run import LinkhubRun  # noqa: E402

FILE = b"<!doctype html><title>module</title><p>" + b"x" * 900 + b"</p>\n"  # ~1 KB page
LIGHTTPD_PORT = 8080


def wrk(url, seconds):
    out = subprocess.run(["wrk", "-t2", "-c50", f"-d{seconds}s", "--latency", url],
                         capture_output=True, text=True, timeout=seconds + 30).stdout
    rate = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    p99 = re.search(r"99%\s+([\d.]+)(us|ms|s)\b", out)
    scale = {"us": 1e-3, "ms": 1.0, "s": 1e3}[p99.group(2)]
    errors = re.search(r"Non-2xx or 3xx responses: (\d+)|Socket errors: .*", out)
    return rate, float(p99.group(1)) * scale, errors.group(0) if errors else ""


def start_lighttpd(run, root):
    conf = root / "lighttpd.conf"
    conf.write_text(f"""
server.document-root = "{root}/www"
server.bind = "{run.sb.ip}"
server.port = {LIGHTTPD_PORT}
server.errorlog = "{root}/error.log"
index-file.names = ("index.html")
mimetype.assign = (".html" => "text/html; charset=utf-8")
""")
    p = run.sb.host_popen(["/usr/sbin/lighttpd", "-D", "-f", str(conf)],
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        try:
            with socket.create_connection((run.sb.ip, LIGHTTPD_PORT), timeout=0.5):
                return p
        except OSError:
            time.sleep(0.1)
    p.kill()
    raise RuntimeError("lighttpd did not start")


def http_rate(run, rounds, seconds):
    print("HTTP: the same %d-byte file, wrk -t2 -c50, %d s per turn, %d turns each" % (len(FILE), seconds, rounds))
    with tempfile.TemporaryDirectory() as d:
        root = Path(d)
        (root / "www").mkdir()
        (root / "www" / "index.html").write_bytes(FILE)
        run.sb.write_file("/WEBSERVER/www/index.html", FILE)
        lh = start_lighttpd(run, root)
        try:
            urls = {"linkhub": f"http://{run.sb.ip}:80/index.html",
                    "lighttpd": f"http://{run.sb.ip}:{LIGHTTPD_PORT}/index.html"}
            res = {k: [] for k in urls}
            wrk(urls["linkhub"], 1)  # warm-up
            wrk(urls["lighttpd"], 1)
            for i in range(rounds):
                for name, url in urls.items():
                    r = wrk(url, seconds)
                    res[name].append(r)
                    print(f"  turn {i + 1} {name:8s} {r[0]:9.0f} req/s  p99 {r[1]:7.2f} ms {r[2]}")
        finally:
            lh.terminate()
            lh.wait(5)
    med = {k: (statistics.median(r[0] for r in v), statistics.median(r[1] for r in v)) for k, v in res.items()}
    for k, (rate, p99) in med.items():
        print(f"  median {k:8s} {rate:9.0f} req/s  p99 {p99:7.2f} ms")
    print(f"  ratio linkhub/lighttpd {med['linkhub'][0] / med['lighttpd'][0]:.2f}")


def idle_connections(run, pid, label, request):
    """RSS with 1000 connections open (each after one request when given)."""
    time.sleep(1)
    base = rss_kb(pid)
    fds = open_fds(pid)
    socks = [socket.create_connection((run.sb.ip, 80), timeout=5) for _ in range(1000)]
    if request:
        for s in socks:
            s.sendall(request)
        for s in socks:
            read_status(s, 5)
    time.sleep(2.5)  # past the 1 s after which quiet connections give their buffers back
    rss = rss_kb(pid)
    print(f"  1000 {label} ({open_fds(pid) - fds} open): {rss} KB (+{(rss - base) / 1000:.1f} KB each)")
    for s in socks:
        s.close()
    return base


def memory(run, seconds):
    pid = host_pid(run.sb)
    time.sleep(1)
    print(f"memory: linkhub idle {rss_kb(pid)} KB")
    idle_connections(run, pid, "idle connections", None)
    idle_connections(run, pid, "keep-alive connections idle after one request",
                     b"GET /index.html HTTP/1.1\r\nHost: x\r\n\r\n")
    time.sleep(1)
    base = rss_kb(pid)
    stalled = []
    for _ in range(50):
        stalled.append(ws_handshake(run.sb.ip, rcvbuf=4096))
    peak = base
    with StreamWatch(run) as watch:
        fds = open_fds(pid) - len(stalled)  # all but the stalled clients
        start = time.monotonic()
        next_report = start + 10
        while time.monotonic() < start + seconds:
            peak = max(peak, rss_kb(pid))
            if time.monotonic() >= next_report:
                print(f"    after {next_report - start:.0f} s: rss {rss_kb(pid)} KB, peak {peak} KB, "
                      f"{open_fds(pid) - fds} stalled clients still connected")
                next_report += 10
            time.sleep(0.25)
    print(f"  50 WebSocket clients not reading, {seconds} s of full-rate stream: peak {peak} KB "
          f"(+{peak - base} KB); good client: {watch.report()}")
    for s in stalled:
        s.close()


HEAD = b"HEAD /index.html HTTP/1.1\r\nHost: x\r\n\r\n"
MISSING = b"GET /no/such/file HTTP/1.1\r\nHost: x\r\n\r\n"


def attacks(run):
    print("main-loop turn under attack (longest pause between two pushes of 100 ms; stream whole?)")
    ip = run.sb.ip
    cases = [
        ("8 MB pipelined HEADs, never read", lambda: pipeline_flood(ip, HEAD, 8 << 20, 5)),
        ("8 MB pipelined 404s, never read", lambda: pipeline_flood(ip, MISSING, 8 << 20, 5)),
        ("8 MB WebSocket pings, never read", lambda: ping_flood(ip, 8 << 20, 5)),
        ("six unfinished 25 MiB uploads, 7 MiB each", lambda: _uploads(ip)),
        ("1000 connections with half a header", lambda: _half_headers(ip)),
    ]
    pid = host_pid(run.sb)
    for name, attack in cases:
        before = rss_kb(pid)
        peak = before
        with StreamWatch(run) as watch:
            t = threading.Thread(target=attack, daemon=True)
            t.start()
            while t.is_alive():
                peak = max(peak, rss_kb(pid))
                t.join(0.2)
        print(f"  {name:42s} longest pause {watch.longest_gap * 1000:6.0f} ms  exact={watch.exact}  "
              f"rss peak +{peak - before} KB")


def _uploads(ip):
    socks = unfinished_uploads(ip, 6, 26214400 - 1024, 7 << 20)
    statuses = [read_status(s, 0.5) for s in socks]
    for s in socks:
        s.close()
    return statuses


def _half_headers(ip):
    socks = []
    for _ in range(1000):
        s = socket.create_connection((ip, 80), timeout=5)
        s.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n")
        socks.append(s)
    time.sleep(2)
    for s in socks:
        s.close()


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--seconds", type=int, default=5)
    ap.add_argument("--only", choices=("http", "memory", "attacks"))
    a = ap.parse_args()
    with LinkhubRun() as run:
        run.board.wait_received(b"GET,GNSS.TIMEZONE\r\n\0", timeout=15)
        run.sb.write_file("/WEBSERVER/www/index.html", FILE)
        if a.only in (None, "http"):
            http_rate(run, a.rounds, a.seconds)
        if a.only in (None, "memory"):
            memory(run, 40)
        if a.only in (None, "attacks"):
            attacks(run)


if __name__ == "__main__":
    main()
