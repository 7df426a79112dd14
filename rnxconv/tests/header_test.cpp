// The input's text header: reading it and storing its key lines.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "parseCmpHeade.h"

namespace {

TEST(HeaderLines, KeysSelectFieldsExactly)
{
    GNSSDevice dev;
    std::snprintf(dev.marker_number, sizeof dev.marker_number, "%s", "old");
    const char* lines[] = {
        "#marker.name=BASE 1",
        "#marker.number=",            // key only: the field becomes empty
        "#device.sn=SN=with=equals",  // the value runs to the end of the line
        "#Device.model=ignored",      // keys are case-sensitive
        "#unknown.key=ignored",
        "marker.agency=no hash",
        "#=no key",
        "#gnss.sn",  // no "=": not a key line
    };
    for (const char* l : lines) parse_line(l, &dev);
    EXPECT_STREQ(dev.marker_name, "BASE 1");
    EXPECT_STREQ(dev.marker_number, "");
    EXPECT_STREQ(dev.device_sn, "SN=with=equals");
    EXPECT_STREQ(dev.device_model, "");
    EXPECT_STREQ(dev.marker_agency, "");
    EXPECT_STREQ(dev.gnss_sn, "");

    std::string longValue = "#antenna.name=" + std::string(300, 'A');
    parse_line(longValue.c_str(), &dev);
    EXPECT_EQ(std::strlen(dev.antenna_name), 127u);

    GNSSDevice split;
    parseRangecmpHeade(&split, "#gnss.board=B1\r\n#gnss.firmware=F2\n\n#gnss.hardware=H3\r");
    EXPECT_STREQ(split.gnss_board, "B1");
    EXPECT_STREQ(split.gnss_firmware, "F2");
    EXPECT_STREQ(split.gnss_hardware, "H3");
}

std::string readHeader(const std::string& content, int* rc)
{
    char path[] = "/tmp/rnxconv_header_XXXXXX";
    int fd = mkstemp(path);
    FILE* f = fdopen(fd, "wb");
    std::fwrite(content.data(), 1, content.size(), f);
    std::fclose(f);
    char buf[kHeaderBufferSize];
    *rc = readFileHeader(path, buf, sizeof buf);
    std::remove(path);
    return buf;
}

TEST(HeaderText, StopsAtBlankLineIndentOrOverflow)
{
    struct Case {
        std::string content;
        std::string header;
    };
    std::string line50 = "#marker.name=" + std::string(36, 'x') + "\n";  // 50 characters
    std::string many;
    for (int i = 0; i < 30; ++i) many += line50;  // 1500 characters
    const Case cases[] = {
        {"#a=1\n#b=2\n\n#c=3\n", "#a=1\n#b=2\n"},
        {"#a=1\r\n\r\n#c=3\n", "#a=1\r\n"},
        {"#a=1\n  indented\n#c=3\n", "#a=1\n"},
        {"#a=1\n#b=2", "#a=1\n#b=2"},
        {many, many.substr(0, 20 * 50)},  // the last whole line that fits in 1022 characters
        {"", ""},
    };
    for (const Case& c : cases) {
        int rc = -1;
        EXPECT_EQ(readHeader(c.content, &rc), c.header);
        EXPECT_EQ(rc, 0);
    }
    char buf[8];
    EXPECT_EQ(readFileHeader("/nonexistent/rnxconv-input", buf, sizeof buf), -1);
    EXPECT_EQ(readFileHeader(nullptr, buf, sizeof buf), -1);
}

}  // namespace
