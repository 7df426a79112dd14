#include <gtest/gtest.h>

#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "links/heartbeat.h"
#include "send_capture.h"
#include "state/state.h"
#include "testing/recording_system.h"

namespace {

const std::string kUntouched = "untouched";

// The output after parsing `response` (given exactly as many bytes as it
// has, no terminating NUL, so a read past it is an ASan error).
struct Parsed {
    int ret;
    std::string out;
};
Parsed parse(int kind, const std::string& response, size_t out_size = 32) {
    std::vector<char> out(out_size, '\0');
    std::strncpy(out.data(), kUntouched.c_str(), out_size - 1);
    std::vector<char> resp(response.begin(), response.end());
    char* r = resp.empty() ? nullptr : resp.data();
    char none = '\0';
    int ret = parseATRespValue(kind, out.data(), out.size(), r ? r : &none, resp.size());
    return {ret, std::string(out.data(), strnlen(out.data(), out.size()))};
}

TEST(ParseATRespValue, Table) {
    struct Case {
        int kind;
        std::string response;
        size_t out_size;
        std::string expect;  // kUntouched: nothing written
    } cases[] = {
        // Identity values: the first value line after the echo / leading CRLF.
        {AT_KIND_CGSN, "AT+CGSN\r\r\n861234567890123\r\n\r\nOK\r\n", 16, "861234567890123"},
        {AT_KIND_CGSN, "\r\n861234567890123\r\n\r\nOK\r\n", 16, "861234567890123"},
        {AT_KIND_CGSN, "AT+CGSN\r\n\r\n861234567890123\r\n\r\nOK\r\n", 16, "861234567890123"},
        {AT_KIND_CIMI, "AT+CIMI\r\r\n460011234567890\r\n\r\nOK\r\n", 16, "460011234567890"},
        {AT_KIND_CGMM, "AT+CGMM\r\r\nLM1234\r\n\r\nOK\r\n", 10, "LM1234"},
        // Cut to the output: model field of 10 bytes keeps 9 characters.
        {AT_KIND_CGMM, "AT+CGMM\r\r\nVERYLONGMODELNAME\r\n\r\nOK\r\n", 10, "VERYLONGM"},
        // Refusals and empty answers are no identity value.
        {AT_KIND_CGSN, "AT+CGSN\r\r\nERROR\r\n", 16, kUntouched},
        {AT_KIND_CGSN, "AT+CGSN\r\r\n+CME ERROR: 10\r\n", 16, kUntouched},
        {AT_KIND_CIMI, "AT+CIMI\r\r\nOK\r\n", 16, kUntouched},
        {AT_KIND_CGSN, "\r\n\r\n\r\n", 16, kUntouched},
        // Truncated: no line end after the value, or none at all.
        {AT_KIND_CGSN, "AT+CGSN\r\r\n8612345", 16, kUntouched},
        {AT_KIND_CGSN, "AT+CGSN", 16, kUntouched},
        {AT_KIND_CGSN, "", 16, kUntouched},
        // Garbage.
        {AT_KIND_CGMM, std::string("\xff\x01\r", 3), 10, kUntouched},
        {AT_KIND_CICCID, "\r\n\x80\x81+ICC", 24, kUntouched},
        // Prefixed values.
        {AT_KIND_CICCID, "AT+CICCID\r\r\n+ICCID: 89860012345678901234\r\n\r\nOK\r\n", 24, "89860012345678901234"},
        {AT_KIND_CICCID, "AT+CICCID\r\r\n+ICCID: 898600123456789012345678901\r\n", 24, "89860012345678901234567"},
        {AT_KIND_CICCID, "AT+CICCID\r\r\nERROR\r\n", 24, kUntouched},
        {AT_KIND_CICCID, "AT+CICCID\r\r\n+ICCID: 8986001234", 24, kUntouched},
        {AT_KIND_CREG, "AT+CREG?\r\r\n+CREG: 0,1\r\n\r\nOK\r\n", 32, "0,1"},
        {AT_KIND_CSQ, "AT+CSQ\r\r\n+CSQ: 23,99\r\n\r\nOK\r\n", 32, "23,99"},
        {AT_KIND_CSQ, "+CSQ: \r\n", 32, ""},
        {AT_KIND_CSQ, "AT+CSQ\r\r\nOK\r\n", 32, kUntouched},
        // SIM state.
        {AT_KIND_CPIN, "AT+CPIN?\r\r\n+CPIN: READY\r\n\r\nOK\r\n", 16, "READY"},
        {AT_KIND_CPIN, "AT+CPIN?\r\r\n+CME ERROR: 10\r\n", 16, "Not inserted"},
        {AT_KIND_CPIN, "AT+CPIN?\r\r\n+CME ERROR: 100\r\n", 16, "+CME ERROR: 100"},
        {AT_KIND_CPIN, "AT+CPIN?\r\r\n+CPIN: SIM PIN\r\n\r\nOK\r\n", 16, "+CPIN: SIM PIN"},
        {AT_KIND_CPIN, "AT+CPIN?\r\r\nOK\r\n", 16, kUntouched},
        {AT_KIND_CPIN, "AT+CPIN?", 16, kUntouched},
        // Unknown kind.
        {7, "\r\nX\r\n", 16, kUntouched},
        {-1, "\r\nX\r\n", 16, kUntouched},
    };
    for (const Case& c : cases) {
        Parsed p = parse(c.kind, c.response, c.out_size);
        EXPECT_EQ(p.out, c.expect) << "kind " << c.kind << " answer " << testing::PrintToString(c.response);
        EXPECT_EQ(p.ret, c.expect == kUntouched ? 0 : 1) << testing::PrintToString(c.response);
    }
}

TEST(ParseATRespValue, StopsAtResponseSizeAndMissingArguments) {
    // The value's line end lies past response_size: not looked at.
    const char answer[] = "\r\n861234567890123\r\n";
    char out[16] = "keep";
    EXPECT_EQ(parseATRespValue(AT_KIND_CGSN, out, sizeof out, answer, 10), 0);
    EXPECT_STREQ(out, "keep");
    EXPECT_EQ(parseATRespValue(AT_KIND_CGSN, out, sizeof out, nullptr, 10), 0);
    EXPECT_EQ(parseATRespValue(AT_KIND_CGSN, nullptr, 16, answer, sizeof answer), 0);
    EXPECT_EQ(parseATRespValue(AT_KIND_CGSN, out, 0, answer, sizeof answer), 0);
    EXPECT_STREQ(out, "keep");
    // Output of one byte: the value is cut to nothing.
    char one[1] = {'x'};
    EXPECT_EQ(parseATRespValue(AT_KIND_CGSN, one, 1, answer, sizeof answer), 1);
    EXPECT_EQ(one[0], '\0');
}

class Heartbeat : public ::testing::Test {
protected:
    void SetUp() override {
        state_reset_for_tests();
        sys_.default_status = 0;
    }
    void TearDown() override { state_reset_for_tests(); }

    void modem(const std::string& command, const std::string& answer, int status = 0) {
        sys::RecordingSystem::Answer& a = sys_.answer("serial_atcmd '" + command + "'");
        a.output = answer;
        a.status = status;
    }
    // A modem that answers all seven queries.
    void good_modem() {
        modem("AT+CGMM", "AT+CGMM\r\r\nLM1234\r\n\r\nOK\r\n");
        modem("AT+CIMI", "AT+CIMI\r\r\n460011234567890\r\n\r\nOK\r\n");
        modem("AT+CPIN?", "AT+CPIN?\r\r\n+CPIN: READY\r\n\r\nOK\r\n");
        modem("AT+CREG?", "AT+CREG?\r\r\n+CREG: 0,1\r\n\r\nOK\r\n");
        modem("AT+CSQ", "AT+CSQ\r\r\n+CSQ: 23,99\r\n\r\nOK\r\n");
        modem("AT+CICCID", "AT+CICCID\r\r\n+ICCID: 89860012345678901234\r\n\r\nOK\r\n");
        modem("AT+CGSN", "AT+CGSN\r\r\n861234567890123\r\n\r\nOK\r\n");
    }
    void df(const std::string& out, int status = 0) {
        sys::RecordingSystem::Answer& a = sys_.answer("df");
        a.output = out;
        a.status = status;
    }
    std::vector<std::string> modem_commands() const {
        std::vector<std::string> v;
        for (const std::string& c : sys_.commands)
            if (c.rfind("serial_atcmd ", 0) == 0) v.push_back(c);
        return v;
    }

    sys::RecordingSystem sys_;
    sys::ScopedSystem scoped_{sys_};
    SendCapture cap_;
};

const char kDfWithCard[] =
    "Filesystem           1K-blocks      Used Available Use% Mounted on\n"
    "/dev/root                51200     40960     10240  80% /\n"
    "tmpfs                    63040        12     63028   0% /tmp\n"
    "/dev/mmcblk0p1        31154688    123456  31031232   0% /media/sdcard\n";

TEST_F(Heartbeat, AtResponseCallbackBoundsAndStatus) {
    char buf[8];
    EXPECT_EQ(at_response_callback(nullptr, 8, "AT"), -1);
    EXPECT_EQ(at_response_callback(buf, 0, "AT"), -1);
    EXPECT_EQ(at_response_callback(buf, sizeof buf, nullptr), -1);
    // A command line over the 128-byte buffer runs nothing.
    EXPECT_EQ(at_response_callback(buf, sizeof buf, std::string(120, 'A').c_str()), -1);
    EXPECT_TRUE(sys_.commands.empty());

    modem("AT+CSQ", "AT+CSQ\r\r\n+CSQ: 23,99\r\n\r\nOK\r\n", 3);
    std::memset(buf, 'z', sizeof buf);
    EXPECT_EQ(at_response_callback(buf, sizeof buf, "AT+CSQ"), 3);
    EXPECT_STREQ(buf, "AT+CSQ\r");  // cut to size - 1
    ASSERT_EQ(sys_.commands.size(), 1u);
    EXPECT_EQ(sys_.commands[0], "serial_atcmd 'AT+CSQ'");

    modem("AT+CGSN", "", -1);  // the tool cannot be run
    std::memset(buf, 'z', sizeof buf);
    EXPECT_EQ(at_response_callback(buf, sizeof buf, "AT+CGSN"), -2);
    EXPECT_STREQ(buf, "");
}

TEST_F(Heartbeat, SignalAndRegistrationNumbers) {
    struct Case {
        std::string csq;
        int csq_status;
        int expect_csq;
        std::string creg;
        int creg_status;
        int expect_creg;
    } cases[] = {
        {"AT+CSQ\r\r\n+CSQ: 23,99\r\n\r\nOK\r\n", 0, 23, "AT+CREG?\r\r\n+CREG: 0,1\r\n\r\nOK\r\n", 0, 1},
        {"+CSQ: 31,0\r\n", 0, 31, "+CREG: 2,5,\"1A2B\",\"0001C2D3\",7\r\n", 0, 5},
        // One number only, or none: 0. No comma: -1. Comma without digits: 0.
        {"+CSQ: 23\r\n", 0, 0, "+CREG: 1\r\n", 0, -1},
        {"+CSQ: ,99\r\n", 0, 0, "+CREG: 0,\r\n", 0, 0},
        {"+CSQ: abc\r\n", 0, 0, "+CREG: x,y\r\n", 0, 0},
        // Numbers that overflow an int saturate instead.
        {"+CSQ: 99999999999999999999,1\r\n", 0, 2147483647, "+CREG: 0,99999999999999999999\r\n", 0, 2147483647},
        // Truncated, failing tool, tool missing, garbage.
        {"AT+CSQ\r\r\n+CSQ: 23,9", 0, 0, "AT+CREG?\r\r\n+CREG: 0,1", 0, -1},
        {"AT+CSQ\r\r\n+CSQ: 23,99\r\n", 1, 0, "+CREG: 0,1\r\n", 1, -1},
        {"", 127, 0, "", 127, -1},
        {"", -1, 0, "", -1, -1},
        {std::string(300, '\xff'), 0, 0, std::string(300, ','), 0, -1},
    };
    for (const Case& c : cases) {
        modem("AT+CSQ", c.csq, c.csq_status);
        modem("AT+CREG?", c.creg, c.creg_status);
        int csq = 12345, creg = 12345;
        at_getCSQ(&csq);
        at_getCREG(&creg);
        EXPECT_EQ(csq, c.expect_csq) << testing::PrintToString(c.csq);
        EXPECT_EQ(creg, c.expect_creg) << testing::PrintToString(c.creg);
    }
}

TEST_F(Heartbeat, ModuleInfoFromAnswersThenKeptWhenModemFails) {
    good_modem();
    LTEInfo.link_alarm_mask = 0x21;
    get_module_info();
    EXPECT_EQ(modem_commands(),
              (std::vector<std::string>{"serial_atcmd 'AT+CGMM'", "serial_atcmd 'AT+CIMI'", "serial_atcmd 'AT+CPIN?'",
                                        "serial_atcmd 'AT+CREG?'", "serial_atcmd 'AT+CSQ'", "serial_atcmd 'AT+CICCID'",
                                        "serial_atcmd 'AT+CGSN'"}));
    LTEInfoTexts t = LTEInfo.texts();
    EXPECT_STREQ(t.model, "LM1234");
    EXPECT_STREQ(t.IMSI, "460011234567890");
    EXPECT_STREQ(t.SIM, "READY");
    EXPECT_STREQ(t.registration, "1");
    EXPECT_STREQ(t.signal, "23");
    EXPECT_STREQ(t.ICCID, "89860012345678901234");
    EXPECT_STREQ(t.IMEI, "861234567890123");
    EXPECT_STREQ(t.error_text, "TCPIP 1 error Ntrip Client error ");
    EXPECT_EQ(LTEInfo.link_alarm_mask.load(), 0x21) << "only read";

    // The modem goes away: texts stay, the numbers become 0 and -1, the
    // error text follows the mask.
    sys_.answers.clear();
    sys_.default_status = 127;
    LTEInfo.link_alarm_mask = 0;
    get_module_info();
    t = LTEInfo.texts();
    EXPECT_STREQ(t.model, "LM1234");
    EXPECT_STREQ(t.IMSI, "460011234567890");
    EXPECT_STREQ(t.SIM, "READY");
    EXPECT_STREQ(t.ICCID, "89860012345678901234");
    EXPECT_STREQ(t.IMEI, "861234567890123");
    EXPECT_STREQ(t.registration, "-1");
    EXPECT_STREQ(t.signal, "0");
    EXPECT_STREQ(t.error_text, "");

    // SIM pulled: "Not inserted"; a huge signal number is cut to the field.
    modem("AT+CPIN?", "AT+CPIN?\r\r\n+CME ERROR: 10\r\n");
    modem("AT+CSQ", "+CSQ: 123456,99\r\n");
    modem("AT+CREG?", "+CREG: 0,123\r\n");
    get_module_info();
    t = LTEInfo.texts();
    EXPECT_STREQ(t.SIM, "Not inserted");
    EXPECT_STREQ(t.signal, "1234");
    EXPECT_STREQ(t.registration, "12");
}

TEST(LinkAlarmText, PhrasesInBitOrder) {
    struct Case {
        unsigned mask;
        const char* text;
    } cases[] = {
        {0x00, ""},
        {0x01, "TCPIP 1 error "},
        {0x21, "TCPIP 1 error Ntrip Client error "},
        {0x50, "TCPIP 5 error Ntrip Caster error "},
        {0x80, ""},  // no phrase for bit 7
        {0xFF,
         "TCPIP 1 error TCPIP 2 error TCPIP 3 error TCPIP 4 error TCPIP 5 error "
         "Ntrip Client error Ntrip Caster error "},
    };
    for (const Case& c : cases) {
        char out[128];
        link_alarm_text(c.mask, out, sizeof out);
        EXPECT_STREQ(out, c.text) << c.mask;
    }
    // A short buffer keeps its limit.
    char small[20];
    link_alarm_text(0x7F, small, sizeof small);
    EXPECT_STREQ(small, "TCPIP 1 error TCPIP");
}

TEST_F(Heartbeat, HeartLineFromCardSignalAndNtripState) {
    good_modem();
    struct Case {
        std::string df;
        int df_status;
        int ntrip_state;
        std::string line;
    } cases[] = {
        {kDfWithCard, 0, 4, "HEART,0,123456|31154688,23,7\r\n"},
        {kDfWithCard, 0, 0, "HEART,0,123456|31154688,23,1\r\n"},
        {kDfWithCard, 0, 1, "HEART,0,123456|31154688,23,6\r\n"},
        {kDfWithCard, 0, 3, "HEART,0,123456|31154688,23,6\r\n"},
        {kDfWithCard, 0, 5, "HEART,0,123456|31154688,23,0\r\n"},
        {kDfWithCard, 0, -1, "HEART,0,123456|31154688,23,0\r\n"},
        // No card line, df failing or not runnable: 99 and empty sizes.
        {"Filesystem 1K-blocks Used Available Use% Mounted on\n/dev/root 1 1 0 100% /\n", 0, 4, "HEART,99,|,23,7\r\n"},
        {"", 1, 4, "HEART,99,|,23,7\r\n"},
        {"", -1, 4, "HEART,99,|,23,7\r\n"},
        // Another device whose name begins like the card's is not the card.
        {"/dev/mmcblk0p10 500 100 400 20% /x\n", 0, 4, "HEART,99,|,23,7\r\n"},
        // CR line ends, tabs; overlong fields are cut to 11 characters.
        {"/dev/mmcblk0p1\t 1000\t20 980 2% /media/sdcard\r\n", 0, 4, "HEART,0,20|1000,23,7\r\n"},
        {"/dev/mmcblk0p1 123456789012345 98765432109876 1 1% /m\n", 0, 4, "HEART,0,98765432109|12345678901,23,7\r\n"},
        // A card line without fields (cut short).
        {"/dev/mmcblk0p1 \n", 0, 4, "HEART,99,|,23,7\r\n"},
        // The card line far past 127 characters of padding is cut there.
        {"/dev/mmcblk0p1" + std::string(200, ' ') + "5 4 1 1% /m\n", 0, 4, "HEART,99,|,23,7\r\n"},
    };
    for (const Case& c : cases) {
        df(c.df, c.df_status);
        NET_run_info.client_state = c.ntrip_state;
        EXPECT_EQ(heartbeat_cycle(), 1);
        EXPECT_EQ(cap_.drain(), c.line) << testing::PrintToString(c.df) << " state " << c.ntrip_state;
    }
}

TEST_F(Heartbeat, NoModemAndNoCard) {
    sys_.default_status = 127;  // serial_atcmd: not found
    df("Filesystem 1K-blocks Used Available Use% Mounted on\n");
    EXPECT_EQ(heartbeat_cycle(), 1);
    EXPECT_EQ(cap_.drain(), "HEART,99,|,0,1\r\n");
    EXPECT_STREQ(LTEInfo.texts().registration, "-1");
}

TEST_F(Heartbeat, CyclesPauseNineSecondsAndSkipWhileVisionStreams) {
    good_modem();
    df(kDfWithCard);
    heartbeat_cycles(3);
    EXPECT_EQ(sys_.slept_ms, 27000u);
    std::string sent = cap_.drain();
    std::string line = "HEART,0,123456|31154688,23,1\r\n";
    EXPECT_EQ(sent, line + line + line);
    EXPECT_EQ(sys_.commands.size(), 3u * 8u);  // one df and seven modem queries each

    // Camera stream on: no line, no df, no modem, but the same pause.
    sys_.commands.clear();
    SysInfoConfig_current.VisionStreamOn = 1;
    heartbeat_cycles(2);
    EXPECT_EQ(sys_.slept_ms, 27000u + 18000u);
    EXPECT_TRUE(sys_.commands.empty());
    EXPECT_EQ(cap_.drain(), "");
    EXPECT_EQ(heartbeat_cycle(), 0);

    SysInfoConfig_current.VisionStreamOn = 0;
    heartbeat_cycles(1);
    EXPECT_EQ(cap_.drain(), line);
}

// A back-end whose command output cannot be held (no memory).
struct OutOfMemorySystem : sys::RecordingSystem {
    std::string read(const std::string& cmd, size_t max_bytes, int* status) override {
        if (cmd == "df") throw std::bad_alloc();
        return RecordingSystem::read(cmd, max_bytes, status);
    }
};

TEST(HeartbeatThread, FailedCycleIsLostAndTheNextRuns) {
    state_reset_for_tests();
    OutOfMemorySystem oom;
    sys::ScopedSystem scoped(oom);
    SendCapture cap;
    EXPECT_NO_THROW(heartbeat_cycles(2));
    EXPECT_EQ(oom.slept_ms, 18000u);
    EXPECT_EQ(cap.drain(), "");
}

TEST_F(Heartbeat, LineRefusedByTheSendGateIsDropped) {
    good_modem();
    df(kDfWithCard);
    NET_run_info.direct_link = 1;
    EXPECT_EQ(heartbeat_cycle(), 1);
    NET_run_info.direct_link = 0;
    flush_usart_send_queue();
    EXPECT_EQ(cap_.drain(), "");
    heartbeat_cycle();
    EXPECT_EQ(cap_.drain(), "HEART,0,123456|31154688,23,1\r\n");
}

}  // namespace
