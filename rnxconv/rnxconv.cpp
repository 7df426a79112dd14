// The conversion of one recording into an observation and a navigation file.
#include "rnxconv.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "dataOutput.h"
#include "frameScan.h"
#include "parseEphem.h"
#include "parseRange.h"
#include "rinexVersion.h"
#include "toRinex.h"
#include "tool.h"

namespace {

using EphemHandler = int (*)(const uint8_t*, size_t, int, NavFile&);

struct EphemRoute {
    uint16_t id;
    EphemHandler handler;
};

const EphemRoute kEphemRoutes[] = {
    {kIdGpsEphem, parseGPSEPHEM},         {kIdGpsRawEphem, parseGPSRAWEPHEM},
    {kIdBd2RawEphem, parseBD2RAWEPHEM},   {kIdGloEphem, parseGLOEPHEM},
    {kIdGloRawEphem, parseGLOERAWPHEM},   {kIdBd2Ephem, parseBD2EPHEM},
    {kIdGalEphem, parseGALEPHEMERIS},     {kIdQzssRawEphem, parseQZSSRAWEPHEM},
    {kIdBdsEphemeris, parseBDSEPHEMERIS}, {kIdNavicEphemeris, parseNAVICEPHEMERIS},
};

EphemHandler ephemHandlerFor(uint16_t id)
{
    for (const EphemRoute& r : kEphemRoutes)
        if (r.id == id) return r.handler;
    return nullptr;
}

// Writes `lines` blank COMMENT lines and the END OF HEADER line.
bool writePlaceholder(FILE* f, int lines)
{
    for (int i = 0; i < lines; ++i)
        if (std::fprintf(f, "%60sCOMMENT%13s\n", "", "") < 0) return false;
    return std::fprintf(f, "%60sEND OF HEADER\n", "") >= 0;
}

// Creates a new temporary file in `dir`; the name starts with the time.
FILE* openTemporary(const std::string& dir, long long now, const char* suffix, std::string* path)
{
    for (int attempt = 0; attempt < 100; ++attempt) {
        char name[96];
        if (attempt == 0)
            std::snprintf(name, sizeof name, "%lld%s", now, suffix);
        else
            std::snprintf(name, sizeof name, "%lld-%d%s", now, attempt, suffix);
        *path = dir + "/" + name;
        FILE* f = std::fopen(path->c_str(), "w+x");
        if (f || errno != EEXIST) return f;
    }
    return nullptr;
}

std::string cutName(const std::string& base, const char* suffix)
{
    size_t room = kMaxOutputName - std::strlen(suffix);
    return base.substr(0, room) + suffix;
}

// State of one conversion run.
struct Conversion {
    FILE* obs;
    NavFile nav;
    ObsBookkeeping bk;
    headerVars shownVars;  // epoch bookkeeping as of the last epoch that changed the header
    bool headerChanged = false;
    bool writeFailed = false;
    satelliteInfo epoch;
    LnavSubframes qzssSubframes;

    LogVerdict onLog(uint16_t id, const uint8_t* log, size_t len, int H)
    {
        if (id == kIdRangeCmp) return onRange(log, len, H);
        int result = 0;
        if (id == kIdQzssRawSubframe) {
            result = parseQZSSRAWSUBFRAME(log, len, H, nav, qzssSubframes);
        } else if (EphemHandler h = ephemHandlerFor(id)) {
            result = h(log, len, H, nav);
        }
        return result == kEphemBadCrc ? LogVerdict::Resync : LogVerdict::Used;
    }

    LogVerdict onRange(const uint8_t* log, size_t len, int H)
    {
        if (!logCrcOk(log, len)) return LogVerdict::Resync;
        int updata = 0;
        uint32_t n = U4(log + H) & 0xFFFF;
        if (decodeRange(&epoch, log, len, H, n, bk, &updata) != 1) return LogVerdict::Used;
        if (!writeObservationData(obs, epoch, bk.sysIdentTable)) writeFailed = true;
        if (updata) {
            headerChanged = true;
            shownVars = bk.hdrVars;
        }
        return LogVerdict::Used;
    }
};

// True when `output` names the input file itself (same path, or the same
// file reached through another name): renaming over it would destroy the recording.
bool isInputFile(const std::string& input, const std::string& output)
{
    if (input == output) return true;
    struct stat a, b;
    return stat(input.c_str(), &a) == 0 && stat(output.c_str(), &b) == 0 && a.st_dev == b.st_dev &&
           a.st_ino == b.st_ino;
}

// Leap seconds for the headers: at the first observation epoch, else at the
// first navigation record, else (no data at all) at the time of the run.
int leapSecondsOf(const Conversion& conv, std::time_t now)
{
    if (conv.bk.hdrVars.haveFirst) return gpsLeapSecondsAt(conv.bk.hdrVars.firstTime);
    CalTime first;
    if (conv.nav.firstEpoch(&first)) return gpsLeapSecondsAt(first);
    return gpsLeapSecondsAt(secondsToCalendar(static_cast<int64_t>(now)));
}

bool closeChecked(FILE* f)
{
    bool ok = std::ferror(f) == 0;
    return std::fclose(f) == 0 && ok;
}

}  // namespace

std::string outputBaseName(const std::string& absolutePath)
{
    size_t slash = absolutePath.rfind('/');
    std::string name = slash == std::string::npos ? absolutePath : absolutePath.substr(slash + 1);
    size_t dot = name.rfind('.');
    if (dot != std::string::npos && name.compare(dot, std::string::npos, ".txt") == 0) name.erase(dot);
    return name;
}

std::string observationFileName(const std::string& base) { return cutName(base, "_MO.rnx"); }
std::string navigationFileName(const std::string& base) { return cutName(base, "_MN.rnx"); }

int readFile(GNSSDevice& dev, const fileBaseConfigInfo& cfg, const std::string& baseName)
{
    std::time_t now = std::time(nullptr);
    std::strftime(dev.UTCTime, sizeof dev.UTCTime, "%Y%m%d %H%M%S UTC", std::gmtime(&now));

    std::string dir = cfg.outPut[0] ? cfg.outPut : dev.basePath;
    if (!dir.empty() && dir.back() == '/') dir.pop_back();
    std::string fullPath = dir + "/" + observationFileName(baseName);
    std::string navFullPath = dir + "/" + navigationFileName(baseName);
    for (const std::string* out : {&fullPath, &navFullPath}) {
        if (isInputFile(dev.path, *out)) {
            std::fprintf(stderr, "Output %s is the input file: not converted\n", out->c_str());
            return 1;
        }
    }
    std::string obsTemp, navTemp;
    FILE* in = std::fopen(dev.path.c_str(), "rb");
    if (!in) {
        std::perror("Error opening file");
        return 1;
    }
    FILE* obs = openTemporary(dir, static_cast<long long>(now), "tempfile.txt", &obsTemp);
    if (!obs) {
        std::perror("Error opening file");
        std::fclose(in);
        return 1;
    }
    FILE* nav = openTemporary(dir, static_cast<long long>(now), "navTempfile.txt", &navTemp);
    if (!nav) {
        std::perror("Error opening file");
        std::fclose(in);
        std::fclose(obs);
        std::remove(obsTemp.c_str());
        return 1;
    }
    static char obsBuffer[1 << 16], navBuffer[1 << 14];
    std::setvbuf(obs, obsBuffer, _IOFBF, sizeof obsBuffer);
    std::setvbuf(nav, navBuffer, _IOFBF, sizeof navBuffer);

    bool ok = writePlaceholder(obs, rinex::kObsHeaderLines) && writePlaceholder(nav, rinex::kNavHeaderLines);

    Conversion conv{obs, NavFile(nav), {}, {}, false, false, {}, {}};
    ScanStats stats;
    if (ok) {
        stats = scanLogs(
            in, [&conv](uint16_t id, const uint8_t* log, size_t len, int H) { return conv.onLog(id, log, len, H); });
        if (conv.headerChanged) {
            ObsBookkeeping shown = conv.bk;
            shown.hdrVars = conv.shownVars;
            ok = writeObsHeader(obs, dev, cfg, shown);
        }
        // The navigation header goes over its placeholder once the data's date is known.
        ok = ok && std::fseek(nav, 0, SEEK_SET) == 0 && navWriteHeaderConstant(nav, dev, leapSecondsOf(conv, now)) &&
             std::fseek(nav, 0, SEEK_END) == 0;
        ok = ok && !conv.writeFailed;
    }
    std::fclose(in);
    bool closed = closeChecked(obs);
    closed = closeChecked(nav) && closed;
    if (stats.readError) {
        std::fprintf(stderr, "Error reading %s\n", dev.path.c_str());
        ok = false;
    } else if (!ok || !closed) {
        std::fprintf(stderr, "Error writing the output files in %s\n", dir.c_str());
        ok = false;
    }
    if (!ok) {
        std::remove(obsTemp.c_str());
        std::remove(navTemp.c_str());
        return 1;
    }

    std::printf("fullPath: %s\n", fullPath.c_str());
    std::printf("navFullPath: %s\n", navFullPath.c_str());
    std::fflush(stdout);
    if (std::rename(obsTemp.c_str(), fullPath.c_str()) != 0 || std::rename(navTemp.c_str(), navFullPath.c_str()) != 0) {
        std::perror("Error renaming the output files");
        std::remove(obsTemp.c_str());
        std::remove(navTemp.c_str());
        return 1;
    }
    return 0;
}
