/*
 * Checks the PNG encoder with libpng as the reader: a raster is encoded, the bytes go through
 * decode(), and the size and pixels that come out are compared with what went in. The remaining
 * tests give the encoder input it must refuse and look at the text of the zelto::Error it throws.
 */
#include <gtest/gtest.h>

#include <png.h>

#include <cstring>
#include <string>
#include <vector>

#include "zelto_core/common.hpp"
#include "zelto_core/png.hpp"

namespace {

struct Decoded {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> rgba;
};

// Decodes with libpng's simplified reader, asking for 8-bit RGBA.
Decoded decode(const zelto::Bytes& png_bytes) {
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    EXPECT_NE(png_image_begin_read_from_memory(&image, png_bytes.data(), png_bytes.size()), 0) << image.message;
    // Set between the two read calls: the first fills in the file's own format, while
    // PNG_IMAGE_SIZE and the finishing call go by this field. With RGBA the buffer is width *
    // height * 4 bytes.
    image.format = PNG_FORMAT_RGBA;
    Decoded d;
    d.width = image.width;
    d.height = image.height;
    d.rgba.resize(PNG_IMAGE_SIZE(image));
    EXPECT_NE(png_image_finish_read(&image, nullptr, d.rgba.data(), 0, nullptr), 0) << image.message;
    png_image_free(&image);
    return d;
}

TEST(PngEncoder, RoundTripsRastersOfSeveralShapes) {
    const std::pair<std::uint32_t, std::uint32_t> sizes[] = {{1, 1}, {3, 2}, {2, 5}, {17, 9}};
    for (const auto& [w, h] : sizes) {
        std::vector<std::uint8_t> raster(std::size_t(w) * h * 4);
        // The cast wraps modulo 256. As 37 is odd, no value recurs within 256 bytes, so swapped or
        // shifted pixels show up in the comparison.
        for (std::size_t i = 0; i < raster.size(); ++i) raster[i] = static_cast<std::uint8_t>(i * 37 + w);
        const zelto::Bytes png_bytes = zelto::png::encode_rgba8(raster, w, h);
        // This has to stop the test on failure, because png_sig_cmp reads eight bytes from the
        // buffer.
        ASSERT_GE(png_bytes.size(), 8u);
        EXPECT_EQ(png_sig_cmp(png_bytes.data(), 0, 8), 0);
        const Decoded d = decode(png_bytes);
        EXPECT_EQ(d.width, w);
        EXPECT_EQ(d.height, h);
        EXPECT_EQ(d.rgba, raster) << w << "x" << h;
    }
}

TEST(PngEncoder, KeepsTranslucentPixelsStraight) {
    // Colour under a low alpha must survive unchanged (no premultiplication).
    const std::vector<std::uint8_t> raster = {200, 100, 50, 1, 0, 0, 0, 0};
    EXPECT_EQ(decode(zelto::png::encode_rgba8(raster, 2, 1)).rgba, raster);
}

TEST(PngEncoder, RefusesEmptyImagesWithTheEncodersReason) {
    const std::pair<std::uint32_t, std::uint32_t> sizes[] = {{0, 0}, {0, 3}, {4, 0}};
    for (const auto& [w, h] : sizes) {
        try {
            zelto::png::encode_rgba8({}, w, h);
            FAIL() << w << "x" << h << " was encoded";
        } catch (const zelto::Error& e) {
            const std::string m = e.what();
            // With position 0, rfind can match only at the start, so this is a prefix test.
            EXPECT_EQ(m.rfind("PNG encode", 0), 0u) << m;
            EXPECT_NE(m.find("IHDR"), std::string::npos) << m;
        }
    }
}

TEST(PngEncoder, RefusesARasterOfTheWrongLength) {
    // One byte short of the 2 * 2 * 4 = 16 that the size calls for.
    const std::vector<std::uint8_t> raster(15);
    try {
        zelto::png::encode_rgba8(raster, 2, 2);
        FAIL();
    } catch (const zelto::Error& e) {
        EXPECT_EQ(std::string(e.what()),
                  "PNG encode error: the raster holds 15 bytes, expected 16 for 2x2 RGBA pixels");
    }
}

}  // namespace
