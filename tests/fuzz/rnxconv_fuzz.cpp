// Fuzz target for rnxconv: converts one input recording in-process.
//
// Input layout: byte 0 holds options, the rest is the recording (text header
// and binary logs). Option bit 0 set: the CRC-32 of every log the frame scanner
// could find is recomputed first, so that mutated bodies reach the decoders
// instead of stopping at the CRC check; clear: the bytes are used unchanged.
// Option bit 1 set: the frame scanner's logs are also handed to the decoders
// one by one, each in a heap block of exactly its length, so that a read past
// the end of a log is caught (inside the scanner's window it would not be).
// The recording is written to a temporary folder and converted there. The
// conversion must succeed, the outputs' layout is checked (an 80-character
// observation header of fixed size whose numbers are numbers, navigation
// lines of at most 80 characters), and the outputs are removed.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "dataOutput.h"
#include "frameScan.h"
#include "gnssType.h"
#include "parseCmpHeade.h"
#include "parseEphem.h"
#include "parseRange.h"
#include "rnxconv.h"
#include "tool.h"

namespace {

std::string g_dir;

void removeDirAtExit() {
    if (!g_dir.empty()) rmdir(g_dir.c_str());
}

const std::string& workDir() {
    if (g_dir.empty()) {
        const char* base = std::getenv("TMPDIR");
        if (!base || !*base) base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
        std::string tmpl = std::string(base) + "/rnxconv_fuzz.XXXXXX";
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back('\0');
        if (!mkdtemp(buf.data())) std::abort();
        g_dir = buf.data();
        std::atexit(removeDirAtExit);
    }
    return g_dir;
}

// Gives every complete log a matching CRC-32 (overlapping candidates included).
void repairCrcs(std::vector<uint8_t>& d) {
    for (size_t i = 0; i + 4 <= d.size(); ++i) {
        if (d[i] != 0xAA || d[i + 1] != 0x44 || d[i + 2] != 0x12) continue;
        size_t h = d[i + 3];
        if (h < static_cast<size_t>(kMinHeaderLength) || i + h > d.size()) continue;
        bool known = false;
        size_t body = bodyLength(U2(&d[i + 4]), &d[i + h], d.size() - i - h, &known);
        if (!known || body < 4 || i + h + body > d.size()) continue;
        size_t crcAt = i + h + body - 4;
        uint32_t crc = CalculateCRC32(&d[i], crcAt - i);
        for (int k = 0; k < 4; ++k) d[crcAt + k] = static_cast<uint8_t>(crc >> (8 * k));
    }
}

std::vector<std::string> fileLines(const std::string& path) {
    std::vector<std::string> lines;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) std::abort();
    std::string line;
    for (int c; (c = std::fgetc(f)) != EOF;) {
        if (c == '\n') {
            lines.push_back(line);
            line.clear();
        } else {
            line += static_cast<char>(c);
        }
    }
    if (!line.empty()) lines.push_back(line);
    std::fclose(f);
    return lines;
}

void checkOutputs(const std::string& obsPath, const std::string& navPath) {
    std::vector<std::string> obs = fileLines(obsPath);
    if (obs.size() < 64 || obs[63] != std::string(60, ' ') + "END OF HEADER") {
        std::fprintf(stderr, "observation header does not end at line 64\n");
        std::abort();
    }
    for (size_t i = 0; i < 63; ++i)
        if (obs[i].size() != 80) {
            std::fprintf(stderr, "observation header line %zu has %zu characters\n", i + 1, obs[i].size());
            std::abort();
        }
    const char* const numeric[] = {"APPROX POSITION XYZ", "ANTENNA: DELTA H/E/N", "INTERVAL", "TIME OF FIRST OBS",
                                   "TIME OF LAST OBS"};
    for (size_t i = 0; i < 63; ++i) {
        bool isNumeric = false;
        for (const char* label : numeric) isNumeric = isNumeric || obs[i].compare(60, std::strlen(label), label) == 0;
        if (isNumeric && obs[i].find_first_not_of(" 0123456789.-+GPS") < 60) {
            std::fprintf(stderr, "observation header line %zu holds a value that is not a number\n", i + 1);
            std::abort();
        }
    }
    for (const std::string& l : fileLines(navPath))
        if (l.size() > 80) {
            std::fprintf(stderr, "navigation line longer than 80 characters: %s\n", l.c_str());
            std::abort();
        }
}

// Every log the scanner finds, decoded from an exact-size copy; outputs go to /dev/null.
void decodeExactCopies(const std::string& path) {
    FILE* in = std::fopen(path.c_str(), "rb");
    FILE* sinkFile = std::fopen("/dev/null", "w");
    if (!in || !sinkFile) std::abort();
    NavFile sink(sinkFile);
    ObsBookkeeping bk;
    satelliteInfo epoch;
    LnavSubframes subframes;
    scanLogs(in, [&](uint16_t id, const uint8_t* log, size_t len, int H) {
        std::unique_ptr<uint8_t[]> copy(new uint8_t[len]);
        std::memcpy(copy.get(), log, len);
        const uint8_t* p = copy.get();
        int updata = 0;
        switch (id) {
            case kIdRangeCmp: parseRANGE(&epoch, p, len, H, U4(p + H) & 0xFFFF, bk, &updata); break;
            case kIdGpsEphem: parseGPSEPHEM(p, len, H, sink); break;
            case kIdGpsRawEphem: parseGPSRAWEPHEM(p, len, H, sink); break;
            case kIdBd2RawEphem: parseBD2RAWEPHEM(p, len, H, sink); break;
            case kIdGloEphem: parseGLOEPHEM(p, len, H, sink); break;
            case kIdGloRawEphem: parseGLOERAWPHEM(p, len, H, sink); break;
            case kIdBd2Ephem: parseBD2EPHEM(p, len, H, sink); break;
            case kIdGalEphem: parseGALEPHEMERIS(p, len, H, sink); break;
            case kIdQzssRawEphem: parseQZSSRAWEPHEM(p, len, H, sink); break;
            case kIdQzssRawSubframe: parseQZSSRAWSUBFRAME(p, len, H, sink, subframes); break;
            case kIdBdsEphemeris: parseBDSEPHEMERIS(p, len, H, sink); break;
            case kIdNavicEphemeris: parseNAVICEPHEMERIS(p, len, H, sink); break;
        }
        return LogVerdict::Used;
    });
    std::fclose(in);
    std::fclose(sinkFile);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    std::vector<uint8_t> rec(data + 1, data + size);
    if (data[0] & 1) repairCrcs(rec);

    const std::string& dir = workDir();
    const std::string inPath = dir + "/input.gps";
    FILE* f = std::fopen(inPath.c_str(), "wb");
    if (!f) std::abort();
    if (!rec.empty() && std::fwrite(rec.data(), 1, rec.size(), f) != rec.size()) std::abort();
    if (std::fclose(f) != 0) std::abort();

    static GNSSDevice dev;
    dev = GNSSDevice{};
    dev.path = inPath;
    dev.basePath = dir + "/";
    char header[kHeaderBufferSize];
    if (readFileHeader(inPath.c_str(), header, sizeof header) == 0) parseRangecmpHeade(&dev, header);
    fileBaseConfigInfo cfg;
    std::snprintf(cfg.outPut, sizeof cfg.outPut, "%s", dir.c_str());
    std::string base = outputBaseName(dev.path);
    const std::string obsPath = dir + "/" + observationFileName(base);
    const std::string navPath = dir + "/" + navigationFileName(base);
    if (readFile(dev, cfg, base) != 0) {  // only a failing disk may stop a conversion
        std::fprintf(stderr, "the conversion failed\n");
        std::abort();
    }
    checkOutputs(obsPath, navPath);

    if (data[0] & 2) decodeExactCopies(inPath);

    std::remove(obsPath.c_str());
    std::remove(navPath.c_str());
    std::remove(inPath.c_str());
    return 0;
}
