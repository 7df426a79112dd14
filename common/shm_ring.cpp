#include "shm_ring.h"

#include <cstring>

namespace shm {

uint32_t ring_put(uint8_t* data, uint32_t K, uint32_t w, const uint8_t* src, uint32_t len) {
    if (w >= K) w = 0;
    while (len > 0) {
        uint32_t chunk = K - w;
        if (chunk > len) chunk = len;
        std::memcpy(data + w, src, chunk);
        src += chunk;
        len -= chunk;
        w += chunk;
        if (w == K) w = 0;
    }
    return w;
}

}  // namespace shm
