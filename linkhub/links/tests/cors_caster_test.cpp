// The texts of the local caster login and of the account service exchange:
// the login for each work mode, every reply form against the whole account
// record, and the request bodies of both account states.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "links/cors_client.h"
#include "links/ntrip_caster.h"
#include "links/ntrip_client.h"
#include "state/state.h"

namespace {

// Zero-fills the whole field first and copies at most size - 1 bytes, so the last byte always
// stays NUL and a longer text is cut: with size 4, "ABCDE" becomes "ABC".
void put_text(char* dst, size_t size, const char* text) {
    std::memset(dst, 0, size);
    std::strncpy(dst, text, size - 1);
}
// Takes sizeof of the field itself, so it only gives the field's length when the field is an
// array, not a pointer.
#define PUT(field, text) put_text(field, sizeof(field), text)

class Texts : public ::testing::Test {
protected:
    // Every test starts from the start-up state of the records, the caster and the account client;
    // the serial set here shows up in the expected Source-Agent line and as TerminalID.
    void SetUp() override {
        state_reset_for_tests();
        ntrip_caster_reset_for_tests();
        cors_client_reset_for_tests();
        PUT(SysInfoConfig_current.SERIAL, "NV2024144001");
        PUT(SysInfoConfig_current.CasterMountPoint, "MP1");
    }
};

TEST_F(Texts, CasterLoginOnlyInBase) {
    // The Source-Agent line carries the serial from SetUp and ends the login with an empty line.
    const std::string agent = "Source-Agent: NTRIP NV_Q52XX-V1_0_0-260129.NV2024144001\r\n\r\n";
    struct Case {
        uint8_t mode;
        std::string field;  // the record's 20 bytes, zero-filled after the text
        std::string login;
    } cases[] = {
        {2, "MP1", "SOURCE okapi /MP1\r\n" + agent},
        // A field without its NUL: all 20 bytes, never past them.
        {2, "ABCDEFGHIJKLMNOPQRST", "SOURCE okapi /ABCDEFGHIJKLMNOPQRST\r\n" + agent},
        {1, "MP1", ""},
        {4, "MP1", ""},
    };
    // memcpy puts the field text in without a NUL, so the 20-character case fills the whole field.
    // The login must then stop at the field's end. Work modes 1 and 4 must give no login at all (n
    // = 0).
    for (const Case& k : cases) {
        SysInfoConfig_current.WorkMode = k.mode;
        char* f = SysInfoConfig_current.CasterMountPoint;
        std::memset(f, 0, sizeof SysInfoConfig_current.CasterMountPoint);
        std::memcpy(f, k.field.data(), k.field.size());
        char buf[kNtripRequestSize];
        size_t n = send_ntrip_caster(buf);
        EXPECT_EQ(std::string(buf, n), k.login) << int(k.mode) << " " << k.field;
    }
}

TEST_F(Texts, CasterWantedOnlyEnabledInBase) {
    struct Case {
        uint8_t enable, mode;
        int wanted;
    } cases[] = {{1, 2, 1}, {0, 2, 0}, {1, 1, 0}, {1, 4, 0}, {2, 2, 0}};
    for (const Case& k : cases) {
        SysInfoConfig_current.CasterEnable = k.enable;
        SysInfoConfig_current.WorkMode = k.mode;
        EXPECT_EQ(GetNtripConnect_Caster(), k.wanted) << int(k.enable) << "," << int(k.mode);
    }
}

// A plain copy of the account record, so EXPECT_EQ can compare it and print what differs.
struct AccountView {
    std::string type, user_name, password, user, credential, ip, port, access_point;
    int state, ready;
    bool operator==(const AccountView& o) const {
        return type == o.type && user_name == o.user_name && password == o.password && user == o.user &&
               credential == o.credential && ip == o.ip && port == o.port && access_point == o.access_point &&
               state == o.state && ready == o.ready;
    }
};
// Lets gtest print both views when a case fails.
std::ostream& operator<<(std::ostream& os, const AccountView& a) {
    return os << "{type=" << a.type << " user_name=" << a.user_name << " password=" << a.password << " user=" << a.user
              << " credential=" << a.credential << " ip=" << a.ip << " port=" << a.port << " ap=" << a.access_point
              << " state=" << a.state << " ready=" << a.ready << "}";
}
AccountView view() {
    const CorsAccount& a = NET_run_info.account;
    // strnlen is bounded by the field size, so a field without a NUL is read no further than its
    // own end.
    auto s = [](const char* p, size_t n) { return std::string(p, strnlen(p, n)); };
    return {s(a.type, sizeof a.type),
            s(a.user_name, sizeof a.user_name),
            s(a.password, sizeof a.password),
            s(a.user, sizeof a.user),
            s(a.credential, sizeof a.credential),
            s(a.ip, sizeof a.ip),
            s(a.port, sizeof a.port),
            s(a.access_point, sizeof a.access_point),
            a.state,
            a.ready};
}

// The reply handed to Process_CORSInfo keeps its HTTP head; only the JSON after the empty line
// carries the account.
const char kHead[] = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n";

// The expected views encode the rules: user and credential are user_name:password, an empty
// UseName leaves the name, password and ready unchanged while the other members still apply, and
// empty values keep their fields. Long values are cut, for example Type 12345 becomes "12", the
// port becomes 9 digits and the IP becomes 49 characters. ForceRecycle clears every field and sets
// state to 0.
TEST_F(Texts, ReplyChangesExactlyTheAccountFields) {
    // Every case starts from the same account in use (state 6).
    const AccountView before{"1", "u0", "p0", "u0:p0", "u0:p0", "10.0.0.1", "2100", "MP0", 6, 0};
    struct Case {
        const char* name;
        std::string body;
        AccountView after;
    } cases[] = {
        {"request-success",
         R"({"Result":"RequestSuccess","AccountInfo":{"IP":"10.0.0.5","Type":1,"Port":2101,"AccessPoint":"MP1","UseName":"u1","Password":"p1"}})",
         {"1", "u1", "p1", "u1:p1", "u1:p1", "10.0.0.5", "2101", "MP1", 6, 1}},
        {"replace-success-members-in-other-order",
         R"({"AccountInfo":{"UseName":"u2","Password":"p2","AccessPoint":"MP2","Port":2102,"Type":2,"IP":"host.example"},"Result":"ReplaceSuccess"})",
         {"2", "u2", "p2", "u2:p2", "u2:p2", "host.example", "2102", "MP2", 6, 1}},
        {"empty-user-name-keeps-account-and-ready",
         R"({"Result":"RequestSuccess","AccountInfo":{"IP":"10.0.0.6","Type":1,"Port":2106,"AccessPoint":"MP6","UseName":"","Password":"p6"}})",
         {"1", "u0", "p0", "u0:p0", "u0:p0", "10.0.0.6", "2106", "MP6", 6, 0}},
        {"empty-values-keep-fields",
         R"({"Result":"RequestSuccess","AccountInfo":{"IP":"","Port":,"AccessPoint":"","UseName":"u3","Password":""}})",
         {"1", "u3", "", "u3:", "u3:", "10.0.0.1", "2100", "MP0", 6, 1}},
        {"values-cut-to-their-fields",
         R"({"Result":"RequestSuccess","AccountInfo":{"Type":12345,"Port":123456789012,"IP":"a)" +
             std::string(60, 'b') + R"("}})",
         {"12", "u0", "p0", "u0:p0", "u0:p0", "a" + std::string(48, 'b'), "123456789", "MP0", 6, 0}},
        {"quoted-member-without-quote-is-not-read",
         R"({"Result":"RequestSuccess","AccountInfo":{"IP":10.0.0.9,"UseName":u9}})", before},
        {"marker-without-account-info", R"({"Result":"RequestSuccess"})", before},
        {"force-recycle", R"({"Result":"ForceRecycle"})", {"1", "", "", "", "", "", "", "", 0, 0}},
        {"unknown-reply", R"({"Result":"Busy"})", before},
    };
    for (const Case& k : cases) {
        CorsAccount& a = NET_run_info.account;
        // Each case rebuilds the same starting account, because Process_CORSInfo changed the
        // record in the case before.
        std::memset(&a, 0, sizeof a);
        PUT(a.type, "1");
        PUT(a.user_name, "u0");
        PUT(a.password, "p0");
        PUT(a.user, "u0:p0");
        PUT(a.credential, "u0:p0");
        PUT(a.ip, "10.0.0.1");
        PUT(a.port, "2100");
        PUT(a.access_point, "MP0");
        a.state = 6;
        std::string reply = kHead + k.body;
        Process_CORSInfo(reply.data(), reply.size());
        EXPECT_EQ(view(), k.after) << k.name;
    }
}

TEST_F(Texts, RequestBodiesOfBothStatesAndNoneWithoutPosition) {
    // The published IMEI is expected back as TerminalIMEI in the body.
    LTEInfoTexts t{};
    PUT(t.IMEI, "860000000000001");
    LTEInfo.publish(t);
    CorsAccount& a = NET_run_info.account;
    PUT(a.type, "1");
    PUT(a.ip, "10.0.0.5");
    PUT(a.port, "2101");
    PUT(a.access_point, "MP1");
    PUT(a.user_name, "u1");
    PUT(a.password, "p1");
    const std::string fields = "TerminalType=T&TerminalIMEI=860000000000001&TerminalID=NV2024144001&Process=";
    // The expected body has latitude and longitude with 11 decimals and height with 6.
    const std::string pos =
        "&TerminalLat=31.23040000000&TerminalLon=121.47370000000&TerminalHgt=12.300000&AccountInfo=";
    struct Case {
        uint8_t state;
        double lat, lon;
        std::string body;  // empty: nothing is sent
    } cases[] = {
        {5, 31.2304, 121.4737, fields + "AccountRequest" + pos + "{}"},
        {6, 31.2304, 121.4737,
         fields + "AccountUsing" + pos +
             R"({"Type":1,"IP":"10.0.0.5","Port":2101,"AccessPoint":"MP1","UserName":"u1","Password":"p1"})"},
        {5, 0.0, 121.4737, ""},
        {6, 31.2304, 0.0, ""},
        {4, 31.2304, 121.4737, ""},
    };
    // State 5 sends AccountRequest with an empty account, and state 6 sends AccountUsing with the
    // account as JSON. A zero latitude or longitude, or state 4, must build nothing.
    for (const Case& k : cases) {
        a.state = k.state;
        NMEADATA.latitude = k.lat;
        NMEADATA.longitude = k.lon;
        NMEADATA.altitude = 12.3;
        char buf[2048];
        // The 11 is the length of "svc.example", which is the text the Host line must carry.
        size_t n = cors_build_request("svc.example", 11, buf, sizeof buf);
        if (k.body.empty()) {
            EXPECT_EQ(n, 0u) << int(k.state);
            continue;
        }
        // Content-Length is the byte count of the expected body, so for each case the header and
        // the body are checked together.
        std::string want =
            "POST /Service/AccountAssignment HTTP/1.0\r\nHost: svc.example\r\n"
            "Content-Type: application/x-www-form-urlencoded; charset=utf-8\r\nContent-Length: " +
            std::to_string(k.body.size()) + "\r\n\r\n" + k.body;
        EXPECT_EQ(std::string(buf, n), want) << int(k.state);
    }
}

}  // namespace
