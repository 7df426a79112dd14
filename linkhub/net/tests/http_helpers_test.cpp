// Table tests of the HTTP helpers that work on bytes: form variables,
// URI patterns, multipart bodies, URL pieces and byte buffers.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "mg.h"

namespace {

TEST(FormVar, ResultCodesDecodingAndCase) {
    struct Case {
        const char* body;
        const char* name;
        size_t dst_len;
        int rc;
        const char* value;
    } cases[] = {
        {"command=ls+-l&x=1", "command", 128, 5, "ls -l"},
        {"a=1&COMMAND=uptime", "command", 128, 6, "uptime"},  // names without case
        {"command=", "command", 128, 0, ""},                  // empty value
        {"x=1&y=2", "command", 128, -1, ""},                  // absent
        {"commandx=1", "command", 128, -1, ""},               // a longer name is another name
        {"command", "command", 128, -1, ""},                  // no '=': absent
        {"ssid=a%20b%26c%3dd", "ssid", 128, 7, "a b&c=d"},    // percent escapes
        {"ssid=100%25", "ssid", 128, 4, "100%"},
        {"ssid=bad%zz%4", "ssid", 128, 8, "bad%zz%4"},      // broken escapes stay as they are
        {"isshare=12345678", "isshare", 8, -3, "1234567"},  // cut to fit, negative
        {"isshare=1234567", "isshare", 8, 7, "1234567"},    // exactly fits
        {"a=first&a=second", "a", 128, 5, "first"},         // first occurrence wins
        {"k=%00x", "k", 128, 2, ""},                        // a NUL byte is decoded like any other
    };
    for (auto& tc : cases) {
        SCOPED_TRACE(tc.body);
        mg_str body = mg_str_s(tc.body);
        char dst[128];
        memset(dst, 'X', sizeof dst);
        EXPECT_EQ(mg_http_get_var(&body, tc.name, dst, tc.dst_len), tc.rc);
        EXPECT_STREQ(dst, tc.value);
    }
    mg_str body = mg_str_s("a=1");
    char one[1];
    EXPECT_EQ(mg_http_get_var(&body, "a", one, 1), -3);  // room for the NUL only
    EXPECT_EQ(one[0], '\0');
    EXPECT_LT(mg_http_get_var(&body, "a", nullptr, 0), 0);
    mg_str empty{nullptr, 0};
    char dst[8] = "zz";
    EXPECT_EQ(mg_http_get_var(&empty, "a", dst, sizeof dst), -1);
    EXPECT_STREQ(dst, "");
}

TEST(UrlDecode, FormAndPath) {
    char out[16];
    EXPECT_EQ(mg_url_decode("a+b%41", 6, out, sizeof out, 1), 4);
    EXPECT_STREQ(out, "a bA");
    EXPECT_EQ(mg_url_decode("a+b", 3, out, sizeof out, 0), 3);
    EXPECT_STREQ(out, "a+b");
    EXPECT_EQ(mg_url_decode("%4", 2, out, sizeof out, 0), -1);
    EXPECT_EQ(mg_url_decode("abcdef", 6, out, 4, 0), -1);  // too small
}

TEST(UriMatch, ExactAndPatterns) {
    auto match = [](const char* uri, const char* glob) {
        mg_http_message hm{};
        hm.uri = mg_str_s(uri);
        return mg_http_match_uri(&hm, glob);
    };
    EXPECT_TRUE(match("/api/shell", "/api/shell"));
    EXPECT_FALSE(match("/api/shell2", "/api/shell"));
    EXPECT_FALSE(match("/api/shel", "/api/shell"));
    EXPECT_TRUE(match("/api/x", "/api/*"));
    EXPECT_FALSE(match("/api/x/y", "/api/*"));
    EXPECT_TRUE(match("/api/x/y", "/api/#"));
    EXPECT_TRUE(match("/", "/#"));
}

std::string part_str(const mg_http_part& p) {
    return std::string(p.name.ptr, p.name.len) + "|" + std::string(p.filename.ptr, p.filename.len) + "|" +
           std::string(p.body.ptr, p.body.len);
}

TEST(Multipart, IteratesNamesFilesAndBinaryData) {
    std::string bin("\x00\r\n--not-the-boundary\r\n\xff", 25);
    std::string body =
        "--XyZ\r\n"
        "Content-Disposition: form-data; name=\"field\"\r\n\r\n"
        "value 1\r\n"
        "--XyZ\r\n"
        "content-disposition: form-data; name=\"file\"; filename=\"oem.pkg\"\r\n"
        "Content-Type: application/octet-stream\r\n\r\n" +
        bin +
        "\r\n--XyZ\r\n"
        "Content-Disposition: form-data; name=empty; filename=\"\"\r\n\r\n"
        "\r\n--XyZ--\r\n";
    mg_str b{body.data(), body.size()};
    mg_http_part p;
    size_t ofs = mg_http_next_multipart(b, 0, &p);
    ASSERT_GT(ofs, 0u);
    EXPECT_EQ(part_str(p), "field||value 1");
    ofs = mg_http_next_multipart(b, ofs, &p);
    ASSERT_GT(ofs, 0u);
    EXPECT_EQ(part_str(p), "file|oem.pkg|" + bin);
    EXPECT_EQ(p.data.len, bin.size());  // data and body are the same bytes
    ofs = mg_http_next_multipart(b, ofs, &p);
    ASSERT_GT(ofs, 0u);
    EXPECT_EQ(part_str(p), "empty||");
    EXPECT_EQ(mg_http_next_multipart(b, ofs, &p), 0u);  // closing boundary
}

TEST(Multipart, TruncatedOrForeignBodiesEndTheWalk) {
    const char* bodies[] = {
        "",
        "not multipart at all",
        "--B\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nno end boundary",
        "--B\r\nContent-Disposition: form-data; name=\"a\"",  // headers cut off
        "--B",
    };
    for (const char* s : bodies) {
        SCOPED_TRACE(s);
        mg_http_part p;
        EXPECT_EQ(mg_http_next_multipart(mg_str_s(s), 0, &p), 0u);
    }
    std::string ok = "--B\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nx\r\n--B--\r\n";
    EXPECT_EQ(mg_http_next_multipart(mg_str{ok.data(), ok.size()}, 10000, nullptr), 0u);  // offset past the end
}

TEST(Url, Pieces) {
    struct Case {
        const char* url;
        const char* host;
        unsigned port;
        const char* uri;
        bool ssl;
    } cases[] = {
        {"tcp://192.168.1.5:2101", "192.168.1.5", 2101, "/", false},
        {"http://svc.example:8082/Service/AccountAssignment", "svc.example", 8082, "/Service/AccountAssignment", false},
        {"https://svc.example/Service/AccountAssignment", "svc.example", 443, "/Service/AccountAssignment", true},
        {"http://user:pw@h/x", "h", 80, "/x", false},
        {"ws://[::1]:80/ws", "::1", 80, "/ws", false},
        {"udp://host", "host", 0, "/", false},
    };
    for (auto& tc : cases) {
        SCOPED_TRACE(tc.url);
        mg_str h = mg_url_host(tc.url);
        EXPECT_EQ(std::string(h.ptr, h.len), tc.host);
        EXPECT_EQ(mg_url_port(tc.url), tc.port);
        EXPECT_STREQ(mg_url_uri(tc.url), tc.uri);
        EXPECT_EQ(mg_url_is_ssl(tc.url), tc.ssl);
    }
}

TEST(Iobuf, AddDeleteResize) {
    mg_iobuf io{};
    mg_iobuf_add(&io, 0, "world", 5);
    mg_iobuf_add(&io, 0, "hello ", 6);
    mg_iobuf_add(&io, 100, "!", 1);  // past the end appends
    EXPECT_EQ(std::string((char*)io.buf, io.len), "hello world!");
    mg_iobuf_del(&io, 0, 6);
    EXPECT_EQ(std::string((char*)io.buf, io.len), "world!");
    mg_iobuf_del(&io, 3, 100);
    EXPECT_EQ(std::string((char*)io.buf, io.len), "wor");
    EXPECT_EQ(mg_iobuf_resize(&io, 0), 1);
    EXPECT_EQ(io.buf, nullptr);
    EXPECT_EQ(io.len, 0u);
    mg_iobuf_free(&io);
}

TEST(Strings, Compare) {
    mg_str s = mg_str_s("Content-Length");
    EXPECT_EQ(mg_vcmp(&s, "Content-Length"), 0);
    EXPECT_NE(mg_vcmp(&s, "content-length"), 0);
    EXPECT_EQ(mg_vcasecmp(&s, "content-length"), 0);
    EXPECT_NE(mg_vcasecmp(&s, "content-lengt"), 0);
    EXPECT_EQ(mg_strcmp(mg_str_s("a"), mg_str_s("a")), 0);
    EXPECT_LT(mg_strcmp(mg_str_s("a"), mg_str_s("ab")), 0);
    EXPECT_EQ(mg_casecmp("GET", "get"), 0);
    mg_addr a{};
    a.port = mg_htons(8083);
    a.ip[0] = 127;
    a.ip[3] = 1;
    char buf[64];
    EXPECT_STREQ(mg_straddr(&a, buf, sizeof buf), "127.0.0.1:8083");
}

}  // namespace
