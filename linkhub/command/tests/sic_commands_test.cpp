// SIC channel messages: keywords, set/get forms, run-time flags.
#include <string>

#include "command_fixture.h"

using namespace cmdtest;

namespace {

struct SicCase {
    const char* name;
    std::string line;
    RecordChange expect;
};

}  // namespace

class SicCommands : public CommandTest {};

TEST_F(SicCommands, EachMessageChangesExactlyItsFields) {
    const SicCase cases[] = {
        {"sys_mode set", "#SIC,,set,DEVICE.sys_mode,rover\r\n",
         [](SysInfoConfig& c) {
             c.WorkMode = 1;
             c.WorkModeKnown = 1;
         }},
        {"sys_mode get", "@SIC,,get,DEVICE.sys_mode,OK,BASE\r\n",
         [](SysInfoConfig& c) {
             c.WorkMode = 2;
             c.WorkModeKnown = 1;
         }},
        {"sys_mode get without OK", "@SIC,,get,DEVICE.sys_mode,base\r\n", [](SysInfoConfig&) {}},
        {"sys_mode static", "#CAR,,SET,device.SYS_MODE,Static\r\n",
         [](SysInfoConfig& c) {
             c.WorkMode = 4;
             c.WorkModeKnown = 1;
         }},
        {"sys_mode unknown", "#SIC,,set,DEVICE.sys_mode,walk\r\n", [](SysInfoConfig&) {}},
        {"datalink uhf", "#SIC,,set,DEVICE.cur_datalink,uhf\r\n",
         [](SysInfoConfig& c) {
             c.DataLink = 8;
             c.DataLinkKnown = 1;
         }},
        {"datalink uhf_net", "#SIC,,set,DEVICE.cur_datalink,uhf_net\r\n",
         [](SysInfoConfig& c) {
             c.DataLink = 128;
             c.DataLinkKnown = 1;
         }},
        {"datalink uhf_ency", "#SIC,,get,DEVICE.cur_datalink,OK,uhf_ency\r\n",
         [](SysInfoConfig& c) {
             c.DataLink = 5;
             c.DataLinkKnown = 1;
         }},
        {"datalink blue", "#SIC,,set,DEVICE.cur_datalink,bluetooth\r\n",
         [](SysInfoConfig& c) {
             c.DataLink = 64;
             c.DataLinkKnown = 1;
         }},
        {"datalink dual changes nothing", "#SIC,,set,DEVICE.cur_datalink,dual\r\n", [](SysInfoConfig&) {}},
        {"connect type set", "#SIC,,set,NETWORK.CONNECTTYPE,RADIDU\r\n",
         [](SysInfoConfig& c) {
             c.ConnectType = 2;
             c.InitFlag |= 0x40;
         }},
        {"connect type get", "#SIC,,get,NETWORK.CONNECTTYPE,OK,cloud\r\n",
         [](SysInfoConfig& c) {
             c.ConnectType = 1;
             c.InitFlag |= 0x40;
         }},
        {"connect type unknown", "#SIC,,set,NETWORK.CONNECTTYPE,AIR\r\n", [](SysInfoConfig&) {}},
        {"allpara",
         "#SIC,,set,NETWORK.allpara,Rover1|a|b|c|modegprs|modentrip|cors-1.example.org|8002|RTCM32|u:p|cmnet|au|"
         "ap|x|y|z|8.8.8.8|w|v\r\n",
         [](SysInfoConfig& c) {
             SET_TEXT(c.AllPara0, "Rover1");
             c.NetMode = 2;
             SET_TEXT(c.NtripHost, "cors-1.example.org");
             SET_TEXT(c.NtripPort, "8002");
             SET_TEXT(c.NtripMountPoint, "RTCM32");
             SET_TEXT(c.NtripUsrPwd, "u:p");
             SET_TEXT(c.NtripUsrPwd2, "u:p");
             SET_TEXT(c.apn, "cmnet");
             SET_TEXT(c.apn_user, "au");
             SET_TEXT(c.apn_pass, "ap");
             c.ConnectType = 0;
         }},
        {"allpara bad host stops with earlier fields stored",
         "#SIC,,set,NETWORK.allpara,R2|a|b|c|modegsm|modevrs|bad_host|8002|MP\r\n",
         [](SysInfoConfig& c) {
             SET_TEXT(c.AllPara0, "R2");
             c.NetMode = 1;
         }},
        {"allpara short message keeps its end out of the fields", "#SIC,,set,NETWORK.allpara,R3\r\n",
         [](SysInfoConfig& c) { SET_TEXT(c.AllPara0, "R3"); }},
        {"unknown group", "#SIC,,set,OTHER.thing,1\r\n", [](SysInfoConfig&) {}},
        {"unknown keyword", "#SIC,,set,DEVICE.volume,1\r\n", [](SysInfoConfig&) {}},
        {"log ignored", "#SIC,,log,DEVICE.sys_mode,rover\r\n", [](SysInfoConfig&) {}},
        {"no comma after set", "#SIC,,set;DEVICE.sys_mode,rover\r\n", [](SysInfoConfig&) {}},
    };
    for (const SicCase& c : cases) ExpectOnlyChanges(c.name, c.line, nullptr, c.expect);
}

TEST_F(SicCommands, SourceTableRequestSetsFlagAndRepliesOncePerMessage) {
    feed("#SIC,,get,TRANSPORTATION.NTRIP.SOURCETABLE\r\n");
    EXPECT_EQ(NET_run_info.sourcetable_request.load(), 1);
    const std::string pending("@SIC,,GET,TRANSPORTATION.NTRIP.SOURCETABLE,PENDING*FF\r\n\0", 56);
    EXPECT_EQ(sent(), pending);
    feed("#SIC,,get,TRANSPORTATION.NTRIP.SOURCETABLE\r\n");
    EXPECT_EQ(sent(), pending);
    feed("#SIC,,get,TRANSPORTATION:NTRIP.SOURCETABLE\r\n");  // wrong '.'
    EXPECT_EQ(sent(), "");
}

TEST_F(SicCommands, DirectLinkStopsSendingUntilTheBoardSpeaksAgain) {
    feed("#SIC,,set,DEVICE.directlink\r\n");
    EXPECT_EQ(NET_run_info.direct_link.load(), 1);
    send_usart_data("abc", 3);
    EXPECT_EQ(sent(), "");
    feed("$GPGGA,1*00\r\n");  // NMEA does not end it
    EXPECT_EQ(NET_run_info.direct_link.load(), 1);
    feed("#SIC,,get,DEVICE.sys_mode,OK,rover\r\n");
    EXPECT_EQ(NET_run_info.direct_link.load(), 0);
    send_usart_data("abc", 3);
    EXPECT_EQ(sent(), "abc");
}
