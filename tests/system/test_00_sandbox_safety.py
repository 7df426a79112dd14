"""The sandbox's safety rules hold: device tools reach their stand-ins, no
sandboxed process can set the clock, reboot, load modules, mount or change
the firewall, and nothing is left behind."""

import os
import time
from pathlib import Path

from devroot import Sandbox

# Capability numbers that must be absent from every sandboxed process.
FORBIDDEN = {"sys_time": 25, "sys_boot": 22, "sys_module": 16, "wake_alarm": 35,
             "sys_admin": 21, "net_admin": 12}


def clock_offset():
    """Realtime minus monotonic: changes only when someone sets the clock."""
    return time.clock_gettime(time.CLOCK_REALTIME) - time.clock_gettime(time.CLOCK_MONOTONIC)


def host_mounts():
    return sorted(line.split()[4] for line in open("/proc/self/mountinfo"))


def caps_of(status_text, field):
    for line in status_text.splitlines():
        if line.startswith(field + ":"):
            return int(line.split()[1], 16)
    raise AssertionError(field)


def test_device_tools_reach_stand_ins_and_clock_stays(make_sandbox):
    before = clock_offset()
    sb = make_sandbox(programs=[])
    # As the programs run them: through the sandbox's /bin/sh (system()).
    script = ("date -s '2001-02-03 04:05:06'; reboot; mount -t tmpfs none /mnt; "
              "ifconfig eth0 down; iptables -F; insmod evil.ko; hwclock -w; exit 0")
    res = sb.run(["/bin/sh", "-c", script])
    assert res.returncode == 0, res.stderr
    tools = [(c.tool, c.args) for c in sb.calls()]
    assert tools == [("date", ["-s", "2001-02-03 04:05:06"]), ("reboot", []),
                     ("mount", ["-t", "tmpfs", "none", "/mnt"]), ("ifconfig", ["eth0", "down"]),
                     ("iptables", ["-F"]), ("insmod", ["evil.ko"]), ("hwclock", ["-w"])]
    # Reading the date still works through the stand-in.
    assert sb.run(["date", "+%Y"]).stdout.strip() == time.strftime("%Y").encode()
    assert abs(clock_offset() - before) < 0.5


def test_direct_attempts_fail(make_sandbox):
    before = clock_offset()
    sb = make_sandbox(programs=[])
    # Around the stand-ins, straight to busybox: the kernel refuses.
    res = sb.run("busybox date -s '2001-02-03 04:05:06' >/dev/null 2>&1; "
                 "busybox hwclock -s 2>/dev/null; "
                 "mkdir -p /tmp/m; busybox mount -t tmpfs none /tmp/m 2>&1; echo mount=$?; "
                 "busybox ip link set lo down 2>&1; echo ip=$?")
    out = res.stdout.decode()
    assert "mount=0" not in out and "ip=0" not in out, out
    assert abs(clock_offset() - before) < 0.5
    assert "/tmp/m" not in sb.read_file("/proc/mounts").decode()


def test_every_sandboxed_process_lacks_the_capabilities_and_has_fixed_path(make_sandbox):
    sb = make_sandbox(programs=[])
    # A grandchild started by a shell inside, as the product's system() does.
    res = sb.run(["/bin/sh", "-c", "/bin/sh -c 'cat /proc/self/status; echo PATH=$PATH'"],
                 env={"PATH": "/host/bin"})
    out = res.stdout.decode()
    for field in ("CapBnd", "CapEff", "CapPrm"):
        caps = caps_of(out, field)
        for name, bit in FORBIDDEN.items():
            assert not caps & (1 << bit), f"{name} in {field}"
    assert "PATH=/usr/sbin:/usr/bin:/sbin:/bin" in out
    # PID 1 of the sandbox too.
    init = sb.read_file("/proc/1/status").decode()
    for name, bit in FORBIDDEN.items():
        assert not caps_of(init, "CapBnd") & (1 << bit), name


def test_busybox_is_the_dynamic_build(make_sandbox):
    sb = make_sandbox(programs=[])
    elf = sb.path("/bin/busybox").read_bytes()
    assert elf[:4] == b"\x7fELF"
    assert b"/lib64/ld-linux" in elf[:4096], "static busybox would bypass the stand-ins"
    assert os.readlink(sb.path("/bin/sh")) == "/bin/busybox"


def test_own_namespaces_and_nothing_left_behind():
    mounts_before = host_mounts()
    sb = Sandbox(programs=[]).start()
    try:
        sb.insert_sdcard()
        sleeper = sb.spawn(["sleep", "1000"])
        # spawn returns before the program is exec'd under its own name
        deadline = time.monotonic() + 5
        while sb.pids("sleep") != [sleeper.pid]:
            assert time.monotonic() < deadline, sb.pids("sleep")
            time.sleep(0.02)
        # Nothing of the sandbox shows on the host.
        assert host_mounts() == mounts_before
        assert os.readlink(f"/proc/{sb.holder}/ns/pid") != os.readlink("/proc/self/ns/pid")
        assert os.readlink(f"/proc/{sb.holder}/ns/ipc") != os.readlink("/proc/self/ns/ipc")
        assert sb.segment(1234, create_size=64) is not None
        veth = Path(f"/sys/class/net/dr{sb.ip.split('.')[2]}h")
        assert veth.exists()
        holder, root, sleeper_host = sb.holder, sb.root, sleeper.host_pid
    finally:
        sb.close()
    assert not Path(f"/proc/{holder}").exists()
    assert not Path(f"/proc/{sleeper_host}").exists()
    assert not root.exists()
    assert host_mounts() == mounts_before
    assert not veth.exists()
    # The segment lived in the sandbox's IPC namespace only.
    assert "1234" not in " ".join(l.split()[0] for l in open("/proc/sysvipc/shm").readlines()[1:])


def test_host_reaches_sandbox_port_and_back(make_sandbox):
    import socket
    a = make_sandbox(programs=[])
    b = make_sandbox(programs=[])
    assert a.ip != b.ip
    # A listener inside the sandbox, a client on the host.
    srv = a.spawn(["nc", "-l", "-p", "8099", "-e", "/bin/echo", "hello"])
    deadline = time.monotonic() + 5
    while True:
        try:
            with socket.create_connection((a.ip, 8099), timeout=2) as s:
                assert s.recv(100).startswith(b"hello")
            break
        except ConnectionRefusedError:
            assert time.monotonic() < deadline
            time.sleep(0.05)
    srv.wait(5)
    # A listener on the host, a client inside the sandbox.
    ls = socket.socket()
    ls.bind((a.host_ip, 0))
    ls.listen(1)
    port = ls.getsockname()[1]
    cl = a.spawn(["sh", "-c", f"echo ping | nc {a.host_ip} {port}"])
    conn, _ = ls.accept()
    assert conn.recv(100) == b"ping\n"
    conn.close()
    ls.close()
    cl.wait(5)

def test_a_programs_sanitizer_report_is_found_after_the_sandbox_is_gone():
    # The harness fails a test on any such report, even where the test's
    # own checks passed: the program output it looks at must be found,
    # and a clean output must not count.
    import devroot
    sb = Sandbox(programs=[], uart=False, network=False).start()
    try:
        sb.spawn(["/bin/sh", "-c", "echo starting; echo '==7==ERROR: AddressSanitizer: heap-use-after-free'"],
                 log="faulty").wait(10)
        sb.spawn(["/bin/sh", "-c", "echo all well"], log="clean").wait(10)
    finally:
        sb.close()
    found = list(devroot.SANITIZER_REPORTS)
    devroot.SANITIZER_REPORTS.clear()   # seen here; the harness must not fail this test
    assert [name for name, _ in found] == ["faulty.log"]
    assert "heap-use-after-free" in found[0][1]
    assert any(title.endswith("clean.log") and "all well" in text for title, text in devroot.POSTMORTEM)
