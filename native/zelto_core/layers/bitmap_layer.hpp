// The bitmap layer: one multichannel 2-D image held flat in a NumericData,
// each channel windowed to 0..1, tinted with its colour and added up.
//
// On the GPU the image is one quad whose fragment shader reads the elements
// through the axis strides; in SVG it is rasterised on the CPU, one output
// pixel per image pixel, and embedded as a PNG data URL.  Picks answer the
// image pixel under a data point.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zelto_core/common.hpp"
#include "zelto_core/json_reader.hpp"
#include "zelto_core/layers/far_geometry.hpp"
#include "zelto_core/layers/layer_common.hpp"
#include "zelto_core/numeric_data.hpp"
#include "zelto_core/param_types.hpp"
#include "zelto_core/params.hpp"
#include "zelto_core/render_traits.hpp"
#include "zelto_core/uniform_block.hpp"
#include "zelto_core/view_params.hpp"

namespace zelto::layers {

// Storage order of a three-axis image: C channels, Y rows, X columns; the
// first letter is the slowest-varying axis of the flat array.
enum class DimensionOrder : std::uint8_t { CXY = 0, CYX = 1, XCY = 2, XYC = 3, YCX = 4, YXC = 5 };

constexpr auto json_enum(json::tag<DimensionOrder>) {
    return json::enumeration<DimensionOrder>("DimensionOrder", {{"CXY", DimensionOrder::CXY},
                                                                {"CYX", DimensionOrder::CYX},
                                                                {"XCY", DimensionOrder::XCY},
                                                                {"XYC", DimensionOrder::XYC},
                                                                {"YCX", DimensionOrder::YCX},
                                                                {"YXC", DimensionOrder::YXC}});
}

// "CYX" and so on.
std::string_view dimension_order_name(DimensionOrder order);

// The axis position (0, 1 or 2) of the channel axis C.
std::size_t channel_dim_index(DimensionOrder order);

// One channel's contrast window [min, max] in data units and its colour as
// fractions 0..1.
struct ChannelSettings {
    std::array<float, 2> window{};
    std::array<float, 3> color{};
};

constexpr auto json_record(json::tag<ChannelSettings>) {
    using T = ChannelSettings;
    return json::record<T>("ChannelSettings", json::field("window", &T::window), json::field("color", &T::color));
}

struct BitmapLayerParams {
    std::string layer_id;
    std::optional<MarginParams> bounds;
    UnitsMode data_unit_mode_x = UnitsMode::Data;
    UnitsMode data_unit_mode_y = UnitsMode::Data;
    // Lower-left corner of the image in image pixels, before the model matrix.
    std::optional<std::pair<std::uint32_t, std::uint32_t>> pixel_offset;
    std::optional<Mat4f> model_matrix;
    DimensionOrder dimension_order = DimensionOrder::CYX;
    // Axis sizes in the order of the letters of dimension_order.
    std::vector<std::uint32_t> shape;
    std::vector<ChannelSettings> channel_settings;
    float opacity = 1.0f;
    NumericData data = NumericData(std::vector<std::uint8_t>{});
};

constexpr auto json_record(json::tag<BitmapLayerParams>) {
    using T = BitmapLayerParams;
    return json::record<T>(
        "BitmapLayerParams", json::field_or_default("layer_id", &T::layer_id),
        json::field_or_default("bounds", &T::bounds), json::field_or_default("data_unit_mode_x", &T::data_unit_mode_x),
        json::field_or_default("data_unit_mode_y", &T::data_unit_mode_y),
        json::field_or_default("pixel_offset", &T::pixel_offset),
        json::field_or_default("model_matrix", &T::model_matrix),
        json::field_or_default("dimension_order", &T::dimension_order), json::field_or_default("shape", &T::shape),
        json::field_or_default("channel_settings", &T::channel_settings),
        json::field_or_default("opacity", &T::opacity), json::field_or_default("data", &T::data));
}

namespace bitmap_layer {

struct Axis {
    std::uint32_t index = 0;  // position in shape
    std::uint32_t size = 0;
};

// The three axes of a shape under an order.  Throws "dimension_order {}
// length (3) must match shape length ({})" unless shape has three entries.
struct Dimensions {
    Axis x;
    Axis y;
    Axis c;
};
Dimensions parse_dimensions(DimensionOrder order, const std::vector<std::uint32_t>& shape);

// Row-major strides of a shape (32-bit, wrapping).
std::vector<std::uint32_t> compute_strides(const std::vector<std::uint32_t>& shape);

// What drawing and picking derive from the parameters of a built layer.
struct ImageGeometry {
    std::uint32_t img_w = 0;
    std::uint32_t img_h = 0;
    std::uint32_t x_stride = 0;
    std::uint32_t y_stride = 0;
    std::uint32_t c_stride = 0;
};
ImageGeometry image_geometry(const BitmapLayerParams& params);

// Where the element at (column, row, channel) lies in an image's flat data of
// `len` elements: the strides are summed in 64 bits, so no product wraps, and
// an index at or beyond `len` is absent.  The bitmap and bitmask layers draw
// and pick through it.
inline std::optional<std::size_t> element_index(const ImageGeometry& g, std::uint32_t column, std::uint32_t row,
                                                std::uint32_t channel, std::size_t len) {
    // Each product of two 32-bit values fits in 64 bits; only the sums can overflow.
    std::uint64_t at = std::uint64_t(column) * g.x_stride;
    if (__builtin_add_overflow(at, std::uint64_t(row) * g.y_stride, &at) ||
        __builtin_add_overflow(at, std::uint64_t(channel) * g.c_stride, &at) || at >= len)
        return std::nullopt;
    return static_cast<std::size_t>(at);
}

// The image's lower-left corner in layer units before the model matrix: the
// pixel offset, exactly.  The raster, the SVG and picks place the image from
// it through the view's data chain.
using PixelOffset = std::optional<std::pair<std::uint32_t, std::uint32_t>>;
inline std::array<double, 2> image_origin(const PixelOffset& offset) {
    return offset ? std::array<double, 2>{double(offset->first), double(offset->second)} : std::array<double, 2>{};
}

// The image's quad as the vertex stage draws it.  No corners: as placed by
// the camera and model matrix it is given.  Else the part of the quad near
// the view, a convex polygon (at most eight corners), each its NDC position
// placed in f64 by the layer's placement and its texel coordinates
// counted from `texel_base`, the texel edge nearest to the view's centre:
// so for an image reaching far beyond the view, and for every image where
// the chain would lose the view in f32 (the placement is relative), so
// that the texel edges land where the chain puts them.  `empty`: nothing
// of it is near the view.
struct ImageCut {
    std::vector<std::array<float, 4>> corners;
    std::array<float, 2> texel_base{0.0f, 0.0f};
    bool empty = false;
    // Whether the corners lie in the NDC of the draw's viewport (the area
    // larger than a viewport, DrawArea::moved): the draw then moves them no
    // more.
    bool moved = false;

    DrawArea in_viewport(DrawArea area) const {
        if (moved) area.ndc_map = {1.0f, 1.0f, 0.0f, 0.0f};
        return area;
    }
};
ImageCut image_cut(const far_geometry::Placement& placement, const PixelOffset& offset, const ImageGeometry& g,
                   const DrawArea& area);

// Writes the cut's uniforms (cut_count, texel_base, cut_a, cut_b) of the
// bitmap or bitmask layer's block.
template <class Writer>
void write_cut(Writer& u, const ImageCut& cut) {
    u.u32("cut_count", static_cast<std::uint32_t>(cut.corners.size()));
    u.vec2("texel_base", cut.texel_base[0], cut.texel_base[1]);
    std::array<float, 16> columns[2]{};
    for (std::size_t k = 0; k < cut.corners.size(); ++k)
        std::copy(cut.corners[k].begin(), cut.corners[k].end(), columns[k / 4].begin() + 4 * (k % 4));
    u.mat4("cut_a", columns[0]);
    u.mat4("cut_b", columns[1]);
}

// The texel (column, and row from the top) a pick at the screen point
// answers: the one the raster shows there, the point taken in f64 through
// the layer's placement (far_geometry::Placement::pick).  Texels own
// their lower edges; the far edges belong to the last column and row 0.
// Absent off the image, without a 2-D data coordinate or where the chain
// cannot be undone.
struct Texel {
    std::uint32_t column = 0;
    std::uint32_t row = 0;
};
std::optional<Texel> picked_texel(const far_geometry::Placement& placement, float screen_x, float screen_y,
                                  const std::optional<DataCoord>& data_coord, const PixelOffset& offset,
                                  const ImageGeometry& g);

// Checks the image parameters the bitmap and bitmask layers share: a shape of
// three axes, no more elements than 32-bit indexes reach, data filling the
// shape, and one channel setting per C index.  `layer` names the layer in the
// message on too many elements ("bitmap layer", "bitmask layer").  Throws
// zelto::Error with the message of the first failed check.
void check_image_params(std::string_view layer, DimensionOrder order, const std::vector<std::uint32_t>& shape,
                        std::size_t data_len, std::size_t channel_count);

}  // namespace bitmap_layer

// The storage block of bitmap_layer.wgsl: the layer's uniforms, then one
// record per channel.
inline constexpr UniformField kBitmapChannelUniformFields[] = {
    {"window", WgslType::vec2f, 0},
    {"color", WgslType::vec3f, 16},
};
inline constexpr UniformBlock kBitmapChannelUniforms{"BitmapChannel", kBitmapChannelUniformFields, 32};
inline constexpr UniformField kBitmapLayerUniformFields[] = {
    {"layer_size", WgslType::vec2f, 0},
    {"camera_view", WgslType::mat4x4f, 16},
    {"data_unit_mode_x", WgslType::u32, 80},
    {"data_unit_mode_y", WgslType::u32, 84},
    {"aspect_ratio_mode", WgslType::u32, 88},
    {"aspect_ratio_alignment_mode", WgslType::u32, 92},
    {"img_size", WgslType::vec2f, 96},
    {"pixel_offset", WgslType::vec2f, 104},
    {"model_matrix", WgslType::mat4x4f, 112},
    {"opacity", WgslType::f32, 176},
    {"x_stride", WgslType::u32, 180},
    {"y_stride", WgslType::u32, 184},
    {"c_stride", WgslType::u32, 188},
    {"num_channels", WgslType::u32, 192},
    {"cut_count", WgslType::u32, 196},
    {"texel_base", WgslType::vec2f, 200},
    {"cut_a", WgslType::mat4x4f, 208},
    {"cut_b", WgslType::mat4x4f, 272},
    {"channels", WgslType::runtime_array, 336, &kBitmapChannelUniforms},
};
inline constexpr UniformBlock kBitmapLayerUniforms{"BitmapLayerUniforms", kBitmapLayerUniformFields, 336};

class BitmapLayer final : public PreparedAndDraw {
public:
    // Checks the shape, the data length and the channels; throws zelto::Error
    // with the message of the first failed check.
    BitmapLayer(ViewParams view, BitmapLayerParams params);

    const ViewParams& view() const { return view_; }
    const BitmapLayerParams& params() const { return params_; }

    // The image as the SVG output embeds it: img_w x img_h pixels, rows from
    // the top, R, G, B, A bytes with A always 255.
    Bytes rasterize() const;

    Task<PrepareResult> prepare(const gpu::GpuContext* gpu) override;
    Task<void> draw_svg(two::svg::SvgContext& svg) override;
    // The same as one tile of an image whose area is larger than the output:
    // with `cut_near`, cut to the part the output shows wherever that writes
    // less (far_geometry::svg_far_image).
    Task<void> draw_tile_svg(two::svg::SvgContext& svg, bool cut_near);
    Task<void> draw_gpu(const gpu::GpuContext& gpu, WGPURenderPassEncoder pass) override;
    std::optional<LayerPickingResult> pick(float screen_x, float screen_y,
                                           const std::optional<DataCoord>& data_coord) override;


    // What the tiles of one image share in one draw: the shader, made for
    // one data format.  The first tile drawn fills it.
    struct TileShare {
        std::optional<DataTextureFormat> format;
        std::string source;
    };
    // The draw of this layer as one tile of a larger image: only its data
    // texture, uniforms and bind group are its own.
    void draw_tile(const gpu::GpuContext& gpu, WGPURenderPassEncoder pass, TileShare& share) const {
        record_draw(gpu, pass, share);
    }

private:
    void record_draw(const gpu::GpuContext& gpu, WGPURenderPassEncoder pass, TileShare& share) const;

    ViewParams view_;
    BitmapLayerParams params_;
    // Where the layer's image lands on every road, made once.
    far_geometry::Placement placement_;
};

// The registered factory: reads BitmapLayerParams and builds the layer.
LayerBox make_bitmap_layer(Json params, const ViewParams& view);

}  // namespace zelto::layers
