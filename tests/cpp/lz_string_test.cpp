#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "zelto_core/text/lz_string.hpp"
#include "zelto_core/text/utf16.hpp"
#include "zelto_core/two/svg.hpp"
#include "zelto_core/vector_output.hpp"

using namespace zelto;
namespace lz = zelto::text::lz_string;

namespace {

// LZ-String's plain decompression (16 bits per unit, first bit in the highest
// place), written from the format independently of the compressor.
std::optional<std::u16string> decompress(const std::u16string& in) {
    if (in.empty()) return std::nullopt;
    std::size_t index = 1;
    std::uint32_t val = in[0];
    std::uint32_t position = 0x8000;
    bool overrun = false;
    auto read = [&](int n) {
        std::uint64_t bits = 0;
        for (int i = 0; i < n; ++i) {
            const bool bit = (val & position) != 0;
            position >>= 1;
            if (position == 0) {
                position = 0x8000;
                if (index < in.size()) {
                    val = in[index];
                } else {
                    val = 0;
                    overrun = true;
                }
                ++index;
            }
            if (bit) bits |= std::uint64_t{1} << i;
        }
        return bits;
    };
    std::vector<std::u16string> dict = {u"", u"", u""};
    std::uint64_t enlarge_in = 4;
    int num_bits = 3;
    std::u16string w;
    switch (read(2)) {
        case 0: w = std::u16string(1, static_cast<char16_t>(read(8))); break;
        case 1: w = std::u16string(1, static_cast<char16_t>(read(16))); break;
        default: return std::u16string();
    }
    dict.push_back(w);
    std::u16string result = w;
    for (;;) {
        if (index > in.size() + 1 || overrun) return std::nullopt;
        std::uint64_t c = read(num_bits);
        if (c == 0 || c == 1) {
            dict.push_back(std::u16string(1, static_cast<char16_t>(read(c == 0 ? 8 : 16))));
            c = dict.size() - 1;
            --enlarge_in;
        } else if (c == 2) {
            return result;
        }
        if (enlarge_in == 0) {
            enlarge_in = std::uint64_t{1} << num_bits;
            ++num_bits;
        }
        std::u16string entry;
        if (c < dict.size()) {
            entry = dict[c];
        } else if (c == dict.size()) {
            entry = w + w[0];
        } else {
            return std::nullopt;
        }
        result += entry;
        dict.push_back(w + entry[0]);
        --enlarge_in;
        w = entry;
        if (enlarge_in == 0) {
            enlarge_in = std::uint64_t{1} << num_bits;
            ++num_bits;
        }
    }
}

}  // namespace

// Vectors worked out bit by bit from the format:
// "a": literal marker 0 in 2 bits, 0x61 in 8 bits (lowest bit first), end
//   marker 2 in 3 bits, three zero bits of flush: 00 10000110 010 000.
// "aa": as "a", then code 3 of "a" in 3 bits; the 16 bits fill one unit
//   exactly, and the flush still adds a whole zero unit.
// "\u0100": marker 1 in 2 bits, 16 bits of 0x0100, end marker in 3 bits.
// "": end marker 2 in 2 bits.
// "abab": literals a and b (the second with 3-bit markers), then the code 5
//   of "ab" and the end marker.
// "aaaaaaa": literal a, then the codes 4 ("aa"), 5 ("aaa") and 3 ("a").
TEST(LzString, KnownVectors) {
    struct Case {
        std::u16string in;
        std::u16string out;
    };
    const Case cases[] = {
        {u"a", {0x2190}},
        {u"aa", {0x21B2, 0x0000}},
        {u"\u0100", {0x8020, 0x1000}},
        {u"", {0x4000}},
        {u"abab", {0x2182, 0x3540}},
        {u"aaaaaaa", {0x218D, 0xC800}},
    };
    for (const Case& c : cases) EXPECT_EQ(lz::compress(c.in), c.out) << c.in.size();
}

TEST(LzString, RoundTrips) {
    std::mt19937 rng(7);
    std::vector<std::u16string> inputs;
    inputs.push_back(u"<svg height=\"100\" width=\"100\" xmlns=\"http://www.w3.org/2000/svg\">");
    // Repetitive text whose dictionary outgrows 16-bit codes.
    std::u16string big;
    for (int i = 0; i < 40000; ++i) {
        big += u"<circle cx=\"" + std::u16string(1, static_cast<char16_t>(u'0' + i % 10)) + u"\" r=\"";
        big += static_cast<char16_t>(u'a' + rng() % 26);
        big += u"\"/>\n";
    }
    inputs.push_back(big);
    // Every kind of unit: small letters, wide characters, lone and paired
    // surrogates, zero.
    std::u16string mixed;
    for (int i = 0; i < 20000; ++i) {
        const std::uint32_t r = rng();
        switch (r % 4) {
            case 0: mixed += static_cast<char16_t>(r >> 8 & 0x7); break;
            case 1: mixed += static_cast<char16_t>(r >> 8 & 0xFF); break;
            default: mixed += static_cast<char16_t>(r >> 8); break;
        }
    }
    inputs.push_back(mixed);
    for (const std::u16string& in : inputs) {
        const std::u16string packed = lz::compress(in);
        const std::optional<std::u16string> back = decompress(packed);
        ASSERT_TRUE(back.has_value()) << in.size();
        EXPECT_EQ(*back, in);
    }
    EXPECT_LT(lz::compress(big).size() * 5, big.size());
}

TEST(LzString, Utf8ToUtf16) {
    EXPECT_EQ(text::utf8_to_utf16("a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"), (std::u16string{u'a', 0xE9, 0x20AC, 0xD83D, 0xDE00}));
    // Invalid input: a stray continuation byte, a truncated sequence, an
    // encoded surrogate and an overlong form each become U+FFFD.
    EXPECT_EQ(text::utf8_to_utf16("\x80x"), (std::u16string{0xFFFD, u'x'}));
    EXPECT_EQ(text::utf8_to_utf16("\xE2\x82"), (std::u16string{0xFFFD}));
    EXPECT_EQ(text::utf8_to_utf16("\xED\xA0\x80"), (std::u16string{0xFFFD, 0xFFFD, 0xFFFD}));
    EXPECT_EQ(text::utf8_to_utf16("\xC0\xAF"), (std::u16string{0xFFFD, 0xFFFD}));
}

TEST(LzString, CompressedVectorOutput) {
    two::svg::SvgContext ctx = vector_output::make_context(100, 100);
    two::TwoText t;
    t.text = "\xF0\x9F\x98\x80 \xC3\xA9";  // U+1F600, a space, U+00E9
    two::svg::update_svg(ctx, {t});
    const std::string text = vector_output::svg_text(ctx, true);
    for (std::uint8_t status : {0, 1}) {
        const Bytes out = vector_output::encode(ctx, true, true, status);
        ASSERT_EQ(out.size() % 2, 1u);
        EXPECT_EQ(out.back(), status);
        std::u16string units;
        for (std::size_t i = 0; i + 1 < out.size(); i += 2)
            units.push_back(static_cast<char16_t>(out[i] << 8 | out[i + 1]));
        const std::optional<std::u16string> back = decompress(units);
        ASSERT_TRUE(back.has_value());
        EXPECT_EQ(*back, text::utf8_to_utf16(text));
        // The character beyond the basic plane is one surrogate pair.
        EXPECT_NE(back->find(u"\xD83D\xDE00 \u00E9</text>"), std::u16string::npos);
    }
}
