// The login state behind the administrator's routes, on the recording
// seam's clock: the wait after wrong passwords and the page's sessions.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "net/mg.h"
#include "testing/recording_system.h"
#include "web/admin_sessions.h"
#include "web/login_limiter.h"

namespace {

mg_addr v4(uint8_t last) {
    mg_addr a{};
    a.ip[0] = 192;
    a.ip[1] = 168;
    a.ip[2] = 10;
    a.ip[3] = last;
    return a;
}

class LoginStateTest : public ::testing::Test {
protected:
    sys::RecordingSystem rec;
    sys::ScopedSystem scope{rec};
};

TEST_F(LoginStateTest, FiveWrongTriesInAMinuteMakeOnlyThatAddressWaitAMinute) {
    web::LoginLimiter lim;
    const mg_addr a = v4(20), b = v4(21);
    for (int i = 0; i < 4; ++i) {
        lim.wrong(a);
        rec.advance_ms(10000);
    }
    EXPECT_EQ(lim.wait_ms(a), 0u);  // four tries: no wait yet
    lim.wrong(a);                   // the fifth, 40 s after the first
    EXPECT_EQ(lim.wait_ms(a), 60000u);
    EXPECT_EQ(lim.wait_ms(b), 0u);
    rec.advance_ms(59999);
    EXPECT_EQ(lim.wait_ms(a), 1u);
    rec.advance_ms(1);
    EXPECT_EQ(lim.wait_ms(a), 0u);
    // After the wait it takes five wrong tries again.
    for (int i = 0; i < 4; ++i) lim.wrong(a);
    EXPECT_EQ(lim.wait_ms(a), 0u);
    lim.wrong(a);
    EXPECT_GT(lim.wait_ms(a), 0u);
}

TEST_F(LoginStateTest, WrongTriesSpreadOverMoreThanAMinuteNeverWait) {
    web::LoginLimiter lim;
    const mg_addr a = v4(30);
    for (int i = 0; i < 20; ++i) {
        lim.wrong(a);
        EXPECT_EQ(lim.wait_ms(a), 0u) << i;
        rec.advance_ms(15001);
    }
}

TEST_F(LoginStateTest, ManyAddressesCannotPushTheWaitingOneOut) {
    web::LoginLimiter lim;
    const mg_addr a = v4(1);
    for (int i = 0; i < 5; ++i) lim.wrong(a);
    ASSERT_GT(lim.wait_ms(a), 0u);
    rec.advance_ms(1);
    // More other addresses than the table holds: the waiting one, although
    // its last wrong try is the oldest, stays.
    for (unsigned n = 0; n < 3 * web::LoginLimiter::kAddresses; ++n) {
        mg_addr x{};
        x.is_ip6 = true;
        x.ip[14] = static_cast<uint8_t>(n >> 8);
        x.ip[15] = static_cast<uint8_t>(n);
        lim.wrong(x);
    }
    EXPECT_GT(lim.wait_ms(a), 0u);
    mg_addr v6_of_a = a;
    v6_of_a.is_ip6 = true;  // same first bytes, other family: another address
    EXPECT_EQ(lim.wait_ms(v6_of_a), 0u);
}

TEST_F(LoginStateTest, SessionsAreRandomEndAfterAnIdleHourAndOnLogout) {
    web::AdminSessions s;
    std::string a = s.open(), b = s.open();
    ASSERT_EQ(a.size(), 32u);
    EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(a, b);
    EXPECT_TRUE(s.touch(a));
    EXPECT_FALSE(s.touch(""));
    EXPECT_FALSE(s.touch(std::string(32, '0')));
    EXPECT_FALSE(s.touch(a.substr(0, 31)));
    EXPECT_FALSE(s.touch(a + "0"));
    // a is used every 59 minutes, b not at all.
    rec.advance_ms(59 * 60 * 1000);
    EXPECT_TRUE(s.touch(a));
    rec.advance_ms(59 * 60 * 1000);
    EXPECT_TRUE(s.touch(a));
    EXPECT_FALSE(s.touch(b));
    rec.advance_ms(3600 * 1000 + 1);
    EXPECT_FALSE(s.touch(a));

    std::string c = s.open(), d = s.open();
    s.close(c);
    EXPECT_FALSE(s.touch(c));
    EXPECT_TRUE(s.touch(d));
    std::string e = s.open();
    s.close_others(e);
    EXPECT_FALSE(s.touch(d));
    EXPECT_TRUE(s.touch(e));
    s.close_others("");
    EXPECT_FALSE(s.touch(e));
}

TEST_F(LoginStateTest, AFullTableEndsTheSessionIdleLongest) {
    web::AdminSessions s;
    std::string oldest = s.open();
    std::set<std::string> all{oldest};
    for (size_t i = 1; i < web::AdminSessions::kSessions; ++i) {
        rec.advance_ms(1000);
        all.insert(s.open());
    }
    EXPECT_EQ(all.size(), web::AdminSessions::kSessions);
    rec.advance_ms(1000);
    EXPECT_TRUE(s.touch(oldest));  // now the most recent
    std::string fresh = s.open();
    EXPECT_TRUE(s.touch(fresh));
    EXPECT_TRUE(s.touch(oldest));
    int alive = 0;
    for (const std::string& t : all) alive += s.touch(t);
    EXPECT_EQ(alive, static_cast<int>(web::AdminSessions::kSessions) - 1);
}

}  // namespace
