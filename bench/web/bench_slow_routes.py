"""Routes whose tools are slow, against linkhub (release build): each tool
or bus call they reach is a stand-in that takes 5 s. While each route runs,
the board streams at the full UART rate to a WebSocket client and to a TCP
peer of server slot 4 (the board's unparsed bytes), which must both get the
stream whole; printed per route: its answer and how long it took, whether
the stream arrived exact at each, the longest pause between two frames of
the WebSocket client, and the longest main-loop turn beyond its poll wait (linkhub
logs every turn of 20 ms or more; none logged: under 20 ms).
"""

import io
import re
import subprocess
import sys
import tempfile
import time
import zipfile
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
for sub in ("tools/devroot", "tools/boardsim", "tests/system"):
    sys.path.insert(0, str(REPO / sub))

from attacks import StreamWatch  # noqa: E402
from link_peers import TcpConn  # noqa: E402
from linkhub_run import LinkhubRun, wait_for  # noqa: E402
from wifi_support import detail_reply, wireless_config  # noqa: E402

SLOW = "sleep 5"
TCP_PORT = 9104  # server slot 4
TURN_RE = re.compile(r"main loop: a turn took (\d+) ms beyond its poll wait")


def post(run, path, *args):
    t0 = time.monotonic()
    p = subprocess.run(["curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "60", *args,
                        f"http://{run.sb.ip}:80{path}"], capture_output=True, text=True, timeout=70)
    return p.stdout.strip() or p.stderr.strip(), time.monotonic() - t0


def upload(run, path, name, data):
    with tempfile.NamedTemporaryFile(suffix=name) as f:
        f.write(data)
        f.flush()
        return post(run, path, "-F", f"file=@{f.name};filename={name}")


def ota_zip():
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w") as z:
        z.writestr("FbfForOTA.bin", b"\x7fOTA" * 1000)
    return buf.getvalue()


def prepare(run):
    sb = run.sb
    sb.write_file("/etc/config/wireless", wireless_config(ap1_2g="1"))
    sb.set_ubus("wireless", "wifi_get_detail", detail_reply(), delay=5)
    sb.set_ubus("wireless", "wifi_set_2.4g", "", delay=5)
    sb.set_ubus("ota", "download", "{}", delay=5)
    sb.set_answer("wpa_cli", stdout="wpa_state=COMPLETED\n")
    for tool in ("/etc/init.d/cwlan", "/sbin/wifi", "/bin/upgrade_um980", "ifconfig", "insmod", "iptables"):
        sb.set_answer(tool, script=SLOW)
    for tool in ("unzip", "killall", "rm", "mkdir", "cp"):
        sb.add_standin(tool)
        sb.set_answer(tool, script=f'exec /bin/busybox {tool} "$@"')


ROUTES = [
    ("/api/shell", lambda run: post(run, "/api/shell", "--data-raw", "command=sleep+5")),
    ("/api/setWifi", lambda run: post(run, "/api/setWifi", "--data-raw",
                                      "type=ap&ap_ssid=Site7&ap_passwd=pw123456&auth_type=wpa2&encrypt_mode=AES"
                                      "&channel=6&band=0")),
    ("/api/setwifichannel", lambda run: post(run, "/api/setwifichannel", "--data-raw", "channel=6")),
    ("/api/getWifi", lambda run: post(run, "/api/getWifi", "--data-raw", "x=1")),
    ("/api/getnetworkinfo", lambda run: post(run, "/api/getnetworkinfo", "--data-raw", "x=1")),
    ("/api/visitTrimbleWeb", lambda run: post(run, "/api/visitTrimbleWeb", "--data-raw", "action=1")),
    ("/api/upDataOTAFirmware", lambda run: upload(run, "/api/upDataOTAFirmware", "ota.zip", ota_zip())),
    ("/api/upDataOEM", lambda run: upload(run, "/api/upDataOEM", "a.pkg", b"package")),
]


def serve_board_stream(run):
    """Server slot 4 as a TCP server on TCP_PORT (its peers get every board byte)."""
    before = run.log_text().count("Parser:SOCKET:4,")
    run.board.send_line(f"#SET,SOCKET5,TCP-SERVER,,,{TCP_PORT},GNSS-TEXT", checksum=True)
    wait_for(lambda: run.log_text().count("Parser:SOCKET:4,") > before, 10, "SOCKET5 parsed")


def tcp_exact(conn, sent):
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline and len(conn.data()) < len(sent):
        time.sleep(0.05)
    return conn.data() == bytes(sent)


def main():
    with LinkhubRun() as run:
        run.board.wait_received(b"GET,GNSS.TIMEZONE\r\n\0", timeout=15)
        prepare(run)
        serve_board_stream(run)
        print("slow routes (every tool or bus call 5 s) while the board streams at 460800 baud to a WebSocket client")
        for name, fire in ROUTES:
            log_mark = len(run.log_text())
            peer = TcpConn.connect(run.sb.ip, TCP_PORT)
            time.sleep(0.3)  # accepted before the stream starts
            with StreamWatch(run) as watch:
                status, took = fire(run)
                time.sleep(6)  # whatever the route left behind (restore_wifi after its answer) runs too
            tcp = tcp_exact(peer, watch.sent)
            peer.close()
            turns = [int(m.group(1)) for m in TURN_RE.finditer(run.log_text()[log_mark:])]
            longest = f"{max(turns)} ms" if turns else "< 20 ms"
            print(f"  {name:24s} answer {status} after {took:5.1f} s  exact: websocket={watch.exact} tcp={tcp}  "
                  f"longest frame gap {watch.longest_gap * 1000:5.0f} ms  longest main-loop turn {longest}")
            if name == "/api/upDataOEM":
                # app was stopped and started again: the stream needs it back.
                time.sleep(3)


if __name__ == "__main__":
    main()
