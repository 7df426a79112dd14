// The one place where configuration keywords of the Wi-Fi, camera, video
// and power layer arrive until that layer exists: they are logged and
// otherwise left alone.
#include "dev_commands.h"

#include "log/elog.h"

void ExecuteCMD_DEV_NotHandledYet(const char* line) { log_w("not handled yet:%s", line); }
