// The JSON picker on replies of the wireless service, good and broken.
#include <gtest/gtest.h>

#include <string>

#include "json_lite.h"

namespace {

TEST(JsonLite, FindsValuesByPath) {
    const std::string doc =
        R"({"wireless":{"AP1":{"x":[1,{"a":"b"}],"wifi_if_5G":{"channel":36,"ssid0":{"ssid":"a\"b\\c\n\u0041","hidden":false}}},)"
        R"("AP0":{"wifi_if_24G":{"channel":"6"}}}})";
    struct Case {
        const char* path;
        bool found;
        const char* value;
    } cases[] = {
        {"wireless/AP1/wifi_if_5G/channel", true, "36"},
        {"wireless/AP1/wifi_if_5G/ssid0/ssid", true, "a\"b\\c\nA"},
        {"wireless/AP1/wifi_if_5G/ssid0/hidden", true, "false"},
        {"wireless/AP0/wifi_if_24G/channel", true, "6"},
        {"wireless/AP0/wifi_if_5G/channel", false, ""},
        {"wireless/AP1", false, ""},  // a container is no value
        {"wireless/AP1/x", false, ""},
        {"", false, ""},
    };
    for (const Case& c : cases) {
        std::string v;
        EXPECT_EQ(svc::json::find(doc, c.path, &v), c.found) << c.path;
        if (c.found) {
            EXPECT_EQ(v, c.value) << c.path;
        }
    }
}

TEST(JsonLite, BrokenOrDeepTextIsNotFound) {
    const char* broken[] = {
        "", "{", "{\"a\":", "{\"a\" 1}", "{\"a\":\"x", "[1,2]", "{\"b\":[1,2,}", "{\"a\":\"\\u12\"}", "null"};
    for (const char* b : broken) {
        std::string v;
        EXPECT_FALSE(svc::json::find(b, "a", &v)) << b;
    }
    std::string deep = "{\"b\":" + std::string(100, '[') + std::string(100, ']') + ",\"a\":1}";
    EXPECT_FALSE(svc::json::find(deep, "a", nullptr));
    std::string ok = "{\"b\":" + std::string(10, '[') + std::string(10, ']') + ",\"a\":1}";
    std::string v;
    EXPECT_TRUE(svc::json::find(ok, "a", &v));
    EXPECT_EQ(v, "1");
}

TEST(JsonLite, QuoteEscapesWhatJsonNeeds) {
    EXPECT_EQ(svc::json::quote("a\"b\\c\n\x01'"), "\"a\\\"b\\\\c\\n\\u0001'\"");
    std::string v;
    ASSERT_TRUE(svc::json::find("{\"k\":" + svc::json::quote("x\"\\\t\x1f;$(y)") + "}", "k", &v));
    EXPECT_EQ(v, "x\"\\\t\x1f;$(y)");
}

}  // namespace
