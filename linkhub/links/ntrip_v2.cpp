#include "links/ntrip_v2.h"

#include <cctype>
#include <cstring>

namespace ntrip {

namespace {

char lower(char ch) { return static_cast<char>(std::tolower(static_cast<unsigned char>(ch))); }

bool starts_ci(const char* text, size_t len, const char* what) {
    const size_t n = std::strlen(what);
    if (len < n) return false;
    for (size_t i = 0; i < n; ++i)
        if (lower(text[i]) != what[i]) return false;
    return true;
}

bool contains_ci(const char* text, size_t len, const char* what) {
    const size_t n = std::strlen(what);
    for (size_t i = 0; i + n <= len; ++i)
        if (starts_ci(text + i, len - i, what)) return true;
    return false;
}

int hex_value(uint8_t b) {
    if (b >= '0' && b <= '9') return b - '0';
    if (b >= 'a' && b <= 'f') return b - 'a' + 10;
    if (b >= 'A' && b <= 'F') return b - 'A' + 10;
    return -1;
}

// Longest chunk size taken: 8 hex digits (4 GiB - 1) is far beyond any
// caster's chunk and keeps the count exact.
constexpr unsigned kMaxSizeDigits = 8;

}  // namespace

size_t ReplyReader::feed(const uint8_t* in, size_t len, uint8_t* out) {
    size_t i = 0;
    while (i < len && phase_ == Phase::Head) take_head_byte(in[i++]);
    if (phase_ != Phase::Body) return 0;
    return body(in + i, len - i, out);
}

void ReplyReader::take_head_byte(uint8_t b) {
    if (head_len_ >= kHeadMax) {
        phase_ = Phase::Broken;
        return;
    }
    head_[head_len_++] = static_cast<char>(b);
    head_[head_len_] = '\0';
    if (b != '\n') return;
    // A reply of NTRIP 1.0's kind ("ICY 200 OK", "SOURCETABLE 200 OK",
    // "ERROR - ...") ends its head with its status line; an HTTP one with
    // the empty line after its headers.
    const size_t first_end = static_cast<size_t>(static_cast<const char*>(std::memchr(head_, '\n', head_len_)) - head_);
    if (first_end + 1 == head_len_ && !starts_ci(head_, head_len_, "http/")) return end_head();
    const bool empty_line = (head_len_ >= 2 && head_[head_len_ - 2] == '\n') ||
                            (head_len_ >= 4 && std::memcmp(head_ + head_len_ - 4, "\r\n\r\n", 4) == 0);
    if (empty_line) end_head();
}

void ReplyReader::end_head() {
    const char* line = head_;
    const char* end = head_ + head_len_;
    const char* eol = static_cast<const char*>(std::memchr(line, '\n', head_len_));
    const size_t first = static_cast<size_t>(eol - line);
    if (starts_ci(line, first, "http/")) {
        const char* sp = static_cast<const char*>(std::memchr(line, ' ', first));
        int code = 0, digits = 0;
        for (const char* p = sp ? sp + 1 : end; p < eol && digits < 3 && *p >= '0' && *p <= '9'; ++p, ++digits)
            code = code * 10 + (*p - '0');
        status_ = digits == 3 ? code : 0;
    } else if (starts_ci(line, first, "icy 200")) {
        status_ = 200;
    } else if (starts_ci(line, first, "sourcetable 200")) {
        status_ = 200;
        sourcetable_ = true;
    }
    for (const char* p = eol + 1; p < end;) {
        const char* e = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
        if (e == nullptr) break;
        const size_t n = static_cast<size_t>(e - p);
        if (starts_ci(p, n, "transfer-encoding:")) {
            chunked_ = contains_ci(p, n, "chunked");
        } else if (starts_ci(p, n, "content-type:")) {
            if (contains_ci(p, n, "gnss/sourcetable")) sourcetable_ = true;
        } else if (starts_ci(p, n, "content-length:")) {
            uint64_t v = 0;
            bool any = false;
            for (const char* q = p + 15; q < e; ++q) {
                if (*q == ' ' || *q == '\t') continue;
                if (*q < '0' || *q > '9' || v > (uint64_t{1} << 40)) break;
                v = v * 10 + static_cast<uint64_t>(*q - '0');
                any = true;
            }
            has_length_ = any;
            remaining_ = v;
        }
        p = e + 1;
    }
    phase_ = Phase::Body;
    if (chunked_) {
        remaining_ = 0;
        chunk_ = Chunk::Size;
    } else if (has_length_ && remaining_ == 0) {
        phase_ = Phase::Done;
    }
}

size_t ReplyReader::body(const uint8_t* in, size_t len, uint8_t* out) {
    if (chunked_) return chunked_body(in, len, out);
    size_t n = len;
    if (has_length_) {
        if (n > remaining_) n = static_cast<size_t>(remaining_);
        remaining_ -= n;
        if (remaining_ == 0) phase_ = Phase::Done;
    }
    std::memcpy(out, in, n);
    return n;
}

// chunk = size [; extension] CRLF data CRLF; last chunk = 0 CRLF, then
// trailer lines up to an empty line. A bare LF is taken for CRLF.
size_t ReplyReader::chunked_body(const uint8_t* in, size_t len, uint8_t* out) {
    size_t o = 0;
    for (size_t i = 0; i < len && phase_ == Phase::Body;) {
        const uint8_t b = in[i];
        switch (chunk_) {
            case Chunk::Size: {
                const int v = hex_value(b);
                if (v >= 0 && size_digits_ < kMaxSizeDigits) {
                    remaining_ = remaining_ * 16 + static_cast<uint64_t>(v);
                    ++size_digits_;
                } else if (size_digits_ > 0 && (b == ';' || b == ' ' || b == '\t')) {
                    chunk_ = Chunk::SizeExt;
                } else if (size_digits_ > 0 && b == '\r') {
                    chunk_ = Chunk::SizeLf;
                } else if (size_digits_ > 0 && b == '\n') {
                    chunk_ = remaining_ ? Chunk::Data : Chunk::Trailer;
                    trailer_line_empty_ = true;
                } else {
                    phase_ = Phase::Broken;
                }
                ++i;
                break;
            }
            case Chunk::SizeExt:
                if (b == '\n') {
                    chunk_ = remaining_ ? Chunk::Data : Chunk::Trailer;
                    trailer_line_empty_ = true;
                }
                ++i;
                break;
            case Chunk::SizeLf:
                if (b != '\n') {
                    phase_ = Phase::Broken;
                    break;
                }
                chunk_ = remaining_ ? Chunk::Data : Chunk::Trailer;
                trailer_line_empty_ = true;
                ++i;
                break;
            case Chunk::Data: {
                size_t n = len - i;
                if (n > remaining_) n = static_cast<size_t>(remaining_);
                std::memcpy(out + o, in + i, n);
                o += n;
                i += n;
                remaining_ -= n;
                if (remaining_ == 0) chunk_ = Chunk::DataCr;
                break;
            }
            case Chunk::DataCr:
                if (b == '\r') {
                    chunk_ = Chunk::DataLf;
                } else if (b == '\n') {
                    chunk_ = Chunk::Size;
                    size_digits_ = 0;
                } else {
                    phase_ = Phase::Broken;
                    break;
                }
                ++i;
                break;
            case Chunk::DataLf:
                if (b != '\n') {
                    phase_ = Phase::Broken;
                    break;
                }
                chunk_ = Chunk::Size;
                size_digits_ = 0;
                ++i;
                break;
            case Chunk::Trailer:
                if (b == '\n') {
                    if (trailer_line_empty_) phase_ = Phase::Done;
                    trailer_line_empty_ = true;
                } else if (b != '\r') {
                    trailer_line_empty_ = false;
                }
                ++i;
                break;
        }
    }
    return o;
}

LoginReason classify_v2_reply(const ReplyReader& r, bool mount_request) {
    if (r.phase() == ReplyReader::Phase::Head) return LoginReason::None;
    if (r.status() == 0) {
        const LoginReason v = classify_login_reply(r.head(), r.head_len(), mount_request);
        return v == LoginReason::None || v == LoginReason::LoggedIn ? LoginReason::Refused : v;
    }
    if (r.status() >= 200 && r.status() < 300) {
        if (r.sourcetable() && mount_request) return LoginReason::UnknownMountPoint;
        return LoginReason::LoggedIn;
    }
    return classify_login_reply(r.head(), r.head_len(), mount_request);
}

}  // namespace ntrip
