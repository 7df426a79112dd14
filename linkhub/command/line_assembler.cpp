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
    {"$GN", 3, kKindText},  {"$GP", 3, kKindText},  {"$GB", 3, kKindText},
    {"$GA", 3, kKindText},  {"$GL", 3, kKindText},  {"$BD", 3, kKindText},
    {"#REF", 4, kKindText}, {"#HEA", 4, kKindText}, {"$PSI", 4, kKindText},
    {"$HMP", 4, kKindText}, {"$IN", 3, kKindInertial},
    {"$PKR", 4, kKindProprietary}, {"#PKR", 4, kKindProprietary},
    {"#EMM", 4, kKindRecord},
    {"#GET", 4, kKindReply}, {"#SET", 4, kKindReply}, {"#LOG", 4, kKindReply},
    {"#UNL", 4, kKindReply}, {"#INS", 4, kKindReply}, {"#PPK", 4, kKindReply},
    {"#INP", 4, kKindReply},
    {"@SIC", 4, kKindSic},  {"@CAR", 4, kKindSic},  {"#CAR", 4, kKindSic},
    {"#SIC", 4, kKindSic},
};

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
            uint8_t prev = i > 0 ? p[i - 1]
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

// Runs the handler of the finished line's kind. Returns false when a
// receiver-log frame wants to keep collecting.
bool handle_line(uint8_t state) {
    const char* line = UserCommand.line;
    uint32_t n = UserCommand.length;
    switch (state) {
    case kKindText: HandleTextLine(line, n); return true;
    case kKindInertial: HandleInertialLine(line, n); return true;
    case kKindProprietary: HandleProprietaryLine(line, n); return true;
    case kKindReply: HandleReplyLine(line, n); return true;
    case kKindSic: HandleSicLine(line, n); return true;
    case kKindRecord: return HandleRecordLine(line, n);
    default: return true;
    }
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
        if (UserCommand.length == UserCommand.frame_total) {
            handle_line(state);
            reset_line();
        }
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
        if (handle_line(state))
            reset_line();
        else
            UserCommand.frame_total = static_cast<uint16_t>(RecordFrameTotal(UserCommand.line, UserCommand.length));
        return take;
    }
    if (scan < n) reset_line();   // overflow
    return take;
}

}  // namespace

LineState ClassifyLinePrefix(const char* first4) {
    for (const PrefixRule& r : kPrefixRules)
        if (CompareString_Aa(first4, r.prefix, r.length)) return r.kind;
    return kIdle;
}

void Process_UserCommand(const uint8_t* bytes, uint32_t count) {
    uint32_t i = 0;
    while (i < count) {
        switch (UserCommand.state) {
        case kIdle:
            while (i < count && !starts_line(bytes[i])) ++i;
            if (i == count) return;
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
            if (starts_line(bytes[i])) {   // no line has a line start as 4th character
                reset_line();
                break;
            }
            store(bytes[i]);
            LineState kind = ClassifyLinePrefix(UserCommand.line);
            if (kind == kIdle) {
                reset_line();   // the byte is looked at again from idle
                break;
            }
            ++i;
            UserCommand.state = kind;
            break;
        }
        default:
            i += collect(bytes + i, count - i);
            break;
        }
    }
}

void Process_UserCommand_Data(const uint8_t* data, uint32_t write_pos, uint32_t size) {
    shm::Pieces p = shm::ring_pieces(size, USARTINFO_OUT_COMMAND, write_pos);
    if (p.first_len) Process_UserCommand(data + p.first_off, p.first_len);
    if (p.second_len) Process_UserCommand(data, p.second_len);
    USARTINFO_OUT_COMMAND = p.new_pos;
}

void InitCommandBuf() {
    reset_line();
    NMEAParser.nmea_pos = 0;
    NMEAParser.hmpnt_pos = 0;
    NMEAParser.vision_pos = 0;
    NMEAParser.last_gga[0] = '\0';
    INSNAVIParser.pos = 0;
    ResetEmmcBuffers();
}
