// Login verdicts from casters' replies, and the back-off after refusals.
#include <gtest/gtest.h>

#include <string>

#include "links/ntrip_login.h"

namespace {

using ntrip::LoginReason;

TEST(NtripLogin, RepliesOfRealCasters) {
    struct Case {
        const char* reply;
        bool mount_request;
        LoginReason want;
    } cases[] = {
        {"ICY 200 OK\r\n", true, LoginReason::LoggedIn},
        {"HTTP/1.1 200 OK\r\nContent-Type: gnss/data\r\n\r\n", true, LoginReason::LoggedIn},
        {"ICY 200 OK", true, LoginReason::None},  // the line is not whole yet
        {"", true, LoginReason::None},
        {"HTTP/1.0 401 Unauthorized\r\n", true, LoginReason::WrongCredentials},  // str2str
        {"HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic\r\n\r\n", true, LoginReason::WrongCredentials},
        {"HTTP/1.1 403 Forbidden\r\n", true, LoginReason::WrongCredentials},
        {"ERROR - Bad Password\r\n", false, LoginReason::WrongCredentials},  // a source login
        {"SOURCETABLE 200 OK\r\nServer: x\r\n\r\nSTR;A;", true, LoginReason::UnknownMountPoint},
        {"SOURCETABLE 200 OK\r\n", false, LoginReason::LoggedIn},  // what a list request wants
        {"HTTP/1.1 404 Not Found\r\n", true, LoginReason::UnknownMountPoint},
        {"ERROR - Bad Mountpoint\r\n", false, LoginReason::UnknownMountPoint},
        {"ERROR - Mount Point Taken or Invalid\r\n", false, LoginReason::MountPointTaken},
        {"HTTP/1.1 409 Conflict\r\n", false, LoginReason::MountPointTaken},
        {"HTTP/1.1 503 Service Unavailable\r\n", true, LoginReason::Refused},
        {"ERROR\r\n", false, LoginReason::Refused},
        {"\xD3\x01\x13garbage\n", true, LoginReason::Refused},
    };
    for (const Case& c : cases) {
        const std::string r = c.reply;
        EXPECT_EQ(ntrip::classify_login_reply(r.data(), r.size(), c.mount_request), c.want) << c.reply;
    }
}

TEST(NtripLogin, ReasonsTellRefusalsApartFromConnecting) {
    EXPECT_STREQ(ntrip::login_reason_text(LoginReason::Connecting), "connecting");
    EXPECT_STREQ(ntrip::login_reason_text(LoginReason::WrongCredentials), "wrong credentials");
    EXPECT_STREQ(ntrip::login_reason_text(LoginReason::UnknownMountPoint), "unknown mount point");
    EXPECT_STREQ(ntrip::login_reason_text(LoginReason::MountPointTaken), "mount point taken");
    EXPECT_FALSE(ntrip::is_refusal(LoginReason::Connecting));
    EXPECT_FALSE(ntrip::is_refusal(LoginReason::LoggedIn));
    EXPECT_FALSE(ntrip::is_refusal(LoginReason::ConnectTimeout));
    EXPECT_TRUE(ntrip::is_refusal(LoginReason::NoReply));
}

TEST(NtripLogin, BackoffDoublesFromOneToThirtySecondsAndAWorkingSessionResetsIt) {
    ntrip::LoginBackoff b;
    int64_t now = 5000;
    EXPECT_TRUE(b.may_connect(now));
    std::string waits;
    for (int i = 0; i < 8; ++i) {
        b.refused(now);
        waits += std::to_string(b.last_wait_ms()) + " ";
        EXPECT_FALSE(b.may_connect(now + b.last_wait_ms() - 1));
        EXPECT_TRUE(b.may_connect(now + b.last_wait_ms()));
        now += b.last_wait_ms();
    }
    EXPECT_EQ(waits, "1000 2000 4000 8000 16000 30000 30000 30000 ");
    b.worked();
    EXPECT_TRUE(b.may_connect(now));
    b.refused(now);
    EXPECT_EQ(b.last_wait_ms(), 1000);
}

}  // namespace
