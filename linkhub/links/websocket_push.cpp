#include "links/websocket_push.h"

#include "links/usart_send.h"
#include "log/elog.h"
#include "net/mg.h"

void send_websocket_data(mg_connection* c, const void* bytes, size_t length, int opcode) {
    if (!c || !c->is_accepted || !c->is_websocket || c->is_closing) return;
    if (c->send.len > kWebsocketMaxBacklog) {
        log_w("websocket client %lu too slow (%zu bytes unsent), closing", c->id, c->send.len);
        c->is_closing = 1;
        return;
    }
    mg_ws_send(c, bytes, length, opcode);
}

void ProcessWebsocketData_Send(mg_connection* c) {
    if (!c) {
        log_e("c is NULL");
        return;
    }
    if (!USARTINFO) return;
    shm::Pieces p = shm::ring_pieces(shm::kRecvCapacity, USARTINFO_OUT_WS, shm::load_pos(&USARTINFO->write_pos));
    if (p.total() == 0) return;
    for (mg_connection* t = c; t; t = t->next) {
        send_websocket_data(t, USARTINFO->data + p.first_off, p.first_len, WEBSOCKET_OP_BINARY);
        if (p.second_len) send_websocket_data(t, USARTINFO->data, p.second_len, WEBSOCKET_OP_BINARY);
    }
    USARTINFO_OUT_WS = p.new_pos;
}

namespace {

mg_connection* first_websocket_client(mg_mgr* mgr) {
    for (mg_connection* c = mgr->conns; c; c = c->next)
        if (c->label[0] == 'W') return c;
    return nullptr;
}

}  // namespace

void timer_websocket_fn(void* arg) {
    auto* mgr = static_cast<mg_mgr*>(arg);
    if (mg_connection* c = first_websocket_client(mgr)) {
        ProcessWebsocketData_Send(c);
        return;
    }
    // No client: keep up with the board so the first client to connect gets
    // new data only, like every later one.
    if (USARTINFO) USARTINFO_OUT_WS = shm::load_pos(&USARTINFO->write_pos) % shm::kRecvCapacity;
}

bool timer_websocket_idle(void* arg) {
    // Without a client the tick only keeps the cursor up with the board,
    // and the board's bytes wake the loop, which then runs the tick.
    if (!USARTINFO || !first_websocket_client(static_cast<mg_mgr*>(arg))) return true;
    return USARTINFO_OUT_WS == shm::load_pos(&USARTINFO->write_pos) % shm::kRecvCapacity;
}
