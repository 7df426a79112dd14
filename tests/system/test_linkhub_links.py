"""The TCP/UDP link slots and the vision server on the real binaries in the
sandbox, against real peers: client slots connect to listeners on the host
side of the sandbox's network, server slots and the vision server are
reached on the sandbox's address. The board simulator's stream feeds every
ring; each link must carry its source byte for byte."""

import random
import re
import time

import pytest

from link_peers import TcpConn, TcpListenerPeer, UdpPeer, wait_closed
from link_stream import UART_BYTES_PER_S, LinkStream, send_paced
from linkhub_run import LinkhubRun, app_built, linkhub_built, wait_for
from web_support import status

pytestmark = pytest.mark.skipif(not (linkhub_built() and app_built()),
                                reason="app and linkhub are not built")


@pytest.fixture(scope="module")
def run():
    with LinkhubRun() as r:
        r.board.wait_received(b"GET,GNSS.TIMEZONE\r\n\0", timeout=15)
        yield r


def log_count(run, text):
    return run.log_text().count(text)


def set_socket(run, slot, mode, ip="", rport="", lport="", data=""):
    """The board's SOCKETn reply; waits until linkhub has parsed it."""
    before = log_count(run, f"Parser:SOCKET:{slot},")
    run.board.send_line(f"#SET,SOCKET{slot + 1},{mode},{ip},{rport},{lport},{data}", checksum=True)
    wait_for(lambda: log_count(run, f"Parser:SOCKET:{slot},") > before, 10, f"SOCKET{slot + 1} parsed")


def set_line(run, line, parsed):
    before = log_count(run, parsed)
    run.board.send_line(line, checksum=True)
    wait_for(lambda: log_count(run, parsed) > before, 10, parsed)


def set_work_mode(run, mode):
    set_line(run, f"#SET,MODE,{mode}", "Parser:WorkMode:")


def alarm_mask(run):
    """The link alarm mask as last logged."""
    found = re.findall(r"link_alarm_mask:([0-9A-F]{2})", run.log_text())
    return int(found[-1], 16) if found else 0


def wait_alarm(run, bit, on, timeout=5):
    wait_for(lambda: bool(alarm_mask(run) >> bit & 1) == on, timeout, f"alarm bit {bit} {'set' if on else 'clear'}")


@pytest.fixture(autouse=True)
def slots_off(run):
    yield
    for slot in range(5):
        set_socket(run, slot, "OFF")
    set_work_mode(run, "ROVER")
    # Both timers of every slot have seen it off: nothing listens any more.
    wait_for(lambda: alarm_mask(run) == 0, 5, "all links off")
    time.sleep(1.2)


def stream(run, s, seconds, rate_hz=20, **kw):
    """A 20 Hz board: every 50 ms one cycle of lines."""
    for _ in range(int(seconds * rate_hz)):
        run.board.send(s.cycle(**kw))
        time.sleep(1 / rate_hz)


def host(run):
    return run.sb.host_ip


# Client layouts: slot -> (mode, data type, source it must carry).
CLIENT_LAYOUTS = [
    pytest.param({0: ("TCP-CLIENT", "HMPNT", "hmpnt"), 1: ("tcp-client", "INS-NAVI", "ins"),
                  2: ("TCP-CLIENT", "GNSS-DIFF", "diff"), 3: ("TCP-CLIENT", "GNSS-RAW", "raw"),
                  4: ("TCP-CLIENTX", "GNSS-TEXT", "board")}, id="tcp"),
    pytest.param({0: ("UDP-CLIENT", "GNSS-TEXT", "nmea"), 1: ("UDP-CLIENT", "gnss-diff", "diff"),
                  2: ("UDP-CLIENT", "INS-NAVI", "nmea"),   # slot 2 has no INS: the NMEA ring
                  3: ("UDP-CLIENT", "GNSS-TEXT", "nmea"), 4: ("UDP-CLIENT", "GNSS-RAW", "nmea")}, id="udp"),
]


@pytest.mark.parametrize("layout", CLIENT_LAYOUTS)
def test_client_slots_carry_their_source_byte_for_byte(run, layout):
    peers = {}
    connects = {slot: log_count(run, f"CLIENT_{slot} connected") for slot in layout}
    for slot, (mode, data, _) in layout.items():
        peer = UdpPeer(host(run)) if mode.upper().startswith("UDP") else TcpListenerPeer(host(run))
        peers[slot] = peer
        set_socket(run, slot, mode, host(run), peer.port, "", data)
    for slot in layout:
        wait_for(lambda: log_count(run, f"CLIENT_{slot} connected") > connects[slot], 5, f"slot {slot} connected")
    assert alarm_mask(run) == 0
    time.sleep(0.2)
    s = LinkStream(tag="c")
    stream(run, s, 6)
    for slot, (_, _, source) in layout.items():
        want = bytes(s.expected[source])
        peers[slot].wait_bytes(len(want), timeout=10)
        time.sleep(0.2)
        assert peers[slot].data() == want, f"slot {slot} ({source})"
    assert "Process_TCPIP_2 data type unknown:INS-NAVI,set default :GNSS-TEXT" in run.log_text() \
        or "UDP" not in layout[2][0]
    for p in peers.values():
        p.close()


def test_client_change_of_port_host_or_mode_reconnects_in_the_same_tick(run):
    a = TcpListenerPeer(host(run))
    b = TcpListenerPeer(host(run))
    u = UdpPeer(host(run))
    set_socket(run, 1, "TCP-CLIENT", host(run), a.port, "", "GNSS-TEXT")
    a.wait_conns(1)
    wait_alarm(run, 1, False)
    # Port change: the old connection closes and the new one is made at once.
    set_socket(run, 1, "TCP-CLIENT", host(run), b.port, "", "GNSS-TEXT")
    b.wait_conns(1, timeout=2)
    wait_closed(a.conns[0], 2)
    log = run.log_text()
    change = f"CLIENT change, Pre:tcp://{host(run)}:{a.port},Cur:tcp://{host(run)}:{b.port}"
    tail = log[log.index(change):]
    assert tail.index("CLIENT change, mg_close_conn") < tail.index("CLIENT is connecting")
    # Mode change to UDP: datagrams go to the UDP peer on the same port number.
    set_socket(run, 1, "UDP-CLIENT", host(run), u.port, "", "GNSS-TEXT")
    wait_closed(b.conns[0], 2)
    wait_for(lambda: log_count(run, "CLIENT_1 connected") >= 3, 3, "UDP connected")
    s = LinkStream(tag="m")
    stream(run, s, 1, kinds=("nmea",))
    u.wait_bytes(bytes(s.expected["nmea"]))
    # A text that is no mode: closed, alarm bit clear, URL kept.
    set_socket(run, 1, "NONE")
    run.wait_log("CLIENT connected, mg_close_conn")
    wait_alarm(run, 1, False)
    for p in (a, b, u):
        p.close()


def test_client_peer_that_returns_is_reconnected_within_a_second(run):
    peer = TcpListenerPeer(host(run))
    port = peer.port
    set_socket(run, 0, "TCP-CLIENT", host(run), port, "", "GNSS-TEXT")
    peer.wait_conns(1)
    wait_alarm(run, 0, False)
    peer.stop()
    wait_alarm(run, 0, True)          # peer gone: configured, no connection
    time.sleep(2.5)                   # a few refused attempts
    back = TcpListenerPeer(host(run), port)
    t0 = time.monotonic()
    back.wait_conns(1, timeout=5)
    assert time.monotonic() - t0 < 1.5
    wait_alarm(run, 0, False)
    s = LinkStream(tag="r")
    stream(run, s, 1, kinds=("nmea",))
    back.wait_bytes(bytes(s.expected["nmea"]))
    assert back.conns[0].data() == bytes(s.expected["nmea"])
    back.close()


def slot_traffic(run, slot):
    link = status(run.sb)["links"][slot]
    return link["connected"], link["bytes_sent"]


def test_status_route_follows_a_client_slot_peer_and_a_server_slot_peer(run):
    # Client slot 2: unreachable peer -> known and not connected; peer up ->
    # connected with the bytes it was sent; peer gone -> not connected.
    probe = TcpListenerPeer(host(run))
    port = probe.port
    probe.close()
    set_socket(run, 2, "TCP-CLIENT", host(run), port, "", "GNSS-TEXT")
    # (its bytes may still be those of an earlier test's connection)
    wait_for(lambda: slot_traffic(run, 2)[0] is False, 5, "slot 2 known, not connected")
    peer = TcpListenerPeer(host(run), port)
    peer.wait_conns(1)
    wait_for(lambda: slot_traffic(run, 2)[0] is True, 5, "slot 2 connected")
    s = LinkStream(tag="t")
    stream(run, s, 1, kinds=("nmea",))
    peer.wait_bytes(len(s.expected["nmea"]))
    first = wait_for(lambda: (lambda t: t[1] if t[1] == len(peer.data()) else None)(slot_traffic(run, 2)),
                     5, "bytes sent = bytes the peer got")
    stream(run, s, 1, kinds=("nmea",))
    peer.wait_bytes(len(s.expected["nmea"]))
    wait_for(lambda: slot_traffic(run, 2)[1] == len(peer.data()) > first, 5, "bytes sent rising")
    peer.stop()
    wait_for(lambda: slot_traffic(run, 2)[0] is False, 5, "slot 2 not connected")
    assert slot_traffic(run, 2)[1] == len(peer.data())   # the lost connection's count stays readable
    # A new connection counts from 0.
    back = TcpListenerPeer(host(run), port)
    back.wait_conns(1)
    wait_for(lambda: slot_traffic(run, 2) == (True, 0), 5, "reconnected, counting afresh")
    back.close()

    # Server slot 3: connected while at least one peer is served.
    set_work_mode(run, "ROVER")
    set_socket(run, 3, "TCP-SERVER", "", "", 9107, "")
    wait_for(lambda: slot_traffic(run, 3) == (False, 0), 5, "slot 3 listening afresh, no peer")
    a = TcpConn.connect(run.sb.ip, 9107)
    b = TcpConn.connect(run.sb.ip, 9107)
    wait_for(lambda: slot_traffic(run, 3)[0] is True, 5, "slot 3 connected")
    s = LinkStream(tag="u")
    stream(run, s, 1, kinds=("nmea",))
    for p in (a, b):
        p.wait_bytes(len(s.expected["nmea"]))
    wait_for(lambda: slot_traffic(run, 3)[1] == len(a.data()) + len(b.data()), 5, "both peers' bytes counted")
    a.close()
    run.wait_log("SERVER_3 disconnected")
    assert slot_traffic(run, 3)[0] is True              # b is still served
    b.close()
    wait_for(lambda: slot_traffic(run, 3)[0] is False, 5, "no peer left")
    # Switched off: no link, no figures.
    set_socket(run, 2, "OFF")
    set_socket(run, 3, "OFF")
    assert status(run.sb)["links"][2]["connected"] is None
    assert status(run.sb)["links"][3]["bytes_sent"] is None


def test_client_slot4_peer_reaches_the_board_except_in_direct_link_mode(run):
    peer = TcpListenerPeer(host(run))
    set_socket(run, 4, "TCP-CLIENT", host(run), peer.port, "", "GNSS-TEXT")
    peer.wait_conns(1)
    conn = peer.conns[0]
    conn.send(b"#UNLOG,from-slot-4\r\n")
    run.board.wait_received(b"#UNLOG,from-slot-4\r\n")
    # Slots 0..3 never pass their peer's bytes on.
    other = TcpListenerPeer(host(run))
    set_socket(run, 2, "TCP-CLIENT", host(run), other.port, "", "GNSS-TEXT")
    other.wait_conns(1)
    other.conns[0].send(b"from-slot-2-never\r\n")
    run.wait_log("CLIENT_2 got data: from-slot-2-never")
    run.board.send(b"#SIC,,set,device.directlink\r\n")
    wait_for(lambda: "SIC:" in run.log_text(), 10, "SIC line handled")
    conn.send(b"during-direct-link\r\n")
    run.wait_log("is_can_send_usart_data: directlink mode, not allow send usart data")
    run.board.send(b"$PKRM,HELLO\r\n")
    wait_for(lambda: "PKRM:$PKRM,HELLO" in run.log_text(), 10, "direct link ended")
    conn.send(b"after-direct-link\r\n")
    run.board.wait_received(b"after-direct-link\r\n")
    got = run.board.received()
    assert b"during-direct-link" not in got and b"from-slot-2-never" not in got
    peer.close()
    other.close()


# ------------------------------------------------------------------ servers

def test_server_slots_send_by_work_mode_and_take_differential_source_bytes(run):
    set_line(run, "#SET,DIFFERENTIALSOURCE,socket2", "Parser:DIFFERENTIALSOURCE:")
    set_work_mode(run, "ROVER")
    ports = {0: 9100, 1: 9101, 2: 9102, 3: 9103}
    for slot, port in ports.items():
        set_socket(run, slot, "TCP-SERER" if slot == 2 else "TCP-SERVER", "", "", port, "GNSS-RAW")
    peers = {slot: TcpConn.connect(run.sb.ip, port) for slot, port in ports.items()}
    wait_for(lambda: log_count(run, "accepted a connection") >= 4, 5, "accepts")
    s = LinkStream(tag="v")
    stream(run, s, 2)
    for slot, p in peers.items():
        p.wait_bytes(len(s.expected["nmea"]))
        assert p.data() == bytes(s.expected["nmea"]), slot
    # BASE: the correction ring, from where it stands.
    set_work_mode(run, "BASE")
    for p in peers.values():
        p.clear()
    s2 = LinkStream(tag="w")
    stream(run, s2, 2)
    for slot, p in peers.items():
        p.wait_bytes(len(s2.expected["diff"]))
        assert p.data() == bytes(s2.expected["diff"]), slot
    # Any other mode: nothing.
    set_work_mode(run, "STATIC")
    time.sleep(0.3)
    for p in peers.values():
        p.clear()
    stream(run, LinkStream(tag="x"), 1)
    time.sleep(0.5)
    assert all(p.data() == b"" for p in peers.values())
    # Only slot 1 (SOCKET2, any case) passes its peer's bytes to the board.
    for slot, p in peers.items():
        p.send(f"#UNLOG,server-peer-{slot}\r\n".encode())
    run.board.wait_received(b"#UNLOG,server-peer-1\r\n")
    time.sleep(0.5)
    got = run.board.received()
    assert all(f"server-peer-{n}".encode() not in got for n in (0, 2, 3))
    for p in peers.values():
        p.close()
    set_line(run, "#SET,DIFFERENTIALSOURCE,NONE", "Parser:DIFFERENTIALSOURCE:")


@pytest.mark.parametrize("work_mode", ["ROVER", "BASE", "STATIC"])
def test_server_slot4_is_a_two_way_bridge_in_every_work_mode(run, work_mode):
    set_work_mode(run, work_mode)
    set_socket(run, 4, "TCP-SERVER", "", "", 9104, "HMPNT")
    p = TcpConn.connect(run.sb.ip, 9104)
    run.wait_log("SERVER_4 accepted a connection")
    time.sleep(0.2)
    s = LinkStream(tag="b")
    stream(run, s, 1)
    p.wait_bytes(len(s.expected["board"]))
    assert p.data() == bytes(s.expected["board"])
    p.send(f"#UNLOG,bridge-{work_mode}\r\n".encode())
    run.board.wait_received(f"#UNLOG,bridge-{work_mode}\r\n".encode())
    p.close()


def test_server_peers_each_get_the_whole_stream_and_a_close_stops_no_other(run):
    set_work_mode(run, "ROVER")
    set_socket(run, 3, "TCP-SERVER", "", "", 9105, "")
    a = TcpConn.connect(run.sb.ip, 9105)
    b = TcpConn.connect(run.sb.ip, 9105)
    wait_for(lambda: log_count(run, "SERVER_3 accepted a connection") >= 2, 5, "two accepts")
    time.sleep(0.2)
    s = LinkStream(tag="p")
    stream(run, s, 2, kinds=("nmea",))
    want = bytes(s.expected["nmea"])
    for p in (a, b):
        p.wait_bytes(len(want))
        assert p.data() == want
    a.close()
    run.wait_log("SERVER_3 disconnected")
    b.clear()
    s2 = LinkStream(tag="q")
    stream(run, s2, 1, kinds=("nmea",))
    b.wait_bytes(len(s2.expected["nmea"]))
    assert b.data() == bytes(s2.expected["nmea"])
    b.close()


def test_server_mode_or_port_change_reopens_the_listener_in_the_same_tick(run):
    set_work_mode(run, "ROVER")
    set_socket(run, 0, "TCP-SERVER", "", "", 9106, "")
    old = TcpConn.connect(run.sb.ip, 9106)
    run.wait_log("SERVER_0 accepted a connection")
    set_socket(run, 0, "", "", "", 9107, "")
    new = TcpConn.connect(run.sb.ip, 9107, timeout=1.5)
    log = run.log_text()
    tail = log[log.rindex("SERVER_0 change, Pre:tcp://0.0.0.0:9106,Cur:tcp://0.0.0.0:9107"):]
    assert tail.index("SERVER_0 change, mg_close_conn") < tail.index("SERVER_0 is connecting")
    # The old listener is gone; its accepted peer is still served.
    with pytest.raises(TimeoutError):
        TcpConn.connect(run.sb.ip, 9106, timeout=0.5)
    time.sleep(0.2)
    s = LinkStream(tag="o")
    stream(run, s, 1, kinds=("nmea",))
    for p in (old, new):
        p.wait_bytes(len(s.expected["nmea"]))
    # TCP to UDP on the same port: the UDP listener answers whoever sends.
    set_socket(run, 0, "udp-server", "", "", 9107, "")
    run.wait_log("SERVER_0 change, Pre:tcp://0.0.0.0:9107,Cur:udp://0.0.0.0:9107")
    u1, u2 = UdpPeer(run.sb.host_ip), UdpPeer(run.sb.host_ip)
    time.sleep(0.3)
    u1.send_to(b"hello-1", (run.sb.ip, 9107))
    time.sleep(0.3)
    s2 = LinkStream(tag="u")
    stream(run, s2, 1, kinds=("nmea",))
    u1.wait_bytes(len(s2.expected["nmea"]))
    assert u1.data() == bytes(s2.expected["nmea"])
    u2.send_to(b"hello-2", (run.sb.ip, 9107))
    time.sleep(0.3)
    n1 = len(u1.data())
    s3 = LinkStream(tag="t")
    stream(run, s3, 1, kinds=("nmea",))
    u2.wait_bytes(len(s3.expected["nmea"]))
    assert u2.data() == bytes(s3.expected["nmea"])
    u1.wait_bytes(n1 + len(s3.expected["nmea"]))
    assert u1.data()[n1:] == bytes(s3.expected["nmea"])   # a second sender cuts off no one
    for p in (old, new, u1, u2):
        p.close()


def test_udp_server_serves_every_sender_and_a_newcomer_cuts_off_no_one(run):
    # The first peer sends one datagram; eight others then send one every
    # second while the board streams. The first peer gets every byte from
    # its datagram on; the set of served senders holds eight, so the last
    # newcomer is not served, and nobody already served is pushed out.
    set_work_mode(run, "ROVER")
    opened = log_count(run, "SERVER_1 is listening")
    set_socket(run, 1, "UDP-SERVER", "", "", 9108, "")
    wait_for(lambda: log_count(run, "SERVER_1 is listening") > opened, 5, "UDP listener")
    first = UdpPeer(run.sb.host_ip)
    others = [UdpPeer(run.sb.host_ip) for _ in range(8)]
    first.send_to(b"hello", (run.sb.ip, 9108))
    wait_for(lambda: status(run.sb)["links"][1]["connected"], 5, "first UDP peer served")
    s = LinkStream(tag="h")
    for second in range(6):
        for o in others:
            o.send_to(b"me too", (run.sb.ip, 9108))
        stream(run, s, 1, kinds=("nmea",))
    want = bytes(s.expected["nmea"])
    first.wait_bytes(len(want))
    time.sleep(0.3)
    assert first.data() == want, f"{len(first.data())} of {len(want)} bytes"
    for o in others[:7]:
        assert o.data() and want.endswith(o.data()), "a newcomer gets the stream from its first datagram on"
    assert others[7].data() == b""
    assert "SERVER_1: 8 UDP peers served already" in run.log_text()
    for p in [first, *others]:
        p.close()


def test_vision_server_sends_only_vision_lines_to_every_peer(run):
    a = TcpConn.connect(run.sb.ip, 8083)
    b = TcpConn.connect(run.sb.ip, 8083)
    wait_for(lambda: log_count(run, "tcp_vision accepted a connection") >= 2, 5, "vision accepts")
    time.sleep(0.2)
    s = LinkStream(tag="e")
    stream(run, s, 2)
    want = bytes(s.expected["vision"])
    for p in (a, b):
        p.wait_bytes(len(want))
        assert p.data() == want
    a.send(b"$PKRM,VISION,never-to-board\r\n")
    time.sleep(0.5)
    assert b"never-to-board" not in run.board.received()
    a.close()
    b.close()


# ------------------------------------------------------ full rate, bad input

def linkhub_pid(run):
    return run.linkhub_pid()


# The largest ring a link reads: the correction and raw rings (the board's
# receive ring holds 20448 bytes).
RING_BYTES = 20480

# Every active slot at once, each on its own source; a slot is either a
# client or a server, so the two layouts cover every source and both sides.
FULL_RATE_LAYOUTS = [
    pytest.param({0: ("TCP-CLIENT", "HMPNT", "hmpnt"), 1: ("UDP-CLIENT", "INS-NAVI", "ins"),
                  2: ("TCP-CLIENT", "GNSS-DIFF", "diff"), 3: ("TCP-CLIENT", "GNSS-RAW", "raw"),
                  4: ("TCP-CLIENT", "GNSS-TEXT", "board")}, id="clients"),
    pytest.param({0: ("TCP-SERVER", "", "nmea"), 1: ("UDP-SERVER", "", "nmea"),
                  2: ("TCP-SERVER", "", "nmea"), 3: ("TCP-SERVER", "", "nmea"),
                  4: ("TCP-SERVER", "", "board")}, id="servers"),
]


def open_layout(run, layout, base_port):
    """Configures the slots and returns {slot: [peers]} once all are connected."""
    peers = {}
    connects = {slot: log_count(run, f"CLIENT_{slot} connected") for slot in layout}
    for slot, (mode, data, _) in layout.items():
        udp = mode.startswith("UDP")
        if mode.endswith("CLIENT"):
            p = UdpPeer(host(run)) if udp else TcpListenerPeer(host(run))
            set_socket(run, slot, mode, host(run), p.port, "", data)
            peers[slot] = [p]
        else:
            set_socket(run, slot, mode, "", "", base_port + slot, data)
    for slot, (mode, _, _) in layout.items():
        if mode.endswith("CLIENT"):
            wait_for(lambda: log_count(run, f"CLIENT_{slot} connected") > connects[slot], 5, f"slot {slot}")
        elif mode.startswith("UDP"):
            u = UdpPeer(run.sb.host_ip)
            wait_for(lambda: f"SERVER_{slot} is listening" in run.log_text(), 5, "UDP listener")
            u.send_to(b"hello", (run.sb.ip, base_port + slot))
            peers[slot] = [u]
        else:
            # Two peers on each TCP server slot: each must get the whole stream.
            peers[slot] = [TcpConn.connect(run.sb.ip, base_port + slot, rcvbuf=4 << 20) for _ in range(2)]
    wait_for(lambda: all(tcpish_ready(run, slot, layout) for slot in layout), 5, "peers served")
    return peers


def tcpish_ready(run, slot, layout):
    mode = layout[slot][0]
    if mode.endswith("CLIENT"):
        return True
    want = 1 if mode.startswith("UDP") else 2
    return run.log_text().count(f"SERVER_{slot} accepted a connection") >= want or mode.startswith("UDP")


@pytest.mark.parametrize("layout", FULL_RATE_LAYOUTS)
def test_every_active_slot_is_byte_exact_at_the_full_uart_rate(run, layout):
    set_work_mode(run, "ROVER")
    peers = open_layout(run, layout, 9300)
    vision = TcpConn.connect(run.sb.ip, 8083, rcvbuf=4 << 20)
    time.sleep(0.5)
    s = LinkStream(tag="f", payload=64)
    data = s.chunk(460800 // 10 * 12)      # 12 s at 460800 baud
    t0 = time.monotonic()
    send_paced(run.board, data)
    elapsed = time.monotonic() - t0
    assert elapsed < 14, f"the board simulator fell behind ({elapsed:.1f} s)"
    checks = [(f"slot {slot}", p, layout[slot][2]) for slot, ps in peers.items() for p in ps]
    checks.append(("vision", vision, "vision"))
    for what, p, source in checks:
        want = bytes(s.expected[source])
        # A slot keeps its read position while it is off, so a peer may first
        # get what its ring took since the slot's last use (at most a ring,
        # older than this stream); after it, the whole stream, byte for byte.
        try:
            wait_for(lambda: p.data().endswith(want) or len(p.data()) > len(want) + RING_BYTES, 15, what)
        except TimeoutError:
            pass
        got = p.data()
        older = len(got) - len(want)
        assert got.endswith(want) and older <= RING_BYTES, \
            f"{what} ({source}): {len(got)} bytes, the stream's {len(want)} not whole at the end"
    for ps in peers.values():
        for p in ps:
            p.close()
    vision.close()


def test_garbage_and_vanishing_peers_disturb_no_link(run):
    import socket
    import struct
    set_work_mode(run, "ROVER")
    pid = linkhub_pid(run)
    bridge = TcpListenerPeer(host(run))
    set_socket(run, 4, "TCP-CLIENT", host(run), bridge.port, "", "GNSS-TEXT")
    rude = TcpListenerPeer(host(run))
    set_socket(run, 0, "TCP-CLIENT", host(run), rude.port, "", "GNSS-TEXT")
    set_socket(run, 1, "TCP-SERVER", "", "", 9401, "")
    set_socket(run, 2, "UDP-SERVER", "", "", 9402, "")
    bridge.wait_conns(1)
    rude.wait_conns(1)
    good = TcpConn.connect(run.sb.ip, 9401)
    time.sleep(0.3)
    rng = random.Random(7)
    s = LinkStream(tag="g")
    for i in range(40):
        run.board.send(s.cycle(kinds=("nmea",)))
        junk = bytes(rng.getrandbits(8) for _ in range(rng.randrange(1, 3000)))
        # Garbage from a client slot's peer (0..3 only log it), a server
        # peer, a UDP sender and the vision port.
        rude.conns[-1].send(junk)
        g = TcpConn.connect(run.sb.ip, 9401, read=False)
        g.send(junk)
        if i % 2:
            # Vanish with a reset instead of a close.
            g.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        g.sock.close()
        v = TcpConn.connect(run.sb.ip, 8083, read=False)
        v.send(junk)
        v.sock.close()
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as u:
            u.sendto(junk[:1400], (run.sb.ip, 9402))
        time.sleep(0.05)
    want = bytes(s.expected["nmea"])
    good.wait_bytes(len(want))
    assert good.data() == want
    # The bridge's peer sent nothing; only the board's bytes reach it, whole.
    bridge.wait_bytes(len(s.expected["board"]))
    assert bridge.data().endswith(bytes(s.expected["board"]))
    assert linkhub_pid(run) == pid
    # The peers that came and went are forgotten: a hundred more leave the
    # loop as responsive as before.
    for _ in range(100):
        c = socket.create_connection((run.sb.ip, 9401))
        c.close()
    s2 = LinkStream(tag="h")
    stream(run, s2, 0.5, kinds=("nmea",))
    good.wait_bytes(len(want) + len(s2.expected["nmea"]))
    assert good.data() == want + bytes(s2.expected["nmea"])
    assert linkhub_pid(run) == pid
    for p in (bridge, rude, good):
        p.close()


def test_a_peer_that_never_reads_is_closed_at_its_bound_and_delays_no_other(run):
    set_socket(run, 4, "TCP-SERVER", "", "", 9404, "")
    stalled = TcpConn.connect(run.sb.ip, 9404, read=False, rcvbuf=4096)
    reader = TcpConn.connect(run.sb.ip, 9404, rcvbuf=4 << 20)
    wait_for(lambda: log_count(run, "SERVER_4 accepted a connection") >= 2, 5, "two peers")
    time.sleep(0.2)
    # The UART's full rate (a board can send no faster; above it the receive
    # segment's 444 ms are all a busy machine leaves the daemon): the stream
    # goes on until the stalled peer is dropped, then a little more, which
    # the reader must still get whole.
    rng = random.Random(3)
    data = bytearray()
    deadline = time.monotonic() + 60
    while "SERVER_4: peer reads too slowly" not in run.log_text():
        assert time.monotonic() < deadline, "the stalled peer was never dropped"
        piece = bytes(rng.getrandbits(8) for _ in range(250_000))
        send_paced(run.board, piece, rate=UART_BYTES_PER_S)
        data += piece
    tail = bytes(rng.getrandbits(8) for _ in range(120_000))
    send_paced(run.board, tail, rate=UART_BYTES_PER_S)
    data = bytes(data + tail)
    try:
        reader.wait_bytes(len(data), timeout=15)
    except TimeoutError:
        pass
    got = reader.data()
    n = next((i for i in range(min(len(got), len(data))) if got[i] != data[i]), None)
    assert got == data, f"{len(got)} of {len(data)} bytes, first difference at {n}"
    # The stalled peer finds its stream ended: what linkhub had written, then EOF.
    stalled.sock.settimeout(10)
    got = 0
    while True:
        d = stalled.sock.recv(65536)
        if not d:
            break
        got += len(d)
    assert 0 < got < len(data)
    stalled.close()
    reader.close()
