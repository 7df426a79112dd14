// A process-local send segment standing in for app's, with app's side of
// the ring: drain() takes what linkhub wrote, as app does before the UART.
#pragma once

#include <cstring>
#include <string>

#include "links/usart_send.h"

struct SendCapture {
    shm::SendSegment seg;

    SendCapture() {
        std::memset(&seg, 0, sizeof seg);
        reset_usart_send_queue();
        attach_send_segment(&seg);
    }
    ~SendCapture() {
        reset_usart_send_queue();
        USARTINFO_SEND = nullptr;
    }

    // Takes everything between read_pos and write_pos and advances read_pos.
    std::string drain() {
        shm::Pieces p =
            shm::ring_pieces(shm::kSendCapacity, shm::load_pos(&seg.read_pos), shm::load_pos(&seg.write_pos));
        std::string out(reinterpret_cast<const char*>(seg.data) + p.first_off, p.first_len);
        out.append(reinterpret_cast<const char*>(seg.data), p.second_len);
        shm::store_pos(&seg.read_pos, p.new_pos);
        return out;
    }

    // Drains and moves queued bytes on until nothing waits any more.
    std::string drain_all() {
        std::string out = drain();
        while (usart_send_queued() > 0) {
            flush_usart_send_queue();
            out += drain();
        }
        return out;
    }
};
