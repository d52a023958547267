// RFC 6455 masking: octet i of the payload is XORed with octet (i mod 4) of the key.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace websocket {

// Masks `data` in place with the four octets at `key`. Word loads and stores go
// through memcpy, so any alignment of `data` is valid; the loops are plain enough
// for the compiler to vectorise.
inline void mask_in_place(unsigned char *data, size_t len, const unsigned char key[4]) noexcept {
    if (len < 4) {
        for (size_t i = 0; i < len; ++i) data[i] ^= key[i];
        return;
    }
    uint32_t uint32_msk;
    std::memcpy(&uint32_msk, key, 4);
    size_t pos = 0;
    if constexpr (sizeof(void *) >= 8) {
        // The key twice in native order keeps octet positions on either endianness.
        const uint64_t uint64_msk = (uint64_t(uint32_msk) << 32) | uint32_msk;
        for (; pos + 8 <= len; pos += 8) {
            uint64_t word;
            std::memcpy(&word, data + pos, 8);
            word ^= uint64_msk;
            std::memcpy(data + pos, &word, 8);
        }
    }
    for (; pos + 4 <= len; pos += 4) {
        uint32_t word;
        std::memcpy(&word, data + pos, 4);
        word ^= uint32_msk;
        std::memcpy(data + pos, &word, 4);
    }
    // pos is a multiple of 4 here, so the tail starts again at key octet 0.
    for (size_t i = 0; pos + i < len; ++i) data[pos + i] ^= key[i];
}

}  // namespace websocket
