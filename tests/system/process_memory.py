"""Sets bytes of a global record inside a running program of a sandbox,
for switches whose board command is not in the program yet.

The address is the symbol's value (from `nm` of the installed binary) plus
the load address of the position-independent program (/proc/<pid>/maps);
the bytes go in through /proc/<pid>/mem, which the harness (root) may
write.
"""

import os
import subprocess
from pathlib import Path


def host_pid_of(sb, name):
    """Host PID of the sandbox's process called `name` (by its root)."""
    root = os.path.realpath(sb.root)
    for d in Path("/proc").iterdir():
        if not d.name.isdigit():
            continue
        try:
            if (d / "comm").read_text().strip() != name:
                continue
            if os.path.realpath(os.readlink(d / "root")) != root:
                continue
        except OSError:
            continue
        return int(d.name)
    return None


def symbol_address(sb, host_pid, binary_dev_path, symbol):
    binary = sb.path(binary_dev_path)
    out = subprocess.run(["nm", "--defined-only", str(binary)], check=True,
                         stdout=subprocess.PIPE).stdout.decode()
    value = None
    for line in out.splitlines():
        f = line.split()
        if len(f) == 3 and f[2] == symbol:
            value = int(f[0], 16)
    if value is None:
        raise KeyError(symbol)
    base = None
    for line in Path(f"/proc/{host_pid}/maps").read_text().splitlines():
        f = line.split()
        if len(f) >= 6 and f[5].endswith(binary_dev_path) and int(f[2], 16) == 0:
            start = int(f[0].split("-")[0], 16)
            base = start if base is None else min(base, start)
    if base is None:
        raise RuntimeError(f"{binary_dev_path} not mapped in {host_pid}")
    return base + value


def write_bytes(host_pid, address, data):
    with open(f"/proc/{host_pid}/mem", "r+b", buffering=0) as mem:
        mem.seek(address)
        mem.write(data)
