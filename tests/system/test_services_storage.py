"""Storage housekeeping on the real linkhub in the sandbox: /overlay/root is
a small tmpfs mounted from the name "overlayfs:/overlay/root", so usage
really falls as files are deleted; "df -h" is busybox's own (which puts
that long name on a line of its own) or answers from a file."""

import time

import pytest

from linkhub_run import LinkhubRun, app_built, linkhub_built, wait_for

pytestmark = pytest.mark.skipif(not (linkhub_built() and app_built()),
                                reason="app and linkhub are not built")

TREE = "/overlay/root/media/sdcard"
OLD = "202001010000"   # touch -t: an old modification time


def one_line_df(percent):
    return ("Filesystem                Size      Used Available Use% Mounted on\n"
            "/dev/root                10.0M     10.0M         0 100% /rom\n"
            f"overlayfs:/overlay/root   4.0M      3.6M    400.0K  {percent}% /\n")


def make_file(sb, path, kb, old=True):
    """Creates path (kb KiB), then marks it old unless it is being written.
    The cleanup orders by status-change time in whole seconds: files are
    made a second apart so that their order is the order of the calls."""
    time.sleep(1.05)
    cmd = f"mkdir -p \"$(dirname {path})\" && dd if=/dev/zero of={path} bs=1024 count={kb} 2>/dev/null"
    if old:
        cmd += f" && touch -t {OLD} {path}"
    sb.run(cmd, check=True)


def fill_overlay(sb):
    """About 97 % of a 4 MiB overlay: deleting the two oldest idle files
    brings it below 90 %, deleting one does not."""
    sb.write_file("/usrdata/outside/old.bin", b"not ours")
    sb.run(f"mkdir -p {TREE} && ln -s /usrdata/outside {TREE}/link_out", check=True)
    make_file(sb, f"{TREE}/recording.dat", 100, old=False)   # oldest, but written right now
    make_file(sb, f"{TREE}/old1.dat", 200)
    make_file(sb, f"{TREE}/20200101/old2.dat", 200)
    make_file(sb, f"{TREE}/new1.dat", 1200)
    make_file(sb, f"{TREE}/20200102/new2.dat", 1200)
    make_file(sb, f"{TREE}/new3.dat", 1060)


def usage(sb):
    out = sb.run(["/bin/busybox", "df", "/overlay/root"], check=True).stdout.decode().split("\n")
    return int(out[-2].split()[-2].rstrip("%"))


def files(sb):
    out = sb.run(f"cd {TREE} && find . ! -type d | sort", check=True).stdout.decode().split()
    return [p[2:] for p in out]


ALL = ["20200101/old2.dat", "20200102/new2.dat", "link_out", "new1.dat", "new3.dat", "old1.dat",
       "recording.dat"]
CLEANED = ["20200102/new2.dat", "link_out", "new1.dat", "new3.dat", "recording.dat"]

CASES = [
    # what, df answer (None: busybox df), files kept
    ("busybox df, name on its own line", None, CLEANED),
    ("one-line df at exactly 90 %", one_line_df(90), CLEANED),
    ("one-line df at 89 %", one_line_df(89), ALL),
]


@pytest.mark.parametrize("what,df,kept", CASES, ids=[c[0] for c in CASES])
def test_full_overlay_is_cleaned_oldest_first(what, df, kept):
    with LinkhubRun(start=False) as run:
        sb = run.sb
        sb.mount_overlay(4096)
        fill_overlay(sb)
        assert usage(sb) >= 95
        if df is not None:
            sb.set_answer("df", stdout=df, args=["-h"])
        else:
            lines = sb.run(["df", "-h"], check=True).stdout.decode().splitlines()
            assert "overlayfs:/overlay/root" in lines   # the name alone on its line
        run.start()
        if kept == ALL:
            run.wait_log("INIT: emmcCheck_thread success")
            sb.wait_calls("df", 1)
            time.sleep(2)
            assert "cleaning up" not in run.log_text()
        else:
            run.wait_log("Overlayfs usage exceeds 90%, cleaning up old files...")
            wait_for(lambda: files(sb) == kept, 10, f"cleanup ({what}): {files(sb)}")
            log = run.log_text()
            assert log.index("Deleting oldest file: " + TREE + "/old1.dat") < \
                log.index("Deleting oldest file: " + TREE + "/20200101/old2.dat")
            assert "Deleting oldest file: " + TREE + "/recording.dat" not in log
            assert "File in use, kept: " + TREE + "/recording.dat" in log
            assert usage(sb) < 90
        assert files(sb) == kept
        # never outside the tree, never through the link
        assert sb.read_file("/usrdata/outside/old.bin") == b"not ours"


def test_empty_tree_deletes_nothing():
    with LinkhubRun(start=False) as run:
        sb = run.sb
        sb.mount_overlay(4096)
        sb.run(f"mkdir -p {TREE} && dd if=/dev/zero of=/overlay/root/upper.bin bs=1024 count=3900 "
               f"&& touch -t {OLD} /overlay/root/upper.bin", check=True)
        run.start()
        run.wait_log("Overlayfs usage exceeds 90%, cleaning up old files...")
        p = run.linkhub_pid()
        time.sleep(1)
        assert sb.exists("/overlay/root/upper.bin")
        assert "Deleting" not in run.log_text()
        assert run.linkhub_pid() == p
