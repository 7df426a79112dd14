#include "sentence_rings.h"

#include "command.h"
#include "shm_ring.h"

void RingAppend(uint8_t* data, uint32_t K, uint32_t* pos, const void* bytes, uint32_t len) {
    const uint8_t* src = static_cast<const uint8_t*>(bytes);
    if (len >= K) {  // only the tail can survive in the ring anyway
        src += len - (K - 1);
        len = K - 1;
    }
    *pos = shm::ring_put(data, K, *pos, src, len);
}

void RingAppend16(uint8_t* data, uint32_t K, uint16_t* pos, const void* bytes, uint32_t len) {
    uint32_t p = *pos;
    RingAppend(data, K, &p, bytes, len);
    *pos = static_cast<uint16_t>(p);
}
