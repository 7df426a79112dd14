// Configuration replies: each keyword changes exactly its fields of the
// record; errors, partial parses and the keywords' side effects.
#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "command_fixture.h"
#include "dev_commands.h"

using namespace cmdtest;

namespace {

struct KeywordCase {
    const char* name;
    std::string line;     // as the board sends it
    RecordChange before;  // state before the line (may be empty)
    RecordChange expect;  // the record after = before + these changes
};

}  // namespace

class DevCommands : public CommandTest {};

TEST_F(DevCommands, EachKeywordChangesExactlyItsFields) {
    const KeywordCase cases[] = {
        {"serial", reply("SET,SERIAL,NV2024144001"), nullptr,
         [](SysInfoConfig& c) {
             SET_TEXT(c.SERIAL, "NV2024144001");
             c.InitFlag |= 0x08;
         }},
        {"serial cut at 15", reply("GET,SERIAL,ABCDEFGHIJKLMNOPQRS"), nullptr,
         [](SysInfoConfig& c) {
             SET_TEXT(c.SERIAL, "ABCDEFGHIJKLMNO");
             c.InitFlag |= 0x08;
         }},
        {"serial bad separator", reply("SET,SERIAL;X"), nullptr, [](SysInfoConfig&) {}},
        {"pid", reply("GET,PID,P5-RTK"), nullptr,
         [](SysInfoConfig& c) {
             SET_TEXT(c.PID, "P5-RTK");
             c.InitFlag |= 0x20;
         }},
        {"pid at most 32", reply("GET,PID," + std::string(40, 'Q')), nullptr,
         [](SysInfoConfig& c) {
             SET_TEXT(c.PID, std::string(32, 'Q').c_str());
             c.InitFlag |= 0x20;
         }},
        {"version", reply("GET,VERSION,GB100,R4.10Build5,x"), nullptr,
         [](SysInfoConfig& c) { SET_TEXT(c.APP_VER, "R4.10Build5"); }},
        {"version ends at checksum", reply("GET,VERSION,GB100,R4.10"), nullptr,
         [](SysInfoConfig& c) { SET_TEXT(c.APP_VER, "R4.10"); }},
        {"mode lower case", reply("SET,MODE,base"), nullptr,
         [](SysInfoConfig& c) {
             c.WorkMode = 2;
             c.InitFlag |= 0x01;
         }},
        {"mode static", reply("SET,MODE,STATIC"), nullptr,
         [](SysInfoConfig& c) {
             c.WorkMode = 4;
             c.InitFlag |= 0x01;
         }},
        {"mode unknown", reply("SET,MODE,FLYING"), nullptr, [](SysInfoConfig&) {}},
        {"datalink", reply("GET,DATALINK,Bluetooth"), nullptr,
         [](SysInfoConfig& c) {
             c.DataLink = 64;
             c.InitFlag |= 0x02;
         }},
        {"datalink unknown", reply("GET,DATALINK,PIGEON"), nullptr, [](SysInfoConfig&) {}},
        {"socket", reply("GET,SOCKET2,TCP-CLIENT,192.168.1.9,2101,6000,GNSS-TEXT"), nullptr,
         [](SysInfoConfig& c) {
             SocketConfig& s = c.Socket[1];
             SET_TEXT(s.Type_Mode, "TCP-CLIENT");
             SET_TEXT(s.IP, "192.168.1.9");
             s.Port_Remote = 2101;
             s.Port_Local = 6000;
             SET_TEXT(s.Type_Data, "GNSS-TEXT");
             c.InitFlag |= 0x04;
         }},
        {"socket empty IP keeps the old one", reply("GET,SOCKET5,UDP,,9000,,GNSS-RAW"),
         [](SysInfoConfig& c) {
             SET_TEXT(c.Socket[4].IP, "10.0.0.1");
             c.Socket[4].Port_Local = 7;
         },
         [](SysInfoConfig& c) {
             SET_TEXT(c.Socket[4].Type_Mode, "UDP");
             c.Socket[4].Port_Remote = 9000;
             SET_TEXT(c.Socket[4].Type_Data, "GNSS-RAW");
             c.InitFlag |= 0x04;
         }},
        {"socket 6", reply("GET,SOCKET6,TCP,1.1.1.1,1,1,X"), nullptr, [](SysInfoConfig&) {}},
        {"socket bad separator", reply("GET,SOCKET1;TCP"), nullptr, [](SysInfoConfig&) {}},
        {"connect type", reply("GET,NETWORK.CONNECTTYPE,cloud"), nullptr,
         [](SysInfoConfig& c) {
             c.ConnectType = 1;
             c.InitFlag |= 0x40;
         }},
        {"connect type unknown", reply("GET,NETWORK.CONNECTTYPE,SKY"), nullptr, [](SysInfoConfig&) {}},
        {"network", reply("SET,NETWORK,NTRIP,caster.example.com,2101,MP01,alice,secret,cmnet,u1,p1"), nullptr,
         [](SysInfoConfig& c) {
             c.NetMode = 2;
             SET_TEXT(c.NtripHost, "caster.example.com");
             SET_TEXT(c.NtripPort, "2101");
             SET_TEXT(c.NtripMountPoint, "MP01");
             SET_TEXT(c.NtripUsrPwd, "alice:secret");
             SET_TEXT(c.NtripUsrPwd2, "alice:secret");
             SET_TEXT(c.apn, "cmnet");
             SET_TEXT(c.apn_user, "u1");
             SET_TEXT(c.apn_pass, "p1");
         }},
        {"network with '|' separators", reply("SET,NETWORK,TCP|10.1.1.1|9000"), nullptr,
         [](SysInfoConfig& c) {
             c.NetMode = 1;
             SET_TEXT(c.NtripHost, "10.1.1.1");
             SET_TEXT(c.NtripPort, "9000");
         }},
        {"network host with '-' stops there", reply("SET,NETWORK,NTRIP,ab-cd,2101,MP"),
         [](SysInfoConfig& c) { SET_TEXT(c.NtripHost, "old.host.name"); },
         [](SysInfoConfig& c) {
             c.NetMode = 2;
             SET_TEXT(c.NtripHost, "ab");
         }},
        {"network port not digits", reply("SET,NETWORK,TCP,host,21x1,MP"), nullptr,
         [](SysInfoConfig& c) {
             c.NetMode = 1;
             SET_TEXT(c.NtripHost, "host");
             SET_TEXT(c.NtripPort, "21");
         }},
        {"ntrip client", reply("SET,NTRIPCLIENT,ENABLE,my-host_1,2101,MP2,bob,pw"), nullptr,
         [](SysInfoConfig& c) {
             c.NtripClientEnable = 1;
             SET_TEXT(c.NtripHost, "my-host_1");
             SET_TEXT(c.NtripPort, "2101");
             SET_TEXT(c.NtripMountPoint, "MP2");
             SET_TEXT(c.NtripUsrPwd, "bob:pw");
             SET_TEXT(c.NtripUsrPwd2, "bob:pw");
         }},
        {"ntrip server disable", reply("SET,NTRIPSERVER,DISABLE"), [](SysInfoConfig& c) { c.NtripServerEnable = 1; },
         [](SysInfoConfig& c) { c.NtripServerEnable = 0; }},
        {"differential source", reply("SET,DIFFERENTIALSOURCE,SOCKET3"), nullptr,
         [](SysInfoConfig& c) { SET_TEXT(c.DifferentialSource, "SOCKET3"); }},
        {"differential source empty", reply("SET,DIFFERENTIALSOURCE,"),
         [](SysInfoConfig& c) { SET_TEXT(c.DifferentialSource, "OLD"); },
         [](SysInfoConfig& c) { SET_TEXT(c.DifferentialSource, ""); }},
        {"differential source too long is refused", reply("SET,DIFFERENTIALSOURCE,ABCDEFGHIJKLMNOPQ"), nullptr,
         [](SysInfoConfig&) {}},
        // (a space would end the checksummed run and fail the checksum instead)
        {"differential source unprintable",
         reply("SET,DIFFERENTIALSOURCE,A\x7f"
               "B"),
         nullptr, [](SysInfoConfig&) {}},
        // CAMERA, VIDEO, POWEROFF, WLAN0, WLAN1: dev_wifi_camera_test.cpp
        {"unknown keyword", reply("SET,FOO,1"), nullptr, [](SysInfoConfig&) {}},
        {"bad checksum", "#SET,MODE,BASE*00\r\n", nullptr, [](SysInfoConfig&) {}},
    };
    for (const KeywordCase& c : cases) ExpectOnlyChanges(c.name, c.line, c.before, c.expect);
}

TEST_F(DevCommands, ApnIsAppliedQuotedAndOnlyWhenItChanged) {
    feed(reply("SET,NTRIPCLIENT,ENABLE,h,1,m,u,p,inter'net;reboot,usr,pwd"));
    const std::vector<std::string> want = {
        "uci set wan_default.default.apn='inter'\\''net;reboot'",
        "uci set wan_default.default.lte_apn='inter'\\''net;reboot'",
        "uci set wan_default.default.usr_4g='usr'",
        "uci set wan_default.default.pswd_4g='pwd'",
        "uci set wan_default.default.authtype_4g='NONE'",
        "uci set wan_default.default.authtype_2g3g='NONE'",
        "uci set wan_default.default.auto_apn='0'",
        "uci commit wan_default",
    };
    EXPECT_EQ(g_commands, want);

    g_commands.clear();
    feed(reply("SET,NTRIPCLIENT,ENABLE,h,1,m,u,p,inter'net;reboot,usr,pwd"));
    EXPECT_TRUE(g_commands.empty());

    // a shorter APN is a change (not a prefix match of the old one)
    feed(reply("SET,NTRIPCLIENT,ENABLE,h,1,m,u,p,inter,usr,pwd"));
    ASSERT_FALSE(g_commands.empty());
    EXPECT_EQ(g_commands[0], "uci set wan_default.default.apn='inter'");
}

TEST_F(DevCommands, NetworkApnClearingRules) {
    SET_TEXT(SysInfoConfig_current.apn_user, "olduser");
    SET_TEXT(SysInfoConfig_current.apn_pass, "oldpass");
    feed(reply("SET,NETWORK,TCP,h,1,m,u,p,cmnet,,"));
    EXPECT_STREQ(SysInfoConfig_current.apn, "cmnet");
    EXPECT_STREQ(SysInfoConfig_current.apn_user, "");
    EXPECT_STREQ(SysInfoConfig_current.apn_pass, "");
}

TEST_F(DevCommands, CasterWritesSourceTableAndStartsCasterOnlyWhenNotRunning) {
    g_pidof_status = 1;  // not running
    feed(reply("SET,NTRIPCASTER,ENABLE,2101,BASE01"));
    EXPECT_EQ(SysInfoConfig_current.CasterEnable, 1);
    EXPECT_STREQ(SysInfoConfig_current.CasterPort, "2101");
    EXPECT_STREQ(SysInfoConfig_current.CasterMountPoint, "BASE01");
    EXPECT_EQ(SysInfoConfig_current.InitFlag, 0x10u);
    EXPECT_EQ(g_commands, (std::vector<std::string>{"pidof ntripcaster > /dev/null", "/bin/ntripcaster &"}));

    g_commands.clear();
    g_pidof_status = 0;  // running
    feed(reply("SET,NTRIPCASTER,ENABLE,2102,BASE02"));
    EXPECT_EQ(g_commands, (std::vector<std::string>{"pidof ntripcaster > /dev/null"}));

    g_commands.clear();
    // port not digits: the rest is abandoned, the enable value before it stays
    feed(reply("SET,NTRIPCASTER,DISABLE,21x2,BASE03"));
    EXPECT_EQ(SysInfoConfig_current.CasterEnable, 0);
    EXPECT_STREQ(SysInfoConfig_current.CasterPort, "2102");
    EXPECT_STREQ(SysInfoConfig_current.CasterMountPoint, "BASE02");
    EXPECT_TRUE(g_commands.empty());
    feed(reply("SET,NTRIPCASTER,ENABLE|2x"));
    EXPECT_EQ(SysInfoConfig_current.CasterEnable, 1);
    EXPECT_STREQ(SysInfoConfig_current.CasterPort, "2102");
    EXPECT_TRUE(g_commands.empty());
}

TEST(SourceTable, TwoHundredFiftySixBytesNamingTheMountPointTwice) {
    char path[] = "/tmp/cmd_sourcetable_XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    ASSERT_EQ(ProcessNtripCaster_SourcetableFile("MP9", path), 0);
    std::string data(300, '\0');
    fd = open(path, O_RDONLY);
    ssize_t n = read(fd, &data[0], data.size());
    close(fd);
    unlink(path);
    ASSERT_EQ(n, 256);
    std::string text(data.c_str());
    EXPECT_EQ(text.rfind("STR;MP9;MP9;RTCM 3.2;", 0), 0u);
    EXPECT_EQ(text.back(), ';');
    EXPECT_EQ(data.substr(0, 256).find_first_not_of('\0', text.size()), std::string::npos);
}

TEST_F(DevCommands, CountryCodeRepliesWithGeocoderCodesAndChecksum) {
    g_read_output = "garbage line\nCN,156\n";
    feed(reply("GET,COUNTRYCODE,22.5,113.9"));
    ASSERT_EQ(g_commands.size(), 1u);
    EXPECT_EQ(g_commands[0], "cd /usr/bin/geocoder && ./geocoder 22.500 113.900");
    EXPECT_EQ(sent(), reply("GET,COUNTRYCODE,22.500,113.900,CN,OK", ""));

    g_read_output = "nothing useful\n";
    feed(reply("GET,COUNTRYCODE,-33.9,18.4"));
    EXPECT_EQ(sent(), reply("GET,COUNTRYCODE,-33.900,18.400,,ERROR", ""));

    g_commands.clear();
    feed(reply("GET,COUNTRYCODE,91,10"));
    feed(reply("GET,COUNTRYCODE,nan,10"));
    feed(reply("SET,COUNTRYCODE,10,10"));  // only answered for "#GET"
    EXPECT_TRUE(g_commands.empty());
    EXPECT_EQ(sent(), "");
}
