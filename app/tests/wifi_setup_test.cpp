#include <gtest/gtest.h>

#include "wifi_setup.h"

TEST(IsValidString, LettersAndDigitsOnly) {
    struct {
        const char* text;
        int valid;
    } cases[] = {{"SN12345", 1}, {"", 1},         {"abcXYZ09", 1}, {"SN 1", 0}, {"SN-1", 0},
                 {"a'b", 0},     {"x;reboot", 0}, {"\xc3\xa9", 0}, {nullptr, 0}};
    for (auto& c : cases) EXPECT_EQ(app::is_valid_string(c.text), c.valid) << (c.text ? c.text : "null");
}
