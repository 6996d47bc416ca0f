/*
 * Exercises the bitmap layer from its index arithmetic up to drawn pixels and pick answers. The
 * first tests call the free geometry functions directly, then come the refusals raised for bad
 * shapes, data lengths and channel settings, and the raster bytes for wide numeric types. The pick
 * tests share a small image and a view in which screen and data coordinates agree, so an expected
 * column and row can be worked out by hand. Refusals arrive as zelto::Error, and their exact text
 * is part of what is tested.
 */
#include <gtest/gtest.h>

#include <array>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zelto_core/layers/bitmap_layer.hpp"

namespace {

using zelto::layers::BitmapLayer;
using zelto::layers::BitmapLayerParams;
using zelto::layers::DimensionOrder;
namespace bl = zelto::layers::bitmap_layer;

// A stride is the product of the sizes after its axis, so the last one is 1: {4, 5, 3} gives 5 * 3
// = 15, then 3, then 1. An empty shape gives an empty list.
TEST(BitmapLayerGeometry, StridesAreRowMajor) {
    EXPECT_EQ(bl::compute_strides({3, 512, 256}), (std::vector<std::uint32_t>{512 * 256, 256, 1}));
    EXPECT_EQ(bl::compute_strides({4, 5, 3}), (std::vector<std::uint32_t>{15, 3, 1}));
    EXPECT_EQ(bl::compute_strides({7}), (std::vector<std::uint32_t>{1}));
    EXPECT_TRUE(bl::compute_strides({}).empty());
}

TEST(BitmapLayerGeometry, AxesFollowTheLettersOfTheOrder) {
    struct Case {
        DimensionOrder order;
        std::uint32_t x, y, c;  // axis positions
    };
    const Case cases[] = {
        {DimensionOrder::CXY, 1, 2, 0}, {DimensionOrder::CYX, 2, 1, 0}, {DimensionOrder::XCY, 0, 2, 1},
        {DimensionOrder::XYC, 0, 1, 2}, {DimensionOrder::YCX, 2, 0, 1}, {DimensionOrder::YXC, 1, 0, 2},
    };
    // Three different sizes, so that an axis taken from the wrong position also shows up as a
    // wrong size.
    const std::vector<std::uint32_t> shape = {10, 20, 30};
    for (const Case& k : cases) {
        const bl::Dimensions d = bl::parse_dimensions(k.order, shape);
        EXPECT_EQ(d.x.index, k.x);
        EXPECT_EQ(d.y.index, k.y);
        EXPECT_EQ(d.c.index, k.c);
        EXPECT_EQ(d.x.size, shape[k.x]);
        EXPECT_EQ(d.y.size, shape[k.y]);
        EXPECT_EQ(d.c.size, shape[k.c]);
        EXPECT_EQ(zelto::layers::channel_dim_index(k.order), k.c);
    }
    try {
        bl::parse_dimensions(DimensionOrder::YXC, {1, 2});
        // Reached only if nothing was thrown; FAIL() records the failure and returns from the test
        // without throwing, so the handler below can't swallow it.
        FAIL();
    } catch (const zelto::Error& e) {
        EXPECT_EQ(std::string(e.what()), "dimension_order YXC length (3) must match shape length (2)");
    }
}

// The index is column * x_stride + row * y_stride + channel * c_stride, and it must be below the
// given length. In the small image column 3, row 2, channel 1 gives 3 + 8 + 12 = 23, the last of
// 24 elements; channel 2 starts at 24 and is refused.
TEST(BitmapLayerGeometry, ElementIndexesAreSummedInSixtyFourBitsAndChecked) {
    constexpr std::uint32_t kMax = std::numeric_limits<std::uint32_t>::max();
    // Used as the length in the wide cases so that the bounds check lets large indexes pass and
    // only the arithmetic is under test. The expected values need a 64-bit std::size_t.
    constexpr std::size_t kAll = std::numeric_limits<std::size_t>::max();
    bl::ImageGeometry small;  // shape [2, 3, 4] in CYX order
    small.img_w = 4;
    small.img_h = 3;
    small.x_stride = 1;
    small.y_stride = 4;
    small.c_stride = 12;
    bl::ImageGeometry wide = small;  // products and sums beyond 32 bits
    wide.x_stride = wide.y_stride = wide.c_stride = kMax;
    struct Case {
        // A reference, so small and wide must outlive the table; both are locals of this test.
        const bl::ImageGeometry& g;
        std::uint32_t column, row, channel;
        std::size_t len;
        std::optional<std::size_t> index;
    };
    const Case cases[] = {
        {small, 0, 0, 0, 24, 0},
        {small, 3, 2, 1, 24, 23},
        {small, 3, 2, 1, 23, std::nullopt},  // the last element of a shorter list
        {small, 0, 0, 2, 24, std::nullopt},
        {wide, 1, 1, 0, kAll, std::size_t(2) * kMax},
        {wide, kMax, 1, 0, kAll, std::size_t(kMax) * kMax + kMax},
        {wide, kMax, kMax, 0, kAll, std::nullopt},  // 2 (2^32 - 1)^2 overflows 64 bits
    };
    for (const Case& k : cases)
        EXPECT_EQ(bl::element_index(k.g, k.column, k.row, k.channel, k.len), k.index)
            << k.column << " " << k.row << " " << k.channel << " " << k.len;
}

// The element count has to be formed in more than 32 bits and refused before it is compared with
// the data length, because the wrapped count of 0 would equal the length of the empty vector.
TEST(BitmapLayerGeometry, ShapesBeyondThirtyTwoBitIndexesAreRefused) {
    // 65536 x 65536 x 1 wraps to 0 in 32 bits and would match empty data.
    BitmapLayerParams p;
    p.shape = {1, 65536, 65536};
    p.channel_settings = {{{0, 1}, {1, 1, 1}}};
    p.data = zelto::NumericData(std::vector<std::uint8_t>{});
    try {
        BitmapLayer layer(zelto::ViewParams{}, p);
        FAIL();
    } catch (const zelto::Error& e) {
        EXPECT_EQ(std::string(e.what()),
                  "shape [1, 65536, 65536] has 4294967296 elements, more than a bitmap layer can index (4294967295)");
    }
}

// The image checks the bitmap and bitmask layers share, in their order, with
// the layer named where the shape has too many elements.
TEST(BitmapLayerConstruction, SharedImageChecks) {
    struct Case {
        std::string_view layer;
        std::vector<std::uint32_t> shape;
        std::size_t data_len;
        std::size_t channels;
        std::string expected;
    };
    // Some rows break two rules at once and so fix the order of the checks. 65536 * 65536 elements
    // with a data length of 0 must report the index limit, not the length, and zero channels
    // against a C size of 1 must report the empty list, not the mismatch. An empty expected string
    // means the parameters are accepted.
    const std::vector<Case> cases = {
        {"bitmap layer", {1, 2, 2}, 4, 1, ""},
        {"bitmask layer", {2, 2}, 4, 1,
         "shape length (2) must match the number of dimensions in dimension_order CYX (3)"},
        {"bitmask layer", {1, 65536, 65536}, 0, 1,
         "shape [1, 65536, 65536] has 4294967296 elements, more than a bitmask layer can index (4294967295)"},
        {"bitmap layer", {1, 2, 2}, 3, 1, "data length (3) must equal the product of shape dimensions [1, 2, 2] (= 4)"},
        {"bitmap layer", {1, 2, 2}, 4, 0, "channel_settings must contain at least one channel"},
        {"bitmask layer", {3, 2, 2}, 12, 2, "channel_settings length 2 did not match C dimension size (3)"},
    };
    for (const Case& c : cases) {
        // Names the row in any failure below, since the comparison alone wouldn't tell which case
        // was running.
        SCOPED_TRACE(c.expected);
        std::string error;
        try {
            bl::check_image_params(c.layer, DimensionOrder::CYX, c.shape, c.data_len, c.channels);
        } catch (const zelto::Error& e) {
            error = e.what();
        }
        EXPECT_EQ(error, c.expected);
    }
}

TEST(BitmapLayerConstruction, ColourComponentsMustLieInTheUnitRange) {
    // NaN compares false with both bounds, so a test of the form "below 0 or above 1" would let it
    // through; the last row guards against that.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        std::array<float, 3> second;
        const char* message;  // empty: accepted
    };
    const Case cases[] = {
        {{0.0f, 1.0f, 0.5f}, ""},
        {{1.5f, 0.0f, 0.0f}, "Channel 1 color (1.5, 0, 0) has components outside the range [0.0, 1.0]."},
        {{0.0f, -0.1f, 0.0f}, "Channel 1 color (0, -0.1, 0) has components outside the range [0.0, 1.0]."},
        {{0.0f, 0.0f, nan}, "Channel 1 color (0, 0, NaN) has components outside the range [0.0, 1.0]."},
    };
    for (const Case& k : cases) {
        BitmapLayerParams p;
        p.shape = {2, 1, 1};
        // Channel 0 stays valid, so the message has to carry the index of the channel at fault and
        // not simply the first one. Both ends of the range, 0 and 1, are accepted.
        p.channel_settings = {{{0, 1}, {1, 1, 1}}, {{0, 1}, k.second}};
        p.data = zelto::NumericData(std::vector<float>{0, 1});
        std::string message;
        try {
            BitmapLayer layer(zelto::ViewParams{}, p);
        } catch (const zelto::Error& e) {
            message = e.what();
        }
        EXPECT_EQ(message, k.message);
    }
}

TEST(BitmapLayerRaster, EveryNumericTypeIsWindowedFromItsFullValue) {
    // One channel, window [0, 1e10]: 64-bit values beyond 32 bits keep their magnitude.
    BitmapLayerParams p;
    p.shape = {1, 1, 2};
    p.channel_settings = {{{0.0f, 1e10f}, {1.0f, 1.0f, 1.0f}}};
    p.data = zelto::NumericData(std::vector<std::uint64_t>{5000000000ull, 10000000000ull});
    const zelto::Bytes raster = BitmapLayer(zelto::ViewParams{}, p).rasterize();
    // 5e9 is half of the window, and 0.5 * 255 = 127.5 comes out as 128; 1e10 is the upper end and
    // gives 255. The fourth byte of each pixel is the opaque alpha.
    EXPECT_EQ(raster, (zelto::Bytes{128, 128, 128, 255, 255, 255, 255, 255}));

    // These magnitudes don't fit in a float. They must still clamp to the ends of the window, 255
    // and 0, with the shape and channel settings kept from above.
    p.data = zelto::NumericData(std::vector<double>{1e300, -1e300});
    EXPECT_EQ(BitmapLayer(zelto::ViewParams{}, p).rasterize(), (zelto::Bytes{255, 255, 255, 255, 0, 0, 0, 255}));
}

}  // namespace

namespace {

using zelto::DataCoord;
using zelto::DataCoordThreeD;
using zelto::DataCoordTwoD;

// A 4 x 3 image (img_w 4, img_h 3), one channel, element value = its flat index.
BitmapLayerParams four_by_three() {
    // The tests take this as a base and change one property on their own copy. The id must stay
    // "img", because picked() checks it in every answer.
    BitmapLayerParams p;
    p.layer_id = "img";
    p.shape = {1, 3, 4};
    p.channel_settings = {{{0, 11}, {1, 1, 1}}};
    std::vector<float> values(12);
    for (int i = 0; i < 12; ++i) values[i] = float(i);
    p.data = zelto::NumericData(values);
    return p;
}

// A view of 256 x 256 pixels that shows data [0, 256] on both axes: a
// screen point is its data point, exactly.
zelto::ViewParams pixel_view() {
    zelto::ViewParams v;
    v.width = 256;
    v.height = 256;
    const float s = 1.0f / 256.0f;
    // The last four entries hold the translation. Applied to 2d - 1 for a data value d, the matrix
    // gives s(2d - 1) + s - 1 = 2d / 256 - 1, which runs from -1 at d = 0 to 1 at d = 256. As s is
    // a power of two, scaling by it adds no rounding.
    v.camera_view = zelto::Mat4f{s, 0, 0, 0, 0, s, 0, 0, 0, 0, 1, 0, s - 1.0f, s - 1.0f, 0, 1};
    return v;
}

// "column,row" of the answer, or "none"; picked at the screen point of the
// data point.
std::string picked(const BitmapLayerParams& p, std::optional<DataCoord> at) {
    BitmapLayer layer(pixel_view(), p);
    // Null both for a missing data point and for a three-dimensional one; the pick is then made at
    // screen point (0, 0).
    const auto* d2 = at ? std::get_if<DataCoordTwoD>(&*at) : nullptr;
    const auto r = layer.pick(d2 ? d2->x : 0.0f, d2 ? d2->y : 0.0f, at);
    if (!r) return "none";
    EXPECT_EQ(r->layer_id, "img");
    return r->info.at("x") + "," + r->info.at("y");
}

TEST(BitmapLayerPick, FindsThePixelUnderADataPoint) {
    const BitmapLayerParams p = four_by_three();
    struct Case {
        float x, y;
        const char* expected;
    };
    // Columns count from the left and rows from the top, while data y grows upwards: y = 2.9 lies
    // 0.1 below the top edge at 3 and is in row 0. Points exactly on the outer edges still belong
    // to the image, so x = 4 falls in column 3 and y = 0 in row 2. Just past an edge there is no
    // answer.
    const Case cases[] = {
        {0.5f, 2.9f, "0,0"},   {3.99f, 0.01f, "3,2"}, {4.0f, 3.0f, "3,0"}, {0.0f, 0.0f, "0,2"},
        {4.01f, 1.0f, "none"}, {-0.01f, 1.0f, "none"}, {1.0f, 3.01f, "none"}, {1.0f, -0.01f, "none"},
    };
    for (const Case& k : cases) EXPECT_EQ(picked(p, DataCoord(DataCoordTwoD{k.x, k.y})), k.expected) << k.x << "," << k.y;
}

TEST(BitmapLayerPick, PlacesTheImageLikeTheDrawing) {
    BitmapLayerParams offset = four_by_three();
    offset.pixel_offset = std::pair<std::uint32_t, std::uint32_t>(100, 200);
    // Taking off the offset leaves (0.5, 0.5), the bottom left pixel.
    EXPECT_EQ(picked(offset, DataCoordTwoD{100.5f, 200.5f}), "0,2");

    BitmapLayerParams scaled = four_by_three();
    scaled.model_matrix = zelto::Mat4f{2, 0, 0, 0, 0, 2, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    // Undoing the scale of 2 gives (0.75, 0.75), still the bottom left pixel; without the matrix
    // the same point would be in column 1, row 1.
    EXPECT_EQ(picked(scaled, DataCoordTwoD{1.5f, 1.5f}), "0,2");

    BitmapLayerParams singular = four_by_three();
    // A matrix without an inverse can't take the point back to the image, so the pick has no
    // answer.
    singular.model_matrix = zelto::Mat4f{};
    EXPECT_EQ(picked(singular, DataCoordTwoD{0.5f, 0.5f}), "none");
}

TEST(BitmapLayerPick, AnswersOnlyDataPointsOfDataUnitLayers) {
    const BitmapLayerParams p = four_by_three();
    // Screen point (0, 0) is on the corner of the image, so "none" shows that the layer doesn't
    // fall back on the screen position when the data point is missing.
    EXPECT_EQ(picked(p, std::nullopt), "none");
    EXPECT_EQ(picked(p, DataCoord(DataCoordThreeD{0.5f, 0.5f, 0.0f})), "none");
    for (auto units : {zelto::UnitsMode::Pixels, zelto::UnitsMode::Normalized}) {
        BitmapLayerParams q = p;
        q.data_unit_mode_x = units;
        EXPECT_EQ(picked(q, DataCoordTwoD{0.5f, 0.5f}), "none");
        // Starts again from p so that only the y axis has the other units. With the default units
        // (0.5, 0.5) would hit the image, so either axis alone is enough to stop the pick.
        q = p;
        q.data_unit_mode_y = units;
        EXPECT_EQ(picked(q, DataCoordTwoD{0.5f, 0.5f}), "none");
    }
}

TEST(BitmapLayerPick, ReportsEveryChannelAtThePixel) {
    // YXC, 2 x 2 pixels, three channels; pixel (column 1, row 0) holds 0.5, 1e-7, -inf.
    BitmapLayerParams p;
    p.layer_id = "img";
    p.dimension_order = DimensionOrder::YXC;
    p.shape = {2, 2, 3};
    p.channel_settings = {{{0, 1}, {1, 0, 0}}, {{0, 1}, {0, 1, 0}}, {{0, 1}, {0, 0, 1}}};
    std::vector<double> values(12, 0.0);
    // The strides of {2, 2, 3} are 6, 3 and 1, so row 0, column 1 starts at element 3 and its
    // channels lie side by side at 3, 4 and 5.
    values[3] = 0.5;
    values[4] = 1e-7;
    values[5] = -std::numeric_limits<double>::infinity();
    p.data = zelto::NumericData(values);
    BitmapLayer layer(pixel_view(), p);
    // Column 1 comes from x = 1.5, and row 0 from y = 1.5 in an image two rows high.
    const auto r = layer.pick(1.5f, 1.5f, DataCoord(DataCoordTwoD{1.5f, 1.5f}));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->info.size(), 5u);
    EXPECT_EQ(r->info.at("x"), "1");
    EXPECT_EQ(r->info.at("y"), "0");
    EXPECT_EQ(r->info.at("channel_0"), "0.5");
    // Small values are written out in full, without an exponent.
    EXPECT_EQ(r->info.at("channel_1"), "0.0000001");
    EXPECT_EQ(r->info.at("channel_2"), "-inf");
}

}  // namespace
