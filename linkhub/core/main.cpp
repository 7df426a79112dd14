// /bin/linkhub: the module's main daemon.
#include "core/startup.h"

int main() { return linkhub_main(); }
