// /bin/linkhub: the module's main daemon.
#include "core/startup.h"
#include "sys_seam.h"

int main() {
    sys::use_real_system();  // the one place the daemon reaches the system
    return linkhub_main();
}
