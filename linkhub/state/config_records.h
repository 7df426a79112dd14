// linkhub's global records: the live configuration record and the image
// last read from or written to /usrdata/config.ini.
#pragma once

#include "sysinfo_config.h"

extern SysInfoConfig SysInfoConfig_current;
extern SysInfoConfig SysInfoConfig_file;
