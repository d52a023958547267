// find_header, the matcher of the known header names: the same code, and one loop, serve
// every name. A server meets a dozen names per request, and a tree of tests over the bytes
// would spread them over many cache lines of code.
#include <cstdint>
#include <cstring>

#include "known_headers.h"

namespace {

using ravelin::kKnownHeaderCount;
using ravelin::kKnownHeaderMultiplier;
using ravelin::kKnownHeaderSlotBits;
using ravelin::kKnownHeaderTexts;
using ravelin::kLongestKnownHeader;

// A row's text in small letters and, for each of its bytes, the bit a name's byte may differ
// by: 0x20 at a letter (setting it maps exactly the two cases of a letter to the small one,
// and no other byte), 0 elsewhere. Zeros past the text. One cache line.
struct alignas(64) KnownName {
    char lower[kLongestKnownHeader];
    char fold[kLongestKnownHeader];
};

constexpr KnownName known_name(const char *text) {
    KnownName row{};
    for (int i = 0; text[i] != '\0'; ++i) {
        const char c = text[i];
        const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
        row.lower[i] = letter ? char(c | 0x20) : c;
        row.fold[i] = letter ? char(0x20) : char(0);
    }
    return row;
}

constexpr int text_size(const char *text) {
    int n = 0;
    while (text[n] != '\0') ++n;
    return n;
}

// The slot of a name of 2 or more bytes: the count and the first two, the middle and the
// last two bytes, each with bit 0x20 set (tools/gen_known_headers.py computes the same).
constexpr unsigned slot_of(const char *name, int count) {
    auto at = [name](int i) { return uint64_t(uint8_t(name[i]) | 0x20u); };
    const uint64_t key = at(0) | at(1) << 8 | at(count - 2) << 16 | at(count - 1) << 24 |
                         at(count >> 1) << 32 | uint64_t(count) << 40;
    return unsigned((key * kKnownHeaderMultiplier) >> (64 - kKnownHeaderSlotBits));
}

struct Slots {
    // 0 for no row, else the row's text size << 8 | (1 + the row)
    uint16_t at[1u << kKnownHeaderSlotBits];
    bool clash;
};

constexpr Slots make_slots() {
    Slots slots{};
    for (int row = 0; row < kKnownHeaderCount; ++row) {
        const int n = text_size(kKnownHeaderTexts[row]);
        uint16_t &slot = slots.at[slot_of(kKnownHeaderTexts[row], n)];
        if (slot != 0) slots.clash = true;
        slot = uint16_t(n << 8 | (row + 1));
    }
    return slots;
}

constexpr Slots kSlots = make_slots();
static_assert(!kSlots.clash, "two known names share a slot: rerun tools/gen_known_headers.py");

struct Names {
    KnownName rows[kKnownHeaderCount];
};

constexpr Names make_names() {
    Names names{};
    for (int row = 0; row < kKnownHeaderCount; ++row)
        names.rows[row] = known_name(kKnownHeaderTexts[row]);
    return names;
}

constexpr Names kNames = make_names();

template <typename Word>
Word load(const char *at) {
    Word word;
    std::memcpy(&word, at, sizeof word);
    return word;
}

// Whether the bytes [i, i + sizeof(Word)) of the name are the row's, letter case aside.
template <typename Word>
bool same_at(const char *name, const KnownName &row, int i) {
    return (load<Word>(name + i) | load<Word>(row.fold + i)) == load<Word>(row.lower + i);
}

}  // namespace

extern "C" int find_header(const char *name, int count) {
    if (count < 2 || count > kLongestKnownHeader) return -1;
    const unsigned slot = kSlots.at[slot_of(name, count)];
    if (slot >> 8 != unsigned(count)) return -1;
    const int index = int(slot & 0xff) - 1;
    const KnownName &row = kNames.rows[index];
    // Words that overlap at the end rather than bytes past the count.
    if (count >= 8) {
        for (int i = 0; i + 8 < count; i += 8)
            if (!same_at<uint64_t>(name, row, i)) return -1;
        return same_at<uint64_t>(name, row, count - 8) ? index : -1;
    }
    const bool same =
        count >= 4 ? same_at<uint32_t>(name, row, 0) && same_at<uint32_t>(name, row, count - 4)
                   : same_at<uint16_t>(name, row, 0) && same_at<uint16_t>(name, row, count - 2);
    return same ? index : -1;
}
