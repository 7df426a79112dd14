#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <random>
#include <vector>

#include "links/rtcm_forward.h"
#include "rtcm_frames.h"
#include "send_capture.h"
#include "state/state.h"

namespace {

const uint8_t* u8(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

std::string read_file(const char* path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class RtcmForward : public ::testing::Test {
protected:
    void SetUp() override {
        state_reset_for_tests();
        rtcm_reset_for_tests();
    }
    void TearDown() override { SetUp(); }

    // Feeds the stream in pieces of `piece` bytes; returns (sent, stdout).
    std::pair<std::string, std::string> feed(const std::string& stream, size_t piece) {
        testing::internal::CaptureStdout();
        for (size_t i = 0; i < stream.size(); i += piece) {
            size_t n = std::min(piece, stream.size() - i);
            DecoderRTCM1021_1027(u8(stream) + i, static_cast<int>(n));
        }
        std::string out = testing::internal::GetCapturedStdout();
        return {cap.drain_all(), out};
    }
    SendCapture cap;
};

TEST(RtcmCrc, PublishedVectors) {
    // CRC-24Q check value ("123456789"), the RTCM 10403 message 1005 example
    // frame, and the empty input.
    const std::string check = "123456789";
    EXPECT_EQ(RTCM_crc_octets(u8(check), 9), 0xCDE703u);
    const uint8_t m1005[] = {0xD3, 0x00, 0x13, 0x3E, 0xD7, 0xD3, 0x02, 0x02, 0x98, 0x0E, 0xDE, 0xEF, 0x34,
                             0xB4, 0xBD, 0x62, 0xAC, 0x09, 0x41, 0x98, 0x6F, 0x33, 0x36, 0x0B, 0x98};
    EXPECT_EQ(RTCM_crc_octets(m1005, 22), 0x360B98u);
    EXPECT_EQ(RTCM_crc_octets(m1005, 0), 0u);
    EXPECT_EQ(RTCM_crc_octets(m1005, 25), 0u);  // a frame with its own CRC leaves no remainder
}

TEST_F(RtcmForward, TransformationMessagesAreForwardedOthersNot) {
    struct Case {
        int number;
        size_t body_len;
        bool forwarded;
    } cases[] = {
        {1021, 40, true},  {1027, 2, true},   {1024, 300, true},  {1020, 40, false},
        {1028, 40, false}, {1005, 19, false}, {1077, 500, false},
    };
    for (const Case& c : cases) {
        std::string body = rtcm_body(c.number, c.body_len, static_cast<unsigned>(c.number));
        auto [sent, out] = feed(rtcm_frame(body), 4096);
        EXPECT_EQ(out, "") << c.number;
        EXPECT_EQ(sent, c.forwarded ? pkrm_rtcm_sentence(c.number, body) : "") << c.number;
        if (c.number == 1021) {
            EXPECT_EQ(sent.size(), 18u + 40 + 5);
        }
        EXPECT_EQ(RTCMInfo.message, c.number);
    }
}

TEST_F(RtcmForward, ShortBodiesTakeNoNumberFromAnEarlierFrame) {
    // A 1021 frame leaves its bytes in the buffer; a 1-byte body 0x3F
    // (which would read as 1021 with the old second byte) and an empty
    // body have no complete number and are not forwarded.
    std::string body = rtcm_body(1021, 40, 2);
    feed(rtcm_frame(body), 4096);
    for (const std::string& b : {std::string("\x3F", 1), std::string()}) {
        auto [sent, out] = feed(rtcm_frame(b), 4096);
        EXPECT_EQ(sent, "");
        EXPECT_EQ(out, "");
        EXPECT_NE(RTCMInfo.message, 1021);
    }
}

// The recorded stream cut into whole frames.
std::vector<std::string> frames_of(const std::string& s) {
    std::vector<std::string> out;
    size_t i = 0;
    while (i + 3 <= s.size() && static_cast<uint8_t>(s[i]) == 0xD3) {
        size_t n = 3 + (((static_cast<uint8_t>(s[i + 1]) & 3) << 8) | static_cast<uint8_t>(s[i + 2])) + 3;
        if (i + n > s.size()) break;
        out.push_back(s.substr(i, n));
        i += n;
    }
    return out;
}

TEST_F(RtcmForward, AnyPieceSizeAndGarbageBetweenFramesGiveTheSameResult) {
    // Real frames of a recorded stream (all valid, no 1021..1027) mixed with
    // built transformation frames, garbage and a frame whose reserved bits
    // are set (not reported, hunting goes on).
    std::vector<std::string> real = frames_of(read_file("/work/shared/data/rtcm/GMSD7_20121014.rtcm3"));
    ASSERT_EQ(real.size(), 1143u);
    std::string b1 = rtcm_body(1021, 40, 7), b2 = rtcm_body(1025, 120, 8), b3 = rtcm_body(1023, 3, 9);
    std::string first_half, second_half;
    for (size_t i = 0; i < real.size(); ++i) (i < 500 ? first_half : second_half) += real[i];
    std::string stream =
        "garbage\xD3\xFF" + rtcm_frame(b1) + first_half + "\x01\x02" + rtcm_frame(b2) + second_half + rtcm_frame(b3);
    std::string expect = pkrm_rtcm_sentence(1021, b1) + pkrm_rtcm_sentence(1025, b2) + pkrm_rtcm_sentence(1023, b3);
    for (size_t piece : {size_t{1}, size_t{2}, size_t{3}, size_t{7}, size_t{64}, size_t{1000}, stream.size()}) {
        auto [sent, out] = feed(stream, piece);
        EXPECT_EQ(out, "") << "piece " << piece;
        EXPECT_EQ(sent, expect) << "piece " << piece;
    }
}

TEST_F(RtcmForward, ResetAtANewStreamDropsTheHalfFrameOfTheOldOne) {
    // A caster closed in the middle of a 1022 frame; the next connection's
    // stream begins with a whole 1021 frame. Without the reset the old
    // frame's claimed length swallows the new frame's first bytes.
    std::string old_body = rtcm_body(1022, 60, 3), new_body = rtcm_body(1021, 40, 4);
    // The old stream's last frame sits behind a lone preamble whose claimed
    // length the stream never reaches: it still counts when the stream ends.
    std::string last_body = rtcm_body(1026, 50, 5);
    auto [last, out0] = feed(std::string("\xD3\x00", 2) + rtcm_frame(last_body), 4096);
    EXPECT_EQ(last, "");
    rtcm_reset();
    EXPECT_EQ(cap.drain_all(), pkrm_rtcm_sentence(1026, last_body));
    auto [first, out1] = feed(rtcm_frame(old_body).substr(0, 30), 4096);
    EXPECT_EQ(first, "");
    rtcm_reset();
    EXPECT_EQ(cap.drain_all(), "");
    auto [second, out2] = feed(rtcm_frame(new_body) + rtcm_frame(new_body), 4096);
    EXPECT_EQ(second, pkrm_rtcm_sentence(1021, new_body) + pkrm_rtcm_sentence(1021, new_body));
    EXPECT_EQ(out1 + out2, "");
    EXPECT_EQ(out0.find("CRC ERROR"), std::string::npos);
}

// A candidate that fails gives up only its preamble byte: every good frame
// behind or inside a bad one is still found, whatever the piece size.
TEST_F(RtcmForward, BadFramesNeverHideTheGoodFramesAfterThem) {
    const std::string b1 = rtcm_body(1021, 40, 21), b2 = rtcm_body(1025, 120, 22), b3 = rtcm_body(1027, 9, 23);
    const std::string good = rtcm_frame(b1) + rtcm_frame(b2) + rtcm_frame(b3);
    const std::string want = pkrm_rtcm_sentence(1021, b1) + pkrm_rtcm_sentence(1025, b2) + pkrm_rtcm_sentence(1027, b3);
    auto with_length = [](std::string f, size_t body_len) {  // same bytes, a wrong length field
        f[1] = static_cast<char>((body_len >> 8) & 0x03);
        f[2] = static_cast<char>(body_len & 0xFF);
        return f;
    };
    const std::string victim = rtcm_frame(rtcm_body(1023, 30, 24));
    std::string corrupted = victim;
    corrupted[12] ^= 0x01;
    struct Case {
        const char* name;
        std::string before;  // what comes in front of the good frames
        int crc_errors;      // CRC error lines it costs
    } cases[] = {
        {"length field claims more than the frame has", with_length(victim, 200), 1},
        {"length field claims less than the frame has", with_length(victim, 10), 1},
        {"body byte corrupted", corrupted, 1},
        {"cut-off frame (half of it)", victim.substr(0, 20), 1},
        {"lone preamble and zero byte", std::string("\xD3\x00", 2), 1},
        {"preamble whose next byte has reserved bits", std::string("\xD3\xD3", 2), 0},
        {"preamble claiming the longest frame", std::string("\xD3\x03\xFF", 3), 1},
    };
    for (const Case& c : cases) {
        for (size_t piece : {size_t{1}, size_t{7}, size_t{4096}}) {
            rtcm_reset();
            // Bytes that follow in a live stream: a candidate claiming more
            // than is in is judged once its claimed length has arrived.
            auto [sent, out] = feed(c.before + good + std::string(1100, '\0'), piece);
            EXPECT_EQ(sent, want) << c.name << ", piece " << piece;
            size_t errors = 0;
            for (size_t at = out.find("CRC ERROR"); at != std::string::npos; at = out.find("CRC ERROR", at + 1))
                ++errors;
            EXPECT_EQ(errors, static_cast<size_t>(c.crc_errors)) << c.name << ", piece " << piece;
        }
    }
}

TEST_F(RtcmForward, CorruptedFrameReportsCrcErrorAndSendsNothing) {
    std::string body = rtcm_body(1021, 40, 5);
    std::string f = rtcm_frame(body);
    uint32_t received =
        (static_cast<uint8_t>(f[43]) << 16) | (static_cast<uint8_t>(f[44]) << 8) | static_cast<uint8_t>(f[45]);
    f[10] ^= 0x20;
    char line[80];
    snprintf(line, sizeof line, "$PKRM,DEBUG,RTCM CRC ERROR,R:%X,C:%X\r\n", received,
             crc24q_reference(f.substr(0, 43)));
    auto [sent, out] = feed(f, 1);
    EXPECT_EQ(sent, "");
    EXPECT_EQ(out, line);
    // Hunting resumes after the bad frame's preamble.
    std::string good = rtcm_body(1026, 10, 6);
    auto [sent2, out2] = feed(rtcm_frame(good), 5);
    EXPECT_EQ(sent2, pkrm_rtcm_sentence(1026, good));
}

TEST_F(RtcmForward, LongestBodyStaysInsideTheSentence) {
    // A 1023-byte body: the sentence is cut so that its tail still fits in
    // 1024 bytes, and the checksum covers what was sent.
    std::string body = rtcm_body(1024, 1023, 11);
    auto [sent, out] = feed(rtcm_frame(body), 4096);
    ASSERT_EQ(sent.size(), 1023u);
    std::string header = "$PKRM,RTCM1024,1023,";
    EXPECT_EQ(sent.substr(0, header.size()), header);
    std::string kept = sent.substr(0, 1018);
    EXPECT_EQ(kept.substr(header.size()), body.substr(0, 1018 - header.size()));
    uint8_t sum = 0;
    for (size_t i = 1; i < kept.size(); ++i) sum ^= static_cast<uint8_t>(kept[i]);
    char tail[8];
    snprintf(tail, sizeof tail, "*%02X\r\n", sum);
    EXPECT_EQ(sent.substr(1018), tail);
}

}  // namespace

// A correction piece may go to the board up to, not into, a frame whose
// bytes are not all in; bytes outside checked frames never wait.
TEST(RtcmSendablePrefix, EndsBeforeAFrameThatIsNotAllIn) {
    const std::string a = rtcm_frame(std::string(20, '\x40')), b = rtcm_frame(std::string(300, '\x7f'));
    const std::string bad_crc = [&] {
        std::string f = b;
        f[f.size() - 1] ^= 1;
        return f;
    }();
    struct Case {
        const char* name;
        std::string bytes;
        size_t want;
    } cases[] = {
        {"empty", "", 0},
        {"whole frames", a + b, a.size() + b.size()},
        {"second frame cut in its body", a + b.substr(0, 100), a.size()},
        {"second frame cut in its CRC", a + b.substr(0, b.size() - 1), a.size()},
        {"header not all in", a + "\xD3\x00", a.size()},
        {"lone preamble", a + "\xD3", a.size()},
        {"no frame at all", "$GPGGA,1,2,3*00\r\n", 17},
        {"garbage before a cut frame", "xyz" + b.substr(0, 10), 3},
        {"preamble with reserved bits set", std::string("\xD3\xFC\x00", 3) + "abc", 6},
        {"frame whose CRC fails is ordinary bytes", bad_crc + a, bad_crc.size() + a.size()},
        {"preamble inside garbage claiming more than is in", std::string("ab\xD3\x01\x00", 5) + "cd", 2},
    };
    for (const Case& c : cases) EXPECT_EQ(rtcm_sendable_prefix(u8(c.bytes), c.bytes.size()), c.want) << c.name;
}

// Fed in pieces of any size, with each piece sent up to its sendable prefix
// and the rest kept for the next, every frame leaves in one message.
TEST(RtcmSendablePrefix, EveryFrameLeavesWhole) {
    std::string stream;
    std::vector<std::string> frames;
    for (int i = 1; i <= 40; ++i) {
        frames.push_back(rtcm_frame(std::string(static_cast<size_t>(i * 17 % 900 + 1), static_cast<char>(i))));
        stream += frames.back();
    }
    for (size_t piece : {1u, 2u, 7u, 100u, 1000u, 5000u}) {
        std::vector<std::string> messages;
        std::string pending;
        for (size_t i = 0; i < stream.size(); i += piece) {
            pending += stream.substr(i, piece);
            size_t n = rtcm_sendable_prefix(u8(pending), pending.size());
            if (n) messages.push_back(pending.substr(0, n));
            pending.erase(0, n);
        }
        EXPECT_TRUE(pending.empty()) << piece;
        std::string joined;
        for (const std::string& m : messages) {
            joined += m;
            // A message holds whole frames only: it starts at a frame.
            EXPECT_EQ(static_cast<uint8_t>(m[0]), 0xD3) << piece;
        }
        EXPECT_EQ(joined, stream) << piece;
    }
}

namespace {

// The plain definition of the sendable prefix: every candidate preamble
// checked with a CRC over its frame (the reference CRC of rtcm_frames.h).
size_t sendable_prefix_reference(const std::string& s) {
    const size_t n = s.size();
    size_t i = 0;
    while (i < n) {
        if (static_cast<uint8_t>(s[i]) != 0xD3) {
            ++i;
            continue;
        }
        if (n - i < 3) return i;
        if (static_cast<uint8_t>(s[i + 1]) & 0xFC) {
            ++i;
            continue;
        }
        const size_t frame = 6 + ((static_cast<size_t>(s[i + 1] & 3) << 8) | static_cast<uint8_t>(s[i + 2]));
        if (n - i < frame) return i;
        const uint32_t sent = (static_cast<uint32_t>(static_cast<uint8_t>(s[i + frame - 3])) << 16) |
                              (static_cast<uint32_t>(static_cast<uint8_t>(s[i + frame - 2])) << 8) |
                              static_cast<uint8_t>(s[i + frame - 1]);
        if (crc24q_reference(s.substr(i, frame - 3)) != sent) {
            ++i;
            continue;
        }
        i += frame;
    }
    return n;
}

}  // namespace

// The check of candidate frames does constant work per byte; its answers
// are those of checking every candidate with a CRC, on real frames, on
// hostile runs of preambles, on frames hidden in noise and cut anywhere.
TEST(RtcmSendablePrefix, SameAnswerAsACrcOverEveryCandidate) {
    uint32_t x = 12345;
    auto rnd = [&] { return x = x * 1103515245u + 12345u, static_cast<uint8_t>(x >> 16); };
    std::vector<std::string> inputs;
    std::string hostile;
    for (int i = 0; i < 6000; ++i) hostile += i % 3 == 0 ? '\xD3' : i % 3 == 1 ? '\x03' : static_cast<char>(rnd());
    inputs.push_back(hostile);
    std::string real;
    for (unsigned i = 0; real.size() < 8000; ++i) real += rtcm_frame(rtcm_body(1074 + i % 20, 20 + i * 71 % 1000, i));
    inputs.push_back(real);
    for (int k = 0; k < 200; ++k) {  // noise, preambles and frames mixed, cut at random
        std::string s;
        while (s.size() < 3000) {
            switch (rnd() % 4) {
                case 0: s += rtcm_frame(rtcm_body(1005, 1 + rnd() % 200, k)); break;
                case 1:
                    s += '\xD3';
                    s += static_cast<char>(rnd() & 3);
                    break;
                case 2: {
                    std::string f = rtcm_frame(rtcm_body(1077, 1 + rnd() % 100, k));
                    f[rnd() % f.size()] ^= static_cast<char>(1 + rnd() % 255);  // a frame with a wrong byte
                    s += f;
                    break;
                }
                default: s += static_cast<char>(rnd());
            }
        }
        s.resize(rnd() * 11u % s.size());
        inputs.push_back(s);
    }
    for (size_t k = 0; k < inputs.size(); ++k) {
        const std::string& s = inputs[k];
        for (size_t from : {size_t{0}, size_t{1}, s.size() / 2}) {
            const std::string t = s.substr(std::min(from, s.size()));
            ASSERT_EQ(rtcm_sendable_prefix(u8(t), t.size()), sendable_prefix_reference(t))
                << "input " << k << " from " << from;
        }
    }
}
