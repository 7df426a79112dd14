// TLS for outgoing connections: OpenSSL driven on the connection's
// non-blocking socket; the manager calls these when the socket is ready.
#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <string>

#include "net_internal.h"

namespace lh_net {

struct TlsConn {
    SSL_CTX* ctx = nullptr;
    SSL* ssl = nullptr;
};

static std::string ssl_error_text(const char* what) {
    std::string s = what;
    unsigned long e = ERR_get_error();
    if (e) {
        char buf[256];
        ERR_error_string_n(e, buf, sizeof buf);
        s += ": ";
        s += buf;
    }
    ERR_clear_error();
    return s;
}

static bool is_ip_literal(const std::string& h) {
    unsigned char tmp[16];
    return inet_pton(AF_INET, h.c_str(), tmp) == 1 || inet_pton(AF_INET6, h.c_str(), tmp) == 1;
}

TlsConn* tls_new(int fd, const mg_tls_opts* opts, const std::string& host, std::string* err) {
    auto* t = new TlsConn;
    t->ctx = SSL_CTX_new(TLS_client_method());
    if (!t->ctx) {
        *err = ssl_error_text("TLS context");
        tls_free(t);
        return nullptr;
    }
    SSL_CTX_set_min_proto_version(t->ctx, TLS1_2_VERSION);
    // A peer that closes without close_notify ends the stream like EOF.
    SSL_CTX_set_options(t->ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
    const char* ca = opts ? opts->ca : nullptr;
    if (ca && SSL_CTX_load_verify_locations(t->ctx, ca, nullptr) != 1) {
        *err = ssl_error_text("TLS CA file") + " (" + ca + ")";
        tls_free(t);
        return nullptr;
    }
    // The system's store: an empty or missing one fails every check, never
    // lets a certificate through unchecked.
    const bool verify = ca || (opts && opts->system_ca);
    if (!ca && verify) {
        SSL_CTX_set_default_verify_paths(t->ctx);
        ERR_clear_error();
    }
    t->ssl = SSL_new(t->ctx);
    if (!t->ssl || SSL_set_fd(t->ssl, fd) != 1) {
        *err = ssl_error_text("TLS session");
        tls_free(t);
        return nullptr;
    }
    SSL_set_mode(t->ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    std::string name = opts && opts->srvname ? opts->srvname : host;
    if (!is_ip_literal(name)) SSL_set_tlsext_host_name(t->ssl, name.c_str());
    if (verify) {
        SSL_set_verify(t->ssl, SSL_VERIFY_PEER, nullptr);
        int ok = is_ip_literal(name) ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(t->ssl), name.c_str())
                                     : SSL_set1_host(t->ssl, name.c_str());
        if (ok != 1) {
            *err = ssl_error_text("TLS host name");
            tls_free(t);
            return nullptr;
        }
    } else {
        SSL_set_verify(t->ssl, SSL_VERIFY_NONE, nullptr);
    }
    SSL_set_connect_state(t->ssl);
    return t;
}

void tls_free(TlsConn* t) {
    if (!t) return;
    if (t->ssl) SSL_free(t->ssl);
    if (t->ctx) SSL_CTX_free(t->ctx);
    delete t;
}

static int classify(TlsConn* t, int r, const char* what, std::string* err) {
    switch (SSL_get_error(t->ssl, r)) {
        case SSL_ERROR_WANT_READ: return TLS_WANT_READ;
        case SSL_ERROR_WANT_WRITE: return TLS_WANT_WRITE;
        case SSL_ERROR_ZERO_RETURN: return TLS_EOF;
        default: {
            long vr = SSL_get_verify_result(t->ssl);
            if (vr != X509_V_OK)
                *err = std::string(what) + ": certificate verify failed: " + X509_verify_cert_error_string(vr);
            else
                *err = ssl_error_text(what);
            ERR_clear_error();
            return TLS_FAIL;
        }
    }
}

int tls_handshake(TlsConn* t, std::string* err) {
    ERR_clear_error();
    int r = SSL_do_handshake(t->ssl);
    if (r == 1) return TLS_DONE;
    int k = classify(t, r, "TLS handshake", err);
    return k == TLS_EOF ? (*err = "TLS handshake: peer closed", TLS_FAIL) : k;
}

long tls_read(TlsConn* t, void* buf, size_t len, std::string* err) {
    ERR_clear_error();
    int r = SSL_read(t->ssl, buf, (int)(len > 1 << 30 ? 1 << 30 : len));
    if (r > 0) return r;
    return classify(t, r, "TLS read", err);
}

long tls_write(TlsConn* t, const void* buf, size_t len, std::string* err) {
    ERR_clear_error();
    int r = SSL_write(t->ssl, buf, (int)(len > 1 << 30 ? 1 << 30 : len));
    if (r > 0) return r;
    return classify(t, r, "TLS write", err);
}

}  // namespace lh_net
