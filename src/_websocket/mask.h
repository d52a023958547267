// RFC 6455 masking: octet i of the payload is XORed with octet (i mod 4) of the key.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace websocket {

namespace detail {

// XORs `count` octets from `data` with the key, starting at key octet `phase`.
inline void mask_octets(unsigned char *data, size_t count, const unsigned char key[4],
                        size_t phase) noexcept {
    for (size_t i = 0; i < count; ++i) data[i] ^= key[(phase + i) & 3];
}

}  // namespace detail

// Octets the word loop starts aligned to: the widest vector a compiler makes of it
// without processor-specific options, so vector accesses never straddle cache lines.
inline constexpr size_t kBlock = 16;

// Masks `data` in place with the four octets at `key`. Only the octet-by-octet result
// is defined; words are a means to speed. The few octets before the first word
// boundary go one by one, so the word loop never splits a cache line, whatever the
// buffer's alignment; word loads and stores go through memcpy, and the loop is plain
// enough for the compiler to vectorise.
inline void mask_in_place(unsigned char *data, size_t len, const unsigned char key[4]) noexcept {
    if (len < 2 * kBlock) {
        detail::mask_octets(data, len, key, 0);
        return;
    }
    const size_t head = (kBlock - reinterpret_cast<uintptr_t>(data) % kBlock) % kBlock;
    detail::mask_octets(data, head, key, 0);

    // The key as it lines up with the first aligned octet, in native byte order, twice:
    // loading it from memory like the payload words keeps octet positions on either
    // endianness.
    unsigned char rotated[8];
    for (size_t j = 0; j < 8; ++j) rotated[j] = key[(head + j) & 3];
    uint64_t uint64_msk;
    std::memcpy(&uint64_msk, rotated, 8);

    unsigned char *words = data + head;
    const size_t word_count = (len - head) / 8;
    // Unrolled, the vector loop keeps up with the library's memcpy.
#pragma GCC unroll 8
    for (size_t i = 0; i < word_count; ++i) {
        uint64_t word;
        std::memcpy(&word, words + i * 8, 8);
        word ^= uint64_msk;
        std::memcpy(words + i * 8, &word, 8);
    }
    const size_t done = head + word_count * 8;
    detail::mask_octets(data + done, len - done, key, done & 3);
}

}  // namespace websocket
