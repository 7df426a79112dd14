// CAMERA, VIDEO, POWEROFF, WLAN0 and WLAN1 lines: the record's fields they
// change, the commands they run and the Wi-Fi configuration they leave
// (the platform faked behind the system seam, with a uci store).
#include <algorithm>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "command_fixture.h"
#include "dev_commands.h"
#include "fake_platform.h"
#include "module_jobs.h"
#include "ubus_service.h"
#include "wifi_control.h"

using namespace cmdtest;

namespace {

constexpr const char* kTrigger =
    "/usrdata/v4l2-utils/bin/v4l2-ctl --device=/dev/video0 --set-ctrl=backlight_compensation=2";
constexpr const char* kNormal =
    "/usrdata/v4l2-utils/bin/v4l2-ctl --device=/dev/video0 --set-ctrl=backlight_compensation=0";

class WifiCameraCommands : public CommandTest {
protected:
    svctest::FakePlatform platform;
    sys::ScopedSystem platform_in_place{platform};

    void SetUp() override {
        CommandTest::SetUp();
        dev_wifi_camera_reset_for_tests();
        wifi_control_reset_for_tests();
        NorvelUbusDeinit();
        platform.commands.clear();
        platform.answers.clear();
        platform.invokes.clear();
        platform.objects = {{"ril", 0}, {"router", 0}};
        platform.answer("pidof").status = 1;  // nothing runs
        platform.load("wireless", {{"AP0_2G", "wifi-device", {{"disabled", "0"}, {"country", "DE"}}},
                                   {"AP1_2G", "wifi-device", {{"disabled", "1"}}},
                                   {"STA0", "wifi-device", {{"disabled", "1"}}},
                                   {"STA0_if", "wifi-iface", {{"ifname", "wlan1"}, {"ssid", "old"}}}});
        platform.commits.clear();
    }
    // pidof finds program (answers before the general "pidof" one).
    void running(const char* program) { platform.answers.push_front({std::string("pidof ") + program, 0, ""}); }
    // Feeds line and expects the record to change by exactly `expect`.
    void expect_record(const std::string& line, const std::function<void(SysInfoConfig&)>& expect, const char* name) {
        SysInfoConfig want = SysInfoConfig_current;
        expect(want);
        feed(line);
        auto diff = changed_ranges(want, SysInfoConfig_current);
        EXPECT_TRUE(diff.empty()) << name << ": first differing byte at offset " << (diff.empty() ? 0 : diff[0].first);
    }
};

using Commands = std::vector<std::string>;

// The parameter text a WLAN line leaves in WLAN0_Para/WLAN1_Para: from
// position 11 to the CR (the checksum included).
std::string para(const std::string& line) { return line.substr(11, line.size() - 13); }

TEST_F(WifiCameraCommands, CameraAndVideoLines) {
    // Every case starts with the three switches at `start`.
    using Change = std::function<void(SysInfoConfig&)>;
    auto none = [](SysInfoConfig&) {};
    auto aim = [](uint8_t v) { return Change([v](SysInfoConfig& c) { c.AimStreamOn = v; }); };
    auto stakeout = [](uint8_t v) { return Change([v](SysInfoConfig& c) { c.StakeoutStreamOn = v; }); };
    auto vision = [](uint8_t v) { return Change([v](SysInfoConfig& c) { c.VisionStreamOn = v; }); };
    struct Case {
        const char* name;
        std::string line;
        uint8_t start;
        const char* runs;  // program pidof finds, or nullptr
        Change expect;
        Commands commands;
    } cases[] = {
        {"aim on", reply("SET,CAMERA,AIM,ON"), 0, nullptr, aim(1), {}},
        {"aim on, lower case", reply("get,camera,aim,on"), 0, nullptr, aim(1), {}},
        {"aim off, stream runs",
         reply("SET,CAMERA,AIM,OFF"),
         1,
         "uvc_stream_AIM",
         aim(0),
         {"pidof uvc_stream_AIM > /dev/null", "killall -9 uvc_stream_AIM"}},
        {"aim off, no stream", reply("SET,CAMERA,AIM,OFF"), 1, nullptr, aim(0), {"pidof uvc_stream_AIM > /dev/null"}},
        {"stakeout on", reply("SET,CAMERA.STAKEOUT,ON"), 0, nullptr, stakeout(1), {}},
        {"stakeout off, stream runs",
         reply("SET,CAMERA,STAKEOUT,OFF"),
         1,
         "uvc_stream_STAKEOUT",
         stakeout(0),
         {"pidof uvc_stream_STAKEOUT > /dev/null", "killall -9 uvc_stream_STAKEOUT"}},
        {"stakeout off, no stream",
         reply("SET,CAMERA,STAKEOUT,OFF"),
         1,
         nullptr,
         stakeout(0),
         {"pidof uvc_stream_STAKEOUT > /dev/null"}},
        {"vision on starts cq50",
         reply("SET,CAMERA,VISION.POWER,ON"),
         0,
         nullptr,
         vision(1),
         {"pidof cq50 > /dev/null", "killall -9 uvc_stream_STAKEOUT", "/usrdata/cq50 -w 1920 -h 1080 &"}},
        {"vision on, cq50 runs", reply("SET,CAMERA,VISION.POWER,ON"), 0, "cq50", vision(1), {"pidof cq50 > /dev/null"}},
        {"vision off stops cq50",
         reply("SET,CAMERA,VISION.POWER,OFF"),
         1,
         "cq50",
         vision(0),
         {"pidof cq50 > /dev/null", "killall -9 cq50"}},
        {"vision off, no cq50",
         reply("SET,CAMERA,VISION.POWER,OFF"),
         1,
         nullptr,
         vision(0),
         {"pidof cq50 > /dev/null"}},
        {"vision trigger", reply("SET,CAMERA,VISION.MODE,TRIGGER"), 0, nullptr, none, {kTrigger}},
        {"vision normal", reply("SET,CAMERA,VISION.MODE,NORMAL"), 0, nullptr, none, {kNormal}},
        {"vision other mode", reply("SET,CAMERA,VISION.MODE,AUTO"), 0, nullptr, none, {}},
        {"vision wrong separator", reply("SET,CAMERA,VISION,POWER,ON"), 0, nullptr, none, {}},
        {"unknown camera", reply("SET,CAMERA,FRONT,ON"), 0, nullptr, none, {}},
        {"bad separator", reply("SET,CAMERA;AIM,ON"), 0, nullptr, none, {}},
        {"aim other value", reply("SET,CAMERA,AIM,MAYBE"), 1, nullptr, none, {}},
        {"record start", reply("SET,VIDEO.RECORD,START"), 0, nullptr, none, {kTrigger}},
        {"record end", reply("GET,VIDEO.RECORD,END"), 0, nullptr, none, {kNormal}},
        {"record other", reply("SET,VIDEO.RECORD,PAUSE"), 0, nullptr, none, {}},
        {"video comma", reply("SET,VIDEO,RECORD,START"), 0, nullptr, none, {}},
        {"video other", reply("SET,VIDEO.PLAY,START"), 0, nullptr, none, {}},
    };
    for (const Case& c : cases) {
        SetUp();
        SysInfoConfig_current.AimStreamOn = SysInfoConfig_current.StakeoutStreamOn = c.start;
        SysInfoConfig_current.VisionStreamOn = c.start;
        if (c.runs) running(c.runs);
        expect_record(c.line, c.expect, c.name);
        EXPECT_EQ(platform.commands, c.commands) << c.name;
    }
}

TEST_F(WifiCameraCommands, PowerOffAsksTheRadioThenTheRouter) {
    struct Case {
        std::string line;
        int ril;
        std::vector<std::string> invoked;
    } cases[] = {
        {reply("SET,POWEROFF"), 0, {"ril", "router"}},
        {reply("GET,POWEROFF"), 0, {"ril", "router"}},
        {reply("SET,POWEROFF"), 3, {"ril"}},  // a failing radio request never asks the router
    };
    for (const Case& c : cases) {
        SetUp();
        platform.objects["ril"] = c.ril;
        feed(c.line);
        std::vector<std::string> got;
        for (auto& i : platform.invokes) got.push_back(i.object);
        EXPECT_EQ(got, c.invoked) << c.line;
        std::vector<std::string> methods;
        for (auto& i : platform.invokes) methods.push_back(i.method);
        const std::vector<std::string> both = {"ril_request", "router_poweroff"}, radio = {"ril_request"};
        EXPECT_EQ(methods, c.ril == 0 ? both : radio);
    }
}

// The slow parts (the Wi-Fi apply, the power-off bus calls) do not run in
// the line handlers, which the main loop waits for: they run on the job
// worker, after what it is busy with, in the order the lines came.
TEST_F(WifiCameraCommands, SlowRequestsLeaveTheHandlersAtOnceAndRunInLineOrder) {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    ASSERT_TRUE(post_module_job("busy", [released] { released.wait(); }));
    auto handle = [](const std::string& line) {  // the handler only, no waiting for the worker
        Process_UserCommand(reinterpret_cast<const uint8_t*>(line.data()), static_cast<uint32_t>(line.size()));
    };
    handle(reply("SET,WLAN1,STA,home,secret12,WPA2,AES"));
    handle(reply("SET,WLAN0,AP0,Site7,pw123456,WPA2,AUTO,6"));
    handle(reply("SET,POWEROFF"));
    // The handlers are done: the record holds the lines' values, nothing
    // slow has run.
    EXPECT_STREQ(SysInfoConfig_current.wifi_ap_sta_auth.ApSsid, "Site7");
    EXPECT_STREQ(SysInfoConfig_current.wifi_ap_sta_auth.StaSsid, "home");
    EXPECT_TRUE(platform.invokes.empty());
    EXPECT_TRUE(platform.commits.empty());
    EXPECT_EQ(std::count(platform.commands.begin(), platform.commands.end(), "wifi reload"), 0);

    release.set_value();
    module_jobs_wait_idle();
    // Both station applies (WLAN1 alone has no access point yet: applied
    // as it is, which changes nothing), then the radio and the router.
    auto reload = std::find(platform.commands.begin(), platform.commands.end(), "wifi reload");
    ASSERT_NE(reload, platform.commands.end());
    auto radio = std::find_if(platform.commands.begin(), platform.commands.end(),
                              [](const std::string& c) { return c.find("ril_request") != std::string::npos; });
    EXPECT_LT(reload, radio);
    EXPECT_EQ(platform.option("wireless", "STA0_if", "ssid"), "home");
    ASSERT_EQ(platform.invokes.size(), 2u);
    EXPECT_EQ(platform.invokes[0].method, "ril_request");
    EXPECT_EQ(platform.invokes[1].method, "router_poweroff");
}

// A queue full of other work cannot lose a Wi-Fi setting: each kind's
// latest apply waits its turn (an older one of its kind that still waits
// is dropped), and the board's last line is the setting that stays.
TEST_F(WifiCameraCommands, FullQueueKeepsTheLatestWifiSettingOfEachKind) {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<void> busy;
    ASSERT_TRUE(post_module_job("busy", [released, &busy] {
        busy.set_value();
        released.wait();
    }));
    busy.get_future().wait();  // the worker is inside it: the queue is empty
    for (size_t i = 0; i < kModuleJobsMax; ++i) ASSERT_TRUE(post_module_job("filler", [] {}));
    EXPECT_FALSE(post_module_job("one too many", [] {}));
    auto handle = [](const std::string& line) {
        Process_UserCommand(reinterpret_cast<const uint8_t*>(line.data()), static_cast<uint32_t>(line.size()));
    };
    handle(reply("SET,WLAN1,STA,first,secret12,WPA2,AES"));
    handle(reply("SET,WLAN0,AP0,Site7,pw123456,WPA2,AUTO,6"));
    handle(reply("SET,WLAN1,STA,latest,secret34,WPA2,AES"));  // replaces the waiting WLAN1
    release.set_value();
    module_jobs_wait_idle();
    EXPECT_EQ(platform.option("wireless", "STA0_if", "ssid"), "latest");
    EXPECT_EQ(platform.option("wireless", "STA0_if", "key"), "secret34");
    // One apply of each kind, the latest line last: two reloads.
    EXPECT_EQ(std::count(platform.commands.begin(), platform.commands.end(), "wifi reload"), 2);
}

TEST_F(WifiCameraCommands, AccessPointLines) {
    auto ap = [](std::string mode, std::string ssid, std::string pw, std::string enc, std::string cipher,
                 std::string ch) {
        return [=](SysInfoConfig& c) {
            WifiApStaPara& w = c.wifi_ap_sta_auth;
            SET_TEXT(w.ApMode, mode.c_str());
            SET_TEXT(w.ApSsid, ssid.c_str());
            SET_TEXT(w.ApPassword, pw.c_str());
            SET_TEXT(w.ApEncrypt, enc.c_str());
            SET_TEXT(w.ApCipher, cipher.c_str());
            SET_TEXT(w.ApChannel, ch.c_str());
        };
    };
    // Each line also leaves its parameter text in WLAN0_Para (`stored`:
    // the text from position 11 to the CR, unprintable bytes left out).
    auto unchanged = [](SysInfoConfig&) {};
    const std::string odd = reply("SET,WLAN0,AP0,Si\x7fte,pw,WPA,AUTO,1");
    struct Case {
        const char* name;
        std::string line;
        std::function<void(SysInfoConfig&)> fields;
        std::string stored;  // "-": WLAN0_Para unchanged
    } cases[] = {
        {"full", reply("SET,WLAN0,AP0,Site7,pw123456,WPA2,AUTO,6"), ap("AP0", "Site7", "pw123456", "WPA2", "AUTO", "6"),
         ""},
        {"get works too, open", reply("GET,WLAN0,AP,Open1,x,OPEN,NONE,11"),
         ap("AP", "Open1", "x", "OPEN", "NONE", "11"), ""},
        {"unknown encryption is not stored", reply("SET,WLAN0,AP0,S,p,FOO,AUTO,1"),
         ap("AP0", "S", "p", "", "AUTO", "1"), ""},
        {"long fields are cut", reply("SET,WLAN0,AP0," + std::string(40, 's') + ",p,WPA,AUTO,165"),
         ap("AP0", std::string(31, 's'), "p", "WPA", "AUTO", "165"), ""},
        {"unprintable bytes are dropped", odd, ap("AP0", "Site", "pw", "WPA", "AUTO", "1"),
         "AP0,Site,pw,WPA,AUTO,1" + odd.substr(odd.size() - 5, 3)},
        {"disable", reply("SET,WLAN0,DISABLE"),
         [](SysInfoConfig& c) { SET_TEXT(c.wifi_ap_sta_auth.ApMode, "DISABLE"); }, ""},
        {"error sets the defaults", reply("SET,WLAN0,ERROR"), ap("AP0", "NV2024144001", "71075248", "WPA", "AUTO", ""),
         ""},
        {"neither AP nor known", reply("SET,WLAN0,XYZ"), unchanged, ""},
        {"wrong separator", reply("SET,WLAN0;AP0,S"), unchanged, "-"},
    };
    for (const Case& c : cases) {
        SetUp();
        SET_TEXT(SysInfoConfig_current.SERIAL, "NV2024144001");
        auto expect = [&](SysInfoConfig& rec) {
            c.fields(rec);
            if (c.stored != "-") SET_TEXT(rec.WLAN0_Para, (c.stored.empty() ? para(c.line) : c.stored).c_str());
        };
        expect_record(c.line, expect, c.name);
        EXPECT_TRUE(platform.commits.empty()) << c.name << ": no station, nothing applied";
    }
    // The same text again changes nothing and applies nothing.
    SetUp();
    feed(reply("SET,WLAN0,AP0,Site7,pw123456,WPA2,AUTO,6"));
    SysInfoConfig before = SysInfoConfig_current;
    SET_TEXT(SysInfoConfig_current.wifi_ap_sta_auth.ApSsid, "moved");
    before = SysInfoConfig_current;
    feed(reply("SET,WLAN0,AP0,Site7,pw123456,WPA2,AUTO,6"));
    EXPECT_TRUE(changed_ranges(before, SysInfoConfig_current).empty());
}

TEST_F(WifiCameraCommands, StationLinesApplyTheStationWithTheAccessPoint) {
    feed(reply("SET,WLAN1,STA,home,secret12,WPA2,AES"));
    const WifiApStaPara& w = SysInfoConfig_current.wifi_ap_sta_auth;
    EXPECT_STREQ(w.StaMode, "STA");
    EXPECT_STREQ(w.StaSsid, "home");
    EXPECT_STREQ(w.StaPassword, "secret12");
    EXPECT_STREQ(w.StaEncrypt, "WPA2");
    EXPECT_STREQ(w.StaCipher, "AES");
    EXPECT_TRUE(platform.commits.empty()) << "no access point yet";

    feed(reply("SET,WLAN0,AP0,Site7,pw123456,WPA2,AUTO,6"));
    EXPECT_EQ(platform.option("wireless", "AP0_2G", "disabled"), "0");
    EXPECT_EQ(platform.option("wireless", "STA0", "disabled"), "0");
    EXPECT_EQ(platform.option("wireless", "AP1_2G", "disabled"), "1");
    EXPECT_EQ(platform.option("wireless", "STA0_if", "ssid"), "home");
    EXPECT_EQ(platform.option("wireless", "STA0_if", "key"), "secret12");
    EXPECT_EQ(platform.option("wireless", "STA0_if", "encryption"), "psk2");
    ASSERT_FALSE(platform.commands.empty());
    EXPECT_EQ(platform.commands.back(), "wifi reload");
    auto count = [&](const std::string& cmd) {
        size_t n = 0;
        for (auto& c : platform.commands) n += c == cmd;
        return n;
    };
    EXPECT_EQ(count("/etc/init.d/cwlan reload"), 1u);
    EXPECT_EQ(count("/sbin/wifi >/dev/null 2>&1"), 1u);

    // A station line in a #GET is ignored; DISABLE and ERROR only note the mode.
    struct Case {
        std::string line;
        const char* mode;
        bool applied;
    } cases[] = {
        {reply("GET,WLAN1,STA,other,secret12,WPA2,AES"), "STA", false},
        // (the mode is the text up to the next ',', the checksum included)
        {reply("SET,WLAN1,DISABLE"), "DISABLE*33", false},
        {reply("SET,WLAN1,ERROR"), "ERROR*3F", false},
        {reply("SET,WLAN1,STA,cafe,secret34,WPA2,AES"), "STA", true},
        {reply("SET,WLAN1,STA,cafe,secret34,WPA2,AES"), "STA", false},  // same text
        {reply("SET,WLAN1,NOTHING"), "STA", true},                      // unknown: the block is applied as is
    };
    for (const Case& c : cases) {
        platform.commands.clear();
        feed(c.line);
        EXPECT_STREQ(w.StaMode, c.mode) << c.line;
        bool applied = !platform.commands.empty() && platform.commands.back() == "wifi reload";
        EXPECT_EQ(applied, c.applied) << c.line;
    }
    EXPECT_EQ(platform.option("wireless", "STA0_if", "ssid"), "cafe");

    // A station the connect refuses (no password) is still written by the
    // line's own uci settings, and committed: the stored configuration
    // (what the Wi-Fi reload reads) holds it.
    feed(reply("SET,WLAN1,STA,open-net,,NONE,NONE"));
    EXPECT_EQ(platform.option("wireless", "STA0_if", "ssid"), "open-net");
    EXPECT_EQ(platform.option("wireless", "STA0_if", "key"), "");
}

TEST_F(WifiCameraCommands, HostileStationValuesNeverReachTheShellUnquoted) {
    const char* hostile[] = {"a'b;reboot", "$(reboot)", "`reboot`", "x|reboot&", "a\"b>/tmp/x"};
    for (const char* h : hostile) {
        SetUp();
        feed(reply(std::string("SET,WLAN1,STA,") + h + "," + h + "12345678,WPA2,AES"));
        feed(reply("SET,WLAN0,AP0,Site7,pw123456,WPA2,AUTO,6"));
        EXPECT_EQ(platform.option("wireless", "STA0_if", "ssid"), h);
        EXPECT_EQ(platform.option("wireless", "STA0_if", "key"), std::string(h) + "12345678");
        EXPECT_TRUE(platform.unquoted.empty()) << platform.unquoted.front();
        for (auto& c : platform.commands) EXPECT_EQ(c.find(std::string(" ") + h), std::string::npos) << c;
    }
}

}  // namespace
