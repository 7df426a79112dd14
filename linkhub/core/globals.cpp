// The process-wide records of linkhub. All live for the whole process and
// start zeroed.
#include "core/globals.h"
#include "core/net_run_info.h"

SysInfoConfig SysInfoConfig_current;
SysInfoConfig SysInfoConfig_file;

NET_run_info_t NET_run_info;
NET_run_info_t NET_run_info_caster;
