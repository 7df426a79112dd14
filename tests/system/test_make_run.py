"""`make run`'s script: starts the system, prints where to look, and leaves
nothing behind after Ctrl-C."""

import re
import select
import signal
import subprocess
import time
from pathlib import Path

from conftest import REPO, require_built


def ctrl_c(p, timeout=30):
    """Ctrl-C as a user gives it; what the script printed until it ended.
    A script still running after timeout fails the test with its signal
    dispositions and the end of its output (where it stood)."""
    p.send_signal(signal.SIGINT)
    try:
        rest, _ = p.communicate(timeout=timeout)
        return rest
    except subprocess.TimeoutExpired as e:
        try:
            status = [l for l in open(f"/proc/{p.pid}/status") if l.startswith(("State", "Sig"))]
        except OSError:
            status = []
        p.kill()
        out, _ = p.communicate(timeout=10)
        out = (e.output.decode("utf-8", "replace") if isinstance(e.output, bytes) else (e.output or "")) + (out or "")
        raise AssertionError(f"still running {timeout} s after Ctrl-C; {''.join(status)}\n...{out[-3000:]}") from None



def test_run_script_starts_app_and_tears_everything_down():
    require_built("app")
    p = subprocess.Popen([str(REPO / "tools/devroot/run.sh")], stdout=subprocess.PIPE,
                         stderr=subprocess.STDOUT, text=True)
    seen = []
    try:
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            if not select.select([p.stdout], [], [], 1)[0]:
                continue
            line = p.stdout.readline()
            seen.append(line)
            if "shmid_send=" in line or not line:
                break
        text = "".join(seen)
        m = re.search(r"http://10\.201\.(\d+)\.2/", text)
        assert m, text
        veth = Path(f"/sys/class/net/dr{m.group(1)}h")
        assert veth.exists()
        assert "program | shmid_send=" in text, text
        root = re.search(r"root folder \(host view\)\s+(\S+)", text).group(1)
        assert Path(root).is_dir()
    finally:
        rest = ctrl_c(p)
    assert "stopping" in rest
    assert not Path(root).exists()
    assert not veth.exists()


def test_run_script_with_str2str_caster_brings_corrections_to_the_board():
    """The README's command: str2str as the caster inside, the board points
    the NTRIP client at it, whole RTCM frames reach the board."""
    require_built("app")
    require_built("linkhub")
    p = subprocess.Popen([str(REPO / "tools/devroot/run.sh"), "--str2str-caster"], stdout=subprocess.PIPE,
                         stderr=subprocess.STDOUT, text=True)
    seen = []
    try:
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            if not select.select([p.stdout], [], [], 1)[0]:
                continue
            line = p.stdout.readline()
            seen.append(line)
            m = re.search(r"RTCM 3 corrections from the caster: (\d+) frames", line)
            if (m and int(m.group(1)) >= 10) or not line:
                break
        text = "".join(seen)
        assert "NTRIP caster (str2str)" in text, text
        assert re.search(r"RTCM 3 corrections from the caster: \d\d+ frames", text), text[-3000:]
        # The corrections show as the summaries only: every line the board
        # received is printed as text, none is a piece of a binary frame.
        board = [l for l in seen if l.startswith("board<- |")]
        assert any("GET," in l for l in board), board[:20]
        noise = [l for l in board if not all(c.isascii() and (c.isprintable() or c == "\n") for c in l)]
        assert noise == [], noise[:5]
    finally:
        rest = ctrl_c(p)
    assert "stopping" in rest
