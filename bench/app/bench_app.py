"""Starts app (release build) in a sandbox and runs app_bench against it."""

import os
import subprocess
import sys

from devroot import Sandbox, build_dir


def main():
    bench = build_dir() / "bench/app/app_bench"
    if not bench.exists() or not (build_dir() / "app/app").exists():
        sys.exit(f"app or app_bench not built in {build_dir()}")
    with Sandbox(programs=["app"]) as sb:
        # A linkhub that stays up and a network that answers: the watchdog
        # and the network check stay quiet while we measure.
        sb.set_answer("/bin/linkhub", script="sleep 100000")
        app = sb.spawn(["/APP/app"], log="app")
        app.wait_output(r"shmid_send=\d+")
        print(f"app {build_dir() / 'app/app'} (pid {app.host_pid}) through a pseudo-terminal")
        res = subprocess.run([str(bench), str(sb.holder), str(sb.uart_master), str(app.host_pid),
                              os.environ.get("BENCH_SECONDS", "5")], pass_fds=[sb.uart_master])
        return res.returncode


if __name__ == "__main__":
    sys.exit(main())
