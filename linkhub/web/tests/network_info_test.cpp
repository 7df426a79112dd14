// The mobile interface's address and counters from ifconfig's output:
// extract_value's limits, and parse_ccinet0_info on whole outputs (block
// start and end, each value once, lines longer than the reader's buffer).
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "testing/recording_system.h"
#include "web/network_info.h"

namespace {

TEST(ExtractValue, KeysValuesAndLimits) {
    struct Case {
        const char* line;
        const char* key;
        size_t size;
        int result;
        const char* value;
    };
    const Case cases[] = {
        {"  inet addr:10.0.0.1  Mask:255.0.0.0", "inet addr", 64, 0, "10.0.0.1"},
        {"  RX bytes:582120 (568.4 KiB)  TX bytes:140982 (137.6 KiB)", "RX bytes", 64, 0, "582120"},
        {"  RX bytes:582120 (568.4 KiB)  TX bytes:140982 (137.6 KiB)", "TX bytes", 64, 0, "140982"},
        {"key: : :value\tnext", "key", 64, 0, "value"},
        {"key:12(3)", "key", 64, 0, "12"},
        {"key:abc\n", "key", 64, 0, "abc"},
        {"key:", "key", 64, 0, ""},
        {"key:(x)", "key", 64, 0, ""},
        {"key:123456789", "key", 5, 0, "1234"},  // cut to size - 1
        {"key:123456789", "key", 1, 0, ""},
        {"no such thing", "key", 64, -1, ""},
        {"", "key", 64, -1, ""},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.line);
        char out[64];
        std::memset(out, 'Z', sizeof out);
        EXPECT_EQ(extract_value(k.line, k.key, out, k.size), k.result);
        EXPECT_STREQ(out, k.value);
    }
}

const char kOutput[] =
    "br-lan    Link encap:Ethernet  HWaddr 02:00:00:00:00:01\n"
    "          inet addr:192.168.10.1  Bcast:192.168.10.255  Mask:255.255.255.0\n"
    "          RX bytes:111 (111.0 B)  TX bytes:222 (222.0 B)\n"
    "\n"
    "ccinet0   Link encap:UNSPEC\n"
    "          inet addr:10.72.13.9  P-t-P:10.72.13.9  Mask:255.255.255.255\n"
    "\tinet addr:10.9.9.9\n"
    "          RX bytes:582120 (568.4 KiB)  TX bytes:140982 (137.6 KiB)\n"
    "          RX bytes:1 (1 B)  TX bytes:2 (2 B)\n"
    "\n"
    "lo        Link encap:Local Loopback\n";

TEST(ParseCcinet0Info, WholeOutputs) {
    const std::string counters = "          RX bytes:582120 (568.4 KiB)  TX bytes:140982 (137.6 KiB)\n";
    const std::string head = "ccinet0   Link encap:UNSPEC\n          inet addr:10.72.13.9  Mask:255.255.255.255\n";
    struct Case {
        std::string output;
        int status;
        int result;
        const char* ip;
        const char* rx;
        const char* tx;
    };
    const Case cases[] = {
        {kOutput, 0, 0, "10.72.13.9", "582120", "140982"},  // first of each only
        {head + counters, 0, 0, "10.72.13.9", "582120", "140982"},
        // The block ends at the first line that does not start with a blank.
        {head + "eth0      Link\n" + counters, 0, -1, "10.72.13.9", "", ""},
        {head + "\n" + counters, 0, -1, "10.72.13.9", "", ""},
        // A line past the reader's 255 bytes goes on in a piece that ends
        // the block.
        {head + "          " + std::string(300, 'x') + "\n" + counters, 0, -1, "10.72.13.9", "", ""},
        {"eth0\n" + counters, 0, -1, "", "", ""},
        {"", 0, -1, "", "", ""},
        {"", -1, -1, "", "", ""},  // ifconfig could not run
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.output);
        sys::RecordingSystem rec;
        sys::ScopedSystem use(rec);
        auto& a = rec.answer("ifconfig");
        a.output = k.output;
        a.status = k.status;
        Ccinet0Info info;
        std::memset(&info, 'Z', sizeof info);
        EXPECT_EQ(parse_ccinet0_info(&info), k.result);
        EXPECT_STREQ(info.ip, k.ip);
        EXPECT_STREQ(info.rx_bytes, k.rx);
        EXPECT_STREQ(info.tx_bytes, k.tx);
        EXPECT_EQ(rec.commands, std::vector<std::string>{"ifconfig"});
    }
}

}  // namespace
