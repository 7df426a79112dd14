// Finds the binary logs in a recording: sync bytes, header length, message
// table and body length, reading through a bounded window of the file.
#include "frameScan.h"

#include <cstring>

#include "tool.h"

namespace {

constexpr size_t kChunk = 1 << 16;

struct MessageLayout {
    uint16_t id;
    size_t fixedBytes;   // bytes after the header without records, CRC included
    size_t countOffset;  // offset of the 4-byte record count after the header
    uint32_t countMask;  // bits of the count that are used
    size_t recordBytes;  // 0: fixed size
    uint32_t maxCount;   // larger counts mark the log as broken
};

const MessageLayout kMessages[] = {
    {kIdGpsEphem, 228, 0, 0, 0, 0},          {kIdGpsRawEphem, 106, 0, 0, 0, 0},
    {kIdRangeCmp, 8, 0, 0xFFFF, 24, 0xFFFF}, {kIdBd2RawEphem, 416, 0, 0, 0, 0},
    {kIdGloEphem, 148, 0, 0, 0, 0},          {kIdGloRawEphem, 24, 16, 0xFFFFFFFF, 12, 1024},
    {kIdBd2Ephem, 236, 0, 0, 0, 0},          {kIdGalEphem, 224, 0, 0, 0, 0},
    {kIdQzssRawEphem, 106, 0, 0, 0, 0},      {kIdQzssRawSubframe, 48, 0, 0, 0, 0},
    {kIdBdsEphemeris, 200, 0, 0, 0, 0},      {kIdNavicEphemeris, 208, 0, 0, 0, 0},
};

const MessageLayout* findLayout(uint16_t id)
{
    for (const MessageLayout& m : kMessages)
        if (m.id == id) return &m;
    return nullptr;
}

}  // namespace

size_t bodyLength(uint16_t id, const uint8_t* afterHeader, size_t available, bool* known)
{
    const MessageLayout* m = findLayout(id);
    *known = m != nullptr;
    if (!m) return 0;
    if (m->recordBytes == 0) return m->fixedBytes;
    if (available < m->countOffset + 4) return 0;
    uint32_t count = U4(afterHeader + m->countOffset) & m->countMask;
    if (count > m->maxCount) return 0;
    return m->fixedBytes + m->recordBytes * count;
}

size_t ByteWindow::fill(size_t n)
{
    if (size() >= n || eof_) return size() < n ? size() : n;
    if (start_ > 0) {
        std::memmove(buf_.data(), buf_.data() + start_, size());
        end_ -= start_;
        start_ = 0;
    }
    size_t want = n > kChunk ? n : kChunk;
    if (buf_.size() < want) buf_.resize(want);
    while (end_ < n && !eof_) {
        size_t got = std::fread(buf_.data() + end_, 1, buf_.size() - end_, in_);
        end_ += got;
        if (got == 0) {
            eof_ = true;
            error_ = std::ferror(in_) != 0;
        }
    }
    return size() < n ? size() : n;
}

ScanStats scanLogs(FILE* in, const LogConsumer& consume)
{
    ScanStats st;
    ByteWindow w(in);
    while (w.fill(4) >= 4) {
        const uint8_t* p = w.data();
        const void* sync = std::memchr(p, 0xAA, w.size());
        if (!sync) {
            w.consume(w.size());
            continue;
        }
        w.consume(static_cast<size_t>(static_cast<const uint8_t*>(sync) - p));
        if (w.fill(4) < 4) break;
        p = w.data();
        if (p[1] != 0x44 || p[2] != 0x12) {
            w.consume(1);
            continue;
        }
        const int H = p[3];
        if (H < kMinHeaderLength || w.fill(static_cast<size_t>(H)) < static_cast<size_t>(H)) {
            ++st.dropped;
            w.consume(1);
            continue;
        }
        p = w.data();
        const uint16_t id = U2(p + 4);
        bool known = false;
        w.fill(static_cast<size_t>(H) + 32);  // room for a record count
        size_t body = bodyLength(id, w.data() + H, w.size() - static_cast<size_t>(H), &known);
        if (!known) {
            w.consume(static_cast<size_t>(H));
            continue;
        }
        const size_t total = static_cast<size_t>(H) + body;
        if (body == 0 || w.fill(total) < total) {
            ++st.dropped;
            w.consume(1);
            continue;
        }
        ++st.logs;
        if (consume(id, w.data(), total, H) == LogVerdict::Resync) {
            ++st.dropped;
            w.consume(1);
        } else {
            w.consume(total);
        }
    }
    st.readError = w.readError();
    return st;
}
