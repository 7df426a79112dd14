// Recording of the raw ring to the SD card: one file per name and day.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "command.h"
#include "emmc_recording.h"
#include "log/elog.h"
#include "sentence_rings.h"
#include "state/config_records.h"
#include "state/link_counters.h"
#include "state/recording_status.h"
#include "sys_seam.h"

namespace {

uint32_t nsOut;  // the writer's cursor into the raw ring

// Byte counts since start-up: put into the raw ring, and written (or given
// up) by the writer. Their difference is what waits in the ring; more than
// the ring holds means the oldest of it was overwritten.
uint64_t g_appended;
uint64_t g_consumed;
uint64_t g_lost;        // bytes not recorded since the current loss began
char g_lost_since[24];  // local time the current loss began

// The writer's last words for the web page (recording_status.h), each cut
// to its field: a loss of data, and why a write failed. Both return the text.
void note(char* text, size_t size, int64_t& stamp, const char* format, va_list args) {
    std::vsnprintf(text, size, format, args);
    stamp = link_counters_now_ms();
}

__attribute__((format(printf, 2, 3))) const char* report_loss(bool losing, const char* format, ...) {
    RecordingStatus_t& r = RecordingStatus;
    r.losing = losing;
    va_list args;
    va_start(args, format);
    note(r.loss, sizeof r.loss, r.loss_ms, format, args);
    va_end(args);
    return r.loss;
}

__attribute__((format(printf, 1, 2))) void report_error(const char* format, ...) {
    RecordingStatus_t& r = RecordingStatus;
    va_list args;
    va_start(args, format);
    note(r.error, sizeof r.error, r.error_ms, format, args);
    va_end(args);
}

// Gives up what the ring no longer holds: logs the loss once when it begins
// (also on standard output, as the log file may be on the card that is full)
// and keeps the count for the line that ends it.
void account_overrun() {
    const uint64_t pending = g_appended - g_consumed;
    if (pending <= kEmmcRingSize) return;
    const uint64_t lost = pending - kEmmcRingSize;
    g_consumed += lost;
    nsOut = EMMCParser.r_pos;  // the oldest byte still held
    if (g_lost == 0) {
        time_t t = sys::wall_clock();
        tm local{};
        localtime_r(&t, &local);
        std::strftime(g_lost_since, sizeof g_lost_since, "%Y-%m-%d %H:%M:%S", &local);
        const char* text = report_loss(true, "recording stalled, raw data lost: %llu bytes not recorded",
                                       static_cast<unsigned long long>(lost));
        log_e("%s", text);
        std::printf("%s\n", text);
    }
    g_lost += lost;
}

// What the page shows of a write: the file, its size (as it was before the
// write, plus what the write took) and the card's free space, which is asked
// of the system once a second and at once when the card took less than it
// was given.
void report_written(const char* dir, const char* path, uint64_t size_before, size_t bytes, bool short_write) {
    RecordingStatus_t& r = RecordingStatus;
    const int64_t now = link_counters_now_ms();
    recording_count_written(bytes, now);
    if (std::strncmp(r.file, path, sizeof r.file) != 0) std::snprintf(r.file, sizeof r.file, "%s", path);
    r.file_size = size_before + bytes;
    struct statvfs vfs;
    if ((!r.free_known || short_write || now - r.free_ms >= 1000) && statvfs(dir, &vfs) == 0) {
        r.free_known = true;
        r.free_bytes = static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
        r.free_ms = now;
    }
}

constexpr int kOpenAttempts = 3;
constexpr uint8_t kTracePattern[] = {0xFC, 0xF6, 0x6C, 0x5B, 0x5D, 0x12, 0x50, 0x30, 0x80,
                                     0x02, 0x62, 0x02, 0x50, 0x30, 0xF6, 0x20, 0x33, 0x50};

const char* extension() {
    const char* s = SysInfoConfig_current.SERIAL;
    return (s[7] == '1' && s[8] == '4' && s[9] == '4') ? ".dat" : ".MET";
}

void hex_dump(const char* title, const uint8_t* bytes, size_t n) {
    std::printf("%s (%zu bytes)\n", title, n);
    for (size_t i = 0; i < n; i += 16) {
        std::printf("%04zX:", i);
        for (size_t k = i; k < n && k < i + 16; ++k) std::printf(" %02X", bytes[k]);
        std::printf("\n");
    }
}

// Diagnostic only: a known receiver sequence is dumped when it shows up.
void trace_pattern(const uint8_t* bytes, size_t count) {
    if (count < sizeof kTracePattern) return;
    const void* hit = memmem(bytes, count, kTracePattern, sizeof kTracePattern);
    if (!hit) return;
    std::printf("Target pattern found at offset 0x%04zX\n",
                static_cast<size_t>(static_cast<const uint8_t*>(hit) - bytes));
    hex_dump("raw ring", EMMCParser.r, kEmmcRingSize);
    hex_dump("piece", bytes, count);
}

}  // namespace

size_t fprintf_data(int fd, const uint8_t* bytes, size_t count) {
    size_t written = 0;
    while (written < count) {
        ssize_t n = write(fd, bytes + written, count - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        written += static_cast<size_t>(n);
    }
    if (written < count) log_e("fwrite error:%d", static_cast<int>(written));
    trace_pattern(bytes, count);
    return written;
}

void AppendRecordingData(const uint8_t* bytes, uint32_t count) {
    RingAppend(EMMCParser.r, kEmmcRingSize, &EMMCParser.r_pos, bytes, count);
    g_appended += count;
    RecordingStatus.data_ms = link_counters_now_ms();
}

namespace {

// Where the current name's data goes today: the day folder and the file.
struct Target {
    char dir[128];
    char path[256];
};

void target_under(const char* root, Target& t) {
    // The last answer holds for the same root, name and second (the lines
    // of one input mostly share them); the day folder follows local time.
    static Target last;
    static time_t last_now = -1;
    static char last_root[64];
    static char last_name[sizeof SysInfoConfig_current.EmmcFileName];
    static char last_serial[3];
    const time_t now = sys::wall_clock();
    const char* serial = SysInfoConfig_current.SERIAL + 7;
    if (now == last_now && std::strncmp(root, last_root, sizeof last_root) == 0 &&
        std::memcmp(last_name, SysInfoConfig_current.EmmcFileName, sizeof last_name) == 0 &&
        std::memcmp(last_serial, serial, sizeof last_serial) == 0) {
        t = last;
        return;
    }
    tm local{};
    localtime_r(&now, &local);
    std::snprintf(t.dir, sizeof t.dir, "%s/%04d%02d%02d", root, local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
    char name[sizeof SysInfoConfig_current.EmmcFileName + 1] = {};
    std::memcpy(name, SysInfoConfig_current.EmmcFileName, sizeof SysInfoConfig_current.EmmcFileName);
    std::snprintf(t.path, sizeof t.path, "%s/%s%s", t.dir, name, extension());
    if (std::strlen(root) < sizeof last_root) {
        last = t;
        last_now = now;
        std::snprintf(last_root, sizeof last_root, "%s", root);
        std::memcpy(last_name, SysInfoConfig_current.EmmcFileName, sizeof last_name);
        std::memcpy(last_serial, serial, sizeof last_serial);
    }
}

// The raw lines of one batch of board input: all for one file, their data
// appended up to batch_end. Written when the input ends, when a line names
// another file (or the day changes), or when half the ring waits.
bool g_batch_open;
Target g_batch;
uint64_t g_batch_end;

// The file the writer has open. It is kept from one board input to the next
// while the same file takes the data, for at most kKeepOpenMs after it was
// opened; it is closed by the first turn without board input once nothing
// was written for kQuietCloseMs, after a short write, and when it was
// deleted (no link left). So a quiet recorder holds nothing open on the
// card, and data never goes on into a removed file.
constexpr int64_t kKeepOpenMs = 1000;
constexpr int64_t kQuietCloseMs = 200;

struct OpenFile {
    int fd = -1;
    char path[sizeof Target::path];
    int64_t opened_ms;
    int64_t used_ms;  // the last write
};
OpenFile g_file;

void close_file() {
    if (g_file.fd < 0) return;
    close(g_file.fd);
    g_file.fd = -1;
}

// The target's file open for appending, with its status in st; -1 when even
// remounting the card (three times) did not let it open.
int file_for(const Target& target, struct stat& st) {
    const int64_t now = link_counters_now_ms();
    if (g_file.fd >= 0) {
        if (std::strcmp(g_file.path, target.path) == 0 && now - g_file.opened_ms < kKeepOpenMs &&
            fstat(g_file.fd, &st) == 0 && st.st_nlink > 0) {
            g_file.used_ms = now;
            return g_file.fd;
        }
        close_file();
    }
    int fd = -1;
    for (int attempt = 1; attempt <= kOpenAttempts && fd < 0; ++attempt) {
        fd = open(target.path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
        if (fd < 0 && errno == ENOENT && mkdir(target.dir, 0700) == 0)  // the day's first file
            fd = open(target.path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
        if (fd >= 0) break;
        log_e("Failed to open file %s\n", target.path);
        log_e("system:mount -o remount,rw /dev/mmcblk0p1 /media/sdcard\n");
        sys::run_command("mount -o remount,rw /dev/mmcblk0p1 /media/sdcard");
    }
    if (fd < 0) return -1;
    if (fstat(fd, &st) != 0) st.st_size = 0;
    g_file.fd = fd;
    std::snprintf(g_file.path, sizeof g_file.path, "%s", target.path);
    g_file.opened_ms = g_file.used_ms = now;
    return fd;
}

// Appends the ring's bytes from the writer's cursor up to upto (a count of
// bytes appended) to the target's file.
void write_pending(const Target& target, uint64_t upto) {
    account_overrun();
    const char* dir = target.dir;
    const char* path = target.path;
    if (upto > g_appended) upto = g_appended;
    const size_t pending = upto > g_consumed ? static_cast<size_t>(upto - g_consumed) : 0;
    if (pending == 0) return;

    struct stat st;
    const int fd = file_for(target, st);
    if (fd < 0) {
        // the data stays in the ring for the next line
        log_e("remount /dev/mmcblk0p1 fail %d times, drop data, return\n", kOpenAttempts);
        report_error("cannot open %s", path);
        return;
    }
    errno = 0;
    // by count, not by index: a full ring has its cursor equal to its index
    const size_t first = pending < kEmmcRingSize - nsOut ? pending : kEmmcRingSize - nsOut;
    size_t done = first ? fprintf_data(fd, EMMCParser.r + nsOut, first) : 0;
    if (done == first && pending > first) done += fprintf_data(fd, EMMCParser.r, pending - first);
    const int write_error = errno;
    report_written(dir, path, static_cast<uint64_t>(st.st_size), done, done < pending);
    if (done < pending) {
        close_file();  // the next attempt opens the file afresh (or finds the card gone)
        report_error("write to %s stopped after %zu of %zu bytes: %s", path, done, pending,
                     write_error ? std::strerror(write_error) : "short write");
    } else {
        RecordingStatus.error[0] = '\0';
    }
    // a short write keeps the unwritten bytes for the next attempt
    nsOut = static_cast<uint32_t>((nsOut + done) % kEmmcRingSize);
    g_consumed += done;
    if (g_lost && done == pending) {
        // (the logger may not evaluate its arguments)
        const char* text = report_loss(false, "recording resumed, %llu bytes were not recorded since %s",
                                       static_cast<unsigned long long>(g_lost), g_lost_since);
        log_w("%s", text);
        g_lost = 0;
    }
}

}  // namespace

void SaveRecordingUnder(const char* root) {
    Target t;
    target_under(root, t);
    g_batch_open = false;
    write_pending(t, g_appended);
}

void save_data_EMMC_R() {
    Target t;
    target_under(sys::path(sys::Path::sdcard), t);
    // Earlier lines of this input that named another file (or day) go to it first.
    if (g_batch_open && std::strcmp(t.path, g_batch.path) != 0) write_pending(g_batch, g_batch_end);
    g_batch = t;
    g_batch_end = g_appended;
    g_batch_open = true;
    if (g_appended - g_consumed >= kEmmcRingSize / 2) FlushRecording();
}

void FlushRecording() {
    if (!g_batch_open) return;
    g_batch_open = false;
    write_pending(g_batch, g_batch_end);
}

void ResetEmmcBuffers() {
    EMMCParser.d_pos = 0;
    EMMCParser.r_pos = 0;
    nsOut = 0;
    g_appended = g_consumed = g_lost = 0;
    g_batch_open = false;
    close_file();
}

void RecordingQuiet() {
    if (g_file.fd >= 0 && link_counters_now_ms() - g_file.used_ms >= kQuietCloseMs) close_file();
}
