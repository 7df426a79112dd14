// Fuzz target: the body helpers on bytes a web client chooses, without the
// network: form variables (mg_http_get_var), URL decoding (mg_url_decode)
// and multipart iteration (mg_http_next_multipart). Every call sees an
// exact-size heap copy, so reading one byte past the body is caught.
//
// Input: byte 0 = destination size (0..255), then the variable name up to
// the first '\n' (at most 32 bytes), then the body.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "mg.h"

namespace {
unsigned touch(mg_str s) {
    unsigned sum = 0;
    for (size_t i = 0; i < s.len; ++i) sum += static_cast<unsigned char>(s.ptr[i]);
    return sum;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const size_t dst_len = data[0];
    const char* rest = reinterpret_cast<const char*>(data + 1);
    size_t left = size - 1;
    const char* nl = static_cast<const char*>(std::memchr(rest, '\n', left < 33 ? left : 33));
    std::string name = nl ? std::string(rest, static_cast<size_t>(nl - rest)) : std::string("name");
    if (nl) {
        left -= static_cast<size_t>(nl - rest) + 1;
        rest = nl + 1;
    }
    std::unique_ptr<char[]> body(new char[left ? left : 1]);
    if (left) std::memcpy(body.get(), rest, left);
    mg_str b{body.get(), left};

    std::unique_ptr<char[]> dst(new char[dst_len ? dst_len : 1]);
    int r = mg_http_get_var(&b, name.c_str(), dst_len ? dst.get() : nullptr, dst_len);
    if (r >= 0 && (static_cast<size_t>(r) >= dst_len || dst[static_cast<size_t>(r)] != '\0')) std::abort();
    if (dst_len) {
        r = mg_url_decode(b.ptr, b.len, dst.get(), dst_len, 1);
        if (r >= 0 && static_cast<size_t>(r) >= dst_len) std::abort();
    }

    mg_http_part part;
    size_t ofs = 0;
    for (size_t n = 0; (ofs = mg_http_next_multipart(b, ofs, &part)) > 0; ++n) {
        if (n > b.len || ofs > b.len) std::abort();  // no progress, or past the body
        touch(part.name);
        touch(part.filename);
        touch(part.body);
    }
    return 0;
}
