// The device configuration record. Its byte image is the file format of
// /usrdata/config.ini, so every offset below is fixed and checked.
#pragma once

#include <cstddef>
#include <cstdint>

#pragma pack(push, 1)

struct SocketConfig {
    char Type_Mode[12];  // link type text
    char IP[50];         // remote address
    uint16_t Port_Remote;
    uint16_t Port_Local;
    char Type_Data[10];  // "GNSS-TEXT", "GNSS-DIFF", "GNSS-RAW", "INS-NAVI", "HMPNT"
};

// Wi-Fi access point and station fields, handed by value to the Wi-Fi layer.
struct WifiApStaPara {
    char ApMode[16];
    char ApSsid[32];
    char ApPassword[32];
    char ApEncrypt[16];
    char ApCipher[16];
    char ApChannel[4];
    char StaMode[16];
    char StaSsid[32];
    char StaPassword[32];
    char StaEncrypt[16];
    char StaCipher[16];
    uint8_t reserved[4];
};

struct SysInfoConfig {
    char APP_VER[32];
    char SERIAL[16];
    uint8_t reserved_48[94];
    uint8_t WorkModeKnown;
    uint8_t WorkMode;  // 1 ROVER, 2 BASE, 4 STATIC
    uint8_t DataLinkKnown;
    uint8_t DataLink;  // 8 RADIO, 16 NETWORK, 32 EXTEND, 64 BLUETOOTH
    uint8_t reserved_146[1454];
    int32_t NetMode;
    uint8_t reserved_1604[4];
    char apn[100];
    char apn_user[100];
    char apn_pass[100];
    int32_t apn_auth;
    char AllPara0[20];
    uint8_t reserved_1932[60];
    char NtripUsrPwd[100];
    char NtripUsrPwd2[150];
    char NtripPort[10];
    char NtripMountPoint[100];
    uint8_t reserved_2352[120];
    uint8_t UserAgentOn;
    uint8_t reserved_2473[836];
    uint8_t ConnectType;  // 0 LOCAL, 1 CLOUD, 2 RADIDU
    uint8_t reserved_3310[362];
    float TimeZone_HM;
    uint8_t reserved_3676[24];
    SocketConfig Socket[5];
    uint8_t reserved_4080[1];
    char CasterPort[6];
    char CasterMountPoint[20];
    uint8_t CasterEnable;
    uint8_t NtripServerEnable;
    uint8_t NtripClientEnable;
    uint8_t reserved_4110[6];
    uint32_t InitFlag;
    uint32_t InitCompleteFlag;
    char EmmcFileName[50];
    uint8_t StakeoutStreamOn;
    uint8_t AimStreamOn;
    char PID[33];
    uint8_t reserved_4209[11];
    char DifferentialSource[16];
    char WLAN0_Para[128];
    char WLAN1_Para[128];
    WifiApStaPara wifi_ap_sta_auth;
    uint8_t reserved_4724[113];
    uint8_t VisionStreamOn;
    char NtripHost[100];
    uint8_t reserved_4938[18];
};

#pragma pack(pop)

constexpr size_t kSysInfoConfigSize = 4956;

static_assert(sizeof(SocketConfig) == 76, "socket entry size");
static_assert(offsetof(SocketConfig, Type_Mode) == 0, "Type_Mode");
static_assert(offsetof(SocketConfig, IP) == 12, "IP");
static_assert(offsetof(SocketConfig, Port_Remote) == 62, "Port_Remote");
static_assert(offsetof(SocketConfig, Port_Local) == 64, "Port_Local");
static_assert(offsetof(SocketConfig, Type_Data) == 66, "Type_Data");

static_assert(sizeof(WifiApStaPara) == 232, "Wi-Fi block size");

static_assert(sizeof(SysInfoConfig) == kSysInfoConfigSize, "record size");
static_assert(offsetof(SysInfoConfig, APP_VER) == 0, "APP_VER");
static_assert(offsetof(SysInfoConfig, SERIAL) == 32, "SERIAL");
static_assert(offsetof(SysInfoConfig, WorkModeKnown) == 142, "WorkModeKnown");
static_assert(offsetof(SysInfoConfig, WorkMode) == 143, "WorkMode");
static_assert(offsetof(SysInfoConfig, DataLinkKnown) == 144, "DataLinkKnown");
static_assert(offsetof(SysInfoConfig, DataLink) == 145, "DataLink");
static_assert(offsetof(SysInfoConfig, NetMode) == 1600, "NetMode");
static_assert(offsetof(SysInfoConfig, apn) == 1608, "apn");
static_assert(offsetof(SysInfoConfig, apn_user) == 1708, "apn_user");
static_assert(offsetof(SysInfoConfig, apn_pass) == 1808, "apn_pass");
static_assert(offsetof(SysInfoConfig, apn_auth) == 1908, "apn_auth");
static_assert(offsetof(SysInfoConfig, AllPara0) == 1912, "AllPara0");
static_assert(offsetof(SysInfoConfig, NtripUsrPwd) == 1992, "NtripUsrPwd");
static_assert(offsetof(SysInfoConfig, NtripUsrPwd2) == 2092, "NtripUsrPwd2");
static_assert(offsetof(SysInfoConfig, NtripPort) == 2242, "NtripPort");
static_assert(offsetof(SysInfoConfig, NtripMountPoint) == 2252, "NtripMountPoint");
static_assert(offsetof(SysInfoConfig, UserAgentOn) == 2472, "UserAgentOn");
static_assert(offsetof(SysInfoConfig, ConnectType) == 3309, "ConnectType");
static_assert(offsetof(SysInfoConfig, TimeZone_HM) == 3672, "TimeZone_HM");
static_assert(offsetof(SysInfoConfig, Socket) == 3700, "Socket");
static_assert(offsetof(SysInfoConfig, CasterPort) == 4081, "CasterPort");
static_assert(offsetof(SysInfoConfig, CasterMountPoint) == 4087, "CasterMountPoint");
static_assert(offsetof(SysInfoConfig, CasterEnable) == 4107, "CasterEnable");
static_assert(offsetof(SysInfoConfig, NtripServerEnable) == 4108, "NtripServerEnable");
static_assert(offsetof(SysInfoConfig, NtripClientEnable) == 4109, "NtripClientEnable");
static_assert(offsetof(SysInfoConfig, InitFlag) == 4116, "InitFlag");
static_assert(offsetof(SysInfoConfig, InitCompleteFlag) == 4120, "InitCompleteFlag");
static_assert(offsetof(SysInfoConfig, EmmcFileName) == 4124, "EmmcFileName");
static_assert(offsetof(SysInfoConfig, StakeoutStreamOn) == 4174, "StakeoutStreamOn");
static_assert(offsetof(SysInfoConfig, AimStreamOn) == 4175, "AimStreamOn");
static_assert(offsetof(SysInfoConfig, PID) == 4176, "PID");
static_assert(offsetof(SysInfoConfig, DifferentialSource) == 4220, "DifferentialSource");
static_assert(offsetof(SysInfoConfig, WLAN0_Para) == 4236, "WLAN0_Para");
static_assert(offsetof(SysInfoConfig, WLAN1_Para) == 4364, "WLAN1_Para");
static_assert(offsetof(SysInfoConfig, wifi_ap_sta_auth) == 4492, "Wi-Fi details");
static_assert(offsetof(SysInfoConfig, wifi_ap_sta_auth) + offsetof(WifiApStaPara, StaMode) == 4608, "StaMode");
static_assert(offsetof(SysInfoConfig, wifi_ap_sta_auth) + offsetof(WifiApStaPara, StaCipher) == 4704, "StaCipher");
static_assert(offsetof(SysInfoConfig, VisionStreamOn) == 4837, "VisionStreamOn");
static_assert(offsetof(SysInfoConfig, NtripHost) == 4838, "NtripHost");

// Writes the record's image to path (atomically: temporary file in the same
// folder, flush, rename). Returns 0, or -1 after a perror("open file error")
// when the file cannot be opened, or -1 when the write fails.
int serialize_SysInfoConfig(const SysInfoConfig* record, const char* path);

// Reads up to max_bytes (default: the whole record) from path into record;
// a shorter file fills only its length. Returns 0, or -1 after
// perror(open_error_text) when the file cannot be opened.
int deserialize_SysInfoConfig(SysInfoConfig* record, const char* path, size_t max_bytes = kSysInfoConfigSize,
                              const char* open_error_text = "open config_file error");
