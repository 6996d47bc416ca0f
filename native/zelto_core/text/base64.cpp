/*
 * Encodes bytes as base64 by packing each group of three into a 24-bit number and writing it as
 * four 6-bit alphabet indexes, highest first.
 */
#include "zelto_core/text/base64.hpp"

namespace zelto::text {

std::string base64_encode(std::span<const std::uint8_t> bytes) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const std::size_t n = bytes.size();
    std::string out;
    // One group per three bytes, rounded up, so the string does not grow while it is filled: 4
    // bytes reserve 8 characters.
    out.reserve((n / 3 + (n % 3 != 0)) * 4);
    std::size_t i = 0;
    for (; i + 3 <= n; i += 3) {
        const std::uint32_t v = (std::uint32_t(bytes[i]) << 16) | (std::uint32_t(bytes[i + 1]) << 8) | bytes[i + 2];
        out.push_back(kAlphabet[(v >> 18) & 63]);
        out.push_back(kAlphabet[(v >> 12) & 63]);
        out.push_back(kAlphabet[(v >> 6) & 63]);
        out.push_back(kAlphabet[v & 63]);
    }
    const std::size_t rest = n - i;
    if (rest == 1) {
        // The missing bytes count as zero bits: the single byte 0x4D gives indexes 19 and 16,
        // hence "TQ==".
        const std::uint32_t v = std::uint32_t(bytes[i]) << 16;
        out.push_back(kAlphabet[(v >> 18) & 63]);
        out.push_back(kAlphabet[(v >> 12) & 63]);
        out.append("==");
    } else if (rest == 2) {
        const std::uint32_t v = (std::uint32_t(bytes[i]) << 16) | (std::uint32_t(bytes[i + 1]) << 8);
        out.push_back(kAlphabet[(v >> 18) & 63]);
        out.push_back(kAlphabet[(v >> 12) & 63]);
        out.push_back(kAlphabet[(v >> 6) & 63]);
        out.push_back('=');
    }
    return out;
}

}  // namespace zelto::text
