"""Access from a test to the System V segments of a sandbox's IPC namespace,
and the two rings laid out in them (receive: board -> linkhub, send:
linkhub -> board).

A helper thread joins the sandbox's IPC namespace (setns is per thread for
IPC), looks the segment up and attaches it; the mapping then belongs to the
whole process, so every thread reads and writes it directly.
"""

import ctypes
import ctypes.util
import os
import threading
import time

RECV_KEY = 1234
SEND_KEY = 4321
SEGMENT_SIZE = 20480
RECV_CAPACITY = 20448
RECV_DATA = 16
SEND_CAPACITY = 20440
SEND_DATA = 12

_CLONE_NEWIPC = 0x08000000
_IPC_CREAT = 0o1000
_IPC_RMID = 0
_IPC_STAT = 2
_SHM_SEGSZ_OFFSET = 48   # struct shmid_ds on x86-64: ipc_perm (48 bytes), then shm_segsz

_libc = ctypes.CDLL(ctypes.util.find_library("c"), use_errno=True)
_libc.shmget.argtypes = [ctypes.c_int, ctypes.c_size_t, ctypes.c_int]
_libc.shmget.restype = ctypes.c_int
_libc.shmat.argtypes = [ctypes.c_int, ctypes.c_void_p, ctypes.c_int]
_libc.shmat.restype = ctypes.c_void_p
_libc.shmdt.argtypes = [ctypes.c_void_p]
_libc.shmctl.argtypes = [ctypes.c_int, ctypes.c_int, ctypes.c_void_p]
_libc.setns.argtypes = [ctypes.c_int, ctypes.c_int]


def shell_quote(s):
    return "'" + s.replace("'", "'\\''") + "'"


def _in_ipc_ns(holder_pid, fn):
    """Runs fn() on a thread that joined holder_pid's IPC namespace."""
    result = {}

    def body():
        fd = os.open(f"/proc/{holder_pid}/ns/ipc", os.O_RDONLY)
        try:
            if _libc.setns(fd, _CLONE_NEWIPC) != 0:
                result["error"] = OSError(ctypes.get_errno(), "setns ipc")
                return
            result["value"] = fn()
        except BaseException as e:  # handed to the caller's thread
            result["error"] = e
        finally:
            os.close(fd)

    t = threading.Thread(target=body)
    t.start()
    t.join()
    if "error" in result:
        raise result["error"]
    return result["value"]


class Segment:
    """One attached segment: raw reads/writes and 32-bit words."""

    def __init__(self, key, shmid, addr, size):
        self.key, self.shmid, self.addr, self.size = key, shmid, addr, size

    @classmethod
    def attach(cls, holder_pid, key, create_size=None):
        def get():
            flags = 0o666 | (_IPC_CREAT if create_size else 0)
            shmid = _libc.shmget(key, create_size or 0, flags)
            if shmid < 0:
                return None
            addr = _libc.shmat(shmid, None, 0)
            if addr in (None, ctypes.c_void_p(-1).value):
                raise OSError(ctypes.get_errno(), "shmat")
            ds = ctypes.create_string_buffer(256)
            if _libc.shmctl(shmid, _IPC_STAT, ds) != 0:
                raise OSError(ctypes.get_errno(), "shmctl")
            size = ctypes.c_size_t.from_buffer(ds, _SHM_SEGSZ_OFFSET).value
            return shmid, addr, size
        got = _in_ipc_ns(holder_pid, get)
        if not got:
            return None
        return cls(key, *got)

    def detach(self):
        if self.addr:
            _libc.shmdt(self.addr)
            self.addr = None

    def read(self, off, n):
        assert 0 <= off and off + n <= self.size
        return ctypes.string_at(self.addr + off, n)

    def write(self, off, data):
        assert 0 <= off and off + len(data) <= self.size
        ctypes.memmove(self.addr + off, bytes(data), len(data))

    def u32(self, off):
        return ctypes.c_uint32.from_address(self.addr + off).value

    def set_u32(self, off, v):
        # An aligned 32-bit store; x86 keeps stores in order, so a position
        # written after its data bytes is seen after them.
        ctypes.c_uint32.from_address(self.addr + off).value = v


class RecvRing:
    """Reader of the receive ring with a private cursor, like a linkhub consumer."""

    def __init__(self, seg, cursor=0):
        self.seg = seg
        self.cursor = cursor

    @property
    def write_pos(self):
        return self.seg.u32(0)

    def read_new(self):
        """Bytes between the cursor and write_pos (one or two pieces)."""
        w = self.write_pos
        r = self.cursor
        if w >= RECV_CAPACITY or r == w:
            return b""
        if r < w:
            data = self.seg.read(RECV_DATA + r, w - r)
        else:
            data = self.seg.read(RECV_DATA + r, RECV_CAPACITY - r) + self.seg.read(RECV_DATA, w)
        self.cursor = w
        return data

    def collect(self, n, timeout=10, poll=0.002):
        """Reads until n bytes arrived since the cursor; returns what came."""
        got = bytearray()
        deadline = time.monotonic() + timeout
        while len(got) < n:
            got += self.read_new()
            if time.monotonic() > deadline:
                break
            time.sleep(poll)
        return bytes(got)


class SendRing:
    """Producer of the send ring, as linkhub's send_usart_data: data first,
    then write_pos."""

    def __init__(self, seg):
        self.seg = seg

    @property
    def write_pos(self):
        return self.seg.u32(0)

    @property
    def read_pos(self):
        return self.seg.u32(4)

    def free(self):
        r, w = self.read_pos, self.write_pos
        used = (w - r) if w >= r else w + SEND_CAPACITY - r
        return SEND_CAPACITY - 1 - used

    def put(self, data, wait=True, timeout=10):
        """Appends data (wrapping). wait: never overwrite unsent bytes (waits
        for the drain); otherwise overwrite like the device does."""
        data = bytes(data)
        while data:
            n = len(data)
            if wait:
                deadline = time.monotonic() + timeout
                while self.free() == 0:
                    if time.monotonic() > deadline:
                        raise TimeoutError("send ring not drained")
                    time.sleep(0.001)
                n = min(n, self.free())
            w = self.write_pos
            if w >= SEND_CAPACITY:
                w = 0
            first = min(n, SEND_CAPACITY - w)
            self.seg.write(SEND_DATA + w, data[:first])
            if n > first:
                self.seg.write(SEND_DATA, data[first:n])
            self.seg.set_u32(0, (w + n) % SEND_CAPACITY)
            data = data[n:]

    def wait_drained(self, timeout=10):
        deadline = time.monotonic() + timeout
        while self.read_pos != self.write_pos:
            if time.monotonic() > deadline:
                raise TimeoutError("send ring not drained")
            time.sleep(0.002)
