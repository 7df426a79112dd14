// The Wi-Fi settings layer over the Wi-Fi library, with the platform faked
// behind the system seam: what each text setting becomes in the pending
// request, in `wim`, and in the uci store.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "fake_platform.h"
#include "state/state.h"
#include "wifi/wifi_settings.h"
#include "wifi_control.h"

namespace {

using svctest::UciSection;

class WifiSettingsTest : public ::testing::Test {
protected:
    svctest::FakePlatform sys_;
    sys::ScopedSystem scoped_{sys_};
    svctest::LogCapture log_;

    void SetUp() override {
        state_reset_for_tests();
        wifi_control_reset_for_tests();
        device(true);
        service("11ng");
    }
    void device(bool has5g, const char* ap0 = "0", const char* sta = "1", bool has_ap1 = false) {
        svctest::UciPackage p{{"AP0_2G", "wifi-device", {{"disabled", ap0}, {"country", "DE"}}}};
        if (has5g) p.push_back({"AP0_5G", "wifi-device", {{"disabled", "1"}}});
        if (has_ap1) p.push_back({"AP1_2G", "wifi-device", {{"disabled", "1"}}});
        p.push_back({"STA0", "wifi-device", {{"disabled", sta}}});
        p.push_back({"STA0_if", "wifi-iface", {{"ifname", "wlan1"}, {"ssid", "field"}, {"key", "fieldkey"}}});
        sys_.load("wireless", p);
    }
    void service(const char* netmode, const char* enc = "psk2") {
        sys_.objects["wireless"] = 0;
        std::string ifc = std::string("{\"channel\":\"6\",\"bandwidth\":\"VHT20\",\"net_mode\":\"") + netmode +
                          "\",\"ssid0\":{\"ssid\":\"NV1\",\"encryption\":\"" + enc + "\",\"key\":\"12345678\"}}";
        sys_.replies["wireless wifi_get_detail"] =
            "{\"wireless\":{\"AP0\":{\"wifi_if_24G\":" + ifc + ",\"wifi_if_5G\":" + ifc + "}}}";
    }
    // The request restore_wifi sends for the pending settings ("" none).
    std::string applied() {
        size_t before = sys_.invokes.size();
        restore_wifi();
        for (size_t i = before; i < sys_.invokes.size(); ++i)
            if (sys_.invokes[i].method == "wifi_set_2.4g") return sys_.invokes[i].message;
        return "";
    }
};

const std::string kLong65(65, 'p');
const std::string kLong64(64, 'k');
const std::string kLong33(33, 's');

TEST_F(WifiSettingsTest, AccessPointSettingsAreCheckedAndTranslated) {
    struct Case {
        const char *ssid, *pw, *auth, *enc;
        int channel, band, result;
        std::string request;  // what restore_wifi sends afterwards
    } cases[] = {
        {"NV1", "1234567", "wpa2", "AES", 6, 0, 0, ""},  // short password
        {"NV1", nullptr, "open", "whatever", 6, 0, 1,
         "{\"wifi_device\":\"AP0\",\"ssid_index\":0,\"wifi_if_24G\":{\"encryption\":\"none\",\"multi_ssid\":\"0\"}}"},
        {"NV1", "12345678", "WPA2", "aes", 11, 0, 1,
         "{\"wifi_device\":\"AP0\",\"ssid_index\":0,\"wifi_if_24G\":{\"channel\":\"11\",\"multi_ssid\":\"0\"}}"},
        {"NV1", "abcdefgh", "wpa&wpa2", "AES_TKIP", 6, 0, 1,
         "{\"wifi_device\":\"AP0\",\"ssid_index\":0,\"wifi_if_24G\":{\"encryption\":\"mixed-psk\",\"key\":"
         "\"abcdefgh\",\"multi_ssid\":\"0\"}}"},
        {"NV1", "12345678", "wpa", "AES", 6, 1, 1,  // band 1 with 5 GHz: the 5 GHz interface
         "{\"wifi_device\":\"AP0\",\"ssid_index\":0,\"wifi_if_5G\":{\"bandwidth\":\"VHT80\",\"encryption\":"
         "\"psk+ccmp\",\"key\":\"12345678\",\"multi_ssid\":\"0\"}}"},
        // TKIP alone has no text the wireless service takes: refused.
        {"NV1", "12345678", "wpa", "TKIP", 6, 0, 0, ""},
        {"NV1", "12345678", "WPA2", "tkip", 6, 0, 0, ""},
        {"NV1", "12345678", "wpa&wpa2", "TKIP", 6, 0, 0, ""},
        {"", "12345678", "wpa2", "AES", 6, 0, 0, ""},
        {nullptr, "12345678", "wpa2", "AES", 6, 0, 0, ""},
        {"123456789012345678901234567890123", "12345678", "wpa2", "AES", 6, 0, 0, ""},
        {"NV1", kLong65.c_str(), "wpa2", "AES", 6, 0, 0, ""},
        // The longest password (a 64-digit key) is taken and sent whole.
        {"NV1", kLong64.c_str(), "wpa2", "AES", 6, 0, 1,
         "{\"wifi_device\":\"AP0\",\"ssid_index\":0,\"wifi_if_24G\":{\"encryption\":\"psk2\",\"key\":\"" + kLong64 +
             "\",\"multi_ssid\":\"0\"}}"},
        {"NV1", "8chars!!", "wpa2", "AES", 6, 0, 1,
         "{\"wifi_device\":\"AP0\",\"ssid_index\":0,\"wifi_if_24G\":{\"encryption\":\"psk2\",\"key\":"
         "\"8chars!!\",\"multi_ssid\":\"0\"}}"},
        {"NV1", "12345678", "wep", "AES", 6, 0, 0, ""},
        {"NV1", "12345678", "wpa2", "CCMP", 6, 0, 0, ""},
        {"NV1", "12345678", "wpa2", "AES", 15, 0, 0, ""},
        {"NV1", "12345678", "wpa2", "AES", 6, 2, 0, ""},
        {"NV1", "12345678", "wpa2", "AES", 6, -1, 0, ""},
    };
    for (const Case& c : cases) {
        SetUp();
        EXPECT_EQ(SetWifiAPInfo(c.ssid, c.pw, c.auth, c.enc, c.channel, c.band), c.result)
            << (c.ssid ? c.ssid : "(null)") << "/" << (c.pw ? c.pw : "(null)") << "/" << c.auth << "/" << c.enc;
        EXPECT_EQ(applied(), c.request) << c.auth << "/" << c.enc << " ch" << c.channel;
    }
}

TEST_F(WifiSettingsTest, RecordIsUpdatedBeforeTheNetworkModeRefuses) {
    service("11bg");
    EXPECT_EQ(SetWifiAPInfo("Site-7", "12345678", "wpa2", "AES", 3, 0), 0);
    EXPECT_STREQ(wim.ap_ssid, "Site-7");
    EXPECT_STREQ(wim.ap_password, "12345678");
    EXPECT_STREQ(wim.ap_auth, "wpa2");
    EXPECT_STREQ(wim.ap_encrypt, "AES");
    EXPECT_EQ(wim.ap_channel, 3);
    EXPECT_EQ(applied(), "") << "nothing pending";
    EXPECT_TRUE(log_.has("NO change\n"));
}

TEST_F(WifiSettingsTest, BandOneWithout5GhzStaysOn24) {
    device(false);
    ASSERT_EQ(SetWifiAPInfo("NV1", "12345678", "wpa2", "AES", 6, 1), 1);
    EXPECT_EQ(
        applied(),
        "{\"wifi_device\":\"AP0\",\"ssid_index\":0,\"wifi_if_24G\":{\"bandwidth\":\"VHT40\",\"multi_ssid\":\"0\"}}");
}

TEST_F(WifiSettingsTest, ChannelRefusedByTheCountryDoesNotStopTheRest) {
    sys_.load("wireless", {{"AP0_2G", "wifi-device", {{"disabled", "0"}, {"country", "US"}}}});
    EXPECT_EQ(SetWifiAPInfo("NV1", "abcdefgh", "wpa2", "AES", 13, 0), 1) << "the auth result counts";
    EXPECT_EQ(applied(),
              "{\"wifi_device\":\"AP0\",\"ssid_index\":0,\"wifi_if_24G\":{\"encryption\":\"psk2\",\"key\":"
              "\"abcdefgh\",\"multi_ssid\":\"0\"}}");
}

TEST_F(WifiSettingsTest, StationConnect) {
    struct Case {
        const char *ssid, *pw;
        int result;
        const char* stored;
    } cases[] = {
        {"office", "", -1, "field"},         {"office", nullptr, -1, "field"},
        {"", "secret12", -1, "field"},       {" office", "secret12", -1, "field"},
        {kLong33.c_str(), "k", -1, "field"}, {"office", kLong65.c_str(), -1, "field"},
        {"office", "secret12", 1, "office"}, {"my office", "  ", 1, "my office"},
    };
    for (const Case& c : cases) {
        SetUp();
        EXPECT_EQ(SetWifiStaConnect(c.ssid, c.pw), c.result) << (c.ssid ? c.ssid : "(null)");
        EXPECT_EQ(sys_.option("wireless", "STA0_if", "ssid"), c.stored);
    }
}

TEST_F(WifiSettingsTest, ModeTexts) {
    // A module with an AP1_2G section cannot be station only, one without
    // it cannot be access point and station.
    struct Case {
        const char* type;
        bool ap1;
        int result;
        const char *ap0, *sta;
    } cases[] = {{"ap", false, 1, "0", "1"},    {"AP", true, 1, "0", "1"},      {"sta", false, 1, "1", "0"},
                 {"STA", false, 1, "1", "0"},   {"sta", true, 0, "1", "1"},     {"ap+sta", true, 1, "0", "0"},
                 {"AP+STA", true, 1, "0", "0"}, {"ap+sta", false, 0, "1", "1"}, {"Ap", true, 0, "1", "1"},
                 {"both", true, 0, "1", "1"},   {nullptr, true, 0, "1", "1"}};
    for (const Case& c : cases) {
        device(true, "1", "1", c.ap1);  // everything off
        EXPECT_EQ(setWifiMode(c.type), c.result) << (c.type ? c.type : "(null)") << " ap1 " << c.ap1;
        EXPECT_EQ(sys_.option("wireless", "AP0_2G", "disabled"), c.ap0);
        EXPECT_EQ(sys_.option("wireless", "STA0", "disabled"), c.sta);
    }
    char buf[10];
    struct Read {
        const char *ap0, *sta;
        int result;
        const char* text;
    } reads[] = {{"0", "1", 1, "ap"}, {"1", "0", 1, "sta"}, {"0", "0", 1, "ap+sta"}, {"1", "1", 0, ""}};
    for (const Read& r : reads) {
        device(true, r.ap0, r.sta);
        std::strcpy(buf, "");
        EXPECT_EQ(getWifiMode(buf), r.result);
        EXPECT_STREQ(buf, r.text);
    }
    EXPECT_EQ(getWifiMode(nullptr), 0);
}

TEST_F(WifiSettingsTest, InformationRecordFollowsTheMode) {
    sys_.answer("wpa_cli").output = "wpa_state=COMPLETED\n";
    struct Case {
        const char *ap0, *sta;
        int result;
        const char *mode, *ap_ssid, *sta_ssid;
        int sta_state;
    } cases[] = {
        {"0", "1", 1, "ap", "NV1", "", 0},
        {"1", "0", 1, "sta", "", "field", 3},
        {"0", "0", 1, "ap+sta", "NV1", "field", 3},
        {"1", "1", 0, "", "", "", 0},
    };
    for (const Case& c : cases) {
        state_reset_for_tests();
        device(true, c.ap0, c.sta);
        EXPECT_EQ(wifi_info_read(&wim), c.result) << c.mode;
        EXPECT_STREQ(wim.mode, c.mode);
        EXPECT_STREQ(wim.ap_ssid, c.ap_ssid);
        EXPECT_STREQ(wim.sta_ssid, c.sta_ssid);
        EXPECT_EQ(wim.sta_state, c.sta_state);
    }
    device(true, "0", "1");
    ASSERT_EQ(wifi_info_read(&wim), 1);
    EXPECT_STREQ(wim.ap_auth, "wpa2");
    EXPECT_STREQ(wim.ap_encrypt, "AES");
    EXPECT_STREQ(wim.ap_password, "12345678");
    EXPECT_EQ(wim.ap_channel, 6);
    EXPECT_EQ(wim.ap_band, 0);
    EXPECT_EQ(wifi_info_read(nullptr), 0);

    service("11ng", "wep+shared");
    wifi_control_reset_for_tests();
    ASSERT_EQ(wifi_info_read(&wim), 1);
    EXPECT_STREQ(wim.ap_auth, "unknown");
    EXPECT_STREQ(wim.ap_encrypt, "NULL");

    sys_.objects.clear();  // no wireless service
    wifi_control_reset_for_tests();
    EXPECT_EQ(wifi_info_read(&wim), 0);
}

TEST_F(WifiSettingsTest, UciHelpersQuoteValuesAndRefuseOddNames) {
    sys_.load("wan_default", {{"default", "interface", {}}});
    EXPECT_EQ(uci_set_option("wan_default", "default", "apn", "inter'net;reboot $(x)"), 0);
    EXPECT_EQ(uci_commit("wan_default"), 0);
    EXPECT_EQ(sys_.option("wan_default", "default", "apn"), "inter'net;reboot $(x)");
    EXPECT_NE(uci_set_option("wan_default", "default;reboot", "apn", "x"), 0);
    EXPECT_NE(uci_set_option("wan_default", "default", "a b", "x"), 0);
    EXPECT_NE(uci_commit("x y"), 0);
    EXPECT_TRUE(sys_.unquoted.empty());
    for (auto& c : sys_.commands) EXPECT_EQ(c.find("reboot;"), std::string::npos) << c;
}

}  // namespace
