"""Real TCP/UDP peers for the link slots: listeners on the host side of the
sandbox's network (for client slots), and connections to the sandbox's
ports (for server slots). Each collects what it receives on a thread."""

import socket
import threading

from linkhub_run import wait_for


class _Collector:
    def __init__(self):
        self._buf = bytearray()
        self._lock = threading.Lock()

    def _add(self, data):
        with self._lock:
            self._buf += data

    def data(self):
        with self._lock:
            return bytes(self._buf)

    def clear(self):
        with self._lock:
            self._buf.clear()

    def wait_bytes(self, what, timeout=10):
        if isinstance(what, int):
            return wait_for(lambda: len(self.data()) >= what and self.data(), timeout, f"{what} bytes")
        return wait_for(lambda: what in self.data() and self.data(), timeout, repr(what[:60]))


class TcpListenerPeer(_Collector):
    """A TCP server a client slot connects to; keeps each accepted
    connection's bytes apart (conns[i].data()) and all of them joined."""

    def __init__(self, host, port=0, conn_class=None):
        super().__init__()
        self.host = host
        self.conn_class = conn_class or TcpConn
        self.conns = []
        self._sock = None
        self._stop = threading.Event()
        self.port = port
        self.start()

    def start(self):
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind((self.host, self.port))
        self.port = s.getsockname()[1]
        s.listen(8)
        s.settimeout(0.2)
        self._sock = s
        self._stop.clear()
        self._thread = threading.Thread(target=self._accept, daemon=True)
        self._thread.start()

    def _accept(self):
        while not self._stop.is_set():
            try:
                c, _ = self._sock.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            conn = self.conn_class(c, parent=self)
            self.conns.append(conn)

    def wait_conns(self, n, timeout=10):
        return wait_for(lambda: len(self.conns) >= n, timeout, f"{n} connections")

    def stop(self):
        """Closes the listener and every connection: the peer goes away."""
        self._stop.set()
        self._sock.close()
        self._thread.join(2)
        for c in self.conns:
            c.close()

    close = stop


class TcpConn(_Collector):
    """One TCP connection (accepted by a TcpListenerPeer, or made to a
    sandbox port with TcpConn.connect)."""

    def __init__(self, sock, parent=None, read=True):
        super().__init__()
        self.sock = sock
        self.parent = parent
        self.closed = threading.Event()
        if read:
            self._thread = threading.Thread(target=self._read, daemon=True)
            self._thread.start()

    @classmethod
    def connect(cls, host, port, timeout=10, read=True, rcvbuf=None):
        def attempt():
            s = socket.socket()
            if rcvbuf:
                s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
            try:
                s.connect((host, port))
                return s
            except OSError:
                s.close()
                return None
        return cls(wait_for(attempt, timeout, f"connect {host}:{port}", poll=0.1), read=read)

    def _read(self):
        while True:
            try:
                d = self.sock.recv(65536)
            except OSError:
                break
            if not d:
                break
            self._add(d)
            if self.parent is not None:
                self.parent._add(d)
        self.closed.set()

    def send(self, data):
        self.sock.sendall(data)

    def close(self):
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()


class UdpPeer(_Collector):
    """A UDP socket: bound on the host side for a UDP client slot, or used to
    talk to a sandbox UDP server port (send_to). Keeps datagrams whole."""

    def __init__(self, host, port=0):
        super().__init__()
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8 << 20)
        self.sock.bind((host, port))
        self.port = self.sock.getsockname()[1]
        self.datagrams = []
        self.senders = set()
        self._thread = threading.Thread(target=self._read, daemon=True)
        self._thread.start()

    def _read(self):
        while True:
            try:
                d, addr = self.sock.recvfrom(65536)
            except OSError:
                return
            self.senders.add(addr)
            self.datagrams.append(d)
            self._add(d)

    def send_to(self, data, addr):
        self.sock.sendto(data, addr)

    def close(self):
        self.sock.close()


def wait_closed(conn, timeout=10):
    if not conn.closed.wait(timeout):
        raise TimeoutError("connection not closed")
