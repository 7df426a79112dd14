"""`make run`'s script: starts the system, prints where to look, and leaves
nothing behind after Ctrl-C."""

import os
import re
import select
import signal
import subprocess
import time
from pathlib import Path

from conftest import REPO, require_built


def test_run_script_starts_app_and_tears_everything_down():
    require_built("app")
    links_before = set(os.listdir("/sys/class/net"))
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
        assert re.search(r"http://10\.201\.\d+\.2/", text), text
        assert "program | shmid_send=" in text, text
        root = re.search(r"root folder \(host view\)\s+(\S+)", text).group(1)
        assert Path(root).is_dir()
    finally:
        p.send_signal(signal.SIGINT)
        rest, _ = p.communicate(timeout=30)
    assert "stopping" in rest
    assert not Path(root).exists()
    assert set(os.listdir("/sys/class/net")) == links_before
