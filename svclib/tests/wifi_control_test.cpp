// Wi-Fi control against the fake platform: the uci store's state after
// each call, the bus requests, and the log lines the callers rely on.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "fake_platform.h"
#include "wifi_control.h"

using svctest::FakePlatform;
using svctest::UciSection;

namespace {

class WifiTest : public ::testing::Test {
protected:
    FakePlatform sys_;
    sys::ScopedSystem scoped_{sys_};
    svctest::LogCapture log_;

    void SetUp() override { wifi_control_reset_for_tests(); }

    // AP0 2.4/5 GHz, STA0 with its interface, optionally AP1_2G; country
    // on AP0_2G unless empty.
    void device(const char* ap0_2, const char* sta, const char* ap1_2 = nullptr, const std::string& country = "DE") {
        svctest::UciPackage p;
        UciSection a{"AP0_2G", "wifi-device", {{"disabled", ap0_2}}};
        if (!country.empty()) a.options.push_back({"country", country});
        p.push_back(a);
        p.push_back({"AP0_5G", "wifi-device", {{"disabled", "1"}}});
        if (ap1_2) p.push_back({"AP1_2G", "wifi-device", {{"disabled", ap1_2}}});
        p.push_back({"STA0", "wifi-device", {{"disabled", sta}}});
        p.push_back({"STA0_if", "wifi-iface", {{"ifname", "wlan1"}, {"ssid", "old"}, {"key", "oldkey12"}}});
        sys_.load("wireless", p);
    }

    // The wireless service answering with AP0's 2.4 GHz settings.
    void service(const std::string& if24) {
        sys_.objects["wireless"] = 0;
        sys_.replies["wireless wifi_get_detail"] = "{\"wireless\":{\"AP0\":{\"wifi_if_24G\":" + if24 + "}}}";
    }
    size_t invokes(const std::string& method) const {
        size_t n = 0;
        for (auto& i : sys_.invokes) n += i.method == method;
        return n;
    }
};

const char* kCurrent24 =
    "{\"channel\":\"6\",\"bandwidth\":\"VHT20\",\"net_mode\":\"11ng\","
    "\"ssid0\":{\"ssid\":\"NV2024\",\"encryption\":\"psk2\",\"key\":\"12345678\",\"hidden\":\"0\",\"isolate\":\"0\"}}";

// ------------------------------------------------------------------ modes

TEST_F(WifiTest, ModeNumberFromTheDisabledOptions) {
    struct Case {
        const char *ap0_2, *ap0_5, *ap1_2, *ap1_5, *sta;  // nullptr: section without the option
        int mode;
    } cases[] = {
        {"0", "1", "1", "1", "1", 0}, {"1", "0", nullptr, nullptr, "1", 0},
        {"1", "1", "1", "1", "0", 1}, {nullptr, nullptr, nullptr, nullptr, "0", 1},
        {"0", "1", "0", "1", "1", 2}, {"0", "1", "1", "0", "1", 0},
        {"0", "1", "1", "1", "0", 3}, {"0", "1", "0", "1", "0", 4},
        {"1", "1", "1", "1", "1", 4}, {"1", "1", "1", "0", "0", 4},
    };
    for (const Case& c : cases) {
        svctest::UciPackage p;
        const char* names[] = {"AP0_2G", "AP0_5G", "AP1_2G", "AP1_5G", "STA0"};
        const char* vals[] = {c.ap0_2, c.ap0_5, c.ap1_2, c.ap1_5, c.sta};
        for (int i = 0; i < 5; ++i) {
            UciSection s{names[i], "wifi-device", {}};
            if (vals[i]) s.options.push_back({"disabled", vals[i]});
            p.push_back(s);
        }
        sys_.load("wireless", p);
        EXPECT_EQ(get_wifi_mode(), c.mode) << c.ap0_2 << c.ap0_5 << (c.ap1_2 ? c.ap1_2 : "-") << c.sta;
    }
    sys_.staged.clear();
    EXPECT_EQ(get_wifi_mode(), 0) << "an unreadable configuration reads as 0";
}

TEST_F(WifiTest, ModeSwitchWritesTheDisabledOptionsAndReloads) {
    struct Case {
        bool ap1;
        int mode;
        int result;
        const char *ap0_2, *sta, *ap1_2;  // committed afterwards
    } cases[] = {
        {true, 2, 1, "0", "1", "0"},      {true, 3, 1, "0", "0", "1"},      {true, 5, 1, "1", "1", "1"},
        {true, 1, 0, "0", "1", "1"},      {false, 1, 1, "1", "0", nullptr}, {false, 5, 1, "1", "1", nullptr},
        {false, 2, 0, "0", "1", nullptr}, {false, 3, 0, "0", "1", nullptr}, {true, 4, 0, "0", "1", "1"},
        {true, 6, 0, "0", "1", "1"},      {true, -1, 0, "0", "1", "1"},
    };
    for (const Case& c : cases) {
        device("0", "1", c.ap1 ? "1" : nullptr);  // access point only to start with
        sys_.commands.clear();
        sys_.commits.clear();
        EXPECT_EQ(set_wifi_mode(c.mode), c.result) << c.mode << " ap1 " << c.ap1;
        EXPECT_EQ(sys_.option("wireless", "AP0_2G", "disabled"), c.ap0_2) << c.mode;
        EXPECT_EQ(sys_.option("wireless", "STA0", "disabled"), c.sta) << c.mode;
        if (c.ap1_2) {
            EXPECT_EQ(sys_.option("wireless", "AP1_2G", "disabled"), c.ap1_2) << c.mode;
        }
        bool reloaded = !sys_.commands.empty() && sys_.commands.back() == "/etc/init.d/cwlan reload";
        EXPECT_EQ(reloaded, c.result == 1) << c.mode;
        EXPECT_EQ(sys_.commits.size(), c.result == 1 ? 1u : 0u) << c.mode;
    }
    // Mode 0 from two access points; station-only from the same.
    device("0", "1", "0");
    EXPECT_EQ(set_wifi_mode(0), 1);
    EXPECT_EQ(sys_.option("wireless", "AP1_2G", "disabled"), "1");
    device("0", "1", "0");
    EXPECT_EQ(set_wifi_mode(1), 0) << "station only is refused with an AP1_2G section";
}

TEST_F(WifiTest, SameModeOnlyReloadsAndMissingSectionsRefuse) {
    device("0", "1");  // mode 0
    sys_.commands.clear();
    EXPECT_EQ(set_wifi_mode(0), 1);
    EXPECT_TRUE(sys_.commits.empty());
    EXPECT_EQ(sys_.commands.back(), "/etc/init.d/cwlan reload");

    sys_.load("wireless", {{"AP0_2G", "wifi-device", {{"disabled", "0"}}}});  // no STA0
    sys_.commands.clear();
    EXPECT_EQ(set_wifi_mode(1), 0);
    EXPECT_TRUE(sys_.commits.empty());
    for (auto& c : sys_.commands) EXPECT_EQ(c.find("cwlan"), std::string::npos);
}

TEST_F(WifiTest, FiveGigahertzSupportFollowsTheAp05GSection) {
    device("0", "1");
    EXPECT_EQ(norvel_if_support_5G(), 1);
    sys_.load("wireless", {{"AP0_2G", "wifi-device", {}}});
    EXPECT_EQ(norvel_if_support_5G(), 0);
}

// ---------------------------------------------------------------- station

TEST_F(WifiTest, StationConnectChecksTheSsidAndChoosesTheEncryption) {
    struct Case {
        const char *ssid, *key;
        int result;
        const char *enc, *stored_key;
    } cases[] = {
        {" home", "secret12", -1, "<none>", "oldkey12"},
        {"home ", "secret12", -1, "<none>", "oldkey12"},
        {"", "secret12", -1, "<none>", "oldkey12"},
        {" \t ", "secret12", -1, "<none>", "oldkey12"},
        {nullptr, "secret12", -1, "<none>", "oldkey12"},
        {"home", nullptr, -1, "<none>", "oldkey12"},
        {"home", "", 1, "none", "<none>"},
        {"home", "  \t", 1, "none", "<none>"},
        {"home", "secret12", 1, "psk2", "secret12"},
        {"my home", " p w ", 1, "psk2", " p w "},
        {" my home ", "x", 1, "psk2", "x"},
    };
    for (const Case& c : cases) {
        device("0", "1");
        sys_.commands.clear();
        EXPECT_EQ(sta_connect(c.ssid, c.key), c.result) << (c.ssid ? c.ssid : "(null)");
        EXPECT_EQ(sys_.option("wireless", "STA0_if", "encryption"), c.enc) << (c.ssid ? c.ssid : "(null)");
        EXPECT_EQ(sys_.option("wireless", "STA0_if", "key"), c.stored_key) << (c.ssid ? c.ssid : "(null)");
        if (c.result == 1) {
            EXPECT_EQ(sys_.option("wireless", "STA0_if", "ssid"), c.ssid);
            EXPECT_EQ(sys_.commands.back(), "/sbin/wifi >/dev/null 2>&1");
        } else {
            EXPECT_EQ(sys_.option("wireless", "STA0_if", "ssid"), "old");
            EXPECT_TRUE(sys_.commits.empty() || sys_.commits.size() == 0);
        }
        sys_.commits.clear();
    }
    sys_.load("wireless", {{"STA0", "wifi-device", {}}});
    EXPECT_EQ(sta_connect("home", "secret12"), -1) << "no STA0_if section";
    EXPECT_EQ(sys_.section("wireless", "STA0_if", false), nullptr);
}

TEST_F(WifiTest, HostileStationValuesAreStoredAsGivenAndNeverReachTheShell) {
    const char* hostile[] = {"a'b", "x;reboot", "$(reboot)", "`reboot`", "a\nreboot", "'\\''; reboot; '", "\"q\" | sh"};
    for (const char* h : hostile) {
        device("0", "1");
        std::string ssid = std::string("n ") + h;  // two words: accepted
        ASSERT_EQ(sta_connect(ssid.c_str(), h), 1) << h;
        EXPECT_EQ(sys_.option("wireless", "STA0_if", "ssid"), ssid);
        EXPECT_EQ(sys_.option("wireless", "STA0_if", "key"), h);
        char s[WIFI_SSID_BUF], k[WIFI_KEY_BUF];
        ASSERT_EQ(get_sta_cfg(s, k), 1);
        EXPECT_EQ(std::string(s), ssid);
        EXPECT_EQ(std::string(k), h);
    }
    EXPECT_TRUE(sys_.unquoted.empty()) << sys_.unquoted.front();
}

TEST_F(WifiTest, StationConfigAndStateAreReadBack) {
    device("0", "0");
    char s[WIFI_SSID_BUF], k[WIFI_KEY_BUF];
    ASSERT_EQ(get_sta_cfg(s, k), 1);
    EXPECT_STREQ(s, "old");
    EXPECT_STREQ(k, "oldkey12");
    // Long values are cut to the buffers.
    sta_connect(std::string(40, 'S').append(" x").c_str(), std::string(80, 'k').c_str());
    ASSERT_EQ(get_sta_cfg(s, k), 1);
    EXPECT_EQ(std::string(s), std::string(32, 'S'));
    EXPECT_EQ(std::string(k), std::string(64, 'k'));

    struct Case {
        const char* out;
        int state;
    } cases[] = {{"wpa_state=SCANNING\n", 1},
                 {"wpa_state=ASSOCIATING\n", 2},
                 {"wpa_state=COMPLETED\n", 3},
                 {"wpa_state=DISCONNECTED\n", 0},
                 {"", 0}};
    for (const Case& c : cases) {
        sys_.answer("wpa_cli").output = c.out;
        int st = -1;
        ASSERT_EQ(get_sta_status(&st), 1);
        EXPECT_EQ(st, c.state) << c.out;
    }
    EXPECT_EQ(sys_.commands.back(), "wpa_cli -i 'wlan1' status | awk '$1 ~ /wpa_state/ {print $0}'");
    sys_.load("wireless", {{"STA0_if", "wifi-iface", {}}});
    int st = 0;
    EXPECT_EQ(get_sta_status(&st), 0) << "no interface name";
    sys_.staged.clear();
    EXPECT_EQ(get_sta_cfg(s, k), 0);
}

// ------------------------------------------------------------ channel rules

TEST_F(WifiTest, ChannelRulesFollowTheConfiguredCountry) {
    struct Case {
        const char* country;  // "" none
        int channel, freq, ok;
    } cases[] = {
        {"DE", 12, 0, 1},  {"DE", 13, 0, 1}, {"DE", 14, 0, 0}, {"US", 12, 0, 0}, {"US", 11, 0, 1}, {"JP", 14, 0, 1},
        {"JP", 15, 0, 0},  {"", 1, 0, 0},    {"", 0, 0, 0},    {"XX", 1, 0, 0},  {"IR", 1, 0, 0},  {"SY", 1, 0, 0},
        {"TW", 12, 0, 0},  {"de", 12, 0, 1}, {"DE", -1, 0, 0}, {"", 36, 1, 1},   {"", 0, 1, 1},    {"", 161, 1, 1},
        {"US", 100, 1, 0}, {"", 165, 1, 0},  {"", 12, 1, 0},   {"DE", 6, 2, 0},
    };
    for (const Case& c : cases) {
        device("0", "1", nullptr, c.country);
        wifi_control_reset_for_tests();
        EXPECT_EQ(set_channel_plus(c.channel, 0, c.freq), c.ok) << c.country << " " << c.channel << " f" << c.freq;
        EXPECT_EQ(set_channel_plus(c.channel, 2, c.freq), c.ok) << "AP index 2 is AP0";
    }
    EXPECT_EQ(set_channel_plus(6, 3, 0), 0) << "no AP 3";
}

TEST_F(WifiTest, CountryIsTheFirstOneOnAWifiDevice) {
    sys_.load("wireless", {{"STA0_if", "wifi-iface", {{"country", "DE"}}},
                           {"AP0_2G", "wifi-device", {}},
                           {"AP0_5G", "wifi-device", {{"country", "US"}}},
                           {"STA0", "wifi-device", {{"country", "DE"}}}});
    EXPECT_EQ(set_channel_plus(12, 0, 0), 0) << "US governs, the wifi-iface country is not a device's";
    EXPECT_EQ(set_channel_plus(11, 0, 0), 1);
}

TEST(WifiCountryTable, LimitsOfTheTable) {
    struct Case {
        const char* c;
        int max;
    } cases[] = {{"AE", 13}, {"ZM", 13}, {"AS", 11}, {"CA", 11}, {"FM", 11}, {"GU", 11}, {"KY", 11},
                 {"MP", 11}, {"PR", 11}, {"TW", 11}, {"UM", 11}, {"US", 11}, {"VI", 11}, {"JP", 14},
                 {"IR", 0},  {"SY", 0},  {"GB", 13}, {"CN", 13}, {"XX", -1}, {"", -1},   {"DEU", -1}};
    for (const Case& c : cases) EXPECT_EQ(wifi_country_max_channel_24g(c.c), c.max) << c.c;
    EXPECT_EQ(wifi_country_max_channel_24g(nullptr), -1);
}

// ------------------------------------------------ pending settings, apply

TEST_F(WifiTest, RestoreWithNothingPendingOrNothingDifferentSendsNothing) {
    device("0", "1");
    service(kCurrent24);
    EXPECT_EQ(restore_wifi(), 1);
    EXPECT_TRUE(log_.has("NO change\n"));
    EXPECT_EQ(invokes("wifi_set_2.4g"), 0u);

    ASSERT_EQ(set_channel_plus(6, 0, 0), 1);
    ASSERT_EQ(set_band_plus(0, 0, 0), 1);
    ASSERT_EQ(set_auth_plus("12345678", WIFI_AUTH_WPA2, WIFI_ENC_AES, 0, 0), 1);
    ASSERT_EQ(set_ssid_plus("NV2024", 0, 0), 1);
    EXPECT_EQ(restore_wifi(), 1);
    EXPECT_EQ(invokes("wifi_set_2.4g"), 0u) << "the same values as the service's";
}

TEST_F(WifiTest, RestoreSendsOnlyWhatDiffers) {
    device("0", "1");
    service(kCurrent24);
    ASSERT_EQ(set_channel_plus(12, 0, 0), 1);
    ASSERT_EQ(set_band_plus(0, 0, 0), 1);  // same as now
    ASSERT_EQ(set_auth_plus("new'pass;$(x)", WIFI_AUTH_WPA2, WIFI_ENC_AES_TKIP, 0, 0), 1);
    EXPECT_EQ(restore_wifi(), 1);
    ASSERT_EQ(invokes("wifi_set_2.4g"), 1u);
    const std::string& msg = sys_.invokes.back().message;
    EXPECT_EQ(msg,
              "{\"wifi_device\":\"AP0\",\"ssid_index\":0,\"wifi_if_24G\":{\"channel\":\"12\","
              "\"encryption\":\"psk2+tkip+ccmp\",\"key\":\"new'pass;$(x)\",\"multi_ssid\":\"0\"}}");
    EXPECT_TRUE(log_.has("set channel =12\n"));
    EXPECT_TRUE(log_.has("set encrypt =3\n"));
    EXPECT_TRUE(log_.has("set pwd =new'pass;$(x)\n"));
    EXPECT_FALSE(log_.has("set band =0\n"));
    EXPECT_FALSE(log_.has("set auth =2\n"));
    EXPECT_TRUE(sys_.unquoted.empty());
    // Sent settings are no longer pending.
    EXPECT_EQ(restore_wifi(), 1);
    EXPECT_EQ(invokes("wifi_set_2.4g"), 1u);
}

TEST_F(WifiTest, RefusedRequestKeepsTheSettingsPending) {
    device("0", "1");
    service(kCurrent24);
    sys_.objects["wireless"] = 5;  // every invoke fails, wifi_get_detail too
    ASSERT_EQ(set_channel_plus(1, 0, 0), 1);
    EXPECT_EQ(restore_wifi(), 0);
    EXPECT_TRUE(log_.has("wifi_set_2.4g failed"));
    sys_.objects["wireless"] = 0;
    EXPECT_EQ(restore_wifi(), 1);
    EXPECT_EQ(invokes("wifi_set_2.4g"), 2u);
    EXPECT_NE(sys_.invokes.back().message.find("\"channel\":\"1\""), std::string::npos);
}

TEST_F(WifiTest, AuthenticationTextsReadBackAsTheirCodes) {
    struct Case {
        const char* text;
        int auth, enc;
    } cases[] = {
        {"psk2", 2, 2},           {"psk", 1, 1},           {"mixed-psk", 3, 3},
        {"none", 0, 8},           {"psk+ccmp", 1, 2},      {"psk+tkip+ccmp", 1, 3},
        {"psk2+tkip+ccmp", 2, 3}, {"mixed-psk+aes", 3, 2}, {"psk2+tkip", 2, 1},
        {"wep+shared", 4, 4},     {"wep", 4, 8},           {"wep+open", 4, 8},
    };
    for (const Case& c : cases) {
        wifi_control_reset_for_tests();
        service(std::string("{\"ssid0\":{\"encryption\":\"") + c.text + "\",\"key\":\"k1\",\"key1\":\"wepk1\"}}");
        int a = -1, e = -1;
        char key[WIFI_KEY_BUF];
        ASSERT_EQ(get_auth_plus(&a, &e, key, 0, 0), 1) << c.text;
        EXPECT_EQ(a, c.auth) << c.text;
        EXPECT_EQ(e, c.enc) << c.text;
        EXPECT_STREQ(key, c.auth == 4 ? "wepk1" : "k1") << c.text;
    }
}

// Every pair is either sent as a text the wireless service takes (and reads
// back as the same pair) or refused before anything is pending.
TEST_F(WifiTest, EveryAuthenticationPairSentIsAServiceTextThatReadsBackTheSame) {
    device("0", "1");
    const std::set<std::string> service_texts = {"none",           "psk+ccmp",      "psk+tkip+ccmp", "psk2",
                                                 "psk2+tkip+ccmp", "mixed-psk+aes", "mixed-psk",     "wep+shared"};
    struct Pair {
        int auth, enc;
        const char* key;
        bool sent;
    } pairs[] = {{0, 8, "", true},         {1, 1, "12345678", false}, {1, 2, "12345678", true},
                 {1, 3, "12345678", true}, {2, 1, "12345678", false}, {2, 2, "12345678", true},
                 {2, 3, "12345678", true}, {3, 1, "12345678", false}, {3, 2, "12345678", true},
                 {3, 3, "12345678", true}, {4, 4, "abcde", true},     {4, 8, "0123456789", false}};
    for (const Pair& p : pairs) {
        SCOPED_TRACE(std::to_string(p.auth) + "," + std::to_string(p.enc));
        wifi_control_reset_for_tests();
        service("{\"ssid0\":{}}");  // nothing to compare with: everything is sent
        ASSERT_EQ(set_auth_plus(p.key, p.auth, p.enc, 0, 0), p.sent ? 1 : 0);
        if (!p.sent) continue;
        ASSERT_EQ(restore_wifi(), 1);
        const std::string& msg = sys_.invokes.back().message;
        size_t at = msg.find("\"encryption\":\"");
        ASSERT_NE(at, std::string::npos) << msg;
        std::string text = msg.substr(at + 14, msg.find('"', at + 14) - at - 14);
        EXPECT_EQ(service_texts.count(text), 1u) << text;
        wifi_control_reset_for_tests();
        service("{\"ssid0\":{\"encryption\":\"" + text + "\"}}");
        int a = -1, e = -1;
        char key[WIFI_KEY_BUF];
        ASSERT_EQ(get_auth_plus(&a, &e, key, 0, 0), 1);
        EXPECT_EQ(a, p.auth) << text;
        EXPECT_EQ(e, p.enc) << text;
    }
}

TEST_F(WifiTest, SettersRefuseBadArguments) {
    device("0", "1");
    EXPECT_EQ(set_band_plus(2, 0, 0), 0);
    EXPECT_EQ(set_band_plus(-1, 0, 0), 0);
    EXPECT_EQ(set_band_plus(1, 0, 2), 0);
    EXPECT_EQ(set_ssid_plus("", 0, 0), 0);
    EXPECT_EQ(set_ssid_plus(std::string(33, 's').c_str(), 0, 0), 0);
    EXPECT_EQ(set_ssid_plus(nullptr, 0, 0), 0);
    EXPECT_EQ(set_auth_plus("1234567", WIFI_AUTH_WPA2, WIFI_ENC_AES, 0, 0), 0) << "short pass phrase";
    EXPECT_EQ(set_auth_plus(std::string(65, 'k').c_str(), WIFI_AUTH_WPA2, WIFI_ENC_AES, 0, 0), 0) << "long key";
    EXPECT_EQ(set_auth_plus(std::string(64, 'k').c_str(), WIFI_AUTH_WPA2, WIFI_ENC_AES, 0, 0), 1) << "64-digit key";
    EXPECT_EQ(set_auth_plus("12345678", WIFI_AUTH_WPA2, WIFI_ENC_AES, 0, 0), 1) << "8 characters";
    EXPECT_EQ(set_auth_plus("12345678", WIFI_AUTH_WPA2, 8, 0, 0), 0) << "no such pair";
    EXPECT_EQ(set_auth_plus("12345678", 5, 2, 0, 0), 0);
    EXPECT_EQ(set_auth_plus(nullptr, WIFI_AUTH_OPEN, 0, 0, 0), 1) << "open needs no key";
    EXPECT_EQ(set_netmode_plus(WIFI_NET_11B, 0, 0), 0);
    EXPECT_EQ(set_hidden_plus(2, 0, 0), 0);
}

TEST_F(WifiTest, ServiceReplyIsReusedWhileTheSameDaemonRuns) {
    device("0", "1");
    service(kCurrent24);
    sys_.answer("pidof hostapd").output = "321\n";
    int ch = 0, band = -1, mode = 0;
    char ssid[WIFI_SSID_BUF];
    ASSERT_EQ(get_channel_plus(&ch, 0, 0), 1);
    ASSERT_EQ(get_band_plus(&band, 0, 0), 1);
    ASSERT_EQ(get_netmode_plus(&mode, 2, 0), 1);
    ASSERT_EQ(get_ssid_plus(ssid, 0, 0), 1);
    EXPECT_EQ(ch, 6);
    EXPECT_EQ(band, 0);
    EXPECT_EQ(mode, WIFI_NET_11NG);
    EXPECT_STREQ(ssid, "NV2024");
    EXPECT_EQ(invokes("wifi_get_detail"), 1u);
    EXPECT_TRUE(log_.has("wifi is old,return ap info \n"));

    sys_.answer("pidof hostapd").output = "999\n";  // restarted daemon
    ASSERT_EQ(get_channel_plus(&ch, 0, 0), 1);
    EXPECT_EQ(invokes("wifi_get_detail"), 2u);

    sys_.answer("pidof hostapd") = {"pidof hostapd", 1, ""};  // not running
    ASSERT_EQ(get_channel_plus(&ch, 0, 0), 1);
    ASSERT_EQ(get_channel_plus(&ch, 0, 0), 1);
    EXPECT_EQ(invokes("wifi_get_detail"), 4u);
    EXPECT_TRUE(log_.has("PID is 0, wifi not run\n"));

    sys_.objects.erase("wireless");
    wifi_control_reset_for_tests();
    EXPECT_EQ(get_channel_plus(&ch, 0, 0), 0);
    EXPECT_TRUE(log_.has("ERR_SERVICE_NOT_FOUND"));
    EXPECT_EQ(get_channel_plus(&ch, 1, 1), 0);
}

}  // namespace
