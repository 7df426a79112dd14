// The status snapshot from the records: the per-second correction history
// across gaps, the RTCM message-type table when a stream has more types
// than it holds, and device texts that JSON must carry safely.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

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

namespace {

class ReceiverStatus : public ::testing::Test {
protected:
    void SetUp() override { state_reset_for_tests(); }
    void TearDown() override { state_reset_for_tests(); }
    std::string receiver(long long now_ms) { return member(build_status_json(now_ms), "receiver"); }
};

TEST_F(ReceiverStatus, SolutionTypeOfEachQualityAndStaleWhenTheBoardIsSilent) {
    EXPECT_EQ(member(receiver(1000), "fix"), "\"none\"");
    EXPECT_EQ(member(receiver(1000), "stale"), "true");
    EXPECT_EQ(member(receiver(1000), "position_age_ms"), "null");
    const char* const expect[] = {"none",  "single", "dgnss", "single", "fixed",
                                  "float", "none",   "none",  "none",   "dgnss"};
    ReceiverView.position_ms = 50000;
    for (uint8_t q = 0; q < 10; ++q) {
        ReceiverView.quality = q;
        const std::string r = receiver(50000 + kPositionStaleMs);
        EXPECT_EQ(member(r, "fix"), std::string("\"") + expect[q] + "\"") << int(q);
        EXPECT_EQ(member(r, "quality"), std::to_string(q));
        EXPECT_EQ(member(r, "stale"), "false");
    }
    const std::string r = receiver(50000 + kPositionStaleMs + 1);
    EXPECT_EQ(member(r, "stale"), "true");
    EXPECT_EQ(member(r, "position_age_ms"), std::to_string(kPositionStaleMs + 1));
}

TEST_F(ReceiverStatus, SatellitesOfCurrentSystemsWithTheOnesInUse) {
    SystemSky& gps = ReceiverView.sky[static_cast<size_t>(GnssSystem::GPS)];
    gps.view_ms = gps.used_ms = 1000;
    gps.in_view = gps.kept = 2;
    gps.sats[0] = SatInView{5, 45, 120, 44};
    gps.sats[1] = SatInView{12, 3, kSatNotGiven, kSatNotGiven};
    gps.used_count = 1;
    gps.used[0] = 5;
    SystemSky& bds = ReceiverView.sky[static_cast<size_t>(GnssSystem::BeiDou)];
    bds.view_ms = 1000 - kSkyStaleMs - 1;  // no longer reported
    bds.in_view = bds.kept = 1;
    bds.sats[0] = SatInView{21, 60, 300, 40};
    const std::string r = receiver(1000);
    EXPECT_EQ(member(r, "systems"), R"([{"system":"GPS","in_view":2,"used":1}])");
    EXPECT_EQ(member(r, "satellites"),
              R"([{"system":"GPS","prn":5,"elevation":45,"azimuth":120,"snr":44,"used":true},)"
              R"({"system":"GPS","prn":12,"elevation":3,"azimuth":null,"snr":null,"used":false}])");
    // GSA gone quiet: in view, none known in use
    EXPECT_EQ(member(receiver(1000 + kSkyStaleMs + 1), "systems"), "[]");
}

TEST_F(ReceiverStatus, HistoryCoversTheLastHour) {
    ReceiverView_t& v = ReceiverView;
    v.history[0] = FixSegment{1, 1000, 60000};
    v.history[1] = FixSegment{4, 61000, 4000000};
    v.history[2] = FixSegment{5, 4001000, 4002000};
    v.history_count = 3;
    v.history_newest = 2;
    EXPECT_EQ(member(receiver(4002000), "fix_history"), R"([{"fix":"fixed","from_ago_ms":3941000,"to_ago_ms":2000},)"
                                                        R"({"fix":"float","from_ago_ms":1000,"to_ago_ms":0}])");
}

TEST_F(ReceiverStatus, RecordingOnWhileDataComesWithFileGrowthAndTheWritersWords) {
    EXPECT_EQ(member(member(build_status_json(1000), "recording"), "on"), "false");
    RecordingStatus_t& r = RecordingStatus;
    for (int s = 0; s < 12; ++s) recording_count_written(2000, 100000 + s * 1000);
    r.data_ms = 111000;
    std::strcpy(r.file, "/sdcard/20261213/A0.MET");
    r.file_size = 24000;
    r.free_known = true;
    r.free_bytes = 5000000;
    std::strcpy(r.loss, "recording resumed, \"9520\" bytes were not recorded since 2026-12-13 07:00:01");
    r.loss_ms = 90000;
    const std::string rec = member(build_status_json(112000), "recording");
    EXPECT_EQ(rec,
              R"({"on":true,"last_data_age_ms":1000,"file":"/sdcard/20261213/A0.MET","size":24000,)"
              R"("bytes_per_sec":2000.0,"card_free_bytes":5000000,"losing":false,)"
              R"("last_loss":{"text":"recording resumed, \"9520\" bytes were not recorded since 2026-12-13 07:00:01",)"
              R"("age_ms":22000},"error":null})");
    EXPECT_EQ(member(member(build_status_json(111000 + kRecordingIdleMs + 1), "recording"), "on"), "false");
}

}  // namespace
