// Records shared by the whole converter: the input file's description,
// the output configuration, time values and the decoded ephemeris logs.
#pragma once
#include <cstdint>
#include <string>

constexpr int kTextField = 128;

// Values of the input's text header; every field holds at most 127 characters.
struct GNSSDevice {
    std::string path;      // absolute path of the input
    std::string basePath;  // its directory, ending in "/"
    char file[kTextField] = "";
    char file_version[kTextField] = "";
    char antenna_height[kTextField] = "";
    char antenna_height_type[kTextField] = "";
    char antenna_measure[kTextField] = "";
    char antenna_name[kTextField] = "";
    char content_md5[kTextField] = "";
    char device_firmware[kTextField] = "";
    char device_model[kTextField] = "";
    char device_sn[kTextField] = "";
    char gnss_board[kTextField] = "";
    char gnss_firmware[kTextField] = "";
    char gnss_hardware[kTextField] = "";
    char gnss_sn[kTextField] = "";
    char marker_agency[kTextField] = "";
    char marker_name[kTextField] = "";
    char marker_number[kTextField] = "";
    char marker_observer[kTextField] = "";
    char position_height[kTextField] = "";
    char position_latitude[kTextField] = "";
    char position_longitude[kTextField] = "";
    char header_md5[kTextField] = "";
    char UTCTime[20] = "";  // "%Y%m%d %H%M%S UTC" of the conversion time
};

// Output options; the driver passes an empty record.
struct fileBaseConfigInfo {
    char outPut[kTextField] = "";
    char version[kTextField] = "";
    char markType[kTextField] = "";
    int32_t bdsMask = 0, galMask = 0, gpsMask = 0, qzssMask = 0, gloMask = 0, sbasMask = 0;
};

// A time: whole seconds since 1970-01-01 (no leap seconds) and a fraction.
struct gtime_t {
    int64_t time = 0;
    double sec = 0.0;
};

// Calendar fields of an instant, broken down without any zone offset.
struct CalTime {
    int year = 1970, mon = 1, day = 1, hour = 0, min = 0, sec = 0;
};

// An instant as seconds and nanoseconds since 1970 (on whatever scale the caller uses).
struct TimeSpec {
    int64_t sec = 0;
    int64_t nsec = 0;
};

struct GPSEPHEM {
    uint32_t PRN;
    double Tow;
    uint32_t Health, IODE_1, IODE_2, Week, Z_Week;
    double Toe, A, D_N, M0, Ecc, w, Cuc, Cus, crc, crs, cic, cis, I0, IDOT, O0, Odot;
    uint32_t IODC;
    double toc, tgd, af0, af1, af2;
    uint32_t AS;
    double N, URA;
};

struct BD2EPHEM {
    uint32_t PRN;
    double Tow;
    uint32_t Health, AODE, AODE_2, Week, Z_Week;
    double Toe, A, D_N, M0, Ecc, w, Cuc, Cus, crc, crs, cic, cis, I0, IDOT, O0, Odot;
    uint32_t AODC;
    double toc, tgd1, tgd2, af0, af1, af2;
    uint32_t AS;
    double N, URA;
};

struct GALEPHEMERIS {
    uint32_t SatId, FNAVReceived, INAVReceived;
    uint8_t E1BHealth, E5aHealth, E5bHealth, E1BDVS, E5aDVS, E5bDVS, SISA, Reserved;
    uint32_t IODNav, T0e;
    double RootA, DeltaN, M0, Ecc, Omega, Cuc, Cus, Crc, Crs, Cic, Cis, I0, IDot, Omega0, OmegaDot;
    uint32_t FNAVT0c;
    double FNAVAf0, FNAVAf1, FNAVAf2;
    uint32_t INAVT0c;
    double INAVAf0, INAVAf1, INAVAf2;
    double E1E5aBGD, E1E5bBGD;
};

struct GLOEPHEM {
    uint16_t sloto, freqo, satType, eWeek;
    uint32_t eTime, tOffset;
    uint16_t Nt;
    uint32_t issue, healtha;
    double posx, posy, posz, velx, vely, velz, LSaccX, LSaccY, LSaccZ, tau_n, delta_tau_n, gamma;
    uint32_t Tk, P, Ft, age, Flags;
};

// Decoded BeiDou ephemeris of current receivers (log 1696): weeks and
// reference times on BeiDou time, URA in metres.
struct BDSEPHEMERIS {
    uint32_t PRN, Week;
    double URA;
    uint32_t Health1;
    double Tgd1, Tgd2;
    uint32_t AODC, Toc;
    double A0, A1, A2;
    uint32_t AODE, Toe;
    double RootA, Ecc, Omega, DeltaN, M0, Omega0, OmegaDot, I0, IDot, Cuc, Cus, Crc, Crs, Cic, Cis;
};
