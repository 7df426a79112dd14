"""A small NTRIP caster that takes sources: it accepts "SOURCE <password>
/<mount>" logins on a TCP port and keeps what each source sends, so tests
can look at the logins and the uploaded bytes. Runs as its own process
(inside the sandbox's network namespace, where the module's caster would
listen) and records each connection n in DIR/n.login and DIR/n.data.

    python3 source_caster.py DIR [--port 8000] [--reply TEXT] [--password okapi]

A login with another password is answered "ERROR - Bad Password" and
closed. --reply "" answers nothing (a caster that never acknowledges)."""

import argparse
import os
import socket
import threading


def serve(conn, n, args):
    base = os.path.join(args.dir, str(n))
    buf = b""
    conn.settimeout(30)
    try:
        while b"\r\n\r\n" not in buf:
            d = conn.recv(4096)
            if not d:
                break
            buf += d
        head, _, rest = buf.partition(b"\r\n\r\n")
        with open(base + ".login", "wb") as f:
            f.write(head + b"\r\n\r\n")
        words = head.split(b"\r\n", 1)[0].split(b" ")
        if len(words) < 3 or words[0] != b"SOURCE" or words[1] != args.password.encode():
            conn.sendall(b"ERROR - Bad Password\r\n")
            return
        if args.reply:
            conn.sendall(args.reply.encode().decode("unicode_escape").encode("latin-1"))
        conn.settimeout(None)
        with open(base + ".data", "ab", buffering=0) as f:
            if rest:
                f.write(rest)
            while True:
                d = conn.recv(65536)
                if not d:
                    break
                f.write(d)
    except OSError:
        pass
    finally:
        conn.close()
        open(base + ".closed", "wb").close()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("dir")
    ap.add_argument("--port", type=int, default=8000)
    ap.add_argument("--reply", default="ICY 200 OK\\r\\n")
    ap.add_argument("--password", default="okapi")
    args = ap.parse_args()
    srv = socket.socket()
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(("0.0.0.0", args.port))
    srv.listen(8)
    open(os.path.join(args.dir, "listening"), "wb").close()
    n = 0
    while True:
        c, _ = srv.accept()
        threading.Thread(target=serve, args=(c, n, args), daemon=True).start()
        n += 1


if __name__ == "__main__":
    main()
