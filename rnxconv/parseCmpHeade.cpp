// The input file's text header: "#key=value" lines before the binary logs.
#include "parseCmpHeade.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

// Header keys, in the order of the fields that receive their values.
const char* const kKeys[] = {
    "file",
    "file.version",
    "antenna.height",
    "antenna.height_type",
    "antenna.measure",
    "antenna.name",
    "content.md5",
    "device.firmware",
    "device.model",
    "device.sn",
    "gnss.board",
    "gnss.firmware",
    "gnss.hardware",
    "gnss.sn",
    "marker.agency",
    "marker.name",
    "marker.number",
    "marker.observer",
    "position.height",
    "position.latitude",
    "position.longitude",
    "header.md5",
};

char* fieldFor(GNSSDevice* d, const char* key)
{
    char* const fields[] = {
        d->file,
        d->file_version,
        d->antenna_height,
        d->antenna_height_type,
        d->antenna_measure,
        d->antenna_name,
        d->content_md5,
        d->device_firmware,
        d->device_model,
        d->device_sn,
        d->gnss_board,
        d->gnss_firmware,
        d->gnss_hardware,
        d->gnss_sn,
        d->marker_agency,
        d->marker_name,
        d->marker_number,
        d->marker_observer,
        d->position_height,
        d->position_latitude,
        d->position_longitude,
        d->header_md5,
    };
    static_assert(sizeof fields / sizeof fields[0] == sizeof kKeys / sizeof kKeys[0], "one field per key");
    for (size_t i = 0; i < sizeof kKeys / sizeof kKeys[0]; ++i)
        if (std::strcmp(kKeys[i], key) == 0) return fields[i];
    return nullptr;
}

// Copies at most n characters of src and terminates dst (dst holds n + 1 bytes).
void copyCut(char* dst, const char* src, size_t n)
{
    size_t len = std::strlen(src);
    if (len > n) len = n;
    std::memcpy(dst, src, len);
    dst[len] = '\0';
}

}  // namespace

int readFileHeader(const char* filePath, char* headerContent, size_t maxSize)
{
    if (!filePath || !headerContent || maxSize < 2) {
        std::fputs("文件路径或缓冲区为空\n", stderr);
        return -1;
    }
    FILE* f = std::fopen(filePath, "r");
    if (!f) {
        std::perror("打开文件失败");
        return -1;
    }
    size_t curlen = 0;
    headerContent[0] = '\0';
    char line[512];
    // Every read takes at least one byte, so a header that fits needs fewer
    // reads than maxSize; the bound stops early on data full of zero bytes.
    for (size_t reads = 0; reads < maxSize && std::fgets(line, sizeof line, f); ++reads) {
        if (std::strcmp(line, "\n") == 0 || std::strcmp(line, "\r\n") == 0) break;
        if (line[0] == ' ' && line[1] == ' ') break;
        size_t len = std::strlen(line);
        if (curlen + len >= maxSize - 1) {
            std::fprintf(stderr, "curlen:%d,maxlen:%d,overflow\n", static_cast<int>(curlen), static_cast<int>(maxSize));
            break;
        }
        std::memcpy(headerContent + curlen, line, len);
        curlen += len;
    }
    bool failed = std::ferror(f) != 0;
    std::fclose(f);
    headerContent[curlen] = '\0';
    if (failed) {
        std::fputs("文件读取失败\n", stderr);
        return -1;
    }
    return 0;
}

void parse_line(const char* line, GNSSDevice* dev)
{
    if (!line || line[0] != '#') return;
    const char* eq = std::strchr(line + 1, '=');
    if (!eq || eq == line + 1) return;  // no key, or no "="
    char key[kTextField];
    size_t keyLen = static_cast<size_t>(eq - (line + 1));
    if (keyLen >= sizeof key) return;  // longer than any known key
    std::memcpy(key, line + 1, keyLen);
    key[keyLen] = '\0';
    char* field = fieldFor(dev, key);
    if (!field) return;
    const char* value = eq + 1;
    size_t valueLen = std::strcspn(value, "\n");
    if (valueLen > kTextField - 1) valueLen = kTextField - 1;
    std::memcpy(field, value, valueLen);
    field[valueLen] = '\0';
}

void parseRangecmpHeade(GNSSDevice* dev, const char* headerContent)
{
    if (!dev || !headerContent) return;
    const char* p = headerContent;
    while (*p) {
        size_t len = std::strcspn(p, "\r\n");
        if (len > 0) {
            char line[kHeaderBufferSize];
            copyCut(line, p, len < sizeof line - 1 ? len : sizeof line - 1);
            parse_line(line, dev);
        }
        p += len;
        while (*p == '\r' || *p == '\n') ++p;
    }
}
