// The NTRIP 2.0 reply reader: heads and their verdicts, chunked bodies cut
// anywhere, broken framing, Content-Length; the protocol options file.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

#include "links/ntrip_options.h"
#include "links/ntrip_v2.h"
#include "sys_seam.h"

namespace {

using ntrip::LoginReason;
using ntrip::ReplyReader;
using Phase = ReplyReader::Phase;

// Feeds text in pieces of step bytes; returns the body handed on.
std::string feed_all(ReplyReader& r, const std::string& text, size_t step) {
    std::string body;
    std::vector<uint8_t> out(text.size() + 1);
    for (size_t i = 0; i < text.size(); i += step) {
        const size_t n = std::min(step, text.size() - i);
        const size_t got = r.feed(reinterpret_cast<const uint8_t*>(text.data() + i), n, out.data());
        EXPECT_LE(got, n);
        body.append(reinterpret_cast<const char*>(out.data()), got);
    }
    return body;
}

std::string chunked(const std::string& payload, const std::vector<size_t>& sizes, bool upper = false) {
    std::string s;
    size_t k = 0;
    for (size_t i = 0; i < payload.size(); ++k) {
        const size_t n = std::min(sizes[k % sizes.size()], payload.size() - i);
        char line[32];
        std::snprintf(line, sizeof line, upper ? "%zX" : "%zx", n);
        s += line;
        if (k % 3 == 1) s += ";ext=1";  // chunk extensions are skipped
        s += "\r\n" + payload.substr(i, n) + "\r\n";
        i += n;
    }
    return s + "0\r\nX-Trailer: t\r\n\r\n";
}

const char kHead200[] =
    "HTTP/1.1 200 OK\r\nNtrip-Version: Ntrip/2.0\r\nContent-Type: gnss/data\r\nTransfer-Encoding: chunked\r\n\r\n";

TEST(NtripV2Reply, ChunkedBodyComesOutWholeWhereverChunksAndSegmentsCutIt) {
    std::mt19937 rnd(7);
    std::string payload(200000, '\0');
    for (char& ch : payload) ch = static_cast<char>(rnd());  // 0xD3, CR, LF and NUL included
    const std::vector<std::vector<size_t>> sizes = {{1}, {2, 15, 16}, {255, 4096}, {65535, 65536}, {7, 65536, 1}};
    for (const auto& sz : sizes) {
        const std::string reply = kHead200 + chunked(payload, sz, sz[0] == 2);
        for (size_t step : {size_t{1}, size_t{3}, size_t{1000}, reply.size()}) {
            if (step == 1 && sz[0] != 1) continue;  // byte by byte once is enough
            ReplyReader r;
            EXPECT_EQ(feed_all(r, reply, step), payload) << "sizes " << sz[0] << " step " << step;
            EXPECT_EQ(r.phase(), Phase::Done);
            EXPECT_TRUE(r.chunked());
            EXPECT_EQ(r.status(), 200);
        }
    }
}

TEST(NtripV2Reply, HeadsAndTheirVerdicts) {
    struct Case {
        const char* reply;
        bool mount_request;
        LoginReason want;
        const char* body;  // what follows the head
    } cases[] = {
        {"HTTP/1.1 200 OK\r\nContent-Type: gnss/data\r\n\r\nDATA", true, LoginReason::LoggedIn, "DATA"},
        {"HTTP/1.1 200 OK\nContent-Type: gnss/data\n\nDATA", true, LoginReason::LoggedIn, "DATA"},  // bare LF
        {"HTTP/1.1 200 OK\r\ncontent-type: GNSS/Sourcetable\r\n\r\nSTR;", true, LoginReason::UnknownMountPoint, "STR;"},
        {"HTTP/1.1 200 OK\r\nContent-Type: gnss/sourcetable\r\n\r\nSTR;", false, LoginReason::LoggedIn, "STR;"},
        {"HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n\r\n", true, LoginReason::WrongCredentials, ""},
        {"HTTP/1.1 404 Not Found\r\n\r\n", true, LoginReason::UnknownMountPoint, ""},
        {"HTTP/1.1 409 Conflict\r\n\r\n", false, LoginReason::MountPointTaken, ""},
        {"HTTP/1.1 500 Internal\r\n\r\n", true, LoginReason::Refused, ""},
        // A caster that speaks 1.0 only: the status line is the head.
        {"ICY 200 OK\r\n\xD3\x00\x13", true, LoginReason::LoggedIn, "\xD3"},
        {"SOURCETABLE 200 OK\r\nServer: x\r\n", true, LoginReason::UnknownMountPoint, "Server: x\r\n"},
        {"ERROR - Bad Password\r\n", false, LoginReason::WrongCredentials, ""},
        {"HTTP/1.1 200 OK\r\nContent-Type: gnss/data\r\n", true, LoginReason::None, ""},  // head not whole
        {"\xD3\x01\x13garbage\n", true, LoginReason::Refused, ""},
    };
    for (const Case& c : cases) {
        ReplyReader r;
        const std::string body = feed_all(r, c.reply, 5);
        EXPECT_EQ(ntrip::classify_v2_reply(r, c.mount_request), c.want) << c.reply;
        EXPECT_EQ(body.substr(0, std::strlen(c.body)), c.body) << c.reply;
    }
}

TEST(NtripV2Reply, BrokenFramingHandsOnNothingMore) {
    const char* cases[] = {
        "zz\r\nabc",         // no size
        "5\r\nabcdeXX\r\n",  // data not followed by CR LF
        "123456789\r\n",     // a size past 8 hex digits
        "5\rX",              // CR without LF
        ";5\r\n",            // extension without size
    };
    for (const char* chunks : cases) {
        ReplyReader r;
        const std::string body = feed_all(r, std::string(kHead200) + chunks + "5\r\nhello\r\n", 1);
        EXPECT_EQ(r.phase(), Phase::Broken) << chunks;
        EXPECT_EQ(body.find("hello"), std::string::npos) << chunks;
    }
    // A head that never ends is no reply: refused, and nothing is kept past the limit.
    ReplyReader r;
    feed_all(r, "HTTP/1.1 200 OK\r\nX: " + std::string(ReplyReader::kHeadMax, 'A'), 1000);
    EXPECT_EQ(r.phase(), Phase::Broken);
    EXPECT_EQ(r.head_len(), ReplyReader::kHeadMax);
    EXPECT_EQ(ntrip::classify_v2_reply(r, true), LoginReason::Refused);
}

TEST(NtripV2Reply, ContentLengthEndsTheBody) {
    ReplyReader r;
    const std::string body =
        feed_all(r, "HTTP/1.1 200 OK\r\nContent-Type: gnss/sourcetable\r\nContent-Length: 5\r\n\r\nhelloMORE", 2);
    EXPECT_EQ(body, "hello");
    EXPECT_EQ(r.phase(), Phase::Done);
    ReplyReader empty;
    feed_all(empty, "HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n\r\nX", 100);
    EXPECT_EQ(empty.phase(), Phase::Done);
}

class NtripOptionsFile : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/ntrip_options_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        path_ = dir_ + "/ntrip_options";
        sys::set_path(sys::Path::ntrip_options, path_.c_str());
        ntrip::options_reset_for_tests();
    }
    void TearDown() override {
        sys::set_path(sys::Path::ntrip_options, nullptr);
        unlink(path_.c_str());
        unlink((path_ + ".new").c_str());
        rmdir(dir_.c_str());
        ntrip::options_reset_for_tests();
    }
    void write(const char* text) {
        FILE* f = std::fopen(path_.c_str(), "w");
        std::fputs(text, f);
        std::fclose(f);
    }
    std::string dir_, path_;
};

TEST_F(NtripOptionsFile, ReadWithDefaultsForWhatIsMissingOrNotUnderstood) {
    struct Case {
        const char* text;  // nullptr: no file
        int version;
        bool tls;
    } cases[] = {
        {nullptr, 1, false},
        {"version=2\ntls=1\n", 2, true},
        {"tls=1\r\nversion=2\r\n", 2, true},
        {"version=3\ntls=1\n", 1, true},
        {"version=2\ntls=yes\n", 2, false},
        {"version=22\n", 1, false},
        {"", 1, false},
        {"garbage\n\n=\nversion", 1, false},
    };
    for (const Case& c : cases) {
        unlink(path_.c_str());
        if (c.text) write(c.text);
        ntrip::load_options();
        EXPECT_EQ(ntrip::options().version, c.version) << (c.text ? c.text : "(none)");
        EXPECT_EQ(ntrip::options().tls, c.tls) << (c.text ? c.text : "(none)");
    }
}

TEST_F(NtripOptionsFile, StoredWholeAndReadBack_AFailedStoreChangesNothing) {
    ASSERT_TRUE(ntrip::store_options({2, true}));
    ntrip::options_reset_for_tests();
    ntrip::load_options();
    EXPECT_EQ(ntrip::options(), (ntrip::Options{2, true}));
    EXPECT_EQ(access((path_ + ".new").c_str(), F_OK), -1);

    const std::string missing = dir_ + "/no/such/folder";
    sys::set_path(sys::Path::ntrip_options, missing.c_str());
    EXPECT_FALSE(ntrip::store_options({1, false}));
    EXPECT_EQ(ntrip::options(), (ntrip::Options{2, true}));
}

TEST(NtripOptionsValues, OnlyTheExactFormValues) {
    uint8_t v = 0;
    bool t = false;
    for (const char* bad : {"", "0", "3", "2 ", " 2", "02", "2.0", "two"})
        EXPECT_FALSE(ntrip::parse_version(bad, &v)) << bad;
    for (const char* bad : {"", "2", "on", "true", "1 ", "01"}) EXPECT_FALSE(ntrip::parse_tls(bad, &t)) << bad;
    EXPECT_EQ(v, 0);
    EXPECT_TRUE(ntrip::parse_version("2", &v));
    EXPECT_EQ(v, 2);
    EXPECT_TRUE(ntrip::parse_tls("1", &t));
    EXPECT_TRUE(t);
}

}  // namespace
