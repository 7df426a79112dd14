"""A large random and mutated board stream through the real linkhub (the
sanitizer build in `make test`): valid lines, broken lines and binary
garbage. linkhub must not crash or hang, and valid lines after the garbage
are still handled."""

import random
import time

import pytest

import command_record as rec
from boardsim import with_checksum
from linkhub_run import CONFIG, LinkhubRun, app_built, linkhub_built, wait_for

pytestmark = pytest.mark.skipif(not (linkhub_built() and app_built()),
                                reason="app and linkhub are not built")


def frame(name, data):
    x = 0
    for b in data:
        x ^= b
    return b"#EMMC,HEX_R," + name + b"," + str(len(data)).encode() + b"," + data + b"*%02X\r\n" % x


def corpus():
    lines = [
        "$GNGGA,123519.00,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,",
        "$GNZDA,233000.00,31,12,2025,00,00", "$GPGSV,3,1,12,01,40,083,46,02,17,308,41",
        "$GPHMPNT,1,2,3", "$INNAVI,1,2,3", "#HEADINGA,1,2", "$PSIC,1",
        "#SET,MODE,BASE", "#GET,DATALINK,RADIO", "#GET,SOCKET3,TCP,1.2.3.4,2101,0,GNSS-DIFF",
        "#SET,NETWORK,NTRIP,host.example,2101,MP,u,p,apn,au,ap", "#SET,NTRIPSERVER,ENABLE,h,1,m,u,p",
        "#SET,NTRIPCASTER,ENABLE,2101,FUZZ", "#GET,COUNTRYCODE,22.5,113.9", "#SET,PID," + "P" * 40,
        "#GET,VERSION,A,B", "#SET,DIFFERENTIALSOURCE,X", "#GET,NETWORK.CONNECTTYPE,LOCAL",
        "#SET,SERIAL,FUZZ0", "#LOGLIST,1", "#INPUT,DIFFERENCE,OK",
        "$PKRM,TIME,20261212-153000*00", "$PKRM,VISION,1,2", "$PKRM,SOFT-RTK,1",
        "#EMMC,D,,0A0B0C0D", "#EMMC,R,fuzz1,00112233445566778899",
    ]
    out = [with_checksum(l).encode() + b"\r\n" for l in lines]
    out += [
        b"#SIC,,set,DEVICE.sys_mode,rover\r\n", b"@SIC,,get,DEVICE.cur_datalink,OK,uhf\r\n",
        b"#SIC,,set,GNSS.timezone,-3.5\r\n", b"#CAR,,get,TRANSPORTATION.NTRIP.SOURCETABLE\r\n",
        b"#SIC,,set,NETWORK.allpara,a|b|c|d|modegsm|modentrip|h.example|2101|MP|u:p|apn|x|y|1|2|3|4|5|6\r\n",
        frame(b"fuzz2", bytes(range(256))), frame(b"fuzz3", b"\r\n**\r\n" * 20),
    ]
    return out


def mutate(rng, line):
    b = bytearray(line)
    for _ in range(rng.randint(1, 4)):
        op = rng.randrange(6)
        if op == 0 and b:
            b[rng.randrange(len(b))] = rng.randrange(256)
        elif op == 1 and b:
            del b[rng.randrange(len(b)):]
        elif op == 2:
            b[rng.randrange(len(b) + 1):0] = bytes(rng.randrange(256) for _ in range(rng.randint(1, 8)))
        elif op == 3 and b:
            i = rng.randrange(len(b))
            b[i:i] = b[i:i + rng.randint(1, 40)] * rng.randint(1, 60)
        elif op == 4:
            b[rng.randrange(len(b) + 1):0] = bytes([rng.choice(b"\r\n*#$@,")])
        else:
            b += b"," * rng.randint(1, 300)
    return bytes(b)


def stream(seed, size):
    rng = random.Random(seed)
    lines = corpus()
    out = bytearray()
    while len(out) < size:
        kind = rng.random()
        if kind < 0.35:
            out += rng.choice(lines)
        elif kind < 0.8:
            out += mutate(rng, rng.choice(lines))
        elif kind < 0.9:
            out += bytes(rng.randrange(256) for _ in range(rng.randint(1, 3000)))
        else:
            # a frame announcing more than it brings, or an endless line
            out += rng.choice([b"#EMMC,HEX_R,AB,2000,", b"$GPTXT," + b"x" * 2500, b"#SIC,," + b"y" * 1100])
    return bytes(out)


def test_random_and_mutated_stream_neither_crashes_nor_hangs():
    with LinkhubRun() as run:
        pid = run.linkhub_pid()
        assert pid
        data = stream(4242, 700_000)
        # at about the UART's rate, so linkhub sees (nearly) all of it
        for i in range(0, len(data), 4096):
            run.board.send(data[i:i + 4096])
            time.sleep(0.08)
        # whatever is half-collected ends: a long plain run, then valid lines
        run.board.send(b"x" * 2100 + b"\r\n")
        run.board.send_line("#GET,SERIAL,FUZZ-OK", checksum=True)
        run.board.send(b"#EMMC,R,after,414243*00\r\n")

        def saved_serial():
            try:
                return rec.get(run.sb.read_file(CONFIG), "SERIAL") == "FUZZ-OK"
            except FileNotFoundError:
                return False
        wait_for(saved_serial, 60, "valid line after the garbage handled and saved")
        assert run.linkhub_pid() == pid, "linkhub restarted"
        out = run.app.output() + (run.linkhub.output() if run.linkhub else "")
        assert "AddressSanitizer" not in out and "runtime error" not in out, out[-3000:]
        # the stream was really taken in: many board lines were handled
        handled = run.log_text().count("SIC:") + run.log_text().count("DEV1:")
        print("handled lines in the log:", handled)
        assert handled > 200
        day = run.sb.run(["sh", "-c", "cat /sdcard/*/after.*"]).stdout
        assert day.endswith(b"ABC")
