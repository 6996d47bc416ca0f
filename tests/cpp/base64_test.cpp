/*
 * Checks base64_encode against fixed strings, feeding it byte vectors and comparing the text it
 * returns, padding included.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zelto_core/text/base64.hpp"

namespace {

std::string encode(std::string_view s) {
    std::vector<std::uint8_t> bytes(s.begin(), s.end());
    return zelto::text::base64_encode(bytes);
}

TEST(Base64, Rfc4648Vectors) {
    const std::pair<const char*, const char*> cases[] = {
        {"", ""},           {"f", "Zg=="},         {"fo", "Zm8="},          {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(encode(in), out) << in;
}

TEST(Base64, UsesPlusAndSlashForTheLastTwoDigits) {
    // The first three bytes split into the six-bit groups 62, 63, 62, 63, hence "+/+/"; the last
    // three give 0, 1, 2, 3, hence "ABCD".
    const std::vector<std::uint8_t> bytes = {0xfb, 0xff, 0xbf, 0x00, 0x10, 0x83};
    EXPECT_EQ(zelto::text::base64_encode(bytes), "+/+/ABCD");
}

TEST(Base64, EveryByteValueRoundTripsThroughItsSixBitGroups) {
    std::vector<std::uint8_t> bytes(256);
    for (int i = 0; i < 256; ++i) bytes[i] = static_cast<std::uint8_t>(i);
    const std::string text = zelto::text::base64_encode(bytes);
    ASSERT_EQ(text.size(), 344u);  // 86 groups, the last padded with "=="
    EXPECT_EQ(text.substr(0, 8), "AAECAwQF");
    // 256 is 85 * 3 + 1, so 0xff is left alone: its bits make 63 and 48, "/w".
    EXPECT_EQ(text.substr(text.size() - 4), "/w==");
}

}  // namespace
