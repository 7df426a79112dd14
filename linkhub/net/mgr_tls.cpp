// TLS on an outgoing connection: mg_tls_init, the handshake steps, and
// the switch of the connection's Transport to TLS (transport.cpp, with
// OpenSSL in tls_client.cpp). Once the handshake is done the connection
// reads and writes like any other (mgr_io.cpp).
#include <string>

#include "mgr_core.h"

namespace lh_net {

void tls_step(const ConnPtr& k) {
    std::string err;
    int r = k->io->handshake(&err);
    if (r == IO_DONE) {
        set_phase(k.get(), Phase::Open);
        flush(k);
        arm_read(k);
    } else if (r == IO_WANT_READ) {
        arm_read(k);
    } else if (r == IO_WANT_WRITE) {
        arm_write(k);
    } else {
        mg_error(&k->c, "%s", err.c_str());
    }
}

void start_tls(const ConnPtr& k) {
    mg_tls_opts o{k->tls_has_ca ? k->tls_ca.c_str() : nullptr, k->tls_has_name ? k->tls_name.c_str() : nullptr};
    std::string err;
    Transport* t = tls_transport(k->fd, &o, k->host, &err);
    if (!t) return mg_error(&k->c, "%s", err.c_str());
    k->io.reset(t);
    k->c.is_tls = 1;
    set_phase(k.get(), Phase::TlsHandshake);
    tls_step(k);
}

}  // namespace lh_net

using namespace lh_net;

void mg_tls_init(mg_connection* c, const mg_tls_opts* opts) {
    if (!c) return;
    Conn* k = K(c);
    if (k->closed() || k->want_tls) return;
    if (!c->is_client || c->is_udp) return mg_error(c, "TLS is for outgoing TCP connections only");
    k->want_tls = true;
    k->tls_has_ca = opts && opts->ca;
    if (k->tls_has_ca) k->tls_ca = opts->ca;
    k->tls_has_name = opts && opts->srvname;
    if (k->tls_has_name) k->tls_name = opts->srvname;
    if (k->phase == Phase::Open) start_tls(k->self);
}
