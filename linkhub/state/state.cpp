// The process-wide records of linkhub (state.h has who writes and who reads
// each). All live for the whole process and start zeroed.
#include "state/state.h"
#include "state/version.h"

#include <cstring>

const char* const cVersion = "NV_Q52XX-V1_0_0-260129";

SysInfoConfig SysInfoConfig_current;
SysInfoConfig SysInfoConfig_file;

NET_run_info_t NET_run_info;
NET_run_info_t NET_run_info_caster;

NMEADATA_t NMEADATA;
GSOFDATA_t GSOFDATA;

NMEAParser_t NMEAParser;
INSNAVIParser_t INSNAVIParser;
EMMCParser_t EMMCParser;

shm::RecvSegment* USARTINFO = nullptr;
shm::SendSegment* USARTINFO_SEND = nullptr;
uint32_t USARTINFO_OUT_COMMAND = 0;
uint32_t USARTINFO_OUT_WS = 0;

LTEInfo_t LTEInfo;
WifiInfo wim;

namespace {

void reset_run_info(NET_run_info_t& r) {
    std::memset(r.reserved_0, 0, sizeof r.reserved_0);
    r.sourcetable_request = 0;
    r.reserved_34 = 0;
    r.mount_detect_state = 0;
    r.auth_state = 0;
    r.reconnect_request = 0;
    r.client_state = 0;
    std::memset(&r.target, 0, sizeof r.target);
    std::memset(&r.account, 0, sizeof r.account);
    std::memset(r.mount_result, 0, sizeof r.mount_result);
    std::memset(r.reserved_tail, 0, sizeof r.reserved_tail);
    r.direct_link = 0;
    r.voice_hold = 0;
    std::memset(r.reserved_6121, 0, sizeof r.reserved_6121);
    r.voice_start_sec = 0;
    r.voice_start_nsec = 0;
}

}  // namespace

void state_reset_for_tests() {
    std::memset(&SysInfoConfig_current, 0, sizeof SysInfoConfig_current);
    std::memset(&SysInfoConfig_file, 0, sizeof SysInfoConfig_file);
    reset_run_info(NET_run_info);
    reset_run_info(NET_run_info_caster);
    std::memset(&NMEADATA, 0, sizeof NMEADATA);
    std::memset(&GSOFDATA, 0, sizeof GSOFDATA);
    std::memset(&NMEAParser, 0, sizeof NMEAParser);
    std::memset(&INSNAVIParser, 0, sizeof INSNAVIParser);
    std::memset(&EMMCParser, 0, sizeof EMMCParser);
    USARTINFO_OUT_COMMAND = 0;
    USARTINFO_OUT_WS = 0;
    LTEInfo.link_alarm_mask = 0;
    LTEInfo.publish(LTEInfoTexts{});
    std::memset(&wim, 0, sizeof wim);
    std::memset(&ReceiverView, 0, sizeof ReceiverView);
    std::memset(&RecordingStatus, 0, sizeof RecordingStatus);
    link_counters_reset();
}
