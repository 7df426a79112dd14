// Socket options of the event manager's TCP connections.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "net_internal.h"
#include "net_limits.h"

namespace lh_net {

void tune_outgoing_tcp(int fd) {
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // A peer that vanished (a mobile link that dropped, a caster host that
    // went down) is noticed without traffic by keepalive probes, and with
    // unsent data by the user time-out, instead of after the minutes that
    // retransmission takes: the link reconnects and its queue stops growing.
    int idle = kKeepaliveIdleSec, interval = kKeepaliveIntervalSec, count = kKeepaliveProbes;
    unsigned user_timeout_ms = kTcpUserTimeoutMs;
    setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
    setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &user_timeout_ms, sizeof user_timeout_ms);
}

}  // namespace lh_net
