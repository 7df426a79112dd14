// The two ways a stream connection moves bytes, behind one interface, so
// the manager's read and write loops do not branch on TLS.
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "net_internal.h"

namespace lh_net {
namespace {

class PlainTransport final : public Transport {
public:
    explicit PlainTransport(int fd) : fd_(fd) {}
    int handshake(std::string*) override { return IO_DONE; }
    long read(void* buf, size_t len, std::string* err) override {
        for (;;) {
            ssize_t n = ::recv(fd_, buf, len, 0);
            if (n > 0) return (long)n;
            if (n == 0) return IO_EOF;
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return IO_WANT_READ;
            *err = std::string("recv: ") + strerror(errno);
            return IO_FAIL;
        }
    }
    long write(const void* buf, size_t len, std::string* err) override {
        for (;;) {
            ssize_t n = ::send(fd_, buf, len, MSG_NOSIGNAL);
            if (n > 0) return (long)n;
            if (n == 0) return IO_WANT_WRITE;
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return IO_WANT_WRITE;
            *err = std::string("send: ") + strerror(errno);
            return IO_FAIL;
        }
    }
    bool is_tls() const override { return false; }

private:
    int fd_;
};

class TlsTransport final : public Transport {
public:
    explicit TlsTransport(TlsConn* t) : t_(t) {}
    ~TlsTransport() override { tls_free(t_); }
    int handshake(std::string* err) override { return tls_handshake(t_, err); }
    long read(void* buf, size_t len, std::string* err) override { return tls_read(t_, buf, len, err); }
    long write(const void* buf, size_t len, std::string* err) override {
        long n = tls_write(t_, buf, len, err);
        if (n == TLS_EOF) {
            if (err->empty()) *err = "TLS write: peer closed";
            return IO_FAIL;
        }
        return n;
    }
    bool is_tls() const override { return true; }

private:
    TlsConn* t_;
};

}  // namespace

Transport* plain_transport(int fd) { return new PlainTransport(fd); }

Transport* tls_transport(int fd, const mg_tls_opts* opts, const std::string& host, std::string* err) {
    TlsConn* t = tls_new(fd, opts, host, err);
    return t ? new TlsTransport(t) : nullptr;
}

}  // namespace lh_net
