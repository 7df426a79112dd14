// Navigation number format, record layout and the ephemeris lookup tables.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <utility>

#include "dataOutput.h"
#include "parseEphem.h"

namespace {

std::string fmt(double v)
{
    char out[kNavNumberChars + 1];
    format_and_print(out, v);
    return out;
}

TEST(NavNumber, Format)
{
    struct Case {
        double value;
        const char* text;
    };
    const Case cases[] = {
        {0.0, " .000000000000D+00"},
        {-0.0, " .000000000000D+00"},
        {1.5e-4, " .150000000000D-03"},
        {-2.0, "-.200000000000D+01"},
        {2200, " .220000000000D+04"},
        {1.0, " .100000000000D+01"},
        {1000.0, " .100000000000D+04"},            // exact power of ten
        {0.99999999999996, " .100000000000D+01"},  // rounding reaches 10^12
        {-9.9999999999996e-10, "-.100000000000D-08"},
        {123456789012.5, " .123456789013D+12"},  // exact half rounds away from zero
        {518400.0, " .518400000000D+06"},
        {-3.49921174347e-05, "-.349921174347D-04"},
        {2.0 / 3.0, " .666666666667D+00"},
        {1e-120, " .000000000000D+00"},  // below the two-digit exponent
        {std::numeric_limits<double>::quiet_NaN(), " .000000000000D+00"},
        {std::numeric_limits<double>::infinity(), " .000000000000D+00"},
        {1e150, " .999999999999D+99"},
    };
    for (const Case& c : cases) {
        std::string s = fmt(c.value);
        EXPECT_EQ(s, c.text) << c.value;
        EXPECT_EQ(s.size(), 18u);
    }
}

TEST(NavTables, FitIntervalUraAndSisa)
{
    const std::pair<uint32_t, int> fit[] = {{0, 4},    {239, 4},   {240, 8},   {247, 8},  {248, 14},
                                            {255, 14}, {496, 14},  {497, 26},  {503, 26}, {504, 4},
                                            {1020, 4}, {1021, 26}, {1023, 26}, {1024, 4}};
    for (auto [iodc, hours] : fit) EXPECT_EQ(getFiti(iodc), hours) << iodc;

    const double ura[] = {2, 3, 5, 7, 10, 14, 24, 48, 96, 192, 384, 768, 1536, 3072, 6144};
    for (int i = 0; i < 15; ++i) EXPECT_EQ(get_sv_accuracy(i), ura[i]) << i;
    EXPECT_EQ(get_sv_accuracy(15), -1);
    EXPECT_EQ(get_sv_accuracy(-1), -1);

    const std::pair<int, double> sisa[] = {{0, 0.0},   {49, 0.49}, {50, 0.5},  {74, 0.98}, {75, 1.0},
                                           {99, 1.96}, {100, 2.0}, {125, 6.0}, {126, -1},  {255, -1}};
    for (auto [index, metres] : sisa) EXPECT_NEAR(spaceAccuracy(index), metres, 1e-12) << index;
}

TEST(NavRecordLayout, LinesAreEightyCharactersAndBlankColumnsStayBlank)
{
    NavRecord r;
    std::snprintf(r.satellite, sizeof r.satellite, "C%02d", 7);
    r.epoch = CalTime{2024, 1, 2, 3, 4, 5};
    r.clock[0] = 1e-4;
    r.addLine({1, 2, 3, 4});
    r.addLine({5, 0, 7}).blank[1] = true;
    r.addLine({8});
    FILE* f = std::tmpfile();
    ASSERT_TRUE(f);
    ASSERT_TRUE(writeNavRecord(f, r));
    std::rewind(f);
    char line[256];
    ASSERT_TRUE(std::fgets(line, sizeof line, f));
    EXPECT_EQ(std::string(line), "C07 2024 01 02 03 04 05  .100000000000D-03  .000000000000D+00  .000000000000D+00\n");
    ASSERT_TRUE(std::fgets(line, sizeof line, f));
    EXPECT_EQ(std::string(line).size(), 81u);
    ASSERT_TRUE(std::fgets(line, sizeof line, f));
    EXPECT_EQ(std::string(line), "      .500000000000D+01" + std::string(20, ' ') + " .700000000000D+01\n");
    ASSERT_TRUE(std::fgets(line, sizeof line, f));
    EXPECT_EQ(std::string(line), "      .800000000000D+01\n");
    std::fclose(f);
}

TEST(NavRecordLayout, YearsBeyondFourDigitsWriteNothing)
{
    const std::pair<int, bool> years[] = {{0, true}, {9999, true}, {10000, false}, {-1, false}, {41000000, false}};
    for (auto [year, written] : years) {
        NavRecord r;
        std::snprintf(r.satellite, sizeof r.satellite, "G%02d", 1);
        r.epoch.year = year;
        r.addLine({1, 2, 3, 4});
        FILE* f = std::tmpfile();
        ASSERT_TRUE(f);
        EXPECT_EQ(writeNavRecord(f, r), written) << year;
        long size = std::ftell(f);
        EXPECT_EQ(size, written ? 2 * 81 : 0) << year;
        std::fclose(f);
    }
}

TEST(NavFile, KeepsTheFirstRecordOfEachIssueWithinItsBound)
{
    // Per satellite the file remembers the most recent kIssuesPerSatellite
    // issues: repeats of those are left out, a record that could not be
    // written is not remembered, and an issue older than the window is written again.
    FILE* f = std::tmpfile();
    ASSERT_TRUE(f);
    NavFile nav(f);
    auto record = [](const char* sat, double reference, int year = 2024) {
        NavRecord r;
        std::snprintf(r.satellite, sizeof r.satellite, "%s", sat);
        r.epoch.year = year;
        r.issue.reference = reference;
        r.issue.issue = 1;
        return r;
    };
    auto written = [f] { return std::ftell(f) / 81; };  // records without following lines: one line each
    EXPECT_FALSE(nav.write(record("G01", 0, 10000)));
    EXPECT_EQ(written(), 0);
    const int issues = static_cast<int>(NavFile::kIssuesPerSatellite) + 8;
    for (int i = 0; i < issues; ++i) ASSERT_TRUE(nav.write(record("G01", i)));
    EXPECT_EQ(written(), issues);
    EXPECT_TRUE(nav.write(record("G01", issues - 1)));  // repeat of the newest
    EXPECT_TRUE(nav.write(record("G01", issues - static_cast<int>(NavFile::kIssuesPerSatellite))));  // oldest kept
    EXPECT_EQ(written(), issues);
    EXPECT_TRUE(nav.write(record("G02", issues - 1)));  // another satellite
    EXPECT_TRUE(nav.write(record("G01", 0)));           // beyond the window: written again
    EXPECT_EQ(written(), issues + 2);
    CalTime first;
    ASSERT_TRUE(nav.firstEpoch(&first));
    EXPECT_EQ(first.year, 2024);
    std::fclose(f);
}

}  // namespace
