// The receiver's solution and sky from the board's NMEA: what each good
// sentence sets, garbled sentences that change nothing, GSV cycles that
// count only when whole, GSA epochs, and the solution-type history.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "nmea_receiver.h"
#include "state/state.h"

namespace {

// "$" + body + "*" + XOR + CR LF
std::string nmea(const std::string& body) {
    unsigned x = 0;
    for (unsigned char c : body) x ^= c;
    char cs[8];
    std::snprintf(cs, sizeof cs, "*%02X\r\n", x);
    return "$" + body + cs;
}

void put(const std::string& line, int64_t now_ms) {
    Process_Receiver_NMEA(line.data(), static_cast<uint32_t>(line.size()), now_ms);
}

std::string gga(int quality, const char* age = "1.0", const char* station = "0012") {
    return "GNGGA,123519.20,4807.038,N,01131.000,W," + std::to_string(quality) + ",08,0.9,545.4,M,46.9,M," + age + "," +
           station;
}

class ReceiverNmea : public ::testing::Test {
protected:
    void SetUp() override {
        state_reset_for_tests();
        ResetReceiverDecoding();
    }
    void TearDown() override { state_reset_for_tests(); }
    const SystemSky& sky(GnssSystem s) { return ReceiverView.sky[static_cast<size_t>(s)]; }
};

TEST_F(ReceiverNmea, GgaSetsTheSolutionOfEachQuality) {
    for (int q = 0; q <= 9; ++q) {
        put(nmea(gga(q)), 1000 + q);
        EXPECT_EQ(ReceiverView.quality, q);
        EXPECT_EQ(ReceiverView.position_ms, 1000 + q);
    }
    const ReceiverView_t& v = ReceiverView;
    EXPECT_EQ(v.satellites_used, 8);
    EXPECT_STREQ(v.utc_time, "12:35:19.20");
    EXPECT_NEAR(v.latitude, 48.1173, 1e-4);
    EXPECT_NEAR(v.longitude, -11.516667, 1e-5);
    EXPECT_TRUE(v.has_position && v.has_hdop && v.has_height && v.has_diff_age && v.has_station);
    EXPECT_FLOAT_EQ(v.hdop, 0.9f);
    EXPECT_DOUBLE_EQ(v.height, 545.4);
    EXPECT_DOUBLE_EQ(v.geoid_separation, 46.9);
    EXPECT_FLOAT_EQ(v.diff_age_s, 1.0f);
    EXPECT_EQ(v.station_id, 12);

    // No differential data: no age, no station; no fix: no position.
    put(nmea("GPGGA,010203,,,,,0,00,,,M,,M,,"), 3000);
    EXPECT_EQ(v.quality, 0);
    EXPECT_FALSE(v.has_position || v.has_hdop || v.has_height || v.has_diff_age || v.has_station);
    EXPECT_STREQ(v.utc_time, "01:02:03");
}

TEST_F(ReceiverNmea, GarbledOrIncompleteSentencesChangeNothing) {
    put(nmea(gga(4)), 1000);
    put(nmea("GPGSV,1,1,02,05,45,120,44,12,30,200,38"), 1000);
    put(nmea("GNGSA,A,3,05,12,,,,,,,,,,,1.2,0.9,0.8,1"), 1000);
    put(nmea("GPGST,123519.20,0.5,0.02,0.01,45,0.011,0.012,0.025"), 1000);
    const ReceiverView_t before = ReceiverView;
    std::string good = nmea(gga(5));
    std::string bad_sum = good;
    bad_sum[bad_sum.size() - 3] = bad_sum[bad_sum.size() - 3] == '0' ? '1' : '0';
    const std::string cases[] = {
        bad_sum,
        "$" + gga(5) + "\r\n",                                            // no checksum
        good.substr(0, good.size() - 4) + "\r\n",                         // checksum cut
        nmea("GNGGA,123519.20,4807.038,N,01131.000,W,5,08,0.9,545.4,M"),  // fields missing
        nmea("GNGGA,123519.20,4807.038,N,01131.000,W,X,08,0.9,545.4,M,46.9,M,1.0,0012"),
        nmea("GNGGA,123519.20,4807.038,N,01131.000,W,12,08,0.9,545.4,M,46.9,M,1.0,0012"),
        nmea("GNGGA,123519.20,4807.038,,01131.000,W,5,08,0.9,545.4,M,46.9,M,1.0,0012"),
        nmea("GNGGA,123519.20,,,,,4,08,0.9,545.4,M,46.9,M,1.0,0012"),  // a fix without a position
        nmea("GNGGA,123519.20,4807.038,N,01131.000,W,5,ab,0.9,545.4,M,46.9,M,1.0,0012"),
        nmea("GNGGA,126519.20,4807.038,N,01131.000,W,5,08,0.9,545.4,M,46.9,M,1.0,0012"),  // minute 65
        nmea("GNGGA,123519.20,4867.038,N,01131.000,W,5,08,0.9,545.4,M,46.9,M,1.0,0012"),  // 67 minutes
        nmea("GNGGA,123519.20,4807.038,N,01131.000,W,5,08,0.9,nan,M,46.9,M,1.0,0012"),
        nmea("GNGGA,123519.20,4807.038,N,01131.000,W,5,08,0.9,545.4,M,46.9,M,-3,0012"),
        nmea("GPGST,123519.20,0.5,0.02,0.01,45,0.011,,0.025"),
        nmea("GPGST,123519.20,0.5,0.02,0.01,45,-0.011,0.012,0.025"),
        nmea("GNGSA,A,4,05,12,,,,,,,,,,,1.2,0.9,0.8,1"),
        nmea("GNGSA,A,3,05,x,,,,,,,,,,,1.2,0.9,0.8,1"),
        nmea("GNGSA,A,3,05,12,,,,,,,,,,,1.2,0.9,0.8,9"),
        nmea("GPGSV,1,1,02,05,45,120,44,12,91,200,38"),  // elevation 91
        nmea("GPGSV,1,1,02,05,45,120,44"),               // second satellite missing
        nmea("GPGSV,1,1,02,05,45,360,44,12,30,200,38"),
        std::string("$GNGGA,123519.20*\0\0\r\n", 22),
        "$*00\r\n",
        nmea("GNGGAX,1,2"),
    };
    for (const std::string& line : cases) {
        put(line, 2000);
        EXPECT_EQ(std::memcmp(&before, &ReceiverView, sizeof before), 0) << line;
    }
}

TEST_F(ReceiverNmea, GsvCycleCountsOnlyWhenWholeAndInOrder) {
    const std::string cycle[] = {
        nmea("GPGSV,3,1,09,01,10,010,30,02,20,020,31,03,30,030,32,04,40,040,33,1"),
        nmea("GPGSV,3,2,09,05,50,050,34,06,60,060,,07,70,070,36,08,80,080,37,1"),
        nmea("GPGSV,3,3,09,09,,,,1"),
    };
    put(cycle[0], 100);
    put(cycle[1], 100);
    EXPECT_EQ(sky(GnssSystem::GPS).view_ms, 0) << "an open cycle shows nothing";
    put(cycle[2], 100);
    const SystemSky& gps = sky(GnssSystem::GPS);
    ASSERT_EQ(gps.view_ms, 100);
    EXPECT_EQ(gps.in_view, 9);
    ASSERT_EQ(gps.kept, 9);
    EXPECT_EQ(gps.sats[4].prn, 5);
    EXPECT_EQ(gps.sats[4].elevation, 50);
    EXPECT_EQ(gps.sats[4].azimuth, 50);
    EXPECT_EQ(gps.sats[5].snr, kSatNotGiven) << "not tracked";
    EXPECT_EQ(gps.sats[8].elevation, kSatNotGiven);
    EXPECT_EQ(gps.signal_id, 1);

    // A message missing, one out of order, a garbled middle message: the
    // cycle is dropped and the last whole one stays.
    const std::string lost_middle[] = {cycle[0], cycle[2]};
    std::string garbled = cycle[1];
    garbled[10] = '9';
    const std::string broken_middle[] = {cycle[0], garbled, cycle[2]};
    const std::string restarted[] = {cycle[1], cycle[2]};
    for (const auto* run : {&lost_middle, &restarted}) {
        for (const std::string& l : *run) put(l, 200);
        EXPECT_EQ(gps.view_ms, 100);
    }
    for (const std::string& l : broken_middle) put(l, 200);
    EXPECT_EQ(gps.view_ms, 100);

    // Another signal's cycle (L5, id 7) while L1's is current is not mixed in;
    // once L1's stops, it takes over.
    put(nmea("GPGSV,1,1,01,01,10,010,45,7"), 300);
    EXPECT_EQ(gps.view_ms, 100);
    put(nmea("GPGSV,1,1,01,01,10,010,45,7"), 100 + kSkyStaleMs + 1);
    EXPECT_EQ(gps.signal_id, 7);
    EXPECT_EQ(gps.kept, 1);

    // Systems by talker; "GN" says no system and is left out.
    put(nmea("GLGSV,1,1,01,70,33,100,40"), 400);
    put(nmea("GBGSV,1,1,01,21,60,300,42"), 400);
    put(nmea("GNGSV,1,1,01,99,60,300,42"), 400);
    EXPECT_EQ(sky(GnssSystem::GLONASS).sats[0].prn, 70);
    EXPECT_EQ(sky(GnssSystem::BeiDou).sats[0].azimuth, 300);
    EXPECT_EQ(sky(GnssSystem::Galileo).view_ms, 0);
}

TEST_F(ReceiverNmea, GsaListsTheSatellitesInUseOfEachEpoch) {
    put(nmea(gga(4)), 100);
    // GPS needs two sentences in this epoch; GLONASS by PRN range without a
    // system id; Galileo by its id.
    put(nmea("GNGSA,A,3,01,02,03,04,05,06,07,08,09,10,11,12,1.2,0.9,0.8,1"), 100);
    put(nmea("GNGSA,A,3,13,14,,,,,,,,,,,1.2,0.9,0.8,1"), 100);
    put(nmea("GNGSA,A,3,65,66,,,,,,,,,,,1.2,0.9,0.8"), 100);
    put(nmea("GNGSA,A,3,11,,,,,,,,,,,,1.2,0.9,0.8,3"), 100);
    EXPECT_EQ(sky(GnssSystem::GPS).used_count, 14);
    EXPECT_EQ(sky(GnssSystem::GPS).used[13], 14);
    EXPECT_EQ(sky(GnssSystem::GLONASS).used_count, 2);
    EXPECT_EQ(sky(GnssSystem::Galileo).used_count, 1);
    EXPECT_EQ(sky(GnssSystem::Galileo).used_ms, 100);
    // The next epoch replaces the list.
    put(nmea(gga(4)), 1100);
    put(nmea("GNGSA,A,3,05,,,,,,,,,,,,1.2,0.9,0.8,1"), 1100);
    EXPECT_EQ(sky(GnssSystem::GPS).used_count, 1);
    EXPECT_EQ(sky(GnssSystem::GPS).used[0], 5);
}

TEST_F(ReceiverNmea, GstGivesThePositionsDeviations) {
    put(nmea("GPGST,123519.20,0.5,0.02,0.01,45,0.011,0.012,0.025"), 700);
    EXPECT_FLOAT_EQ(ReceiverView.sd_latitude, 0.011f);
    EXPECT_FLOAT_EQ(ReceiverView.sd_longitude, 0.012f);
    EXPECT_FLOAT_EQ(ReceiverView.sd_height, 0.025f);
    EXPECT_EQ(ReceiverView.deviation_ms, 700);
}

TEST_F(ReceiverNmea, HistoryKeepsStretchesOfOneSolutionType) {
    // single 0-2 s, float 3-4 s, fixed 5-7 s, a silence, fixed again
    const int quality[] = {1, 1, 1, 5, 5, 4, 4, 4};
    for (int s = 0; s < 8; ++s) put(nmea(gga(quality[s])), 1000 * s + 1);
    put(nmea(gga(4)), 7001 + kPositionStaleMs + 1);
    const ReceiverView_t& v = ReceiverView;
    ASSERT_EQ(v.history_count, 4u);
    const FixSegment expect[] = {{1, 1, 2001}, {5, 3001, 4001}, {4, 5001, 7001}, {4, 12002, 12002}};
    for (size_t i = 0; i < 4; ++i) {
        const FixSegment& got = v.history[(v.history_newest + kFixHistorySize - 3 + i) % kFixHistorySize];
        EXPECT_EQ(got.quality, expect[i].quality) << i;
        EXPECT_EQ(got.from_ms, expect[i].from_ms) << i;
        EXPECT_EQ(got.to_ms, expect[i].to_ms) << i;
    }
    // The ring keeps the newest changes.
    for (size_t i = 0; i < 2 * kFixHistorySize; ++i) put(nmea(gga(i % 2 ? 4 : 5)), 20000 + 1000 * i);
    EXPECT_EQ(v.history_count, kFixHistorySize);
    EXPECT_EQ(v.history[v.history_newest].from_ms, static_cast<int64_t>(20000 + 1000 * (2 * kFixHistorySize - 1)));
}

}  // namespace
