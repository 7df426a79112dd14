"""The CORS account service for the system tests: an HTTP (or https)
server on port 8082 of the host side of the sandbox's link. Each form POST
to /Service/AccountAssignment is recorded (its form fields) and answered
with what `answer(fields)` returns: a JSON text, sent as an HTTP/1.1 reply
split over several TCP segments (a cut right after each of the `cut_after`
texts), or None for a reply that never comes."""

import json
import socket
import ssl
import subprocess
import time

from ntrip_peers import RawCaster

PORT = 8082
PATH = "/Service/AccountAssignment"


def account_reply(result, ip="", port="", mount="", user="", password="", type_="1"):
    """A reply of the service with the account members it hands out."""
    return json.dumps({"Result": result, "AccountInfo": {
        "IP": ip, "Type": "__T__", "Port": "__P__", "AccessPoint": mount, "UseName": user,
        "Password": password}}, separators=(",", ":")).replace('"__T__"', type_).replace('"__P__"', str(port))


def make_certs(folder, ip):
    """A test CA and a server certificate for ip signed by it, plus a second
    CA that signed nothing here. Returns the paths."""
    f = str(folder)

    def ossl(*args):
        subprocess.run(["openssl", *args], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    for name in ("ca", "other_ca"):
        ossl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", f"/CN=test {name}",
             "-keyout", f"{f}/{name}.key", "-out", f"{f}/{name}.pem")
    ossl("req", "-newkey", "rsa:2048", "-nodes", "-subj", f"/CN={ip}", "-keyout", f"{f}/server.key",
         "-out", f"{f}/server.csr")
    with open(f"{f}/ext.cnf", "w") as e:
        e.write(f"subjectAltName=IP:{ip}\n")
    ossl("x509", "-req", "-in", f"{f}/server.csr", "-CA", f"{f}/ca.pem", "-CAkey", f"{f}/ca.key",
         "-CAcreateserial", "-days", "2", "-extfile", f"{f}/ext.cnf", "-out", f"{f}/server.pem")
    return {"ca": f"{f}/ca.pem", "other_ca": f"{f}/other_ca.pem", "cert": f"{f}/server.pem",
            "key": f"{f}/server.key"}


class CorsService:
    """Built on the tests' scripted peer (RawCaster), bound to port 8082."""

    def __init__(self, sb, answer, cut_after=(b"Success\"", b"\"Port\":"), tls=None):
        self.answer = answer
        self.cut_after = cut_after
        self.requests = []          # (time, header text, form fields)
        self.tls_failures = 0
        self._ctx = None
        if tls:
            self._ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            self._ctx.load_cert_chain(tls["cert"], tls["key"])
        self.peer = RawCaster(sb, self._serve, port=PORT)

    def processes(self):
        return [r[2].get("Process") for r in self.requests]

    def _serve(self, peer, c, index):
        if self._ctx:
            try:
                c.settimeout(10)
                c = self._ctx.wrap_socket(c, server_side=True)
            except (ssl.SSLError, OSError):
                self.tls_failures += 1
                return
        try:
            head, _, body = peer.read_request(c, timeout=10).partition(b"\r\n\r\n")
            length = 0
            for line in head.split(b"\r\n")[1:]:
                k, _, v = line.partition(b":")
                if k.strip().lower() == b"content-length":
                    length = int(v)
            while len(body) < length:
                d = c.recv(4096)
                if not d:
                    break
                body += d
            # The values go in as they are (no form encoding): split on '&'
            # only up to AccountInfo, whose JSON is the rest.
            text = body.decode("latin-1")
            pre, sep, info = text.partition("AccountInfo=")
            fields = dict(p.split("=", 1) for p in pre.split("&") if "=" in p)
            if sep:
                fields["AccountInfo"] = info
            self.requests.append((time.monotonic(), head.decode("latin-1"), fields))
            reply = self.answer(fields)
            if reply is None:
                time.sleep(30)
                return
            data = (f"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: {len(reply)}\r\n"
                    f"\r\n{reply}").encode()
            if not self._ctx:
                c.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            cuts = sorted(data.find(m) + len(m) for m in self.cut_after if m in data)
            last = 0
            for cut in cuts + [len(data)]:
                if cut > last:
                    c.sendall(data[last:cut])
                    last = cut
                    time.sleep(0.15)
        finally:
            c.close()

    def close(self):
        self.peer.close()
