// Records of the compressed range decoder and the run-wide observation bookkeeping.
#pragma once
#include <cstdint>
#include <vector>

#include "gnssType.h"

constexpr int kSystems = 6;       // GPS, GLONASS, SBAS, Galileo, BeiDou, QZSS
constexpr int kSignalSlots = 10;  // observation types per system
constexpr int kGloSlots = 24;     // entries of the GLONASS slot / channel table
constexpr int kMaxPrn = 99;       // RINEX satellite numbers have two digits

// One signal-table row: name, the four RINEX codes, carrier and phase shift.
struct SatInfo {
    char suppSatSys[10];
    char ObservationCodes[16];
    double frequency;  // MHz
    double phase;      // cycles
};

// One decoded signal.
struct Rangecmp {
    int16_t sv = 0;
    int16_t ADR_valid = 0;
    int16_t PSR_valid = 0;
    char sat_sys[2] = "";
    char supp_sat_sys[10] = "";
    double Dopplerl = 0;  // Hz
    double PSR_p = 0;     // m
    double ADR_cp = 0;    // cycles
    int16_t ADR_s = 0;    // signal strength 1-9
    float PSR_std = 0;
    double ADR_std = 0;
    int32_t PRN = 0;  // 0: empty slot
    double lockTime = 0;
    int32_t C_NO = 0;
    int32_t GLONASS_frequencyId = 0;
};

// One satellite of an epoch; slot k holds observation type k of its system.
struct satellitelist {
    char sat_sys[2] = "";
    int32_t PRN = 0;
    int16_t satType = 0;
    Rangecmp satellite_list[kSignalSlots];
};

// One epoch.
struct satelliteInfo {
    TimeSpec utc_time;  // on the GPS time scale
    CalTime time;
    uint16_t satellitesNum = 0;
    std::vector<satellitelist> satellite;
};

struct satObs_Phase {
    char obsType[16] = "";
    double phase = 0;
};

struct satObsTypeInfo {
    satObs_Phase obs_phase[kSignalSlots];
    uint16_t num = 0;
};

struct GNo_fid {
    int32_t id = 0;   // slot number, 0 ends the list
    int32_t num = 0;  // frequency channel
};

struct headerVars {
    double interval = 0;  // smallest gap between consecutive epochs (s), 0 until there is one
    CalTime firstTime;
    TimeSpec firstUtc;
    CalTime lastTime;
    TimeSpec lastUtc;
    bool haveFirst = false;
};

struct RangeHeader {
    uint8_t IdleTime = 0;
    uint8_t TimeStatus = 0;
    uint16_t Week = 0;
    uint32_t ms = 0;
    uint16_t BDSOffsetSToGPSS = 0;
};

// Everything the observation header shows, grown over the whole run.
struct ObsBookkeeping {
    satObsTypeInfo sysIdentTable[kSystems];
    GNo_fid GLO_fid[kGloSlots];
    int GLO_Num = 0;
    headerVars hdrVars;
    // Observation-type slot of each system's signal-type code, plus one (0:
    // not seen yet): the decoder looks a signal's slot up once per run.
    uint8_t slotOfSignal[kSystems][32] = {};
};
