// The port-80 listener's handler (fn_POST) on the real event manager at a
// free loopback port, over a process-local receive segment; clients are
// raw sockets that the test pumps between turns.
#pragma once

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "sys_seam.h"
#include "net/mg.h"
#include "state/segments.h"
#include "web/web_api.h"

// A plain HTTP client: sends one request at once, then reads what comes.
class RawHttpClient {
public:
    // rcvbuf: a small receive buffer, for a client that reads slowly.
    RawHttpClient(uint16_t port, const std::string& request, int rcvbuf = 0) {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        if (rcvbuf) setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        fcntl(fd_, F_SETFL, O_NONBLOCK);
        EXPECT_EQ(send(fd_, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
    }
    ~RawHttpClient() { drop(); }
    void drop() {
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
    }
    // Reads what is there.
    void pump() {
        char buf[65536];
        for (;;) {
            ssize_t n = recv(fd_, buf, sizeof buf, 0);
            if (n > 0) {
                raw_.append(buf, static_cast<size_t>(n));
                continue;
            }
            if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) closed_ = true;
            break;
        }
    }
    // The body once a whole response is in, else "".
    std::string body() const {
        size_t end = raw_.find("\r\n\r\n");
        if (end == std::string::npos) return "";
        size_t cl = raw_.find("Content-Length: ");
        if (cl == std::string::npos || cl > end) return "";
        size_t n = std::stoul(raw_.substr(cl + 16));
        if (raw_.size() < end + 4 + n) return "";
        return raw_.substr(end + 4, n);
    }
    const std::string& raw() const { return raw_; }
    bool closed() const { return closed_; }

protected:
    int fd_ = -1;
    std::string raw_;
    bool closed_ = false;
};

class ListenerFixture : public ::testing::Test {
protected:
    void SetUp() override {
        std::memset(&ring_, 0, sizeof ring_);
        USARTINFO = &ring_;
        USARTINFO_OUT_WS = 0;
        // No administrator password: the routes are open, as on a new module.
        sys::set_path(sys::Path::admin_password, "/nonexistent/admin_password");
        mg_mgr_init(&mgr_);
        // fn_POST registers the push timer when its listener opens.
        listener_ = mg_http_listen(&mgr_, "http://127.0.0.1:0", fn_POST, nullptr);
        ASSERT_NE(listener_, nullptr);
        port_ = mg_ntohs(listener_->loc.port);
    }
    void TearDown() override {
        mg_mgr_free(&mgr_);
        USARTINFO = nullptr;
        sys::set_path(sys::Path::admin_password, nullptr);
    }
    // Turns of 10 ms, each client reading what came, until done() or max_ms.
    template <class Pred, class... Clients>
    bool poll_until(Pred done, int max_ms, Clients*... clients) {
        for (int t = 0; t < max_ms; t += 10) {
            mg_mgr_poll(&mgr_, 10);
            (clients->pump(), ...);
            if (done()) return true;
        }
        return false;
    }
    shm::RecvSegment ring_;
    mg_mgr mgr_;
    mg_connection* listener_ = nullptr;
    uint16_t port_ = 0;
};
