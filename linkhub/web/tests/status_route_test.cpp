// The status snapshot from the records: the per-second correction history
// across gaps, the RTCM message-type table when a stream has more types
// than it holds, and device texts that JSON must carry safely.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "links/ntrip_login.h"
#include "state/state.h"
#include "web/status_route.h"

namespace {

class StatusJson : public ::testing::Test {
protected:
    void SetUp() override { state_reset_for_tests(); }
    void TearDown() override { state_reset_for_tests(); }
};

// The text between `"name":` and the next member (arrays and strings whole).
std::string member(const std::string& json, const std::string& name) {
    const size_t at = json.find("\"" + name + "\":");
    if (at == std::string::npos) return "<missing>";
    size_t i = at + name.size() + 3, depth = 0;
    bool in_str = false;
    for (size_t k = i; k < json.size(); ++k) {
        const char ch = json[k];
        if (in_str) {
            if (ch == '\\')
                ++k;
            else if (ch == '"')
                in_str = false;
        } else if (ch == '"') {
            in_str = true;
        } else if (ch == '[' || ch == '{') {
            ++depth;
        } else if (ch == ']' || ch == '}') {
            if (depth == 0) return json.substr(i, k - i);
            --depth;
        } else if (ch == ',' && depth == 0) {
            return json.substr(i, k - i);
        }
    }
    return json.substr(i);
}

std::string tail_of_history(const std::string& json, size_t n) {
    std::string h = member(json, "bytes_per_sec_history");
    h = h.substr(1, h.size() - 2);
    size_t pos = h.size();
    for (size_t k = 0; k < n && pos != std::string::npos; ++k) pos = h.rfind(',', pos - 1);
    return pos == std::string::npos ? h : h.substr(pos + 1);
}

TEST_F(StatusJson, HistoryKeepsWholeSecondsAndEmptiesAfterALongSilence) {
    count_correction_bytes(100, 10200);
    count_correction_bytes(50, 10900);
    count_correction_bytes(300, 12000);
    std::string j = build_status_json(13500);
    // Seconds 10, 11, 12; the current second 13 is not complete yet.
    EXPECT_EQ(tail_of_history(j, 3), "150,0,300");
    EXPECT_EQ(member(j, "bytes_per_sec"), "90");  // 450 bytes over the last 5 s
    EXPECT_EQ(member(j, "bytes_total"), "450");
    EXPECT_EQ(member(j, "last_correction_age_ms"), "1500");

    // Ten minutes later the whole window is empty, the counters remain.
    j = build_status_json(613500);
    EXPECT_EQ(member(j, "bytes_per_sec_history").find_first_not_of("[0,]"), std::string::npos);
    EXPECT_EQ(member(j, "bytes_per_sec"), "0");
    EXPECT_EQ(member(j, "bytes_total"), "450");
    EXPECT_EQ(member(j, "last_correction_age_ms"), "601500");

    // A clock that reads an earlier second (never monotonic's doing, but a
    // late caller) leaves the history where it is.
    count_correction_bytes(7, 613900);
    j = build_status_json(613000);
    EXPECT_EQ(member(j, "last_correction_age_ms"), "0");
}

TEST_F(StatusJson, NothingReceivedReadsAsNeverAndEmpty) {
    const std::string j = build_status_json(5000);
    EXPECT_EQ(member(j, "last_correction_age_ms"), "null");
    EXPECT_EQ(member(j, "rtcm"), "[]");
    EXPECT_EQ(member(j, "connected"), "false");
    // Links that have not reported: their state is unknown, not "down".
    EXPECT_NE(member(j, "links")
                  .find("\"slot\":4,\"mode\":\"OFF\",\"host\":\"\",\"port\":0,\"data\":\"\","
                        "\"alarm\":false,\"connected\":null,\"bytes_sent\":null}"),
              std::string::npos);
}

// Why the NTRIP client is down is told apart from connecting.
TEST_F(StatusJson, NtripLoginReasonIsReported) {
    const std::pair<ntrip::LoginReason, const char*> cases[] = {
        {ntrip::LoginReason::Connecting, "\"connecting\""},
        {ntrip::LoginReason::WrongCredentials, "\"wrong credentials\""},
        {ntrip::LoginReason::UnknownMountPoint, "\"unknown mount point\""},
        {ntrip::LoginReason::MountPointTaken, "\"mount point taken\""},
    };
    for (const auto& c : cases) {
        NET_run_info.login_reason = static_cast<uint8_t>(c.first);
        EXPECT_EQ(member(build_status_json(1000), "login"), c.second);
    }
}

TEST_F(StatusJson, MoreMessageTypesThanTheTableHoldsAreCountedUnderOther) {
    for (int round = 0; round < 2; ++round)
        for (uint16_t m = 1001; m < 1001 + 60; ++m) count_rtcm_message(m);
    count_rtcm_message(0);
    const std::string rtcm = member(build_status_json(1000), "rtcm");
    // 47 types of their own (the first seen), sorted, and the rest together.
    EXPECT_EQ(rtcm.find("{\"type\":0,\"frames\":27}"), 1u);  // 13 types twice, and number 0
    EXPECT_NE(rtcm.find("{\"type\":1001,\"frames\":2}"), std::string::npos);
    EXPECT_NE(rtcm.find("{\"type\":1047,\"frames\":2}"), std::string::npos);
    EXPECT_EQ(rtcm.find("\"type\":1048,"), std::string::npos);
}

TEST_F(StatusJson, SlotTrafficAsReportedAndNoneForASlotSwitchedOff) {
    std::memcpy(SysInfoConfig_current.Socket[0].Type_Mode, "TCP-CLIENT", 10);
    link_traffic_restart(LinkCounters.slot[0]);
    link_traffic_connected(LinkCounters.slot[0], true);
    link_traffic_sent(LinkCounters.slot[0], 1234);
    // Slot 2 ran as a server and was switched off: its figures are stale.
    link_traffic_restart(LinkCounters.slot[2]);
    link_traffic_connected(LinkCounters.slot[2], true);
    link_traffic_sent(LinkCounters.slot[2], 99);
    const std::string j = build_status_json(1000);
    EXPECT_NE(j.find("{\"slot\":0,\"mode\":\"TCP-CLIENT\",\"host\":\"\",\"port\":0,\"data\":\"\","
                     "\"alarm\":false,\"connected\":true,\"bytes_sent\":1234}"),
              std::string::npos);
    EXPECT_NE(j.find("{\"slot\":2,\"mode\":\"OFF\",\"host\":\"\",\"port\":0,\"data\":\"\","
                     "\"alarm\":false,\"connected\":null,\"bytes_sent\":null}"),
              std::string::npos);
}

TEST_F(StatusJson, DeviceTextsAreEscapedAndBoundedByTheirFields) {
    const char odd[] = "M\"\\<i>\x01\xe9";
    std::memcpy(NET_run_info.target.mountpoint, odd, sizeof odd);
    // A field filled to its last byte with no NUL: read up to its size only.
    std::memset(NET_run_info.target.host, 'h', sizeof NET_run_info.target.host);
    std::memset(NET_run_info.target.port, '9', sizeof NET_run_info.target.port);
    std::memcpy(SysInfoConfig_current.Socket[1].Type_Mode, "udp-client", 10);
    std::memcpy(SysInfoConfig_current.Socket[1].IP, "peer\"x", 7);
    SysInfoConfig_current.Socket[1].Port_Remote = 2101;
    LTEInfo.link_alarm_mask = (1u << 1) | (1u << 5);
    const std::string j = build_status_json(1000);
    EXPECT_EQ(member(j, "mountpoint"), "\"M\\\"\\\\<i>\\u0001\\u00e9\"");
    EXPECT_EQ(member(j, "caster"), "\"" + std::string(100, 'h') + "\"");
    EXPECT_EQ(member(j, "port"), "\"" + std::string(10, '9') + "\"");
    EXPECT_NE(j.find("{\"slot\":1,\"mode\":\"UDP-CLIENT\",\"host\":\"peer\\\"x\",\"port\":2101,"
                     "\"data\":\"\",\"alarm\":true,\"connected\":null,\"bytes_sent\":null}"),
              std::string::npos);
    EXPECT_EQ(j.substr(j.rfind("\"alarm\":")),
              "\"alarm\":{\"mask\":34,\"text\":\"TCPIP 2 error Ntrip Client error \"}}");
}

}  // namespace
