"""PID 1 of a sandbox: reaps orphans (so pidof never sees zombies) and holds
the namespaces. The harness sends the root folder once the mounts are made;
from then on programs enter with this process's root and working folder."""
import os
import signal
import sys

signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGCHLD})
sys.stdout.write("ready\n")
sys.stdout.flush()
root = sys.stdin.readline().strip()
os.chroot(root)
os.chdir("/")
sys.stdout.write("chrooted\n")
sys.stdout.flush()
os.close(1)
os.close(0)
while True:
    signal.sigwait({signal.SIGCHLD})
    while True:
        try:
            pid, _ = os.waitpid(-1, os.WNOHANG)
        except ChildProcessError:
            break
        if pid == 0:
            break
