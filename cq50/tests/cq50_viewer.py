"""Runs cq50 (or cq50 on the emulated camera) in its own network namespace,
with an empty /dev, and gives the tests a real TCP viewer inside it that
reads and checks frame packets."""

import ctypes
import os
import socket
import struct
import subprocess
import threading
import time

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUILD_DIR = os.environ.get("BUILD_DIR", os.path.join(REPO, "build"))
PORT = 8082
MAGIC = b"\x33\xcc\xaa\x55"
TAG = b"03320522"
CLONE_NEWNET = 0x40000000

_libc = ctypes.CDLL(None, use_errno=True)


def binary(name):
    sub = "cq50" if name == "cq50" else "cq50/tests"
    return os.path.join(BUILD_DIR, sub, name)


# The program sees its own loopback only and no device node of the host.
_ISOLATE = "mount -t tmpfs none /dev && ip link set lo up && exec \"$0\" \"$@\""


class Isolated:
    """A process in fresh network and mount namespaces; its output is kept."""

    def __init__(self, argv, env=None):
        full_env = dict(os.environ)
        full_env.update(env or {})
        self.proc = subprocess.Popen(
            ["unshare", "--net", "--mount", "sh", "-c", _ISOLATE] + argv,
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=full_env)
        self._out = bytearray()
        self._lock = threading.Lock()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        own = os.readlink("/proc/self/ns/net")
        deadline = time.monotonic() + 10
        while True:
            try:
                if os.readlink(f"/proc/{self.proc.pid}/ns/net") != own:
                    break
            except OSError:
                pass
            if self.proc.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError("namespace did not come up: " + self.output())
            time.sleep(0.01)

    def _read(self):
        while True:
            chunk = self.proc.stdout.read1(65536)
            if not chunk:
                return
            with self._lock:
                self._out += chunk

    def output(self):
        with self._lock:
            return self._out.decode("latin-1")

    def wait_output(self, text, timeout, count=1):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.output().count(text) >= count:
                return True
            if self.proc.poll() is not None:
                break
            time.sleep(0.05)
        return self.output().count(text) >= count

    def socket(self):
        """A TCP socket in the process's network namespace."""
        own = os.open("/proc/thread-self/ns/net", os.O_RDONLY)
        target = os.open(f"/proc/{self.proc.pid}/ns/net", os.O_RDONLY)
        try:
            if _libc.setns(target, CLONE_NEWNET) != 0:
                raise OSError(ctypes.get_errno(), "setns")
            try:
                return socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            finally:
                if _libc.setns(own, CLONE_NEWNET) != 0:
                    raise OSError(ctypes.get_errno(), "setns back")
        finally:
            os.close(own)
            os.close(target)

    def connect(self, timeout=20, rcvbuf=None):
        """A viewer connected to port 8082, retried until the listener is up."""
        deadline = time.monotonic() + timeout
        while True:
            s = self.socket()
            if rcvbuf:
                s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
            s.settimeout(5)
            try:
                s.connect(("127.0.0.1", PORT))
                return Viewer(s)
            except OSError:
                s.close()
                if time.monotonic() > deadline or self.proc.poll() is not None:
                    raise
                time.sleep(0.1)

    def rss_kb(self):
        # the program runs as the last exec of the unshare'd shell: same pid
        with open(f"/proc/{self.proc.pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
        return 0

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(timeout=10)
        self._reader.join(timeout=5)


class Packet:
    def __init__(self, raw):
        self.raw = raw
        self.version = raw[4]
        self.tag = raw[5:13]
        self.exposure_bits = raw[13:17]
        self.exposure = struct.unpack("<f", self.exposure_bits)[0]
        self.frame_id = struct.unpack("<i", raw[17:21])[0]
        n = struct.unpack("<I", raw[21:25])[0]
        self.data = raw[25:25 + n]
        self.checksum = struct.unpack("<I", raw[25 + n:29 + n])[0]

    def problems(self):
        """Why this is not a well-formed packet (empty when it is)."""
        p = []
        if self.raw[:4] != MAGIC:
            p.append("magic")
        if self.version != 1:
            p.append("version")
        if self.tag != TAG:
            p.append("tag")
        if len(self.raw) != len(self.data) + 29:
            p.append("length")
        if self.checksum != sum(self.raw[4:25 + len(self.data)]) & 0xFFFFFFFF:
            p.append("checksum")
        if not (self.data.startswith(b"\xff\xd8") and self.data.endswith(b"\xff\xd9")):
            p.append("not a JPEG")
        return p


class Viewer:
    def __init__(self, sock):
        self.sock = sock

    def read_exact(self, n):
        buf = bytearray()
        while len(buf) < n:
            chunk = self.sock.recv(n - len(buf))
            if not chunk:
                raise EOFError("viewer connection closed")
            buf += chunk
        return bytes(buf)

    def read_packet(self):
        head = self.read_exact(25)
        n = struct.unpack("<I", head[21:25])[0]
        assert n < 8 << 20, "implausible data length"
        return Packet(head + self.read_exact(n + 4))

    def closed_by_peer(self, timeout=10):
        """True once the program closed this connection."""
        self.sock.settimeout(timeout)
        try:
            while self.sock.recv(65536):
                pass
            return True
        except ConnectionResetError:
            return True
        except socket.timeout:
            return False

    def close(self):
        self.sock.close()


def make_jpegs(tmp_path, count, width, height, random_pixels=False):
    """count distinct JPEG files made with cjpeg: gradients, or random
    pixels (hard to compress: big frames)."""
    files = []
    for i in range(count):
        if random_pixels:
            pixels = os.urandom(width * height * 3)
        else:
            pixels = bytes((x * 255 // width + y * 255 // height + c * 85 + i * 60) % 256
                           for y in range(height) for x in range(width) for c in range(3))
        ppm = tmp_path / f"f{i}.ppm"
        ppm.write_bytes(b"P6\n%d %d\n255\n" % (width, height) + pixels)
        jpg = tmp_path / f"f{i}.jpg"
        with open(jpg, "wb") as out:
            subprocess.run(["cjpeg", "-quality", "90", str(ppm)], stdout=out, check=True)
        files.append(jpg)
    return files


def sync_exposure_bits(frame_id):
    """Exposure the emulated camera reports for a frame ID, as float bytes."""
    raw = (frame_id & 0xFF) % 127 + 1
    return struct.pack("<f", raw * 0.0001)
