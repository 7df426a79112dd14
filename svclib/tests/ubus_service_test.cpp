// Power-off and OTA hand-off: the bus requests, their order, and what a
// failing service or file does.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <unistd.h>

#include "fake_platform.h"
#include "ubus_service.h"

namespace {

class UbusTest : public ::testing::Test {
protected:
    svctest::FakePlatform sys_;
    sys::ScopedSystem scoped_{sys_};
    svctest::LogCapture log_;
    void SetUp() override { NorvelUbusDeinit(); }
    std::vector<std::string> calls() const {
        std::vector<std::string> v;
        for (auto& i : sys_.invokes) v.push_back(i.object + " " + i.method);
        return v;
    }
};

TEST_F(UbusTest, PowerOffSwitchesTheRadioThenTheRouter) {
    struct Case {
        int ril, router;  // invoke status; -1: object missing
        int result;
        std::vector<std::string> invoked;
    } cases[] = {
        {0, 0, 1, {"ril ril_request", "router router_poweroff"}}, {3, 0, 0, {"ril ril_request"}},  {-1, 0, 0, {}},
        {0, 7, 0, {"ril ril_request", "router router_poweroff"}}, {0, -1, 0, {"ril ril_request"}},
    };
    for (const Case& c : cases) {
        sys_.invokes.clear();
        sys_.objects.clear();
        if (c.ril >= 0) sys_.objects["ril"] = c.ril;
        if (c.router >= 0) sys_.objects["router"] = c.router;
        EXPECT_EQ(power_off(), c.result) << c.ril << "/" << c.router;
        EXPECT_EQ(calls(), c.invoked) << c.ril << "/" << c.router;
    }
    sys_.invokes.clear();
    sys_.objects = {{"ril", 0}};
    ASSERT_EQ(cp_down(), 1);
    EXPECT_EQ(sys_.invokes[0].message, "{\"request\":23,\"data\":\"00000000\"}");
    EXPECT_EQ(sys_.commands.back(), "ubus -t 30 call ril ril_request '{\"request\":23,\"data\":\"00000000\"}'");
}

TEST_F(UbusTest, ASuccessfulPowerOffEndsTheSharedConnection) {
    sys_.objects = {{"ril", 0}, {"router", 0}};
    ubus_context* c = NorvelGetUbusCtx();
    ASSERT_NE(c, nullptr);
    unsigned first = c->generation;
    EXPECT_EQ(NorvelGetUbusCtx()->generation, first) << "kept between calls";
    sys_.objects["router"] = 1;
    EXPECT_EQ(power_off(), 0);
    EXPECT_EQ(NorvelGetUbusCtx()->generation, first) << "a failed power-off keeps it";
    sys_.objects["router"] = 0;
    EXPECT_EQ(power_off(), 1);
    EXPECT_EQ(gUbusInitialized.load(), 0);
    EXPECT_GT(NorvelGetUbusCtx()->generation, first);
    EXPECT_EQ(gUbusInitialized.load(), 1);
}

TEST_F(UbusTest, OtaHandOff) {
    char path[] = "/tmp/svc_ota_XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "0123456789", 10), 10);
    close(fd);

    EXPECT_EQ(upgrade_through_sd("/nonexistent/ota.zip"), -2);
    EXPECT_EQ(upgrade_through_sd(nullptr), -2);
    EXPECT_TRUE(sys_.commands.empty()) << "a missing file never touches the bus";

    EXPECT_EQ(upgrade_through_sd(path), -1) << "no ota service";
    EXPECT_TRUE(log_.has("\n get_pkg_size, file_size=10"));

    sys_.objects["ota"] = 0;
    EXPECT_EQ(upgrade_through_sd(path), 0);
    EXPECT_EQ(sys_.invokes.back().message, std::string("{\"type\":2,\"size\":10,\"url\":\"") + path +
                                               "\",\"username\":\"\",\"password\":\"\",\"sync\":1}");
    EXPECT_NE(sys_.commands.back().find("ubus -t 60 call ota download "), std::string::npos);
    // The command outlives ubus's own time-out: it is never killed first.
    EXPECT_GT(sys_.timeouts.back(), 60000u);

    sys_.objects["ota"] = 9;
    EXPECT_EQ(upgrade_through_sd(path), -1);
    EXPECT_TRUE(log_.has("upgrade_through_sd, ubus_invoke OTA failed \n"));
    unlink(path);
}

}  // namespace
