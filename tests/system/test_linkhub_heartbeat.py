"""The heartbeat on the real binaries: HEART lines on the board's UART,
module information from the modem stand-in (serial_atcmd answers as a
modem prints them: echo, value lines, final result code), card sizes from
df. linkhub runs under libfaketime's speed-up (x10) inside the sandbox, so
the 9 s pause passes in about a second. Board lines (CAMERA, SOCKET1)
come from the board simulator."""

import re
import socket
import time

import pytest

from linkhub_run import LinkhubRun, app_built, linkhub_built, wait_for

pytestmark = pytest.mark.skipif(not (linkhub_built() and app_built()),
                                reason="app and linkhub are not built")

FAST = "+0 x10"
HEART = re.compile(rb"HEART,[^\r\n]*\r\n")
QUERIES = ["AT+CGMM", "AT+CIMI", "AT+CPIN?", "AT+CREG?", "AT+CSQ", "AT+CICCID", "AT+CGSN"]

GOOD_MODEM = {
    "AT+CGMM": "AT+CGMM\r\r\nLM1234\r\n\r\nOK\r\n",
    "AT+CIMI": "AT+CIMI\r\r\n460011234567890\r\n\r\nOK\r\n",
    "AT+CPIN?": "AT+CPIN?\r\r\n+CPIN: READY\r\n\r\nOK\r\n",
    "AT+CREG?": "AT+CREG?\r\r\n+CREG: 0,1\r\n\r\nOK\r\n",
    "AT+CSQ": "AT+CSQ\r\r\n+CSQ: 23,99\r\n\r\nOK\r\n",
    "AT+CICCID": "AT+CICCID\r\r\n+ICCID: 89860012345678901234\r\n\r\nOK\r\n",
    "AT+CGSN": "AT+CGSN\r\r\n861234567890123\r\n\r\nOK\r\n",
}

DF_WITH_CARD = (
    "Filesystem           1K-blocks      Used Available Use% Mounted on\n"
    "/dev/root                51200     40960     10240  80% /\n"
    "/dev/mmcblk0p1        31154688    123456  31031232   0% /media/sdcard\n"
)


def answer_modem(sb, answers):
    """answers: {command: stdout or (stdout, exit status)}."""
    for cmd, ans in answers.items():
        out, status = ans if isinstance(ans, tuple) else (ans, 0)
        sb.set_answer("serial_atcmd", stdout=out, status=status, args=[cmd])


def heart_lines(board):
    return HEART.findall(board.received())


def wait_heart(board, n=1, timeout=30):
    return wait_for(lambda: len(heart_lines(board)) >= n and heart_lines(board), timeout, f"{n} HEART lines")


def test_heart_line_and_module_information_from_modem_and_card():
    with LinkhubRun(faketime=FAST, start=False) as run:
        answer_modem(run.sb, GOOD_MODEM)
        run.sb.set_answer("df", stdout=DF_WITH_CARD)
        run.start()
        lines = wait_heart(run.board, 3)
        # Card sizes (used|total), the signal of +CSQ: 23,99, NTRIP client idle.
        assert lines[0] == b"HEART,0,123456|31154688,23,1\r\n"
        assert set(lines) == {lines[0]}
        # Each cycle: df, then the seven queries in their order, one argument each.
        # (The storage thread's "df -h" is not the heartbeat's.)
        calls = [c for c in run.sb.calls()
                 if c.tool == "serial_atcmd" or (c.tool == "df" and c.args == [])]
        assert [c.args for c in calls[:16]] == ([[]] + [[q] for q in QUERIES]) * 2
        run.wait_log("module: MODEL LM1234 IMSI 460011234567890 SIM READY REG 1 "
                     "ICCID 89860012345678901234 IMEI 861234567890123")
        # Between two cycles lies the 9 s pause (0.9 s at x10): never less.
        df_times = [c.time for c in calls if c.tool == "df"]
        assert all(b - a >= 0.85 for a, b in zip(df_times, df_times[1:])), df_times

        # SIM pulled and a weaker signal: the next cycle reports both.
        answer_modem(run.sb, {"AT+CPIN?": "AT+CPIN?\r\r\n+CME ERROR: 10\r\n",
                              "AT+CSQ": "AT+CSQ\r\r\n+CSQ: 17,99\r\n\r\nOK\r\n",
                              "AT+CREG?": "AT+CREG?\r\r\n+CREG: 0,3\r\n\r\nOK\r\n"})
        run.board.wait_received(b"HEART,0,123456|31154688,17,1\r\n", timeout=30)
        run.wait_log("SIM Not inserted REG 3 ICCID 89860012345678901234")
        assert b"HEART" in run.log_text().encode()


def test_no_card_and_no_modem_gives_99_empty_sizes_and_signal_0():
    # Real df of a sandbox without a card; serial_atcmd not found (127).
    with LinkhubRun(faketime=FAST, sdcard=False, start=False) as run:
        run.sb.set_answer("serial_atcmd", status=127)
        run.start()
        lines = wait_heart(run.board, 2)
        assert lines[:2] == [b"HEART,99,|,0,1\r\n"] * 2


def test_real_df_with_card():
    with LinkhubRun(faketime=FAST, start=False) as run:
        answer_modem(run.sb, GOOD_MODEM)
        run.start()
        line = wait_heart(run.board)[0]
        # The 64 MiB card tmpfs in 1 KiB blocks.
        assert re.fullmatch(rb"HEART,0,\d+\|65536,23,1\r\n", line), line


BAD_MODEM = {
    # Truncated before the line end, garbage bytes, an overlong answer,
    # a plausible answer from a failing tool, NUL bytes, nothing at all.
    "AT+CGMM": "AT+CGMM\r\r\nLM12",
    "AT+CIMI": ("\xff\xfe\x00\x01\r\r\r\n\n\n" * 50, 0),
    "AT+CPIN?": ("AT+CPIN?\r\r\n" + "+CPIN: " + "R" * 20000 + "\r\n", 0),
    "AT+CREG?": ("AT+CREG?\r\r\n+CREG: 0,1\r\n\r\nOK\r\n", 1),
    "AT+CSQ": "AT+CSQ\r\r\n+CSQ: 99999999999999999999999,\x00\r\n",
    "AT+CICCID": "+ICCID: " + "8" * 5000,
    "AT+CGSN": "",
}


def test_bad_modem_answers_never_crash_and_give_defaults():
    with LinkhubRun(faketime=FAST, start=False) as run:
        answer_modem(run.sb, BAD_MODEM)
        run.sb.set_answer("df", stdout=DF_WITH_CARD)
        run.start()
        pid = run.linkhub_pid()
        lines = wait_heart(run.board, 3)
        assert lines[:3] == [b"HEART,0,123456|31154688,0,1\r\n"] * 3
        assert run.linkhub_pid() == pid
        # No value was taken from the bad answers; registration is -1.
        run.wait_log("module: MODEL  IMSI  SIM  REG -1 ICCID  IMEI \x1b[0m")
        assert "runtime error" not in run.app.output() and "AddressSanitizer" not in run.app.output()


def send_handled(run, line):
    """A board line with its checksum; waits until linkhub has taken it."""
    seen = f"DEV1:{line}*"
    before = run.log_text().count(seen)
    run.board.send_line(line, checksum=True)
    wait_for(lambda: run.log_text().count(seen) > before, 10, f"{line} handled")


def modem_queries(sb):
    return len(sb.calls("serial_atcmd"))


def test_vision_stream_silences_heart_lines_and_modem_queries():
    with LinkhubRun(faketime=FAST, start=False) as run:
        sb = run.sb
        answer_modem(sb, GOOD_MODEM)
        sb.set_answer("df", stdout=DF_WITH_CARD)
        run.start()
        wait_heart(run.board, 2)

        send_handled(run, "#SET,CAMERA,VISION.POWER,ON")
        # A cycle already past its check may still finish (one line, seven
        # queries); after that, several cycles (0.9 s each at x10) pass with
        # neither a HEART line nor a modem query.
        time.sleep(1.5)
        hearts, queries = len(heart_lines(run.board)), modem_queries(sb)
        time.sleep(4)
        assert (len(heart_lines(run.board)), modem_queries(sb)) == (hearts, queries)

        send_handled(run, "#SET,CAMERA,VISION.POWER,OFF")
        wait_heart(run.board, hearts + 2, timeout=10)
        assert modem_queries(sb) >= queries + 2 * len(QUERIES)
        assert heart_lines(run.board)[-1] == b"HEART,0,123456|31154688,23,1\r\n"


def closed_port(host):
    s = socket.socket()
    s.bind((host, 0))
    port = s.getsockname()[1]
    s.close()
    return port


def error_lines(run):
    """The heartbeat's error text (LTEInfo), as logged when it changes."""
    return re.findall(r"module: ERROR ([^\x1b\r\n]*)", run.log_text())


def test_error_text_and_ntrip_code_follow_a_failing_client_link():
    with LinkhubRun(faketime=FAST, start=False) as run:
        answer_modem(run.sb, GOOD_MODEM)
        run.sb.set_answer("df", stdout=DF_WITH_CARD)
        run.start()
        wait_heart(run.board, 1)
        assert error_lines(run) == []

        # Slot 0 configured to a port nobody listens on: its alarm bit is
        # set, and the next cycle's error text names the link.
        port = closed_port(run.sb.host_ip)
        send_handled(run, f"#SET,SOCKET1,TCP-CLIENT,{run.sb.host_ip},{port},,GNSS-TEXT")
        wait_for(lambda: error_lines(run) == ["TCPIP 1 error "], 10, "error text of slot 0")
        # The NTRIP client is idle throughout: code 1.
        n = len(heart_lines(run.board))
        lines = wait_heart(run.board, n + 2)
        assert lines[-2:] == [b"HEART,0,123456|31154688,23,1\r\n"] * 2

        # Slot off: the alarm clears and so does the error text.
        send_handled(run, "#SET,SOCKET1,OFF,,,,")
        try:
            wait_for(lambda: error_lines(run) == ["TCPIP 1 error ", ""], 10, "error text cleared")
        except TimeoutError:
            raise AssertionError(f"error texts logged: {error_lines(run)}") from None
