"""The upload of the board's corrections to the module's own caster (port
8000 of the sandbox) by the real linkhub: the SOURCE login, both uploads
(local caster and the NTRIP client's remote caster) at once from their own
cursors, a new login when the caster mountpoint changes, the stop when the
work mode leaves BASE, and a caster that never acknowledges."""

import time

import pytest

import command_record as rec
from linkhub_run import LinkhubRun, app_built, linkhub_built, wait_for
from ntrip_peers import RawCaster, SourceCaster, board_corrections, board_profile, keep_source_upload, rover_image
from web_support import status

pytestmark = pytest.mark.skipif(not (linkhub_built() and app_built()),
                                reason="app and linkhub are not built")

RTCM_FILE = "/work/shared/data/rtcm/GMSD7_20121014.rtcm3"
AGENT = b"Source-Agent: NTRIP NV_Q52XX-V1_0_0-260129.NV2024144001\r\n\r\n"


def base_image(host, port, caster_enable=1, caster_mount="MP1"):
    img = bytearray(rover_image(host, port, cred="user:secret", work_mode=2))
    rec.put(img, "CasterEnable", caster_enable)
    rec.put(img, "CasterMountPoint", caster_mount)
    return bytes(img)


def base_profile(caster_enable=1, caster_mount="MP1"):
    """The board's answers: BASE, and the caster setting (the board is asked
    for it at start-up)."""
    p = board_profile("BASE")
    p["GET,NTRIPCASTER"] = f"#GET,NTRIPCASTER,{'ENABLE' if caster_enable else 'DISABLE'},2101,{caster_mount}"
    return p


def remote_caster(sb, received):
    """The NTRIP client's remote caster: accepts the SOURCE login, keeps
    the bytes."""
    return RawCaster(sb, lambda caster, c, index: keep_source_upload(caster, c, received, 120))


def test_both_uploads_at_once_mountpoint_change_then_rover_stops(tmp_path):
    data = open(RTCM_FILE, "rb").read()
    first, second = data[:6000], data[6000:10000]
    remote_bytes = bytearray()
    with LinkhubRun(start=False, profile=base_profile()) as run:
        local = SourceCaster(run.sb, tmp_path / "caster").start()
        remote = remote_caster(run.sb, remote_bytes)
        try:
            run.sb.write_file("/usrdata/config.ini", base_image(run.sb.host_ip, remote.port))
            run.start()
            wait_for(lambda: local.login(0), 15, "local SOURCE login")
            assert local.login(0) == b"SOURCE okapi /MP1\r\n" + AGENT
            wait_for(lambda: remote.requests, 15, "remote SOURCE login")
            assert remote.requests[0] == b"SOURCE secret MNT\r\n" + AGENT
            run.wait_log("ICY_200_OK,NTRIP AUTH OK", 10)
            time.sleep(1.5)  # the local upload has seen its "OK" too

            # Each upload gets every byte once and in order.
            board_corrections(run, first)
            wait_for(lambda: len(local.data(0)) >= len(first) and len(remote_bytes) >= len(first), 20,
                     "both uploads")
            assert local.data(0) == first
            assert bytes(remote_bytes) == first
            # The web page's status shows the local upload and what it sent.
            up = status(run.sb)["caster_upload"]
            assert (up["connected"], up["bytes_sent"]) == (True, len(first)), up

            # A new caster mountpoint: the connection is drained and the
            # next one logs in with it; the upload goes on where it was.
            run.board.send_line("#SET,NTRIPCASTER,ENABLE,2101,MP2", checksum=True)
            wait_for(lambda: local.login(1), 10, "login with the new mountpoint")
            assert local.login(1) == b"SOURCE okapi /MP2\r\n" + AGENT
            assert local.closed(0)
            assert "caster mountpoint change, Pre:MP1,Cur:MP2" in run.log_text()
            time.sleep(1.5)
            board_corrections(run, second)
            wait_for(lambda: len(local.data(1)) >= len(second) and len(remote_bytes) >= len(first + second), 20,
                     "both uploads after the change")
            assert local.data(0) == first and local.data(1) == second
            assert bytes(remote_bytes) == first + second
            assert remote.connections == 1

            # Work mode ROVER: the local upload stops and stays stopped.
            run.board.send_line("#SET,MODE,ROVER", checksum=True)
            wait_for(lambda: local.closed(1), 10, "local upload closed")
            time.sleep(4)
            assert local.connections() == 2
            assert status(run.sb)["caster_upload"]["connected"] is False
        finally:
            local.stop()
            remote.close()


def test_caster_without_acknowledgement_is_dropped_and_logged_in_again(tmp_path):
    with LinkhubRun(start=False, profile=base_profile()) as run:
        local = SourceCaster(run.sb, tmp_path / "caster", reply="").start()
        try:
            # The NTRIP client aims at a closed port: only the local upload matters.
            run.sb.write_file("/usrdata/config.ini", base_image(run.sb.host_ip, 9))
            run.start()
            wait_for(lambda: local.login(0), 15, "first login")
            t0 = time.monotonic()
            wait_for(lambda: local.login(1), 20, "second login")
            gap = time.monotonic() - t0
            assert 9.0 <= gap <= 14.0, gap
            assert local.closed(0)
            assert local.login(1) == b"SOURCE okapi /MP1\r\n" + AGENT
        finally:
            local.stop()


def test_caster_disabled_or_not_running(tmp_path):
    """Disabled: never a connection. Enabled without a caster: retries every
    second and comes up as soon as the caster does."""
    with LinkhubRun(start=False, profile=base_profile(caster_enable=0)) as run:
        run.sb.write_file("/usrdata/config.ini", base_image(run.sb.host_ip, 9, caster_enable=0))
        run.start()
        local = SourceCaster(run.sb, tmp_path / "caster").start()
        try:
            time.sleep(3)
            assert local.connections() == 0
            local.stop()
            run.board.send_line("#SET,NTRIPCASTER,ENABLE,2101,MP1", checksum=True)
            time.sleep(3)
            assert run.log_text().count("NtripCaster is connecting") >= 2
            local = SourceCaster(run.sb, tmp_path / "caster").start()
            wait_for(lambda: local.login(0), 5, "login once the caster is up")
        finally:
            local.stop()
