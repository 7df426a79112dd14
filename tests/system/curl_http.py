"""curl as the web page's client: one request, the exact status, headers
and body back."""
import subprocess


class Reply:
    def __init__(self, status, headers, body):
        self.status = status
        self.headers = headers   # lower-case name -> value, in order
        self.body = body         # bytes

    def text(self):
        return self.body.decode("utf-8", "replace")

    def __repr__(self):
        return f"Reply({self.status}, {self.headers}, {self.body[:200]!r})"


def parse_replies(raw):
    """Every response in raw (curl -i output, informational ones left out)."""
    replies = []
    while raw:
        head, _, rest = raw.partition(b"\r\n\r\n")
        lines = head.decode("latin-1").split("\r\n")
        status = int(lines[0].split(" ")[1])
        headers = {}
        for line in lines[1:]:
            k, _, v = line.partition(":")
            headers[k.strip().lower()] = v.strip()
        n = 0 if status < 200 else int(headers.get("content-length", len(rest)))
        raw = rest[n:]
        if status >= 200:
            replies.append(Reply(status, headers, rest[:n]))
    return replies


def curl(url, *args, timeout=60):
    """One request with curl (HTTP/1.1); args are curl options, e.g.
    ("--data-raw", "a=b") or ("-F", "file=@x"). Returns its only Reply."""
    p = subprocess.run(["curl", "-sS", "-i", "--http1.1", "--max-time", str(timeout), *args, url],
                       capture_output=True, timeout=timeout + 10)
    assert p.returncode == 0, (p.returncode, p.stderr)
    replies = parse_replies(p.stdout)
    assert len(replies) == 1, replies
    return replies[0]


def post_form(url, body, *args, timeout=60):
    """POST with an URL-encoded body given as it is sent (bytes or str)."""
    if isinstance(body, str):
        body = body.encode()
    p = subprocess.run(["curl", "-sS", "-i", "--http1.1", "--max-time", str(timeout), "--data-binary", "@-",
                        "-H", "Content-Type: application/x-www-form-urlencoded", *args, url],
                       input=body, capture_output=True, timeout=timeout + 10)
    assert p.returncode == 0, (p.returncode, p.stderr)
    replies = parse_replies(p.stdout)
    assert len(replies) == 1, replies
    return replies[0]
