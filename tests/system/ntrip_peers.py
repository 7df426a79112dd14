"""Peers of the NTRIP client's system tests: str2str as the real caster in
the sandbox's network namespace, and a scripted raw caster on the host side
of the sandbox's link for byte-exact requests and misbehaving answers."""

import json
import socket
import subprocess
import threading
import time
from pathlib import Path

import command_record as rec
from linkhub_run import wait_for
from rtcm3 import crc24q, frames_at

USER_AGENT_ON = 2472   # offset of UserAgentOn in the configuration image
_PROFILE = Path(__file__).resolve().parents[2] / "tools/boardsim/profiles/device.json"


def board_profile(mode="ROVER"):
    """The board's answers at start-up: every group known (so nothing but
    corrections goes to the board afterwards), ROVER over NETWORK, LOCAL."""
    p = json.loads(_PROFILE.read_text())
    p["GET,SERIAL"] = "#GET,SERIAL,NV2024144001"
    p["GET,MODE"] = f"#GET,MODE,{mode}"
    return p


def frames_in(data):
    """The RTCM 3 frames whose CRC checks, found anywhere in data."""
    return [f for _, f in frames_at(data)]


def numbered_frame(n):
    """A valid RTCM 3 frame (message 1005 layout) whose body carries n."""
    body = bytes([0x3E, 0xD0]) + n.to_bytes(4, "big") + bytes(13)
    f = bytes([0xD3, 0, len(body)]) + body
    return f + crc24q(f).to_bytes(3, "big")


def rover_image(host, port, mount="MNT", cred="user:pass", user_agent_on=1, work_mode=1):
    """A configuration with every group known, ROVER over NETWORK, LOCAL."""
    img = bytearray(rec.SIZE)
    rec.put(img, "InitFlag", 255)
    rec.put(img, "InitCompleteFlag", 255)
    rec.put(img, "WorkMode", work_mode)
    rec.put(img, "WorkModeKnown", 1)
    rec.put(img, "DataLink", 16)
    rec.put(img, "DataLinkKnown", 1)
    rec.put(img, "ConnectType", 0)
    rec.put(img, "NtripHost", host)
    rec.put(img, "NtripPort", str(port))
    rec.put(img, "NtripMountPoint", mount)
    rec.put(img, "NtripUsrPwd", cred)
    rec.put(img, "NtripUsrPwd2", cred)
    rec.put(img, "APP_VER", "R4.10")
    rec.put(img, "SERIAL", "NV2024144001")
    rec.put(img, "AllPara0", "R2")
    img[USER_AGENT_ON] = user_agent_on
    return bytes(img)


def start_rover_logged_in(run, caster):
    """Starts run (made with start=False) as a ROVER of caster's MNT and
    waits for the client's login."""
    run.sb.write_file("/usrdata/config.ini", rover_image("127.0.0.1", caster.out_port))
    run.start()
    run.wait_log("ICY_200_OK,NTRIP AUTH OK", 15)


class Str2strCaster:
    """str2str: a TCP server input (PORT1, fed by the test) and an NTRIP
    caster output (PORT2). With relay on (-b 1) what the client sends (the
    GGA lines) comes back out of the input server to the feeder."""

    def __init__(self, sb, in_port=2201, out_port=2202, user="user", password="pass",
                 mounts=(("MNT", "Ident;RTCM 3.2;1004(1),1005(5);2;GPS;SNIP;DEU;51.5;7.5;1;0;sNTRIP;none;B;N;0;"),)):
        self.sb = sb
        self.in_port, self.out_port = in_port, out_port
        self.user, self.password, self.mounts = user, password, mounts
        self.proc = None
        self.feeder = None
        self.relayed = bytearray()   # (time, bytes) pieces relayed back
        self.relay_times = []
        self._lock = threading.Lock()
        self._reader = None

    def start(self):
        mount, table = self.mounts[0]
        out = f"ntripc://{self.user}:{self.password}@:{self.out_port}/{mount}:{table}"
        self.proc = self.sb.host_popen(["str2str", "-in", f"tcpsvr://:{self.in_port}", "-out", out, "-b", "1"],
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.feeder = wait_for(self._connect_feeder, 10, "str2str input server")
        self._reader = threading.Thread(target=self._read_relay, daemon=True)
        self._reader.start()
        return self

    def _connect_feeder(self):
        try:
            return socket.create_connection((self.sb.ip, self.in_port), timeout=1)
        except OSError:
            return None

    def _read_relay(self):
        s = self.feeder
        s.settimeout(0.2)
        while True:
            try:
                d = s.recv(4096)
            except socket.timeout:
                continue
            except OSError:
                return
            if not d:
                return
            with self._lock:
                self.relayed += d
                self.relay_times.append((time.monotonic(), bytes(d)))

    def relayed_lines(self):
        """(arrival time, line) of every complete line relayed back."""
        with self._lock:
            pieces = list(self.relay_times)
        out, buf = [], b""
        for t, d in pieces:
            buf += d
            while b"\n" in buf:
                line, buf = buf.split(b"\n", 1)
                out.append((t, line + b"\n"))
        return out

    def feed(self, data, chunk=1024, pause=0.05):
        for i in range(0, len(data), chunk):
            self.feeder.sendall(data[i:i + chunk])
            time.sleep(pause)

    def stop(self):
        if self.feeder:
            try:
                self.feeder.close()
            except OSError:
                pass
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(5)


def board_corrections(run, data):
    """The board's correction output, as the recording lines carry it."""
    for i in range(0, len(data), 200):
        run.board.send(b"#EMMC,D,," + data[i:i + 200].hex().upper().encode() + b"*00\r\n")


def keep_source_upload(caster, c, received, seconds):
    """A RawCaster script's step: accepts the SOURCE login on c and keeps
    what is uploaded in received, for up to seconds or until c closes."""
    caster.read_request(c)
    c.sendall(b"ICY 200 OK\r\n")
    c.settimeout(0.2)
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        try:
            d = c.recv(4096)
        except socket.timeout:
            continue
        if not d:
            return
        received.extend(d)


class RawCaster:
    """A scripted caster on the host side of the sandbox's link. Each
    accepted connection is handled by `script(conn, index)` on its own
    thread; `requests` collects what each connection sent first (up to the
    empty line)."""

    def __init__(self, sb, script, port=0):
        self.sb = sb
        self.script = script
        self.srv = socket.socket()
        self.srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.srv.bind((sb.host_ip, port))
        self.srv.listen(8)
        self.port = self.srv.getsockname()[1]
        self.requests = []
        self.connections = 0
        self.conn_times = []
        self._stop = threading.Event()
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        self.srv.settimeout(0.2)
        while not self._stop.is_set():
            try:
                c, _ = self.srv.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            self.connections += 1
            self.conn_times.append(time.monotonic())
            threading.Thread(target=self._serve, args=(c, self.connections - 1), daemon=True).start()

    def read_request(self, c, timeout=5):
        c.settimeout(timeout)
        buf = b""
        while b"\r\n\r\n" not in buf:
            d = c.recv(4096)
            if not d:
                break
            buf += d
        self.requests.append(buf)
        return buf

    def _serve(self, c, index):
        try:
            self.script(self, c, index)
        except OSError:
            pass
        finally:
            try:
                c.close()
            except OSError:
                pass

    def close(self):
        self._stop.set()
        self.srv.close()


class SourceCaster:
    """source_caster.py inside the sandbox's network namespace (where the
    module's own caster listens, port 8000): records each source's login
    and uploaded bytes in a folder of the host."""

    SCRIPT = Path(__file__).resolve().parent / "source_caster.py"

    def __init__(self, sb, folder, port=8000, reply="ICY 200 OK\\r\\n"):
        self.sb, self.dir, self.port, self.reply = sb, Path(folder), port, reply
        self.proc = None

    def start(self):
        self.dir.mkdir(parents=True, exist_ok=True)
        for f in self.dir.iterdir():
            f.unlink()
        self.proc = self.sb.host_popen(["/usr/bin/python3", str(self.SCRIPT), str(self.dir), "--port",
                                        str(self.port), "--reply", self.reply],
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_for(lambda: (self.dir / "listening").exists(), 10, "source caster listening")
        return self

    def _read(self, n, ext):
        try:
            return (self.dir / f"{n}.{ext}").read_bytes()
        except FileNotFoundError:
            return None

    def login(self, n):
        return self._read(n, "login")

    def data(self, n):
        return self._read(n, "data") or b""

    def closed(self, n):
        return (self.dir / f"{n}.closed").exists()

    def connections(self):
        return len(list(self.dir.glob("*.login")))

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(5)
