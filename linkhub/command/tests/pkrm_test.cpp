// Proprietary sentences: clock setting and voice prompts.
#include <string>
#include <vector>

#include "command_fixture.h"
#include "pkrm_sentences.h"

using namespace cmdtest;

class Pkrm : public CommandTest {};

TEST_F(Pkrm, TimeInBothFormsAndRefusedParts) {
    struct Case {
        const char* line;
        const char* command;  // nullptr: nothing run, nothing sent
    } cases[] = {
        {"$PKRM,TIME,20261212-153000*00\r\n", "/bin/date -s '2026-12-12 15:30:00'"},
        {"$PKRM,TIME,2026-12-12_15:30:00*00\r\n", "/bin/date -s '2026-12-12 15:30:00'"},
        {"#pkrm,time,2026-01-02_03h04m05*00\r\n", "/bin/date -s '2026-01-02 03:04:05'"},
        {"$PKRM,TIME,2026121x-153000*00\r\n", nullptr},       // not digits
        {"$PKRM,TIME,2026-12-12_15:3';00*00\r\n", nullptr},   // quote in a part
        {"$PKRM,TIME,20261212 153000*00\r\n", nullptr},       // neither form
        {"$PKRM,TIME,2026\r\n", nullptr},                     // short
        {"$PKRM,TIME,2026-12-12_15:30:001*00\r\n", nullptr},  // no '*' right after the seconds
        {"$PKRM,TIME,20261212-1530001*00\r\n", nullptr},
    };
    for (const Case& c : cases) {
        g_commands.clear();
        feed(c.line);
        if (c.command) {
            EXPECT_EQ(g_commands, std::vector<std::string>{c.command}) << c.line;
            EXPECT_EQ(sent(), "$PKRM,time,ok\r\n") << c.line;
        } else {
            EXPECT_TRUE(g_commands.empty()) << c.line;
            EXPECT_EQ(sent(), "") << c.line;
        }
    }
}

TEST_F(Pkrm, VoicePromptCommandsInOrderAndHoldOff) {
    feed("$PKRM,VOICE,1,fix_ok*00\r\n");
    const std::vector<std::string> want = {
        "ubus call audio_if play_stop \"{}\"",
        "ubus call audio_if play_stop \"{}\"",
        "ubus call audio_if play_stop \"{}\"",
        "ubus call audio_if vcm_configure \"{ 'direction': 0, 'type' : 0, 'srcdst' : 3, 'priority' : 0, 'dest' : 0}\"",
        "ubus call audio_if audio_mode_set '{\"param0\":0}'",
        "ubus call audio_if audio_device_set \"{ 'param0' : 0 }\"",
        "ubus call audio_if play_start \"{ 'path' : '/data/voice/fix_ok.wav' }\"",
    };
    EXPECT_EQ(g_commands, want);
    EXPECT_EQ(NET_run_info.voice_hold.load(), 1);
    // the send path holds back right after a prompt
    send_usart_data("x", 1);
    EXPECT_EQ(sent(), "");
}

// The hold-off is stamped by the prompt and checked by the send path on the
// same clock: the seam's monotonic clock, moved here by hand.
TEST_F(Pkrm, VoiceHoldOffEndsTwoSecondsAfterTheStamp) {
    feed("$PKRM,VOICE,1,fix_ok*00\r\n");
    const timespec stamp = g_sys.mono;  // the prompt's 500 ms pause is already behind
    EXPECT_EQ(NET_run_info.voice_hold.load(), 1);
    EXPECT_EQ(NET_run_info.voice_start_sec.load(), stamp.tv_sec);
    EXPECT_EQ(NET_run_info.voice_start_nsec.load(), stamp.tv_nsec);
    EXPECT_EQ(g_sys.slept_ms, 500u);
    struct Step {
        unsigned long advance_ms;
        const char* send;
        bool allowed;
    } steps[] = {
        {0, "a", false},
        {1999, "b", false},  // 1.999 s after the stamp
        {1, "c", true},      // 2.000 s: the hold-off is over
        {5000, "d", true},
    };
    for (const Step& st : steps) {
        g_sys.advance_ms(st.advance_ms);
        EXPECT_EQ(is_can_send_usart_data(), st.allowed ? 1 : 0) << st.send;
        send_usart_data(st.send, 1);
        EXPECT_EQ(sent(), st.allowed ? st.send : "") << st.send;
    }
    EXPECT_EQ(NET_run_info.voice_hold.load(), 0);
}

TEST_F(Pkrm, VoiceVariants) {
    struct Case {
        const char* line;
        size_t commands;  // how many shell commands it runs
        bool hold;
    } cases[] = {
        {"$PKRM,VOICE,2,fix_ok*00\r\n", 1, false},      // only stops the prompt
        {"$PKRM,VOICE,1,*00\r\n", 1, false},            // empty name
        {"$PKRM,VOICE,1,a'b;reboot*00\r\n", 2, false},  // refused name: stop only
        {"$PKRM,VOICE,1,../etc/x*00\r\n", 2, false},
        {"$PKRM,EMMC,R1,rec.start-2*00\r\n", 7, true},
        {"$PKRM,OTHER,1,x*00\r\n", 0, false},
        {"$PKRM,SLAM-RTK,VOICE,1,x*00\r\n", 0, false},  // not processed at all
    };
    for (const Case& c : cases) {
        SetUp();
        feed(c.line);
        EXPECT_EQ(g_commands.size(), c.commands) << c.line;
        EXPECT_EQ(NET_run_info.voice_hold.load(), c.hold ? 1 : 0) << c.line;
    }
}
