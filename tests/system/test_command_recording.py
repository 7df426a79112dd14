"""Recording of the board's raw data on the real linkhub: "#EMMC,R," and
"#EMMC,HEX_R," lines give byte-exact files in the dated folder of the
simulated SD card; broken frames, refused names, an unwritable card."""

import datetime as dt
import random
import re
import time

import pytest

import command_record as rec
from boardsim import with_checksum
from clock_lines import gga, utcnow, zda
from linkhub_run import CONFIG, LinkhubRun, app_built, linkhub_built, wait_for

pytestmark = pytest.mark.skipif(not (linkhub_built() and app_built()),
                                reason="app and linkhub are not built")

def day_dir():
    return "/sdcard/" + dt.datetime.now(dt.timezone.utc).strftime("%Y%m%d")


def hex_frame(name, data, xor_delta=0, count_delta=0):
    x = 0
    for b in data:
        x ^= b
    return (b"#EMMC,HEX_R," + name + b"," + str(len(data) + count_delta).encode() + b"," + data +
            b"*%02X\r\n" % ((x + xor_delta) & 0xFF))


def read(run, path):
    try:
        return run.sb.read_file(path)
    except FileNotFoundError:
        return None


def wait_file(run, path, data, timeout=10):
    try:
        wait_for(lambda: read(run, path) == data, timeout, path)
    except TimeoutError:
        raise AssertionError(f"{path}: {read(run, path)!r} != {data!r}")


def test_raw_lines_and_frames_give_byte_exact_files():
    binary = bytes(range(256)) + b"\r\n*\r*\n$GPGGA,1*00\r\n" + bytes(range(255, -1, -1))
    with LinkhubRun() as run:
        run.board.send_line("#GET,SERIAL,AB12345144X", checksum=True)   # "144": ".dat"
        run.board.send(b"#EMMC,R,rec01,48656C6C6F*00\r\n")
        wait_file(run, f"{day_dir()}/rec01.dat", b"Hello")

        # binary frames, fed in small pieces, with CR, LF and '*' in their data
        frames = hex_frame(b"B-1+c_2", binary) + hex_frame(b"B-1+c_2", b"tail")
        for i in range(0, len(frames), 7):
            run.board.send(frames[i:i + 7])
        wait_file(run, f"{day_dir()}/B-1+c_2.dat", binary + b"tail")

        # broken frames store nothing and the line after each is still handled
        broken = [
            hex_frame(b"B-1+c_2", b"bad\r\nsum", xor_delta=1),
            hex_frame(b"B-1+c_2", b"da\r\nta", count_delta=-3),
            hex_frame(b"", b"noname"),
            hex_frame(b"A" * 49, b"longname"),
            b"#EMMC,HEX_R,AB,1x,data*00\r\n",
            b"#EMMC,R,../escape,41*00\r\n",
            b"#EMMC,R,sub/dir,41*00\r\n",
            b"#EMMC,R,.hidden,41*00\r\n",
        ]
        for i, b in enumerate(broken):
            run.board.send(b)
            run.board.send_line(f"#GET,PID,MARK{i}", checksum=True)
        wait_for(lambda: b"MARK7" in (read(run, "/usrdata/config.ini") or b""), 20, "last marker saved")
        assert read(run, f"{day_dir()}/B-1+c_2.dat") == binary + b"tail"
        assert not run.sb.exists("/sdcard/escape.dat") and not run.sb.exists(f"{day_dir()}/sub")
        listing = run.sb.run(["ls", day_dir()], check=True).stdout.split()
        assert sorted(listing) == [b"B-1+c_2.dat", b"rec01.dat"]

        # the name filter of frames keeps '-', '+', '_', digits and A-F
        run.board.send(hex_frame(b"ABCG12", b"filtered"))
        wait_file(run, f"{day_dir()}/ABC12.dat", b"filtered")


@pytest.mark.parametrize("damaged", [
    hex_frame(b"DEAD", b"lost\r\n*data", count_delta=1),     # one byte short: would take the next '#'
    hex_frame(b"DEAD", b"lost\r\n*data", count_delta=-1),    # one byte long
    hex_frame(b"DEAD", b"lost", count_delta=56),             # announces far more than it carries
], ids=["short-by-one", "long-by-one", "announces-far-more"])
def test_damaged_frame_loses_only_itself(damaged):
    intact = b"\x00in\r\n*tact\xff" * 3
    with LinkhubRun() as run:
        run.board.send_line("#GET,SERIAL,AB1234500000", checksum=True)   # ".MET"
        # A GGA of the clock's hour makes linkhub take a ZDA as right; only
        # the GGA of another hour sent after the damaged frame, if it is
        # handled, lets the ZDA below reach the clock.
        run.board.send_line(gga(utcnow().hour))
        run.board.send(damaged + hex_frame(b"C0FFEE", intact) +
                       with_checksum("#SET,MODE,BASE").encode() + b"\r\n" +
                       gga((utcnow().hour + 5) % 24).encode() + b"\r\n")
        t = (utcnow() + dt.timedelta(minutes=2)).replace(microsecond=0)
        run.board.send_line(zda(t))

        wait_file(run, f"{day_dir()}/C0FFEE.MET", intact)
        wait_for(lambda: rec.get(read(run, CONFIG) or bytes(rec.SIZE), "WorkMode") == 2, 20, "mode saved")
        run.sb.wait_calls("date", 1, args=["-s", t.strftime("%Y-%m-%d %H:%M:%S")])
        assert run.sb.run(["ls", day_dir()], check=True).stdout.split() == [b"C0FFEE.MET"]


def test_unwritable_card_is_remounted_three_times_then_catches_up():
    with LinkhubRun() as run:
        run.board.send_line("#GET,SERIAL,AB1234500000", checksum=True)   # ".MET"
        # a plain file where the day folder belongs: nothing can be opened
        run.sb.write_file(day_dir(), b"")
        run.board.send(b"#EMMC,R,late,6669727374*00\r\n")
        calls = run.sb.wait_calls("mount", 3, args=["-o", "remount,rw", "/dev/mmcblk0p1", "/media/sdcard"])
        assert len(calls) == 3
        run.sb.run(["rm", day_dir()], check=True)
        run.board.send(b"#EMMC,R,late,7365636F6E64*00\r\n")
        wait_file(run, f"{day_dir()}/late.MET", b"firstsecond")
        assert len(run.sb.calls("mount")) == 3


def test_full_card_loss_is_logged_when_it_begins_and_with_its_total():
    with LinkhubRun(sdcard=False, start=False) as run:
        run.sb.insert_sdcard(size_mb=1)
        run.start()
        run.board.send_line("#GET,SERIAL,AB1234500000", checksum=True)   # ".MET"
        rng = random.Random(7)
        chunks = [bytes(rng.randrange(256) for _ in range(1000)) for _ in range(60)]
        path = f"{day_dir()}/F00D.MET"

        def send(part):
            for c in part:
                run.board.send(hex_frame(b"F00D", c))
                time.sleep(0.02)
        send(chunks[:5])
        wait_file(run, path, b"".join(chunks[:5]))

        # the card fills up (the log file on it too) while more than the
        # raw ring holds arrives
        run.sb.run(["sh", "-c", "cat /dev/zero > /sdcard/filler"])
        send(chunks[5:55])
        stalled = run.linkhub.output if run.linkhub else run.app.output
        m = wait_for(lambda: re.search(r"recording stalled, raw data lost: (\d+) bytes not recorded", stalled()),
                     20, "loss reported")
        assert int(m.group(1)) > 0

        run.sb.run(["rm", "/sdcard/filler"], check=True)
        send(chunks[55:])
        sent = b"".join(chunks)
        m = wait_for(lambda: re.search(r"recording resumed, (\d+) bytes were not recorded since", run.log_text()),
                     20, "resumption logged")
        lost = int(m.group(1))
        wait_for(lambda: len(read(run, path)) == len(sent) - lost, 10, "file caught up")

        # the file is what was sent with one gap of exactly the logged size
        got = read(run, path)
        a = 0
        while a < len(got) and got[a] == sent[a]:
            a += 1
        assert any(got[k:] == sent[k + lost:] for k in range(max(a - 8, 0), a + 1)), (a, lost, len(got))
        assert got.endswith(b"".join(chunks[55:]))
        assert lost >= 30 * 1000 - 20480   # at least what the ring could not hold
        assert len(re.findall("recording stalled", stalled())) == 1
        assert len(re.findall("recording resumed", run.log_text())) == 1
