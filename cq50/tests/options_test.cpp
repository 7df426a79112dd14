#include <gtest/gtest.h>

#include <vector>

#include "options.h"

TEST(Options, PairsFromTheFirstArgument)
{
    struct Case {
        std::vector<const char*> args;
        int rate, width, height;
    };
    const Case cases[] = {
        {{"cq50"}, 20, -1, -1},
        {{"cq50", "-w", "1920", "-h", "1080"}, 20, 1920, 1080},
        {{"cq50", "-r", "30", "-h", "720", "-w", "1280"}, 30, 1280, 720},
        // a lone last word is ignored, whatever it is
        {{"cq50", "-w", "1280", "-h", "720", "-w"}, 20, 1280, 720},
        {{"cq50", "-h"}, 20, -1, -1},
        // unknown options are skipped with their value
        {{"cq50", "-x", "-w", "-h", "720"}, 20, -1, 720},
        {{"cq50", "-w", "abc", "-h", "99999999999999"}, 20, 0, 0},
    };
    for (const auto& c : cases) {
        Options o = parseOptions(static_cast<int>(c.args.size()), c.args.data());
        EXPECT_EQ(o.rate, c.rate);
        EXPECT_EQ(o.width, c.width);
        EXPECT_EQ(o.height, c.height) << c.args.size() << " arguments";
    }
}
