#include <gtest/gtest.h>

#include <cstring>

#include "links/sourcetable.h"
#include "send_capture.h"
#include "state/state.h"

namespace {

std::string with_checksum(const std::string& list) {
    std::string s = std::string(kSourcetablePrefix) + list;
    uint8_t sum = 0;
    for (size_t i = 1; i < s.size(); ++i) sum ^= static_cast<uint8_t>(s[i]);
    char tail[8];
    snprintf(tail, sizeof tail, "*%02X\r\n", sum);
    return s + tail;
}

class Sourcetable : public ::testing::Test {
protected:
    void SetUp() override {
        state_reset_for_tests();
        sourcetable_reset_for_tests();
    }
    void TearDown() override { SetUp(); }
    void feed(const std::string& text) {
        for (char ch : text) SOURCETABLE_DECODE(static_cast<uint8_t>(ch));
    }
    SendCapture cap;
};

TEST_F(Sourcetable, Tables) {
    struct Case {
        const char* name;
        std::string answer;
        std::string list;  // "" : empty list
    } cases[] = {
        // str2str's answer to "GET /" (captured once from "str2str -out ntripc://...").
        {"str2str",
         "SOURCETABLE 200 OK\r\nServer: RTKLIB 2.4.3 b34\r\nDate: 2026/12/12 21:13:20 UTC\r\n"
         "Connection: close\r\nContent-Type: text/plain\r\nContent-Length: 103\r\n\r\n"
         "STR;MNT;Ident;RTCM 3.2;1004(1),1005(5);2;GPS;SNIP;DEU;51.5;7.5;1;0;sNTRIP;none;B;N;0;\r\n"
         "ENDSOURCETABLE\r\n",
         "MNT:RTCM 3.2"},
        {"one record",
         "SOURCETABLE 200 OK\r\nServer: x\r\n\r\nSTR;MP1;Id;RTCM "
         "3.2;1004(1);2;GPS;N;DEU;0;0;1;0;none;N;N;0;\r\nENDSOURCETABLE\r\n",
         "MP1:RTCM 3.2"},
        {"identifier never copied", "STR;M1;M1;RTCM 3.2;x\r\nSTR;M2;Other;RTCM 3;y\r\nENDSOURCETABLE\r\n",
         "M1:RTCM 3.2|M2:RTCM 3"},
        {"lower-case str; and other records",
         "str;NO;x;y;\r\nCAS;host;2101;\r\nNET;n;a;b;\r\nSTR;OK;I;F;\r\nENDSOURCETABLE\r\n", "OK:F"},
        {"stray E in headers",
         "SOURCETABLE 200 OK\r\nEtag: E1\r\nContent-Type: text/plain\r\nENDSOURCEX\r\nSTR;A;B;C;\r\nENDSOURCETABLE",
         "A:C"},
        {"no records", "SOURCETABLE 200 OK\r\n\r\nENDSOURCETABLE\r\n", ""},
        {"record broken by a line end", "STR;AB\r\nCD;id;fmt;\r\nENDSOURCETABLE", "ABCD:fmt"},
    };
    for (const Case& c : cases) {
        NET_run_info.mount_detect_state = 9;
        feed(c.answer);
        std::string sent = cap.drain_all();
        if (c.list.empty()) {
            EXPECT_EQ(sent, "") << c.name;
            EXPECT_EQ(NET_run_info.mount_detect_state.load(), 0) << c.name;
        } else {
            EXPECT_EQ(sent, with_checksum(c.list)) << c.name;
            EXPECT_STREQ(NET_run_info.mount_result, sent.c_str()) << c.name;
            EXPECT_EQ(NET_run_info.mount_detect_state.load(), 3) << c.name;
        }
    }
}

TEST_F(Sourcetable, ListBrokenByALostConnectionIsContinued) {
    feed("SOURCETABLE 200 OK\r\nSTR;A;x;F1;\r\nSTR;B;");
    EXPECT_EQ(cap.drain_all(), "");
    feed("x;F2;\r\nENDSOURCETABLE\r\n");
    EXPECT_EQ(cap.drain_all(), with_checksum("A:F1|B:F2"));
    // The next list starts from an empty result.
    feed("STR;C;x;F3;\r\nENDSOURCETABLE\r\n");
    EXPECT_EQ(cap.drain_all(), with_checksum("C:F3"));
}

TEST_F(Sourcetable, OverlongListIsCutAtTheLastWholeRecordAndFits) {
    std::string table, expect_list;
    for (int i = 0; i < 400; ++i) {
        std::string mp = "MOUNT" + std::to_string(i);
        table += "STR;" + mp + ";id;RTCM 3.2;1004(1);2;GPS;N;DEU;0;0;1;0;none;N;N;0;\r\n";
        std::string rec = mp + ":RTCM 3.2|";
        if (46 + expect_list.size() + rec.size() <= 5120 - 5) expect_list += rec;
    }
    expect_list.pop_back();
    feed(table + "ENDSOURCETABLE\r\n");
    std::string sent = cap.drain_all();
    EXPECT_EQ(sent, with_checksum(expect_list));
    EXPECT_LT(sent.size(), sizeof NET_run_info.mount_result);
    EXPECT_EQ(NET_run_info.mount_result[sizeof NET_run_info.mount_result - 1], '\0');
}

}  // namespace
