// Finds the binary logs in a recording: sync bytes, header length, message
// table and body length, reading through a bounded window of the file.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <vector>

constexpr int kMinHeaderLength = 28;

// Message IDs the converter decodes.
enum MessageId : uint16_t {
    kIdGpsEphem = 7,
    kIdGpsRawEphem = 41,
    kIdRangeCmp = 140,
    kIdBd2RawEphem = 412,
    kIdGloEphem = 723,
    kIdGloRawEphem = 792,
    kIdBd2Ephem = 1047,
    kIdGalEphem = 1122,
    kIdQzssRawEphem = 1331,
    // Logs of current receivers.
    kIdQzssRawSubframe = 1330,
    kIdBdsEphemeris = 1696,
    kIdNavicEphemeris = 2123,
};

// Bytes after the header (CRC included) of a log with this ID, read from the
// `available` bytes that follow its header (record counts live there); 0 when
// the ID is not in the table (*known false) or the count is missing or too large.
size_t bodyLength(uint16_t id, const uint8_t* afterHeader, size_t available, bool* known);

// What the consumer did with a log.
enum class LogVerdict {
    Used,    // the log was whole: scanning resumes after it
    Resync,  // the log was broken (bad CRC): scanning resumes right after its first sync byte
};

// Called with every complete log of a known ID (header, body and CRC).
using LogConsumer = std::function<LogVerdict(uint16_t id, const uint8_t* log, size_t len, int H)>;

struct ScanStats {
    size_t logs = 0;     // complete logs of known IDs handed to the consumer
    size_t dropped = 0;  // sync patterns that did not give a usable log
    bool readError = false;
};

// Scans the whole stream from its current position.
ScanStats scanLogs(FILE* in, const LogConsumer& consume);

// A sliding window over a file: bytes stay addressable until consumed.
class ByteWindow {
public:
    explicit ByteWindow(FILE* in) : in_(in) {}
    // Makes at least n bytes available if the file still has them; returns how many are.
    size_t fill(size_t n);
    const uint8_t* data() const { return buf_.data() + start_; }
    size_t size() const { return end_ - start_; }
    void consume(size_t n) { start_ += n < size() ? n : size(); }
    bool readError() const { return error_; }

private:
    FILE* in_;
    std::vector<uint8_t> buf_;
    size_t start_ = 0, end_ = 0;
    bool eof_ = false, error_ = false;
};
