// GGA and ZDA decoding, time-zone arithmetic and the system clock.
#include <string>

#include "command_fixture.h"
#include "nmea_time.h"

using namespace cmdtest;

class NmeaTime : public CommandTest {};

TEST_F(NmeaTime, GgaPositionTimeAndAge) {
    struct Case {
        const char* line;
        double lat, lon, alt;
        int quality, sats, age, station;
    } cases[] = {
        {"$GPGGA,123519.00,4807.038,N,01131.000,E,4,12,0.9,545.4,M,46.9,M,2,0012*47\r\n", 48.1173, 11.516667, 545.4, 4,
         12, 2, 12},
        {"$GNGGA,123519.00,4807.038,S,01131.000,W,1,08,0.9,-12.5,M,46.9,M,,*47\r\n", -48.1173, -11.516667, -12.5, 1, 8,
         'c', 0},
        {"$GNGGA,123519.00,,,,,0,00,,,M,,M,,*47\r\n", 0, 0, 0, 0, 0, 'c', 0},
    };
    for (const Case& c : cases) {
        feed(c.line);
        EXPECT_NEAR(NMEADATA.latitude, c.lat, 1e-4) << c.line;
        EXPECT_NEAR(NMEADATA.longitude, c.lon, 1e-4) << c.line;
        EXPECT_NEAR(NMEADATA.altitude, c.alt, 1e-9) << c.line;
        EXPECT_EQ(NMEADATA.fix_quality, c.quality) << c.line;
        EXPECT_EQ(NMEADATA.satellites, c.sats) << c.line;
        EXPECT_EQ(NMEADATA.diff_age, c.age) << c.line;
        EXPECT_EQ(NMEADATA.station_id, c.station) << c.line;
        EXPECT_EQ(NMEADATA.utc_hour, 12);
        EXPECT_EQ(NMEADATA.utc_minute, 35);
        EXPECT_FLOAT_EQ(NMEADATA.utc_second, 19.0f);
    }
    // a time field that is not hhmmss.ss leaves the time alone
    feed("$GNGGA,0102.5,,,,,0,00,,,M,,M,,*47\r\n");
    EXPECT_EQ(NMEADATA.utc_hour, 12);
}

TEST_F(NmeaTime, TimeZoneCarriesAcrossYearAndLeapDay) {
    struct Case {
        float tz;
        int y, mo, d, h, mi;       // UTC
        int ly, lmo, ld, lh, lmi;  // local
    } cases[] = {
        {8.0f, 2025, 12, 31, 23, 30, 2026, 1, 1, 7, 30},
        {-3.5f, 2024, 3, 1, 1, 0, 2024, 2, 29, 21, 30},
        {-3.5f, 2023, 3, 1, 1, 0, 2023, 2, 28, 21, 30},
        {-3.5f, 2100, 3, 1, 1, 0, 2100, 2, 28, 21, 30},  // 2100 is no leap year
        {5.75f, 2026, 6, 30, 18, 20, 2026, 7, 1, 0, 5},
        {-24.0f, 2026, 1, 1, 0, 0, 2025, 12, 31, 0, 0},
        {0.0f, 2026, 2, 3, 4, 5, 2026, 2, 3, 4, 5},
    };
    for (const Case& c : cases) {
        GSOFDATA.utc_year = c.y;
        GSOFDATA.utc_month = static_cast<uint8_t>(c.mo);
        GSOFDATA.utc_day = static_cast<uint8_t>(c.d);
        GSOFDATA.utc_hour = static_cast<uint8_t>(c.h);
        GSOFDATA.utc_minute = static_cast<uint8_t>(c.mi);
        Add_TimeZone_GSOF_HM(&c.tz);
        EXPECT_EQ(GSOFDATA.year, c.ly) << c.tz << " " << c.y;
        EXPECT_EQ(GSOFDATA.month, c.lmo) << c.tz << " " << c.y;
        EXPECT_EQ(GSOFDATA.day, c.ld) << c.tz << " " << c.y;
        EXPECT_EQ(GSOFDATA.hour, c.lh) << c.tz << " " << c.y;
        EXPECT_EQ(GSOFDATA.minute, c.lmi) << c.tz << " " << c.y;
    }
}

TEST_F(NmeaTime, ZdaSetsClockOnlyWhenMoreThanAMinuteOff) {
    struct Case {
        time_t system_now;
        bool sets;
    } cases[] = {
        {utc(2026, 1, 1, 7, 30, 30), false},  // 30 s off (hour equal check passes: local hour 7 != GGA hour)
        {utc(2026, 1, 1, 7, 32, 0), true},    // 2 min off
        {utc(2020, 1, 1, 0, 0, 0), true},     // years off
    };
    SysInfoConfig_current.TimeZone_HM = 8.0f;
    for (const Case& c : cases) {
        g_now = c.system_now;
        g_commands.clear();
        GSOFDATA.hour = 99;  // no GGA seen yet this round
        feed("$GNZDA,233000.00,31,12,2025,00,00*70\r\n");
        if (c.sets) {
            EXPECT_EQ(g_commands, std::vector<std::string>{"/bin/date -s '2026-01-01 07:30:00'"});
            EXPECT_EQ(sent(), "$PKRM,time,ok\r\n");
        } else {
            EXPECT_TRUE(g_commands.empty());
            EXPECT_EQ(sent(), "");
        }
        EXPECT_EQ(GSOFDATA.utc_year, 2025);
        EXPECT_EQ(GSOFDATA.utc_month, 12);
        EXPECT_EQ(GSOFDATA.utc_day, 31);
    }
}

// The board's date runs past 19 January 2038 on a device in service: the
// clock comparison must see the system time as it is, not wrapped to 1901.
TEST_F(NmeaTime, ZdaAfter2038ComparesWithTheRealSystemTime) {
    struct Case {
        time_t system_now;
        const char* zda;
        const char* date_cmd;  // nullptr: the clock is left alone
    } cases[] = {
        {utc(2038, 1, 19, 3, 14, 30), "$GNZDA,031430.00,19,01,2038,00,00*70\r\n", nullptr},
        {utc(2038, 1, 19, 3, 14, 30), "$GNZDA,031800.00,19,01,2038,00,00*70\r\n", "/bin/date -s '2038-01-19 03:18:00'"},
        {utc(2040, 2, 29, 23, 59, 40), "$GNZDA,235930.00,29,02,2040,00,00*70\r\n", nullptr},
        {utc(2040, 2, 29, 23, 50, 0), "$GNZDA,235930.00,29,02,2040,00,00*70\r\n", "/bin/date -s '2040-02-29 23:59:30'"},
        {utc(2106, 2, 7, 6, 28, 0), "$GNZDA,062800.00,07,02,2106,00,00*70\r\n", nullptr},  // past 32-bit unsigned too
    };
    SysInfoConfig_current.TimeZone_HM = 0.0f;
    for (const Case& c : cases) {
        g_now = c.system_now;
        g_commands.clear();
        GSOFDATA.hour = 99;  // no GGA seen yet this round
        feed(c.zda);
        if (c.date_cmd) {
            EXPECT_EQ(g_commands, std::vector<std::string>{c.date_cmd}) << c.zda;
            EXPECT_EQ(sent(), "$PKRM,time,ok\r\n") << c.zda;
        } else {
            EXPECT_TRUE(g_commands.empty()) << c.zda;
            EXPECT_EQ(sent(), "") << c.zda;
        }
    }
}

TEST_F(NmeaTime, ZdaKeepsClockWhenSystemHourMatchesAndIgnoresBadDates) {
    g_now = utc(2026, 3, 3, 10, 0, 0);
    feed("$GPGGA,100000.00,,,,,0,00,,,M,,M,,*47\r\n");  // local hour 10 from GGA
    feed("$GPZDA,100000.00,03,03,2027,00,00*70\r\n");
    EXPECT_TRUE(g_commands.empty());

    GSOFDATA.hour = 99;
    feed("$GPZDA,100000.00,03,13,2027,00,00*70\r\n");  // month 13
    feed("$GPZDA,100000.00,03,03,27,00,00*70\r\n");    // two-digit year
    EXPECT_TRUE(g_commands.empty());

    // nine-character time fields whose seconds are no seconds of a minute
    for (const char* zda : {"$GPZDA,11001e+39,03,03,2027,00,00*70\r\n", "$GPZDA,1100-1e30,03,03,2027,00,00*70\r\n",
                            "$GPZDA,1100nan00,03,03,2027,00,00*70\r\n", "$GPZDA,110099.00,03,03,2027,00,00*70\r\n"}) {
        GSOFDATA.hour = 99;
        feed(zda);
        EXPECT_TRUE(g_commands.empty()) << zda;
        EXPECT_EQ(sent(), "") << zda;
    }
}

TEST_F(NmeaTime, TimeZoneCommandForms) {
    struct Case {
        const char* line;
        bool stored;
        float tz;
    } cases[] = {
        {"#SIC,,set,GNSS.timezone,+8\r\n", true, 8.0f},
        {"#SIC,,set,GNSS.timezone,-3.5\r\n", true, -3.5f},
        {"#SIC,,set,GNSS.timezone,1*0A\r\n", true, 1.0f},  // checksum digits are not the value
        {"#SIC,,get,GNSS.timezone,OK,5.75*12\r\n", true, 5.75f},
        {"#SIC,,set,GNSS.timezone,25\r\n", false, 0},
        {"#SIC,,set,GNSS.timezone,+\r\n", false, 0},
        {"#SIC,,set,GNSS.timezone,x8\r\n", true, 8.0f},  // 'x' skipped like '+'
        {"#SIC,,get,GNSS.timezone,8\r\n", false, 0},
    };
    for (const Case& c : cases) {
        SetUp();
        feed(c.line);
        EXPECT_FLOAT_EQ(SysInfoConfig_current.TimeZone_HM, c.tz) << c.line;
        EXPECT_EQ(SysInfoConfig_current.InitFlag, c.stored ? 0x80u : 0u) << c.line;
    }
}

TEST_F(NmeaTime, TimeZoneCommandShiftsTheLastZdaTimeAndSyncs) {
    g_now = utc(2026, 1, 1, 0, 0, 0);
    SysInfoConfig_current.TimeZone_HM = 0;
    feed("$GNZDA,233000.00,31,12,2025,00,00*70\r\n");
    g_commands.clear();
    sent();
    feed("#SIC,,set,GNSS.timezone,8\r\n");
    EXPECT_EQ(g_commands, std::vector<std::string>{"/bin/date -s '2026-01-01 07:30:00'"});
    EXPECT_EQ(sent(), "$PKRM,time,ok\r\n");
}
