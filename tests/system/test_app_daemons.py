"""app's threads on the real binary, run under libfaketime's speed-up: the
watchdog that keeps linkhub running, the network check with its radio
cycle, and the Wi-Fi start-up."""

import threading
import time

import pytest

from app_support import config_image, start_app
from linkhub_run import LinkhubRun, wait_for
from ntrip_peers import Str2strCaster, board_profile, numbered_frame, start_rover_logged_in

SSID = "SN20260001"


def calls_of(sb, *tools):
    return [c for c in sb.calls() if c.tool in tools]


# linkhub's stand-in: the ninth start stays up, every other one ends at once.
NINTH_STAYS = r"""
n=$(cat /tmp/linkhub_n 2>/dev/null || echo 0)
n=$((n + 1))
echo $n > /tmp/linkhub_n
[ $n -eq 9 ] && sleep 100000
exit 0
"""


def test_watchdog_starts_linkhub_reboots_at_sixth_miss_and_counts_only_consecutive(
        make_sandbox, make_board):
    # 5 s pauses between misses, 60 s after a find; ten times faster here.
    # Each check is one "pidof linkhub" (logged in order with "reboot"; the
    # linkhub starts run in the background and may log a little later, but
    # each before the next check, 0.5 s on).
    sb, _, app = start_app(make_sandbox, make_board, config_image(SSID.encode()),
                           faketime="+0 x10",
                           prepare=lambda sb: sb.set_answer("/bin/linkhub", script=NINTH_STAYS))
    sb.wait_calls("reboot", 1, timeout=30)
    sb.wait_calls("/bin/linkhub", 9, timeout=30)
    deadline = time.monotonic() + 10
    while not sb.pids("linkhub"):
        assert time.monotonic() < deadline
        time.sleep(0.05)
    # A check finds it and waits 60 s (6 s here): kill it in that pause.
    # (Under load the test may see linkhub only after that check: then it
    # waits for the next one, which finds it too.)
    sb.wait_calls("pidof", len(sb.calls("pidof")) + 1, timeout=30)
    time.sleep(1.0)
    before_kill = calls_of(sb, "pidof", "reboot", "/bin/linkhub")
    sb.run(["killall", "linkhub"], check=True)

    sb.wait_calls("reboot", 2, timeout=60)
    seq = [c.tool for c in calls_of(sb, "pidof", "reboot")]
    reboots = [i for i, t in enumerate(seq) if t == "reboot"]
    checks_before = [seq[:i].count("pidof") for i in reboots]
    # The checks after the ninth start and before the kill found linkhub
    # (the last of them is the find that matters); all others missed.
    tools = [c.tool for c in before_kill]
    ninth_start = [i for i, t in enumerate(tools) if t == "/bin/linkhub"][8]
    last_find = tools.count("pidof")
    finds = tools[ninth_start:].count("pidof")
    assert finds >= 1, tools
    # First reboot at the sixth miss; the find restarted the count, so the
    # second comes at the sixth fresh miss after it (check 16 when check 10
    # was the only find), not at the twelfth miss in all.
    assert checks_before[:2] == [6, last_find + 6], (seq, finds)
    assert all(c.args == ["linkhub"] for c in sb.calls("pidof"))
    assert sb.calls("reboot")[0].args == []
    # (each miss started linkhub in the background: the last start may be
    # logged just after the reboot that followed it)
    sb.wait_calls("/bin/linkhub", 15, timeout=10)
    assert app.poll() is None


PING_PLAN_SCRIPT = r"""
n=$(cat /tmp/ping_n 2>/dev/null || echo 0)
n=$((n + 1))
echo $n > /tmp/ping_n
st=$(sed -n "${n}p" /tmp/ping_plan)
exit ${st:-1}
"""


def test_three_failed_passes_cycle_the_radio_and_a_good_ping_resets(make_sandbox, make_board):
    # Exit status of each ping in call order, three pings per pass.
    plan = (["1"] * 3 * 4          # passes 1-4 fail: the radio cycles after 3 and 4
            + ["1", "0", "1"]      # pass 5: one answer resets the count
            + ["1"] * 3 * 3)       # passes 6-8 fail: the next cycle only after 8
    def prepare(sb):
        sb.write_file("/tmp/ping_plan", "\n".join(plan) + "\n")
        sb.set_answer("ping", status=1, script=PING_PLAN_SCRIPT)

    sb, _, app = start_app(make_sandbox, make_board, config_image(SSID.encode()),
                           faketime="+0 x100", prepare=prepare)
    sb.wait_calls("serial_atcmd", 6, timeout=60)
    seq = calls_of(sb, "ping", "serial_atcmd")
    pings_before = []
    n = 0
    for c in seq:
        if c.tool == "ping":
            n += 1
            assert c.args[:2] == ["-c", "1"]
        elif c.args == ["AT+CFUN=0"]:
            pings_before.append(n)
    assert pings_before[:3] == [9, 12, 24], [(c.tool, c.args) for c in seq]
    at = [c.args for c in seq if c.tool == "serial_atcmd"][:6]
    assert at == [["AT+CFUN=0"], ["AT+CFUN=1"]] * 3
    targets = [c.args[2] for c in seq if c.tool == "ping"][:3]
    assert targets[:2] == ["8.8.8.8", "114.114.114.114"] and targets[2]
    assert app.poll() is None


W24 = "Module only support 2.4G WiFi, set 2.4G mode\r"
W5 = "Module support 5G WiFi, set 5G only mode\r"


def set_24(ssid=SSID):
    return [["set", f"wireless.AP0_2G_if.ssid={ssid}"], ["set", "wireless.AP0_2G_if.encryption=none"],
            ["set", "wireless.AP0_2G.channel=0"], ["set", "wireless.AP0_2G.disabled=0"],
            ["commit", "wireless"]]


SET_5 = [["set", f"wireless.AP0_5G_if.ssid={SSID}"], ["set", "wireless.AP0_2G.disabled=1"],
         ["set", "wireless.AP0_5G.disabled=0"], ["set", "wireless.AP0_5G.onscan=0"],
         ["set", "wireless.AP0_5G.htmode=HT40"], ["set", "wireless.AP0_5G_if.encryption=none"],
         ["delete", "wireless.AP0_5G_if.key"], ["delete", "wireless.AP0_5G_if.wpa_group_rekey"],
         ["delete", "wireless.AP0_5G_if.wpa_group_rekeyc"], ["commit", "wireless"]]
GOOD_24 = {"wireless.AP0_2G.disabled": "0", "wireless.AP0_2G_if.ssid": SSID,
           "wireless.AP0_2G_if.encryption": "none", "wireless.AP0_2G.channel": "0"}
HAS_5 = {"wireless.AP0_5G": "wifi-device"}
GOOD_5 = {**HAS_5, "wireless.AP0_5G.disabled": "0", "wireless.AP0_2G_if.ssid": SSID,
          "wireless.AP0_5G_if.ssid": SSID}
DIS_24 = {"wireless.AP0_2G.disabled": "1"}
NASTY = "A'B; reboot"

# name: (uci get answers, config file image, SSID app must use, uci changes, message)
WIFI_CASES = {
    "2.4 disabled": (DIS_24, config_image(SSID.encode()), SSID, set_24(), W24),
    "2.4 other channel": ({**GOOD_24, "wireless.AP0_2G.channel": "11"},
                          config_image(SSID.encode()), SSID, set_24(), W24),
    "2.4 nothing readable": ({}, config_image(SSID.encode()), SSID, [], W24),
    "2.4 already right": (GOOD_24, config_image(SSID.encode()), SSID, [], W24),
    "2.4 ssid quoted for the shell": (DIS_24, config_image(NASTY.encode()), NASTY, set_24(NASTY), W24),
    "2.4 short file": (DIS_24, config_image(b"SHORT1", size=40), "SHORT1", set_24("SHORT1"), W24),
    "2.4 unterminated serial": (DIS_24, config_image(b"ABCDEFGHIJKLMNOPQRST"), "ABCDEFGHIJKLMNO",
                                set_24("ABCDEFGHIJKLMNO"), W24),
    "5 disabled": ({**HAS_5, "wireless.AP0_5G.disabled": "1"}, config_image(SSID.encode()), SSID,
                   SET_5, W5),
    "5 other 2.4 ssid": ({**GOOD_5, "wireless.AP0_2G_if.ssid": "OLD"}, config_image(SSID.encode()),
                         SSID, SET_5, W5),
    "5 already right": (GOOD_5, config_image(SSID.encode()), SSID, [], W5),
    "5 ssid not letters and digits": ({**HAS_5, "wireless.AP0_5G.disabled": "1"},
                                      config_image(b"SN-2026"), "SN-2026", [], W5),
}


@pytest.mark.parametrize("case", list(WIFI_CASES))
def test_wifi_start_up(make_sandbox, make_board, case):
    options, config, ssid, changes, message = WIFI_CASES[case]

    def prepare(sb):
        sb.set_answer("/bin/linkhub", script="sleep 100000")   # no watchdog reboots here
        sb.set_answer("uci", "", 1, args=["get"])        # unreadable unless listed
        for opt, value in options.items():
            sb.set_answer("uci", value + "\n", 0, args=["get", opt])

    sb, _, app = start_app(make_sandbox, make_board, config, faketime="+0 x10", prepare=prepare)
    out = app.wait_output(r"WiFi SSID-:(.*)\n", timeout=30)
    assert out.group(1) == ssid
    assert message in app.output()
    assert [c.args for c in sb.calls("uci") if c.args[0] != "get"] == changes
    assert [c.args for c in sb.calls("wifi")] == ([["reload"]] if changes else [])
    assert sb.calls("reboot") == []


def test_wifi_waits_for_a_config_with_an_ssid(make_sandbox, make_board):
    sb, _, app = start_app(make_sandbox, make_board, None, faketime="+0 x10")
    app.wait_output("open file error")
    sb.write_file("/usrdata/config.ini", config_image(b""))     # no SSID yet: keeps waiting
    time.sleep(1.5)
    assert "WiFi SSID-:" not in app.output()
    sb.write_file("/usrdata/config.ini", config_image(b"LATE1"))
    assert app.wait_output(r"WiFi SSID-:(.*)\n", timeout=30).group(1) == "LATE1"


def test_a_crashed_linkhub_is_started_again_at_once_and_corrections_flow_again():
    # linkhub killed while the rover streams: app notices the end of the
    # process it watches at once (the 60 s check would leave the rover
    # without corrections for up to a minute) and starts linkhub again,
    # which logs in anew. The corrections fed after the kill reach the board.
    with LinkhubRun(start=False, profile=board_profile()) as run:
        caster = Str2strCaster(run.sb).start()
        stop = threading.Event()
        try:
            start_rover_logged_in(run, caster)
            old = run.linkhub_pid()
            fed = []            # (time fed, frame), one frame every 100 ms

            def feed():
                n = 0
                while not stop.is_set():
                    f = numbered_frame(n)
                    fed.append((time.monotonic(), f))
                    try:
                        caster.feeder.sendall(f)
                    except OSError:
                        return
                    n += 1
                    time.sleep(0.1)

            threading.Thread(target=feed, daemon=True).start()
            wait_for(lambda: fed and fed[0][1] in run.board.received(), 10, "corrections before the kill")
            # The check after the start (5 s later) has found linkhub: the
            # next one would come only 60 s later.
            wait_for(lambda: [c.args for c in run.sb.calls("pidof")].count(["linkhub"]) >= 2, 15,
                     "the watchdog's second check")
            run.sb.run(["kill", "-9", str(old)], check=True)
            killed = time.monotonic()

            def first_after_kill():
                got = run.board.received()
                return next((t for t, f in list(fed) if t > killed and f in got), None)

            wait_for(lambda: run.linkhub_pid() not in (None, old), 20, "linkhub started again")
            restarted = time.monotonic()
            wait_for(first_after_kill, 30, "a correction fed after the kill at the board")
            arrived = time.monotonic()
            print(f"linkhub running again {restarted - killed:.1f} s after the kill, "
                  f"first correction at the board {arrived - killed:.1f} s after it")
            assert run.app.poll() is None
        finally:
            stop.set()
            caster.stop()

