// NTRIP 2.0 on the wire (HTTP/1.1): the reader of a caster's reply, which
// keeps the reply's head and hands on the body with any chunked transfer
// coding taken off, and the verdict on a login from that head. Pure logic,
// no I/O: the NTRIP client feeds it what the connection received.
//
// The body comes out byte for byte as the caster meant it, wherever its
// chunk boundaries fell (inside an RTCM frame, a sourcetable record or a
// single byte): the client's whole-frame forwarding and the sourcetable
// decoder see the same stream as with NTRIP 1.0.
#pragma once

#include <cstddef>
#include <cstdint>

#include "links/ntrip_login.h"

namespace ntrip {

class ReplyReader {
public:
    enum class Phase : uint8_t {
        Head,    // status line and headers still coming
        Body,    // body bytes are handed on
        Done,    // the body ended (last chunk, or Content-Length reached); more bytes are dropped
        Broken,  // a head too long or without status line, or a bad chunk: nothing more is handed on
    };
    static constexpr size_t kHeadMax = 4096;

    void reset() { *this = ReplyReader{}; }

    // Takes len bytes of the reply in order. Body bytes (without chunk
    // framing) go to out, which holds at least len bytes; returns how many.
    // Every input byte is taken.
    size_t feed(const uint8_t* in, size_t len, uint8_t* out);

    Phase phase() const { return phase_; }
    bool head_done() const { return phase_ != Phase::Head; }
    // Status code of the reply (0 until the head is in, or no status line).
    int status() const { return status_; }
    bool chunked() const { return chunked_; }
    // Content-Type gnss/sourcetable, or a 1.0 "SOURCETABLE 200 OK" reply.
    bool sourcetable() const { return sourcetable_; }
    // The head as received (status line and headers), NUL-terminated.
    const char* head() const { return head_; }
    size_t head_len() const { return head_len_; }

private:
    enum class Chunk : uint8_t { Size, SizeExt, SizeLf, Data, DataCr, DataLf, Trailer };

    void take_head_byte(uint8_t b);
    void end_head();
    size_t body(const uint8_t* in, size_t len, uint8_t* out);
    size_t chunked_body(const uint8_t* in, size_t len, uint8_t* out);

    Phase phase_ = Phase::Head;
    char head_[kHeadMax + 1] = {0};
    size_t head_len_ = 0;
    int status_ = 0;
    bool chunked_ = false;
    bool sourcetable_ = false;
    bool has_length_ = false;
    uint64_t remaining_ = 0;  // Content-Length left, or bytes left in the current chunk
    Chunk chunk_ = Chunk::Size;
    unsigned size_digits_ = 0;
    bool trailer_line_empty_ = true;
};

// What a 2.0 reply's head says about a login: LoggedIn for a 2xx reply
// that carries the stream; a sourcetable in answer to a mount point request
// means an unknown mount point (mount_request; a list request wants it);
// 401/403, 404, 409 and other errors as for 1.0; a broken reply is refused.
// None while the head is not complete.
LoginReason classify_v2_reply(const ReplyReader& r, bool mount_request);

}  // namespace ntrip
