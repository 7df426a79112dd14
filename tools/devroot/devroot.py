"""Sandbox root: runs the module's programs on a PC, chrooted at their device
paths, in fresh PID, mount, IPC, UTS and network namespaces.

    from devroot import Sandbox
    with Sandbox(programs=["app"]) as sb:
        app = sb.spawn(["/APP/app"], log="app")
        ...

See README.md next to this file for the whole interface.
"""

import hashlib
import itertools
import os
import re
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import tty
from dataclasses import dataclass
from pathlib import Path

import shmring

REPO = Path(__file__).resolve().parents[2]
HERE = Path(__file__).resolve().parent

# Capabilities no sandboxed process may ever hold (clock, power, kernel
# modules, wake alarms, mounts and other admin work, network admin).
DROPPED_CAPS = "-sys_time,-sys_boot,-sys_module,-wake_alarm,-sys_admin,-net_admin"
SANDBOX_PATH = "/usr/sbin:/usr/bin:/sbin:/bin"
SETPRIV_IN_ROOT = "/usr/libexec/devroot/setpriv"
FAKETIME_LIB = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1"

# Built programs and where the device keeps them.
PROGRAMS = {
    "app": ("app/app", "/APP/app"),
    "linkhub": ("linkhub/linkhub", "/bin/linkhub"),
    "rnxconv": ("rnxconv/rnxconv", "/bin/rnxconv"),
    "cq50": ("cq50/cq50", "/usrdata/cq50"),
}

# Device tools replaced by logging stand-ins. A bare name is looked up on
# PATH (the stand-in takes busybox's place if busybox has that applet);
# an absolute path is where the programs call it. Add new tools here, or
# per sandbox with Sandbox(standins=[...]) / sb.add_standin(name).
STANDINS = [
    "uci", "ubus", "serial_atcmd", "wifi", "wpa_cli", "hostapd_cli",
    "reboot", "poweroff", "halt", "date", "hwclock",
    "mount", "umount", "insmod", "rmmod", "modprobe",
    "iptables", "ifconfig", "ip", "route", "df", "ping", "pidof",
    "/bin/upgrade_um980", "/usrdata/uvc_stream_AIM", "/usrdata/uvc_stream_STAKEOUT",
    "uvc_stream_AIM", "uvc_stream_STAKEOUT", "killall",
    "/usr/bin/geocoder/geocoder", "/bin/ntripcaster", "/etc/init.d/adbd",
    "/sbin/wifi", "/etc/init.d/cwlan", "/usrdata/v4l2-utils/bin/v4l2-ctl",
]

# Camera stream programs: their stand-ins (and cq50's, when cq50 is not
# installed) stay running until killed, like the programs they replace, so
# pidof finds them and killall ends them.
STREAM_PROGRAMS = ("/usrdata/uvc_stream_AIM", "/usrdata/uvc_stream_STAKEOUT", "/usrdata/cq50")
STAY_RUNNING = "while :; do sleep 1; done\n"

_RS = "\x1e"          # closes one record of the call log
_NET_PREFIX = "10.201"  # sandbox i gets 10.201.i.2, the host side 10.201.i.1
# Paths below mounts made inside the sandbox: files there are reached
# through the sandbox's own view.
_INSIDE_VIEW = ("/media/sdcard", "/sdcard", "/dev/", "/proc/", "/overlay/root")



# What the sandboxes of the current test left behind, for the report of a
# failing test: each program's output (a sanitizer's report, a crash) and
# whatever a harness added (a log's tail). Cleared per test by the harness.
POSTMORTEM = []
_LIVE = []
# Sanitizer reports found in the programs' output of closed sandboxes.
SANITIZER_REPORTS = []
SANITIZER_MARKS = (b"ERROR: AddressSanitizer", b"ERROR: LeakSanitizer", b": runtime error: ")
_TAIL = 6000


def tail_text(data, limit=_TAIL):
    text = data.decode("utf-8", "replace") if isinstance(data, bytes) else data
    return text if len(text) <= limit else "...\n" + text[-limit:]


def postmortem():
    """(title, text) of every sandbox closed since the last clear, and of
    those still open."""
    return POSTMORTEM + [item for sb in _LIVE for item in sb.program_outputs()]


def build_dir():
    return Path(os.environ.get("BUILD_DIR", REPO / "build"))


def _sh(argv, **kw):
    return subprocess.run(argv, check=True, stdout=subprocess.PIPE, stderr=subprocess.PIPE, **kw)


def _answer_key(args):
    return hashlib.md5(" ".join(args).encode()).hexdigest()


def _tool_key(name):
    return name.strip("/").replace("/", "_")


@dataclass
class Call:
    """One call of a stand-in: host uptime at the call, tool name, arguments."""
    time: float
    tool: str
    args: list

    def __repr__(self):
        return f"Call({self.tool} {' '.join(self.args)!r} @{self.time})"


class SandboxProcess:
    """A program running inside the sandbox (wraps the nsenter that started it)."""

    def __init__(self, popen, log_path=None):
        self.popen = popen
        self.log_path = log_path
        self._host_pid = None

    @property
    def host_pid(self):
        """PID of the program itself as the host sees it (for /proc/<pid>/stat)."""
        if self._host_pid is None:
            deadline = time.monotonic() + 5
            path = f"/proc/{self.popen.pid}/task/{self.popen.pid}/children"
            while time.monotonic() < deadline:
                try:
                    kids = open(path).read().split()
                except OSError:
                    kids = []
                if kids:
                    self._host_pid = int(kids[0])
                    break
                if self.popen.poll() is not None:
                    break
                time.sleep(0.01)
        return self._host_pid

    @property
    def pid(self):
        """PID inside the sandbox."""
        hp = self.host_pid
        if hp is None:
            return None
        for line in open(f"/proc/{hp}/status"):
            if line.startswith("NSpid:"):
                return int(line.split()[-1])
        return None

    def poll(self):
        return self.popen.poll()

    def wait(self, timeout=None):
        """The program's exit status; a program still running after timeout
        raises TimeoutError naming where each of its threads waits, with the
        end of its output."""
        try:
            return self.popen.wait(timeout)
        except subprocess.TimeoutExpired:
            raise TimeoutError(f"still running after {timeout} s; threads:\n{self.threads_now()}"
                               f"\noutput:\n{self.output()[-2000:]}") from None

    def threads_now(self):
        """One line per thread of the program: name, state, kernel wait
        channel and kernel stack (what a hang is waiting for)."""
        hp = self.host_pid
        lines = []
        try:
            tids = sorted(os.listdir(f"/proc/{hp}/task"), key=int) if hp else []
        except OSError:
            tids = []
        for tid in tids:
            def read(name):
                try:
                    return open(f"/proc/{hp}/task/{tid}/{name}").read().strip()
                except OSError:
                    return "?"
            state = read("stat").rpartition(")")[2].split()[:1]
            stack = " < ".join(l.split()[-1] for l in read("stack").splitlines()[:6])
            lines.append(f"{tid} {read('comm')} {state[0] if state else '?'} {read('wchan')} [{stack}]")
        try:
            kids = open(f"/proc/{hp}/task/{hp}/children").read().split() if hp else []
        except OSError:
            kids = []
        for k in kids:
            try:
                lines.append(f"child {k}: {open(f'/proc/{k}/cmdline').read().replace(chr(0), ' ')}")
            except OSError:
                pass
        return "\n".join(lines)

    @property
    def returncode(self):
        return self.popen.returncode

    def signal(self, sig):
        hp = self.host_pid
        if hp is not None and self.popen.poll() is None:
            try:
                os.kill(hp, sig)
            except ProcessLookupError:
                pass

    def terminate(self):
        self.signal(signal.SIGTERM)

    def kill(self):
        self.signal(signal.SIGKILL)

    def stop(self, timeout=5):
        """SIGTERM, then SIGKILL; returns the exit status seen by nsenter."""
        if self.popen.poll() is None:
            self.terminate()
            try:
                self.popen.wait(timeout)
            except subprocess.TimeoutExpired:
                self.kill()
                self.popen.wait(timeout)
        return self.popen.returncode

    def output(self):
        """Everything the program printed so far (stdout and stderr, when
        started with log=...)."""
        if not self.log_path:
            raise ValueError("process was not started with log=")
        return Path(self.log_path).read_bytes().decode("utf-8", "replace")

    def wait_output(self, pattern, timeout=10):
        """Waits until the output matches the regular expression; returns the match."""
        rx = re.compile(pattern)
        deadline = time.monotonic() + timeout
        while True:
            m = rx.search(self.output())
            if m:
                return m
            if time.monotonic() > deadline:
                raise TimeoutError(f"no {pattern!r} in output:\n{self.output()[-2000:]}")
            time.sleep(0.02)


class Sandbox:
    """One sandbox root with its own namespaces. Use as a context manager;
    close() tears everything down (processes, mounts, namespaces, veth)."""

    _counter = itertools.count()

    def __init__(self, programs=None, install=None, standins=(), uart=True,
                 network=True, base=None, build=None, keep_root=False):
        """programs: names from PROGRAMS to install from the build (default:
        every one that is built); a program not installed gets a stand-in at
        its device path. install: extra {device path: host file} copies.
        standins: more stand-in names or absolute paths. uart: create
        /dev/ttyS2 as a pseudo-terminal (uart_master is the board's side).
        network: veth pair so the host reaches the sandbox at self.ip."""
        self.build = Path(build) if build else build_dir()
        self.programs = programs
        self.extra_install = dict(install or {})
        self.extra_standins = list(standins)
        self.want_uart = uart
        self.want_network = network
        self.keep_root = keep_root
        self.base = Path(base or os.environ.get("DEVROOT_BASE", "/tmp/devroot"))
        self.root = None
        self.holder = None          # host PID of the sandbox's PID 1
        self._unshare = None
        self._procs = []
        self.uart_master = None     # board side of /dev/ttyS2
        self._uart_slave = None
        self.ip = None              # sandbox address on its veth
        self.host_ip = None         # host address on the same link
        self._veth = None
        self._segments = []
        self.installed = {}
        self._closed = False
        self.logdir = None
        # Files inside the sandbox whose tails a failed test's report shows
        # while the sandbox still runs (a program's own log).
        self.report_files = []

    # ---------------------------------------------------------------- life
    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exc):
        self.close()

    def start(self):
        _LIVE.append(self)
        try:
            self._build_root()
            self._start_holder()
            self._mount_from_outside()
            self._enter_root()
            if self.want_network:
                self._setup_network()
        except BaseException:
            self.close()
            raise
        return self

    def close(self):
        """Kills every process in the sandbox (PID 1 dies, the kernel kills the
        rest), which also ends its mount, IPC and network namespaces."""
        if self._closed:
            return
        self._closed = True
        if self in _LIVE:
            _LIVE.remove(self)
        for seg in self._segments:
            seg.detach()
        self._segments = []
        if self.holder:
            try:
                os.kill(self.holder, signal.SIGKILL)
            except ProcessLookupError:
                pass
        if self._unshare:
            try:
                self._unshare.wait(10)
            except subprocess.TimeoutExpired:
                self._unshare.kill()
                self._unshare.wait(5)
        for p in self._procs:
            try:
                p.popen.wait(10)
            except subprocess.TimeoutExpired:
                p.popen.kill()
                p.popen.wait(5)
        if self._veth:
            # The kernel removes the pair with the namespace; make sure.
            deadline = time.monotonic() + 5
            while time.monotonic() < deadline and _link_exists(self._veth):
                time.sleep(0.05)
            if _link_exists(self._veth):
                subprocess.run(["ip", "link", "del", self._veth], stderr=subprocess.DEVNULL)
        for fd in (self.uart_master, self._uart_slave):
            if fd is not None:
                try:
                    os.close(fd)
                except OSError:
                    pass
        self.uart_master = self._uart_slave = None
        POSTMORTEM.extend(self.program_outputs())
        SANITIZER_REPORTS.extend(self.sanitizer_reports())
        if self.root and not self.keep_root and self._holder_gone():
            shutil.rmtree(self.root.parent, ignore_errors=True)

    def sanitizer_reports(self):
        """(program log, its text from the report on) for each program whose
        output holds a sanitizer's report: a fault even where the test's
        own checks passed."""
        found = []
        for f, data in self._program_logs():
            at = min((i for i in (data.find(m) for m in SANITIZER_MARKS) if i >= 0), default=-1)
            if at >= 0:
                found.append((f.name, data[max(0, at - 200):at + _TAIL].decode("utf-8", "replace")))
        return found

    def _program_logs(self):
        """(path, bytes) of each program output file (spawn's log=)."""
        if not (self.logdir and self.logdir.is_dir()):
            return
        for f in sorted(self.logdir.glob("*.log")):
            try:
                yield f, f.read_bytes()
            except OSError:
                continue

    def program_outputs(self):
        """(title, tail) of what each program started with log= wrote, and
        of the report_files while the sandbox runs."""
        return [(f"{self.root.parent.name} {f.name}", tail_text(data))
                for f, data in self._program_logs() if data.strip()] + self.report_file_tails()

    def report_file_tails(self):
        """(title, tail) of each of the report_files, read from inside the
        sandbox (nothing once it is closed)."""
        out = []
        for path in self.report_files if not self._closed and self.holder else ():
            try:
                res = self.run(["tail", "-c", str(_TAIL), path], timeout=10)
            except (OSError, subprocess.SubprocessError) as e:
                out.append((path, f"not read: {e}"))
                continue
            if res.returncode == 0:
                out.append((f"{self.root.parent.name} {path} (tail)", tail_text(res.stdout)))
        return out

    @property
    def uart_slave(self):
        """The harness's own descriptor of the module side of /dev/ttyS2
        (for termios checks of what the programs set on the line)."""
        return self._uart_slave

    def _holder_gone(self):
        return not self.holder or not Path(f"/proc/{self.holder}").exists() or \
            Path(f"/proc/{self.holder}/stat").read_text().split()[2] == "Z"

    # ---------------------------------------------------------------- root
    def _remove_stale_roots(self):
        """Roots left by test processes that were killed before close():
        their sandboxes died with them (pdeathsig), only folders remain."""
        for d in self.base.glob("sb*-*"):
            m = re.match(r"sb(\d+)-", d.name)
            old = time.time() - d.stat().st_mtime > 60
            if m and old and not Path(f"/proc/{m.group(1)}").exists():
                shutil.rmtree(d, ignore_errors=True)

    def _build_root(self):
        self.base.mkdir(parents=True, exist_ok=True)
        self._remove_stale_roots()
        top = Path(tempfile.mkdtemp(prefix=f"sb{os.getpid()}-{next(self._counter)}-", dir=self.base))
        self.root = top / "root"
        self.logdir = top / "logs"
        self.logdir.mkdir()
        r = self.root
        for d in ["bin", "sbin", "usr/bin", "usr/sbin", "usr/lib", "usr/lib64",
                  "usr/libexec/devroot", "etc/init.d", "etc/config", "dev", "proc",
                  "sys/class/tty/ttyS2/device/power", "tmp", "var/lib/standin/answers",
                  "var/run", "APP", "usrdata", "media/sdcard", "WEBSERVER/www", "root"]:
            (r / d).mkdir(parents=True, exist_ok=True)
        os.chmod(r / "tmp", 0o1777)
        os.symlink("usr/lib", r / "lib")
        os.symlink("usr/lib64", r / "lib64")
        os.symlink("/media/sdcard", r / "sdcard")
        os.symlink("/tmp", r / "var/tmp")
        (r / "sys/class/tty/ttyS2/device/power/control").write_text("")
        (r / "var/lib/standin/calls.log").write_bytes(b"")
        # busybox from Debian's dynamic build: its ash looks every command
        # up on PATH, so the stand-ins below win over its applets.
        shutil.copy2("/usr/bin/busybox", r / "bin/busybox")
        shutil.copy2("/usr/bin/setpriv", r / SETPRIV_IN_ROOT.lstrip("/"))
        shutil.copy2(HERE / "uci_store.sh", r / "usr/libexec/devroot/uci_store.sh")
        shutil.copy2("/etc/ld.so.cache", r / "etc/ld.so.cache")
        (r / "etc/passwd").write_text("root:x:0:0:root:/root:/bin/sh\n")
        (r / "etc/group").write_text("root:x:0:\n")
        (r / "etc/hosts").write_text("127.0.0.1 localhost\n::1 localhost\n")
        (r / "etc/nsswitch.conf").write_text("passwd: files\ngroup: files\nhosts: files dns\n")
        (r / "etc/resolv.conf").write_text("")
        self._applets = {}
        out = _sh(["/usr/bin/busybox", "--list-full"]).stdout.decode().split()
        for full in out:
            self._applets[os.path.basename(full)] = "/" + full
        self._standin_paths = {}
        names = list(STANDINS) + self.extra_standins
        for name in names:
            self._write_standin(name)
        for applet, path in self._applets.items():
            if applet in self._standin_paths:
                continue
            dst = r / path.lstrip("/")
            if not dst.exists() and not dst.is_symlink():
                os.symlink("/bin/busybox", dst)
        self._install_programs()
        for prog in STREAM_PROGRAMS:
            if prog in self._standin_paths:
                self.set_answer(prog, script=STAY_RUNNING)

    def _install_programs(self):
        names = self.programs
        if names is None:
            names = [n for n, (rel, _) in PROGRAMS.items() if (self.build / rel).exists()]
        for name, (rel, dev_path) in PROGRAMS.items():
            src = self.build / rel
            if name in names:
                if not src.exists():
                    raise FileNotFoundError(f"{name} is not built: {src}")
                self.install_file(src, dev_path, mode=0o755)
                self.installed[name] = dev_path
            else:
                self.add_standin(dev_path)
        for dev_path, src in self.extra_install.items():
            self.install_file(src, dev_path, mode=0o755)

    def _standin_target(self, name):
        if name.startswith("/"):
            return name
        return self._applets.get(name, "/usr/bin/" + name)

    def _write_standin(self, name):
        body = (HERE / "standin.sh").read_text()
        body = body.replace("@STANDIN_NAME@", "'" + name.replace("'", "") + "'")
        body = body.replace("@STANDIN_KEY@", _tool_key(name)).replace("@RS@", _RS)
        dst = self.root / self._standin_target(name).lstrip("/")
        dst.parent.mkdir(parents=True, exist_ok=True)
        if dst.is_symlink() or dst.exists():
            dst.unlink()
        dst.write_text(body)
        dst.chmod(0o755)
        self._standin_paths[name] = self._standin_target(name)

    # -------------------------------------------------------- namespaces
    def _start_holder(self):
        # PID 1 of the sandbox: reaps orphans (so pidof never sees zombies).
        # It dies with this process (pdeathsig) and takes the namespaces along.
        argv = ["/usr/bin/setpriv", "--pdeathsig", "KILL", "--",
                "/usr/bin/unshare", "--fork", "--pid", "--mount", "--ipc", "--uts", "--kill-child"]
        if self.want_network:
            argv.append("--net")
        argv += ["--", "/usr/bin/setpriv", "--bounding-set", DROPPED_CAPS, "--",
                 "/usr/bin/python3", "-S", str(HERE / "sandbox_init.py")]
        self._unshare = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                         stderr=open(self.logdir / "holder.log", "ab"), cwd="/",
                                         env={"PATH": "/usr/sbin:/usr/bin:/sbin:/bin"})
        self._holder_says(b"ready")
        kids = Path(f"/proc/{self._unshare.pid}/task/{self._unshare.pid}/children").read_text().split()
        self.holder = int(kids[0])
        self._outside(["hostname", "module"], uts=True)

    def _holder_says(self, word):
        ready, _, _ = select.select([self._unshare.stdout], [], [], 10)
        if not ready or self._unshare.stdout.readline().strip() != word:
            raise RuntimeError(f"sandbox holder did not say {word!r} (see {self.logdir}/holder.log)")

    def _enter_root(self):
        self._unshare.stdin.write(str(self.root).encode() + b"\n")
        self._unshare.stdin.close()
        self._holder_says(b"chrooted")
        self._unshare.stdout.close()

    def _outside(self, argv, mount=False, pid=False, net=False, uts=False, ipc=False, **kw):
        """Runs a host command with full rights inside some of the sandbox's
        namespaces: how mounts and links are made from outside."""
        ns = []
        ns += ["--mount"] if mount else []
        ns += ["--pid"] if pid else []
        ns += ["--net"] if net else []
        ns += ["--uts"] if uts else []
        ns += ["--ipc"] if ipc else []
        return _sh(["/usr/bin/nsenter", "-t", str(self.holder)] + ns + ["--"] + argv, **kw)

    def _mount_from_outside(self):
        r = str(self.root)
        script = [
            f"mount --bind /usr/lib {r}/usr/lib",
            f"mount -o remount,bind,ro {r}/usr/lib",
            f"mount --bind /usr/lib64 {r}/usr/lib64",
            f"mount -o remount,bind,ro {r}/usr/lib64",
            f"mount -t proc -o nosuid,nodev,noexec proc {r}/proc",
            f"mount -t tmpfs -o mode=755,size=1m,nosuid devroot-dev {r}/dev",
            f"mknod -m 666 {r}/dev/null c 1 3",
            f"mknod -m 666 {r}/dev/zero c 1 5",
            f"mknod -m 666 {r}/dev/full c 1 7",
            f"mknod -m 666 {r}/dev/random c 1 8",
            f"mknod -m 666 {r}/dev/urandom c 1 9",
            f"mknod -m 666 {r}/dev/tty c 5 0",
            f"ln -s /proc/self/fd {r}/dev/fd",
            f"ln -s /proc/self/fd/0 {r}/dev/stdin",
            f"ln -s /proc/self/fd/1 {r}/dev/stdout",
            f"ln -s /proc/self/fd/2 {r}/dev/stderr",
            f"mkdir -p {r}/dev/shm",
        ]
        if self.want_uart:
            self.uart_master, self._uart_slave = os.openpty()
            # Raw at once, so nothing the board sends early is echoed back.
            tty.setraw(self._uart_slave)
            os.set_blocking(self.uart_master, False)
            slave = os.ttyname(self._uart_slave)
            script += [f"touch {r}/dev/ttyS2", f"mount --bind {slave} {r}/dev/ttyS2"]
        self._outside(["/bin/sh", "-e", "-c", "\n".join(script)], mount=True, pid=True)

    def _setup_network(self):
        for i in range(1, 255):
            idx = (os.getpid() + i) % 250 + 2
            host_if, sb_if = f"dr{idx}h", f"dr{idx}s"
            res = subprocess.run(["ip", "link", "add", host_if, "type", "veth", "peer", "name", sb_if,
                                  "netns", str(self.holder)], stderr=subprocess.PIPE)
            if res.returncode == 0:
                break
        else:
            raise RuntimeError("no free veth name for the sandbox")
        self._veth = host_if
        self.host_ip = f"{_NET_PREFIX}.{idx}.1"
        self.ip = f"{_NET_PREFIX}.{idx}.2"
        _sh(["ip", "addr", "add", f"{self.host_ip}/24", "dev", host_if])
        _sh(["ip", "link", "set", host_if, "up"])
        inside = "\n".join([
            "ip link set lo up",
            f"ip link set {sb_if} name eth0",
            f"ip addr add {self.ip}/24 dev eth0",
            "ip link set eth0 up",
            f"ip route add default via {self.host_ip}",
        ])
        self._outside(["/bin/sh", "-e", "-c", inside], net=True)

    # ---------------------------------------------------------- running
    def _argv(self, argv):
        if isinstance(argv, str):
            argv = ["/bin/sh", "-c", argv]
        return ["/usr/bin/nsenter", "-t", str(self.holder), "--mount", "--uts", "--ipc", "--pid"] + \
            (["--net"] if self.want_network else []) + \
            ["--root", "--wd", "--",
             SETPRIV_IN_ROOT, "--bounding-set", DROPPED_CAPS, "--"] + list(argv)

    def _env(self, env, faketime):
        e = {"PATH": SANDBOX_PATH, "HOME": "/root", "TERM": "dumb"}
        for k in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"):
            if k in os.environ:
                e[k] = os.environ[k]
        if faketime:
            # libfaketime's speed-up also scales sleeps: "+0 x10" runs ten
            # times faster. Child processes (the shell, stand-ins) inherit it.
            e["LD_PRELOAD"] = FAKETIME_LIB
            e["FAKETIME"] = faketime
            e["FAKETIME_DONT_FAKE_MONOTONIC"] = "0"
        e.update(env or {})
        e["PATH"] = SANDBOX_PATH   # always: stand-ins must be found first
        return e

    def run(self, argv, timeout=30, env=None, input=None, faketime=None, check=False):
        """Runs a command inside the sandbox and waits: argv list, or a string
        for /bin/sh -c. Returns subprocess.CompletedProcess (bytes)."""
        return subprocess.run(self._argv(argv), env=self._env(env, faketime), input=input,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              timeout=timeout, check=check, cwd="/")

    def spawn(self, argv, env=None, faketime=None, log=None, stdin=None, stdout=None):
        """Starts a program inside the sandbox. log="name": stdout and stderr
        go to <logdir>/name.log (SandboxProcess.output/wait_output read it).
        The process is killed at close() at the latest."""
        log_path = None
        if log:
            log_path = self.logdir / f"{log}.log"
            out = open(log_path, "ab")
        else:
            out = stdout
        p = subprocess.Popen(self._argv(argv), env=self._env(env, faketime), cwd="/",
                             stdin=stdin if stdin is not None else subprocess.DEVNULL,
                             stdout=out, stderr=subprocess.STDOUT if log else None)
        if log:
            out.close()
        sp = SandboxProcess(p, log_path)
        self._procs.append(sp)
        return sp

    def net_argv(self, argv):
        """The command line that runs host program argv inside only the
        sandbox's network namespace, with the same capabilities dropped."""
        return ["/usr/bin/nsenter", "-t", str(self.holder), "--net", "--",
                "/usr/bin/setpriv", "--bounding-set", DROPPED_CAPS, "--"] + list(argv)

    def host_popen(self, argv, **kw):
        """Runs a host program (e.g. a peer such as str2str) inside only the
        sandbox's network namespace (net_argv); closed with the sandbox. Only
        needed for peers that must see the sandbox's loopback; peers on the
        host reach the sandbox at self.ip and are reached at self.host_ip."""
        p = subprocess.Popen(self.net_argv(argv), **kw)
        self._procs.append(SandboxProcess(p))
        return p

    def pids(self, name):
        """Sandbox PIDs of processes whose name is `name` (busybox pidof,
        straight, so the look-up does not show in the call log)."""
        out = self.run(["/bin/busybox", "pidof", name]).stdout.decode().split()
        return [int(x) for x in out]

    # ------------------------------------------------------------ files
    def path(self, dev_path):
        """Host path of a path inside the sandbox (not under its mounts)."""
        return self.root / str(dev_path).lstrip("/")

    def write_file(self, dev_path, data, mode=None):
        """Writes a file inside the sandbox. Under /media/sdcard (a mount made
        inside the sandbox) the write goes through the sandbox's view."""
        if isinstance(data, str):
            data = data.encode()
        if str(dev_path).startswith(_INSIDE_VIEW):
            q = shmring.shell_quote(str(dev_path))
            self.run(f"mkdir -p \"$(dirname {q})\" && cat > {q}", input=data, check=True)
            if mode is not None:
                self.run(["chmod", oct(mode)[2:], str(dev_path)], check=True)
            return
        p = self.path(dev_path)
        p.parent.mkdir(parents=True, exist_ok=True)
        p.write_bytes(data)
        if mode is not None:
            p.chmod(mode)

    def read_file(self, dev_path):
        if str(dev_path).startswith(_INSIDE_VIEW):
            res = self.run(["cat", str(dev_path)])
            if res.returncode != 0:
                raise FileNotFoundError(dev_path)
            return res.stdout
        return self.path(dev_path).read_bytes()

    def exists(self, dev_path):
        return self.run(["test", "-e", str(dev_path)]).returncode == 0

    def install_file(self, src, dev_path, mode=0o755):
        dst = self.path(dev_path)
        dst.parent.mkdir(parents=True, exist_ok=True)
        if dst.is_symlink() or dst.exists():
            dst.unlink()
        shutil.copy2(src, dst)
        dst.chmod(mode)

    # -------------------------------------------------------- stand-ins
    def add_standin(self, name):
        """Adds a stand-in: a bare name (found on PATH) or an absolute path."""
        self._write_standin(name)

    def set_answer(self, tool, stdout="", status=0, args=None, script=None):
        """What a stand-in answers. args=None: the tool's default answer;
        args=[...]: calls whose arguments start with these (longest prefix
        wins). stdout is printed, then script (shell, sees "$@") is sourced,
        then the stand-in exits with status."""
        d = self.path("/var/lib/standin/answers") / _tool_key(tool)
        d.mkdir(parents=True, exist_ok=True)
        key = "default" if args is None else _answer_key(list(args))
        for ext in (".out", ".sh", ".rc"):
            (d / (key + ext)).unlink(missing_ok=True)
        if stdout:
            (d / (key + ".out")).write_bytes(stdout.encode() if isinstance(stdout, str) else stdout)
        if script:
            (d / (key + ".sh")).write_text(script)
        (d / (key + ".rc")).write_text(f"{int(status)}\n")

    def clear_answer(self, tool, args=None):
        d = self.path("/var/lib/standin/answers") / _tool_key(tool)
        key = "default" if args is None else _answer_key(list(args))
        for ext in (".out", ".sh", ".rc"):
            (d / (key + ext)).unlink(missing_ok=True)

    def set_ubus(self, obj, method, reply="", status=0, delay=0):
        """The `ubus` stand-in's bus: object obj exists, and obj.method
        answers reply (JSON text) with status, after `delay` whole seconds
        (a slow service). Every call is in the call log (`ubus_messages`),
        written when the call starts."""
        d = self.path("/var/lib/standin/ubus") / obj
        d.mkdir(parents=True, exist_ok=True)
        (d / (method + ".out")).write_text(reply)
        (d / (method + ".rc")).write_text(f"{int(status)}\n")
        if delay:
            (d / (method + ".delay")).write_text(f"{int(delay)}\n")
        else:
            (d / (method + ".delay")).unlink(missing_ok=True)

    def remove_ubus(self, obj):
        shutil.rmtree(self.path("/var/lib/standin/ubus") / obj, ignore_errors=True)

    def ubus_messages(self, obj=None, method=None):
        """[(object, method, message)] of every `ubus call`, in order."""
        out = []
        for c in self.calls("ubus"):
            a = list(c.args)
            while a and a[0].startswith("-"):
                a = a[2:] if a[0] in ("-t", "-s") else a[1:]
            if len(a) >= 3 and a[0] == "call" and (obj is None or a[1] == obj) \
                    and (method is None or a[2] == method):
                out.append((a[1], a[2], a[3] if len(a) > 3 else ""))
        return out

    def uci_get(self, key):
        """What `uci get key` answers inside (None when not found), read
        from the store directly so it stays out of the call log."""
        p = self.run(["/bin/sh", "/usr/libexec/devroot/uci_store.sh", "-q", "get", key])
        return p.stdout.decode("utf-8", "replace")[:-1] if p.returncode == 0 else None

    def uci_config(self, package):
        """The committed text of /etc/config/<package> ("" when missing)."""
        p = self.path("/etc/config") / package
        return p.read_text() if p.exists() else ""

    def calls(self, tool=None):
        """Calls of the stand-ins so far, in order (optionally of one tool)."""
        raw = self.path("/var/lib/standin/calls.log").read_bytes().decode("utf-8", "replace")
        out = []
        fields = []
        for f in raw.split("\0"):
            if f == _RS:
                if len(fields) >= 2:
                    try:
                        t = float(fields[0])
                    except ValueError:
                        t = 0.0
                    out.append(Call(t, fields[1], fields[2:]))
                fields = []
            else:
                fields.append(f)
        if tool is not None:
            out = [c for c in out if c.tool == tool]
        return out

    def clear_calls(self):
        self.path("/var/lib/standin/calls.log").write_bytes(b"")

    def wait_calls(self, tool, n=1, args=None, timeout=10):
        """Waits until `tool` was called at least n times (with arguments
        starting with args, if given); returns those calls."""
        deadline = time.monotonic() + timeout
        while True:
            got = [c for c in self.calls(tool) if args is None or c.args[:len(args)] == list(args)]
            if len(got) >= n:
                return got
            if time.monotonic() > deadline:
                raise TimeoutError(f"{tool} {args or ''} called {len(got)} times, wanted {n}; "
                                   f"log: {self.calls()[-20:]}")
            time.sleep(0.02)

    # ------------------------------------------------------------ SD card
    def insert_sdcard(self, size_mb=64):
        """Puts the card in: a tmpfs mounted from the name /dev/mmcblk0p1 on
        /media/sdcard (made from outside; /sdcard points there)."""
        r = str(self.root)
        self._outside(["/bin/sh", "-e", "-c",
                       f"touch {r}/dev/mmcblk0p1 && "
                       f"mount -t tmpfs -o size={int(size_mb)}m,mode=755 /dev/mmcblk0p1 {r}/media/sdcard"],
                      mount=True)

    def remove_sdcard(self):
        r = str(self.root)
        self._outside(["/bin/sh", "-c",
                       f"umount -l {r}/media/sdcard; rm -f {r}/dev/mmcblk0p1"], mount=True)

    # ------------------------------------------------- internal storage
    def mount_overlay(self, size_kb=4096):
        """The module's internal overlay storage: a tmpfs of size_kb mounted
        from the name "overlayfs:/overlay/root" on /overlay/root (made from
        outside), so deleting files there really lowers its usage. busybox
        `df -h` prints that long name on a line of its own."""
        r = str(self.root)
        self._outside(["/bin/sh", "-e", "-c",
                       f"mkdir -p {r}/overlay/root && mount -t tmpfs "
                       f"-o size={int(size_kb)}k,mode=755 overlayfs:/overlay/root {r}/overlay/root"],
                      mount=True)

    def set_video_devices(self, devices):
        """A fake /sys/class/video4linux laid out like sysfs: devices is a
        list of (node, interface name or None) in creation order; each node
        links to a USB interface folder whose `interface` file holds the name
        (None: no such file). Replaces any earlier set."""
        sysfs = self.path("/sys")
        for d in (sysfs / "class/video4linux", sysfs / "devices/usb1"):
            shutil.rmtree(d, ignore_errors=True)
        (sysfs / "class/video4linux").mkdir(parents=True)
        for i, (node, name) in enumerate(devices):
            iface = sysfs / f"devices/usb1/1-1:1.{i}"
            (iface / "video4linux" / node).mkdir(parents=True)
            if name is not None:
                (iface / "interface").write_text(name + "\n")
            os.symlink("../..", iface / "video4linux" / node / "device")
            os.symlink(f"../../devices/usb1/1-1:1.{i}/video4linux/{node}",
                       sysfs / "class/video4linux" / node)

    def sdcard_inserted(self):
        return "/media/sdcard" in self.read_file("/proc/mounts").decode()

    # ------------------------------------------------------ shared memory
    def segment(self, key, create_size=None):
        """Attaches the System V segment `key` of the sandbox's IPC namespace
        into this process (shmring.Segment), or None if it does not exist.
        create_size: create it with that size when missing."""
        seg = shmring.Segment.attach(self.holder, key, create_size)
        if seg:
            self._segments.append(seg)
        return seg

    def wait_segment(self, key, timeout=10):
        deadline = time.monotonic() + timeout
        while True:
            seg = self.segment(key)
            if seg:
                return seg
            if time.monotonic() > deadline:
                raise TimeoutError(f"segment {key} not created")
            time.sleep(0.02)

    def recv_ring(self, timeout=10):
        """The receive ring (board -> linkhub) as a reader with its own cursor."""
        return shmring.RecvRing(self.wait_segment(shmring.RECV_KEY, timeout))

    def send_ring(self, timeout=10):
        """The send ring (linkhub -> board) as a producer."""
        return shmring.SendRing(self.wait_segment(shmring.SEND_KEY, timeout))

    def shm_ids(self):
        """{key: shmid} of the segments in the sandbox's IPC namespace."""
        out = self.run(["cat", "/proc/sysvipc/shm"], check=True).stdout.decode()
        ids = {}
        for line in out.splitlines()[1:]:
            f = line.split()
            ids[int(f[0])] = int(f[1])
        return ids

    # ------------------------------------------------------------- misc
    def url(self, port=80, path="/"):
        return f"http://{self.ip}:{port}{path}"


def _link_exists(name):
    return Path(f"/sys/class/net/{name}").exists()


def install_check():
    """Raises if busybox is the static build (its shell would bypass stand-ins)."""
    with open("/usr/bin/busybox", "rb") as f:
        head = f.read(4096)
    if b"ld-linux" not in head and b"/lib64/" not in head:
        raise RuntimeError("/usr/bin/busybox is not the dynamic Debian build")


def main(argv=None):
    import argparse
    ap = argparse.ArgumentParser(description="Open a shell in a fresh sandbox root "
                                 "(torn down when the shell ends).")
    ap.add_argument("--programs", default=None,
                    help="comma-separated programs to install (default: all that are built)")
    ap.add_argument("--board", action="store_true",
                    help="attach the board simulator to /dev/ttyS2 (NMEA at 1 Hz)")
    args = ap.parse_args(argv)
    progs = None if args.programs is None else [p for p in args.programs.split(",") if p]
    with Sandbox(programs=progs) as sb:
        board = None
        if args.board:
            import boardsim
            board = boardsim.BoardSim(sb.uart_master).start()
            board.start_nmea(1.0)
        print(f"sandbox root {sb.root} (host side), address {sb.ip}, "
              f"call log {sb.path('/var/lib/standin/calls.log')}")
        try:
            subprocess.run(sb._argv(["/bin/sh", "-i"]), env=sb._env(None, None))
        finally:
            if board:
                board.close()


if __name__ == "__main__":
    sys.path.insert(0, str(REPO / "tools/boardsim"))
    main()
