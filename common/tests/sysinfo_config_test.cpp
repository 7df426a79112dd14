// The configuration record's file image: offsets in the file, short files,
// atomic write.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "sysinfo_config.h"

namespace {

struct TempDir {
    std::string path;
    TempDir() {
        char tmpl[] = "/tmp/sysinfo_test.XXXXXX";
        path = mkdtemp(tmpl);
    }
    ~TempDir() { std::system(("rm -rf '" + path + "'").c_str()); }
};

std::vector<uint8_t> read_all(const std::string& p) {
    std::ifstream f(p, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

template <typename T>
T at(const std::vector<uint8_t>& img, size_t off) {
    T v;
    std::memcpy(&v, img.data() + off, sizeof v);
    return v;
}

TEST(SysInfoConfigFile, WrittenImageHasFieldsAtTheirOffsets) {
    TempDir d;
    std::string file = d.path + "/config.ini";
    SysInfoConfig rec{};
    std::strcpy(rec.APP_VER, "FW-1.2.3");
    std::strcpy(rec.SERIAL, "SN0123456789ABC");
    rec.WorkMode = 2;
    rec.DataLink = 16;
    rec.NetMode = 2;
    std::strcpy(rec.apn, "internet");
    rec.apn_auth = 1;
    std::strcpy(rec.NtripUsrPwd, "user:pass");
    std::strcpy(rec.NtripPort, "2101");
    std::strcpy(rec.NtripMountPoint, "MP01");
    rec.ConnectType = 1;
    rec.TimeZone_HM = 8.0f;
    std::strcpy(rec.Socket[4].IP, "10.0.0.9");
    rec.Socket[4].Port_Remote = 0x1234;
    std::strcpy(rec.Socket[4].Type_Data, "GNSS-RAW");
    std::strcpy(rec.CasterPort, "8000");
    rec.InitFlag = 0xAB;
    rec.InitCompleteFlag = 255;
    std::strcpy(rec.PID, "PID-X");
    std::strcpy(rec.NtripHost, "caster.example");
    rec.VisionStreamOn = 1;
    ASSERT_EQ(serialize_SysInfoConfig(&rec, file.c_str()), 0);

    auto img = read_all(file);
    ASSERT_EQ(img.size(), 4956u);
    EXPECT_STREQ(reinterpret_cast<const char*>(&img[0]), "FW-1.2.3");
    EXPECT_STREQ(reinterpret_cast<const char*>(&img[32]), "SN0123456789ABC");
    EXPECT_EQ(img[143], 2);
    EXPECT_EQ(img[145], 16);
    EXPECT_EQ(at<int32_t>(img, 1600), 2);
    EXPECT_STREQ(reinterpret_cast<const char*>(&img[1608]), "internet");
    EXPECT_EQ(at<int32_t>(img, 1908), 1);
    EXPECT_STREQ(reinterpret_cast<const char*>(&img[1992]), "user:pass");
    EXPECT_STREQ(reinterpret_cast<const char*>(&img[2242]), "2101");
    EXPECT_STREQ(reinterpret_cast<const char*>(&img[2252]), "MP01");
    EXPECT_EQ(img[3309], 1);
    EXPECT_EQ(at<float>(img, 3672), 8.0f);
    EXPECT_STREQ(reinterpret_cast<const char*>(&img[3700 + 4 * 76 + 12]), "10.0.0.9");
    EXPECT_EQ(img[3700 + 4 * 76 + 62], 0x34);  // little-endian
    EXPECT_EQ(img[3700 + 4 * 76 + 63], 0x12);
    EXPECT_STREQ(reinterpret_cast<const char*>(&img[3700 + 4 * 76 + 66]), "GNSS-RAW");
    EXPECT_STREQ(reinterpret_cast<const char*>(&img[4081]), "8000");
    EXPECT_EQ(at<uint32_t>(img, 4116), 0xABu);
    EXPECT_EQ(at<uint32_t>(img, 4120), 255u);
    EXPECT_STREQ(reinterpret_cast<const char*>(&img[4176]), "PID-X");
    EXPECT_EQ(img[4837], 1);
    EXPECT_STREQ(reinterpret_cast<const char*>(&img[4838]), "caster.example");
    EXPECT_EQ(access((file + ".tmp").c_str(), F_OK), -1) << "temporary file left behind";

    SysInfoConfig back{};
    ASSERT_EQ(deserialize_SysInfoConfig(&back, file.c_str()), 0);
    EXPECT_EQ(0, std::memcmp(&back, &rec, sizeof rec));
}

TEST(SysInfoConfigFile, ShortFileFillsOnlyItsLength) {
    TempDir d;
    std::string file = d.path + "/short.ini";
    std::vector<uint8_t> img(40, 0);
    std::memcpy(&img[32], "ABCDEFGH", 8);  // the serial number, cut by the file's end
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<char*>(img.data()), img.size());

    SysInfoConfig rec{};
    std::memset(&rec, 0x5A, sizeof rec);
    ASSERT_EQ(deserialize_SysInfoConfig(&rec, file.c_str()), 0);
    EXPECT_EQ(0, std::memcmp(rec.SERIAL, "ABCDEFGH", 8));
    EXPECT_EQ(static_cast<uint8_t>(rec.SERIAL[8]), 0x5A);  // beyond the file: kept
    EXPECT_EQ(static_cast<uint8_t>(rec.NtripHost[0]), 0x5A);
}

TEST(SysInfoConfigFile, ReadLimitAndMissingFile) {
    TempDir d;
    std::string file = d.path + "/full.ini";
    SysInfoConfig rec{};
    std::memset(&rec, 0x11, sizeof rec);
    ASSERT_EQ(serialize_SysInfoConfig(&rec, file.c_str()), 0);
    SysInfoConfig part{};
    ASSERT_EQ(deserialize_SysInfoConfig(&part, file.c_str(), 4936), 0);
    auto* b = reinterpret_cast<uint8_t*>(&part);
    EXPECT_EQ(b[4935], 0x11);
    EXPECT_EQ(b[4936], 0);

    testing::internal::CaptureStderr();
    EXPECT_EQ(deserialize_SysInfoConfig(&part, (d.path + "/none.ini").c_str(), 4936, "open file error"), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr().rfind("open file error", 0), 0u);
    EXPECT_EQ(serialize_SysInfoConfig(&rec, (d.path + "/no/such/dir.ini").c_str()), -1);
}

}  // namespace
