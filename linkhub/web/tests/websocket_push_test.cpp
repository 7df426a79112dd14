// The WebSocket push on the real event manager with raw socket clients:
// what the board wrote to the receive ring reaches every client in order,
// also across the ring's end, and a client that stops reading is dropped.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "links/usart_send.h"
#include "links/websocket_push.h"
#include "listener_fixture.h"
#include "net/mg.h"
#include "web/web_api.h"

namespace {

// A WebSocket client: the upgrade request, then unmasked binary frames.
class RawWsClient : public RawHttpClient {
public:
    explicit RawWsClient(uint16_t port, int rcvbuf = 0)
        : RawHttpClient(port,
                        "GET /websocket HTTP/1.1\r\nHost: t\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n",
                        rcvbuf) {}

    void pump() {
        RawHttpClient::pump();
        parse();
    }
    bool upgraded() const { return upgraded_; }
    const std::string& payload() const { return payload_; }
    size_t frames() const { return frames_; }

private:
    void parse() {
        if (!upgraded_) {
            size_t end = raw_.find("\r\n\r\n");
            if (end == std::string::npos) return;
            upgraded_ = raw_.compare(0, 12, "HTTP/1.1 101") == 0;
            raw_.erase(0, end + 4);
        }
        for (;;) {
            if (raw_.size() < 2) return;
            auto b = reinterpret_cast<const uint8_t*>(raw_.data());
            size_t len = b[1] & 0x7f, hdr = 2;
            if (len == 126) {
                if (raw_.size() < 4) return;
                len = (size_t(b[2]) << 8) | b[3];
                hdr = 4;
            } else if (len == 127) {
                if (raw_.size() < 10) return;
                len = 0;
                for (int i = 2; i < 10; ++i) len = (len << 8) | b[i];
                hdr = 10;
            }
            if (raw_.size() < hdr + len) return;
            EXPECT_EQ(b[0], 0x82);  // final binary frame
            payload_.append(raw_, hdr, len);
            ++frames_;
            raw_.erase(0, hdr + len);
        }
    }
    bool upgraded_ = false;
    std::string payload_;
    size_t frames_ = 0;
};

class WebsocketPush : public ListenerFixture {
protected:
    // The board writes bytes, as app does.
    void board_writes(const std::string& s) {
        uint32_t w = shm::load_pos(&ring_.write_pos);
        w = shm::ring_put(ring_.data, shm::kRecvCapacity, w, reinterpret_cast<const uint8_t*>(s.data()),
                          static_cast<uint32_t>(s.size()));
        shm::store_pos(&ring_.write_pos, w);
    }
};

TEST_F(WebsocketPush, ClientsGetTheSameBytesAcrossTheRingEnd) {
    RawWsClient a(port_), b(port_);
    ASSERT_TRUE(poll_until([&] { return a.upgraded() && b.upgraded(); }, 5000, &a, &b));
    // Cursor 20400 and write_pos 48: 48 bytes from 20400, then 48 from 0.
    std::string tail(48, 'T'), head(48, 'H');
    std::memcpy(ring_.data + 20400, tail.data(), 48);
    std::memcpy(ring_.data, head.data(), 48);
    USARTINFO_OUT_WS = 20400;
    shm::store_pos(&ring_.write_pos, 48);
    ASSERT_TRUE(poll_until([&] { return a.payload().size() >= 96 && b.payload().size() >= 96; }, 5000, &a, &b));
    EXPECT_EQ(a.payload(), tail + head);
    EXPECT_EQ(b.payload(), tail + head);
    EXPECT_EQ(a.frames(), 2u);
    EXPECT_EQ(USARTINFO_OUT_WS, 48u);
}

TEST_F(WebsocketPush, ClientThatStopsReadingIsClosed) {
    RawWsClient stuck(port_, 4096);
    ASSERT_TRUE(poll_until([&] { return stuck.upgraded(); }, 5000, &stuck));
    std::string chunk(20000, 'x');
    bool closed = false;
    // Far more than the backlog limit plus what the sockets can buffer.
    for (int i = 0; i < 2000 && !closed; ++i) {
        board_writes(chunk);
        mg_mgr_poll(&mgr_, 0);
        timer_websocket_fn(&mgr_);
        closed = true;
        for (mg_connection* c = mgr_.conns; c; c = c->next)
            if (c->label[0] == 'W') closed = false;
    }
    EXPECT_TRUE(closed);
}

}  // namespace
