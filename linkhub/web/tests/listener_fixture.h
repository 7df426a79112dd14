// The port-80 listener's handler (fn_POST) on the real event manager at a
// free loopback port, over a process-local receive segment; clients are
// raw sockets that the test pumps between turns.
#pragma once

#include <gtest/gtest.h>

#include <cstring>

#include "net/mg.h"
#include "state/segments.h"
#include "web/web_api.h"

class ListenerFixture : public ::testing::Test {
protected:
    void SetUp() override {
        std::memset(&ring_, 0, sizeof ring_);
        USARTINFO = &ring_;
        USARTINFO_OUT_WS = 0;
        mg_mgr_init(&mgr_);
        // fn_POST registers the push timer when its listener opens.
        listener_ = mg_http_listen(&mgr_, "http://127.0.0.1:0", fn_POST, nullptr);
        ASSERT_NE(listener_, nullptr);
        port_ = mg_ntohs(listener_->loc.port);
    }
    void TearDown() override {
        mg_mgr_free(&mgr_);
        USARTINFO = nullptr;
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
