/*
 * Converts UTF-8 to UTF-16, checking each sequence byte by byte and putting U+FFFD in place of
 * malformed parts.
 */
#include "zelto_core/text/utf16.hpp"

#include <cstdint>

namespace zelto::text {

std::u16string utf8_to_utf16(std::string_view s) {
    std::u16string out;
    // Enough for any input: no sequence gives more units than it has bytes, four bytes giving two.
    out.reserve(s.size());
    const std::size_t n = s.size();
    std::size_t i = 0;
    auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
    while (i < n) {
        const std::uint8_t b0 = byte(i);
        if (b0 < 0x80) {
            out.push_back(b0);
            ++i;
            continue;
        }
        std::size_t len = 0;
        std::uint32_t cp = 0;
        std::uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
        if (b0 >= 0xC2 && b0 <= 0xDF) {
            len = 2;
            cp = b0 & 0x1F;
        } else if (b0 >= 0xE0 && b0 <= 0xEF) {
            len = 3;
            cp = b0 & 0x0F;
            // Narrowing the second byte rejects bad sequences early: after E0 it excludes overlong
            // forms, after ED surrogates, after F0 overlong forms and after F4 values past
            // U+10FFFF.
            if (b0 == 0xE0) lo = 0xA0;
            if (b0 == 0xED) hi = 0x9F;
        } else if (b0 >= 0xF0 && b0 <= 0xF4) {
            len = 4;
            cp = b0 & 0x07;
            if (b0 == 0xF0) lo = 0x90;
            if (b0 == 0xF4) hi = 0x8F;
        } else {
            out.push_back(0xFFFD);
            ++i;
            continue;
        }
        std::size_t k = 1;
        for (; k < len; ++k) {
            if (i + k >= n) break;
            const std::uint8_t b = byte(i + k);
            const std::uint8_t min = k == 1 ? lo : 0x80;
            const std::uint8_t max = k == 1 ? hi : 0xBF;
            if (b < min || b > max) break;
            cp = (cp << 6) | (b & 0x3F);
        }
        if (k < len) {
            out.push_back(0xFFFD);
            // Skips the bytes accepted so far but not the one that failed: E2 82 41 gives one
            // U+FFFD and then "A".
            i += k;
            continue;
        }
        if (cp >= 0x10000) {
            // The remaining 20 bits are split in two halves: U+1F600 leaves 0xF600 and gives D83D
            // DE00.
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
        i += len;
    }
    return out;
}

}  // namespace zelto::text
