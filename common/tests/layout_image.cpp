// Writes and checks the byte images that leave a process: the configuration
// file (SysInfoConfig) and the two shared-memory segments. One build writes
// them, another build (the other architecture) reads them back field by
// field, so a difference in layout, width or byte order between the x86 test
// build and the 32-bit ARM module shows as a named field.
//
//   layout_image write DIR   config.ini, recv.seg, send.seg into DIR
//   layout_image check DIR   reads them; exit 1 naming every field that differs
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "shm_ring.h"
#include "sysinfo_config.h"

namespace {

// Every named field gets a value of its own; numbers use all their bytes so a
// swapped or shifted field cannot read back equal.
void fill_string(char* dst, size_t size, const char* stem) { std::snprintf(dst, size, "%s-%zu", stem, size); }

SysInfoConfig make_record() {
    SysInfoConfig r{};
    fill_string(r.APP_VER, sizeof r.APP_VER, "ver");
    fill_string(r.SERIAL, sizeof r.SERIAL, "sn");
    r.WorkModeKnown = 0xA1;
    r.WorkMode = 0x02;
    r.DataLinkKnown = 0xA2;
    r.DataLink = 0x10;
    r.NetMode = -0x12345678;
    fill_string(r.apn, sizeof r.apn, "apn");
    fill_string(r.apn_user, sizeof r.apn_user, "user");
    fill_string(r.apn_pass, sizeof r.apn_pass, "pass");
    r.apn_auth = 0x0A0B0C0D;
    fill_string(r.AllPara0, sizeof r.AllPara0, "all");
    fill_string(r.NtripUsrPwd, sizeof r.NtripUsrPwd, "u:p");
    fill_string(r.NtripUsrPwd2, sizeof r.NtripUsrPwd2, "u2:p2");
    fill_string(r.NtripPort, sizeof r.NtripPort, "2101");
    fill_string(r.NtripMountPoint, sizeof r.NtripMountPoint, "MP");
    r.UserAgentOn = 0xA3;
    r.ConnectType = 0xA4;
    r.TimeZone_HM = -3.75f;
    for (int i = 0; i < 5; ++i) {
        SocketConfig& s = r.Socket[i];
        std::string n = std::to_string(i);
        fill_string(s.Type_Mode, sizeof s.Type_Mode, ("m" + n).c_str());
        fill_string(s.IP, sizeof s.IP, ("10.0.0." + n).c_str());
        s.Port_Remote = static_cast<uint16_t>(0xB100 + i);
        s.Port_Local = static_cast<uint16_t>(0xC200 + i);
        fill_string(s.Type_Data, sizeof s.Type_Data, ("d" + n).c_str());
    }
    fill_string(r.CasterPort, sizeof r.CasterPort, "80");
    fill_string(r.CasterMountPoint, sizeof r.CasterMountPoint, "CMP");
    r.CasterEnable = 0xA5;
    r.NtripServerEnable = 0xA6;
    r.NtripClientEnable = 0xA7;
    r.InitFlag = 0xDEADBEEF;
    r.InitCompleteFlag = 0x01020304;
    fill_string(r.EmmcFileName, sizeof r.EmmcFileName, "rec");
    r.StakeoutStreamOn = 0xA8;
    r.AimStreamOn = 0xA9;
    fill_string(r.PID, sizeof r.PID, "pid");
    fill_string(r.DifferentialSource, sizeof r.DifferentialSource, "diff");
    fill_string(r.WLAN0_Para, sizeof r.WLAN0_Para, "wlan0");
    fill_string(r.WLAN1_Para, sizeof r.WLAN1_Para, "wlan1");
    WifiApStaPara& w = r.wifi_ap_sta_auth;
    fill_string(w.ApMode, sizeof w.ApMode, "apm");
    fill_string(w.ApSsid, sizeof w.ApSsid, "aps");
    fill_string(w.ApPassword, sizeof w.ApPassword, "app");
    fill_string(w.ApEncrypt, sizeof w.ApEncrypt, "ape");
    fill_string(w.ApCipher, sizeof w.ApCipher, "apc");
    fill_string(w.ApChannel, sizeof w.ApChannel, "c");
    fill_string(w.StaMode, sizeof w.StaMode, "stm");
    fill_string(w.StaSsid, sizeof w.StaSsid, "sts");
    fill_string(w.StaPassword, sizeof w.StaPassword, "stp");
    fill_string(w.StaEncrypt, sizeof w.StaEncrypt, "ste");
    fill_string(w.StaCipher, sizeof w.StaCipher, "stc");
    r.VisionStreamOn = 0xAA;
    fill_string(r.NtripHost, sizeof r.NtripHost, "host");
    return r;
}

// The segments: header words with four distinct bytes each, data with a
// pattern that shows any shift.
template <typename Seg>
void fill_data(Seg& s) {
    for (size_t i = 0; i < sizeof s.data; ++i) s.data[i] = static_cast<uint8_t>(i * 7 + 3);
}

shm::RecvSegment make_recv() {
    static shm::RecvSegment s{};
    s.write_pos = 0x11223344;
    s.command_cursor = 0x55667788;
    s.reserved8 = 0x99AABBCC;
    s.wake_armed = 0xDDEEFF01;
    fill_data(s);
    return s;
}

shm::SendSegment make_send() {
    static shm::SendSegment s{};
    s.write_pos = 0x0A1B2C3D;
    s.read_pos = 0x4E5F6071;
    s.lock = 0x82939AAB;
    fill_data(s);
    return s;
}

bool write_bytes(const std::string& path, const void* p, size_t n) {
    std::ofstream f(path, std::ios::binary);
    f.write(static_cast<const char*>(p), static_cast<std::streamsize>(n));
    return static_cast<bool>(f);
}

std::vector<uint8_t> read_bytes(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

struct Checker {
    int failures = 0;
    void expect(bool ok, const char* what) {
        if (!ok) {
            std::fprintf(stderr, "differs: %s\n", what);
            ++failures;
        }
    }
};

#define SAME_VALUE(got, want, field) chk.expect((got).field == (want).field, #field)
#define SAME_BYTES(got, want, field) \
    chk.expect(std::memcmp(&(got).field, &(want).field, sizeof(want).field) == 0, #field)

void check_record(Checker& chk, const SysInfoConfig& got, const SysInfoConfig& want) {
    SAME_BYTES(got, want, APP_VER);
    SAME_BYTES(got, want, SERIAL);
    SAME_VALUE(got, want, WorkModeKnown);
    SAME_VALUE(got, want, WorkMode);
    SAME_VALUE(got, want, DataLinkKnown);
    SAME_VALUE(got, want, DataLink);
    SAME_VALUE(got, want, NetMode);
    SAME_BYTES(got, want, apn);
    SAME_BYTES(got, want, apn_user);
    SAME_BYTES(got, want, apn_pass);
    SAME_VALUE(got, want, apn_auth);
    SAME_BYTES(got, want, AllPara0);
    SAME_BYTES(got, want, NtripUsrPwd);
    SAME_BYTES(got, want, NtripUsrPwd2);
    SAME_BYTES(got, want, NtripPort);
    SAME_BYTES(got, want, NtripMountPoint);
    SAME_VALUE(got, want, UserAgentOn);
    SAME_VALUE(got, want, ConnectType);
    SAME_VALUE(got, want, TimeZone_HM);
    for (int i = 0; i < 5; ++i) {
        SAME_BYTES(got, want, Socket[i].Type_Mode);
        SAME_BYTES(got, want, Socket[i].IP);
        SAME_VALUE(got, want, Socket[i].Port_Remote);
        SAME_VALUE(got, want, Socket[i].Port_Local);
        SAME_BYTES(got, want, Socket[i].Type_Data);
    }
    SAME_BYTES(got, want, CasterPort);
    SAME_BYTES(got, want, CasterMountPoint);
    SAME_VALUE(got, want, CasterEnable);
    SAME_VALUE(got, want, NtripServerEnable);
    SAME_VALUE(got, want, NtripClientEnable);
    SAME_VALUE(got, want, InitFlag);
    SAME_VALUE(got, want, InitCompleteFlag);
    SAME_BYTES(got, want, EmmcFileName);
    SAME_VALUE(got, want, StakeoutStreamOn);
    SAME_VALUE(got, want, AimStreamOn);
    SAME_BYTES(got, want, PID);
    SAME_BYTES(got, want, DifferentialSource);
    SAME_BYTES(got, want, WLAN0_Para);
    SAME_BYTES(got, want, WLAN1_Para);
    SAME_BYTES(got, want, wifi_ap_sta_auth);
    SAME_VALUE(got, want, VisionStreamOn);
    SAME_BYTES(got, want, NtripHost);
}

template <typename Seg>
bool load_segment(Checker& chk, const std::string& path, Seg* out, const char* what) {
    std::vector<uint8_t> bytes = read_bytes(path);
    chk.expect(bytes.size() == sizeof(Seg), what);
    if (bytes.size() != sizeof(Seg)) return false;
    std::memcpy(out, bytes.data(), sizeof(Seg));
    return true;
}

int write_images(const std::string& dir) {
    SysInfoConfig rec = make_record();
    if (serialize_SysInfoConfig(&rec, (dir + "/config.ini").c_str()) != 0) return 2;
    shm::RecvSegment recv = make_recv();
    shm::SendSegment send = make_send();
    if (!write_bytes(dir + "/recv.seg", &recv, sizeof recv) || !write_bytes(dir + "/send.seg", &send, sizeof send))
        return 2;
    return 0;
}

int check_images(const std::string& dir) {
    Checker chk;
    chk.expect(read_bytes(dir + "/config.ini").size() == kSysInfoConfigSize, "config.ini size");
    static SysInfoConfig got{};
    if (deserialize_SysInfoConfig(&got, (dir + "/config.ini").c_str()) != 0) return 2;
    check_record(chk, got, make_record());

    static shm::RecvSegment recv{};
    const shm::RecvSegment want_recv = make_recv();
    if (load_segment(chk, dir + "/recv.seg", &recv, "recv.seg size")) {
        SAME_VALUE(recv, want_recv, write_pos);
        SAME_VALUE(recv, want_recv, command_cursor);
        SAME_VALUE(recv, want_recv, reserved8);
        SAME_VALUE(recv, want_recv, wake_armed);
        SAME_BYTES(recv, want_recv, data);
    }
    static shm::SendSegment send{};
    const shm::SendSegment want_send = make_send();
    if (load_segment(chk, dir + "/send.seg", &send, "send.seg size")) {
        SAME_VALUE(send, want_send, write_pos);
        SAME_VALUE(send, want_send, read_pos);
        SAME_VALUE(send, want_send, lock);
        SAME_BYTES(send, want_send, data);
    }
    if (chk.failures == 0) std::printf("layout_image: config.ini, recv.seg, send.seg read back field by field\n");
    return chk.failures == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s write|check DIR\n", argv[0]);
        return 2;
    }
    const std::string mode = argv[1], dir = argv[2];
    if (mode == "write") return write_images(dir);
    if (mode == "check") return check_images(dir);
    std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
    return 2;
}
