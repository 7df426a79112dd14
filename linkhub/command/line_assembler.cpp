#include "line_assembler.h"

#include <cstring>

#include "command.h"
#include "emmc_recording.h"
#include "line_handlers.h"
#include "shm_ring.h"
#include "state/segments.h"
#include "text_compare.h"

UserCommand_t UserCommand;

namespace {

struct PrefixRule {
    const char* prefix;
    uint8_t length;
    LineState kind;
};

// Walked in order; the first match decides the line's kind.
const PrefixRule kPrefixRules[] = {
    {"$GN", 3, kKindText},         {"$GP", 3, kKindText},    {"$GB", 3, kKindText},     {"$GA", 3, kKindText},
    {"$GL", 3, kKindText},         {"$BD", 3, kKindText},    {"#REF", 4, kKindText},    {"#HEA", 4, kKindText},
    {"$PSI", 4, kKindText},        {"$HMP", 4, kKindText},   {"$IN", 3, kKindInertial}, {"$PKR", 4, kKindProprietary},
    {"#PKR", 4, kKindProprietary}, {"#EMM", 4, kKindRecord}, {"#GET", 4, kKindReply},   {"#SET", 4, kKindReply},
    {"#LOG", 4, kKindReply},       {"#UNL", 4, kKindReply},  {"#INS", 4, kKindReply},   {"#PPK", 4, kKindReply},
    {"#INP", 4, kKindReply},       {"@SIC", 4, kKindSic},    {"@CAR", 4, kKindSic},     {"#CAR", 4, kKindSic},
    {"#SIC", 4, kKindSic},
};

// Bytes that followed the header of a damaged binary frame, looked at again
// from idle before any further input. They are bytes of one collected line,
// so they never exceed the line limit: a frame that began in live input had
// every earlier replayed byte handled already, and one that lies within the
// replay gives back fewer bytes than it took. Each replay drops at least
// the frame's header, so replaying always ends.
uint8_t g_replay[kLineLimit];
uint32_t g_replay_len;
uint32_t g_replay_pos;
uint32_t g_damaged_from;  // set by collect: the damaged frame's bytes from here on are replayed

inline bool starts_line(uint8_t c) { return c == '#' || c == '@' || c == '$'; }
inline bool is_letter(uint8_t c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

inline void reset_line() {
    UserCommand.state = kIdle;
    UserCommand.length = 0;
    UserCommand.frame_total = 0;
    UserCommand.line[0] = '\0';
}

inline void store(uint8_t c) {
    UserCommand.line[UserCommand.length++] = static_cast<char>(c);
    UserCommand.line[UserCommand.length] = '\0';
}

inline uint32_t limit_of(uint8_t state) { return state == kKindSic ? kSicLineLimit : kLineLimit; }

// Index of the byte that ends the line within p[0..n), or n.
uint32_t find_end(uint8_t state, const uint8_t* p, uint32_t n) {
    switch (state) {
        case kKindRecord:
            for (uint32_t i = 0; i < n; ++i)
                if (p[i] == '\r' || p[i] == '\n' || p[i] == '*') return i;
            return n;
        case kKindInertial: {
            // LF right after CR (the CR may already be stored)
            uint32_t from = 0;
            while (from < n) {
                const void* lf = std::memchr(p + from, '\n', n - from);
                if (!lf) return n;
                uint32_t i = static_cast<uint32_t>(static_cast<const uint8_t*>(lf) - p);
                uint8_t prev =
                    i > 0 ? p[i - 1]
                          : (UserCommand.length ? static_cast<uint8_t>(UserCommand.line[UserCommand.length - 1]) : 0);
                if (prev == '\r') return i;
                from = i + 1;
            }
            return n;
        }
        default: {
            const void* lf = std::memchr(p, '\n', n);
            return lf ? static_cast<uint32_t>(static_cast<const uint8_t*>(lf) - p) : n;
        }
    }
}

// Runs the handler of the finished line's kind.
RecordLineResult handle_line(uint8_t state) {
    const char* line = UserCommand.line;
    uint32_t n = UserCommand.length;
    switch (state) {
        case kKindText: HandleTextLine(line, n); break;
        case kKindInertial: HandleInertialLine(line, n); break;
        case kKindProprietary: HandleProprietaryLine(line, n); break;
        case kKindReply: HandleReplyLine(line, n); break;
        case kKindSic: HandleSicLine(line, n); break;
        case kKindRecord: return HandleRecordLine(line, n);
        default: break;
    }
    return kRecordLineDone;
}

// Ends the line after its handler: a damaged frame leaves its bytes after
// the header for replaying (the line is reset once they are copied).
void finish_line(RecordLineResult result) {
    if (result == kRecordLineDamaged) {
        const uint32_t from = RecordFrameDataAt(UserCommand.line, UserCommand.length);
        if (from > 0 && from < UserCommand.length) {
            g_damaged_from = from;
            return;
        }
    }
    reset_line();
}

// Puts the damaged frame's bytes after its header in front of what is left
// to replay, and resets the line.
void queue_replay() {
    uint32_t head = UserCommand.length - g_damaged_from;
    uint32_t rest = g_replay_len - g_replay_pos;
    if (head > kLineLimit) head = kLineLimit;                // cannot happen (see g_replay)
    if (head + rest > kLineLimit) rest = kLineLimit - head;  // ditto
    std::memmove(g_replay + head, g_replay + g_replay_pos, rest);
    std::memcpy(g_replay, UserCommand.line + g_damaged_from, head);
    g_replay_pos = 0;
    g_replay_len = head + rest;
    g_damaged_from = 0;
    reset_line();
}

// Collects bytes of a line in a kind state; returns how many were consumed.
// A byte that would overflow the line is not consumed: the line is
// abandoned and the byte is looked at again from the idle state.
uint32_t collect(const uint8_t* p, uint32_t n) {
    const uint8_t state = UserCommand.state;
    if (UserCommand.frame_total) {
        // a binary frame with a known length: take exactly its bytes, then
        // let the frame check decide (CR, LF and '*' inside are data)
        const uint32_t need = UserCommand.frame_total - UserCommand.length;
        const uint32_t take = n < need ? n : need;
        std::memcpy(UserCommand.line + UserCommand.length, p, take);
        UserCommand.length = static_cast<uint16_t>(UserCommand.length + take);
        UserCommand.line[UserCommand.length] = '\0';
        if (UserCommand.length == UserCommand.frame_total) finish_line(handle_line(state));
        return take;
    }
    const uint32_t room = limit_of(state) - UserCommand.length;
    const uint32_t scan = n < room ? n : room;
    const uint32_t end = find_end(state, p, scan);
    const uint32_t take = end < scan ? end + 1 : scan;
    std::memcpy(UserCommand.line + UserCommand.length, p, take);
    UserCommand.length = static_cast<uint16_t>(UserCommand.length + take);
    UserCommand.line[UserCommand.length] = '\0';
    if (end < scan) {
        const RecordLineResult result = handle_line(state);
        if (result == kRecordLineCollect)
            UserCommand.frame_total = static_cast<uint16_t>(RecordFrameTotal(UserCommand.line, UserCommand.length));
        else
            finish_line(result);
        return take;
    }
    if (scan < n) reset_line();  // overflow
    return take;
}

}  // namespace

LineState ClassifyLinePrefix(const char* first4) {
    for (const PrefixRule& r : kPrefixRules)
        if (CompareString_Aa(first4, r.prefix, r.length)) return r.kind;
    return kIdle;
}

namespace {

// Runs the state machine over bytes[0, count); returns how many were
// consumed, stopping early right after a damaged frame so that its bytes are
// replayed before the rest.
uint32_t assemble(const uint8_t* bytes, uint32_t count) {
    uint32_t i = 0;
    while (i < count && !g_damaged_from) {
        switch (UserCommand.state) {
            case kIdle:
                while (i < count && !starts_line(bytes[i])) ++i;
                if (i == count) return i;
                store(bytes[i++]);
                UserCommand.state = kPrefix1;
                break;
            case kPrefix1:
            case kPrefix2:
                // Not a letter: drop the partial line and look at the byte again
                // from idle, so a line start right after garbage is not lost.
                if (!is_letter(bytes[i])) {
                    reset_line();
                    break;
                }
                store(bytes[i++]);
                ++UserCommand.state;
                break;
            case kPrefix3: {
                if (starts_line(bytes[i])) {  // no line has a line start as 4th character
                    reset_line();
                    break;
                }
                store(bytes[i]);
                LineState kind = ClassifyLinePrefix(UserCommand.line);
                if (kind == kIdle) {
                    reset_line();  // the byte is looked at again from idle
                    break;
                }
                ++i;
                UserCommand.state = kind;
                break;
            }
            default: i += collect(bytes + i, count - i); break;
        }
    }
    return i;
}

void drain_replay() {
    while (g_replay_pos < g_replay_len) {
        g_replay_pos += assemble(g_replay + g_replay_pos, g_replay_len - g_replay_pos);
        if (g_damaged_from) queue_replay();
    }
    g_replay_pos = g_replay_len = 0;
}

}  // namespace

void Process_UserCommand(const uint8_t* bytes, uint32_t count) {
    uint32_t i = 0;
    while (i < count) {
        i += assemble(bytes + i, count - i);
        if (g_damaged_from) {
            queue_replay();
            drain_replay();
        }
    }
    FlushRecording();  // the raw lines of this input, one write per file
}

void Process_UserCommand_Data(const uint8_t* data, uint32_t write_pos, uint32_t size) {
    shm::Pieces p = shm::ring_pieces(size, USARTINFO_OUT_COMMAND, write_pos);
    if (p.first_len) Process_UserCommand(data + p.first_off, p.first_len);
    if (p.second_len) Process_UserCommand(data, p.second_len);
    if (!p.first_len) RecordingQuiet();
    USARTINFO_OUT_COMMAND = p.new_pos;
}

void InitCommandBuf() {
    reset_line();
    g_replay_len = g_replay_pos = g_damaged_from = 0;
    NMEAParser.nmea_pos = 0;
    NMEAParser.hmpnt_pos = 0;
    NMEAParser.vision_pos = 0;
    NMEAParser.last_gga[0] = '\0';
    INSNAVIParser.pos = 0;
    ResetEmmcBuffers();
}
