// The bitmask layer: segmentation label masks.  A three-axis integer array
// (axes X, Y and C, stored in any DimensionOrder) holds object labels: 0 is
// no object, label k >= 1 is object k, whose per-object values (colours,
// opacities, widths, criteria codes and values) sit at index k - 1.  Every
// channel (plane along C) has its own fill and outline rules.
//
// On the GPU the mask is one quad whose fragment shader loops over the
// channels; each channel's encodings are turned into generated WGSL getters
// and dispatchers (see bitmask_layer::plan_channel).  In SVG the same rules
// run on the CPU into an RGBA raster embedded as a PNG data URL.  Picks
// answer the label texel under a data point.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "zelto_core/common.hpp"
#include "zelto_core/json_reader.hpp"
#include "zelto_core/layers/bitmap_layer.hpp"
#include "zelto_core/numeric_data.hpp"
#include "zelto_core/param_types.hpp"
#include "zelto_core/params.hpp"
#include "zelto_core/params_encodings.hpp"
#include "zelto_core/render_traits.hpp"
#include "zelto_core/shader_modules.hpp"
#include "zelto_core/uniform_block.hpp"
#include "zelto_core/view_params.hpp"

namespace zelto::layers {

// How one channel of a mask draws its objects.
struct BitmaskChannelSettings {
    bool stroked = false;
    bool filled = true;
    // Null in the JSON gives no encoding; a left-out key gives these defaults.
    std::optional<ColorMode> stroke_color = ColorMode{ColorMode::Value(Rgb{0, 0, 0})};
    std::optional<SizeMode> stroke_width = SizeMode{SizeMode::Value(1.0f)};
    std::optional<OpacityMode> stroke_opacity = OpacityMode{OpacityMode::Value(1.0f)};
    std::optional<ColorMode> fill_color = ColorMode{ColorMode::Value(Rgb{0, 0, 0})};
    std::optional<OpacityMode> fill_opacity = OpacityMode{OpacityMode::Value(1.0f)};
    std::vector<EmphasisCriteria> selection_criteria;
    std::vector<EmphasisCriteria> filtering_criteria;
    // Overrides for objects that pass the filter but not the selection.
    std::optional<Rgb> background_fill_color;
    std::optional<Rgb> background_stroke_color;
    std::optional<float> background_fill_opacity;
    std::optional<float> background_stroke_opacity;
    std::optional<float> background_stroke_width;
    bool enable_background_fill_color = true;
    bool enable_background_stroke_color = true;
    bool enable_background_fill_opacity = false;
    bool enable_background_stroke_opacity = false;
    bool enable_background_stroke_width = false;
};

constexpr auto json_record(json::tag<BitmaskChannelSettings>) {
    using T = BitmaskChannelSettings;
    using json::field_or_default;
    return json::record<T>(
        "BitmaskChannelSettings", field_or_default("stroked", &T::stroked), field_or_default("filled", &T::filled),
        field_or_default("stroke_color", &T::stroke_color), field_or_default("stroke_width", &T::stroke_width),
        field_or_default("stroke_opacity", &T::stroke_opacity), field_or_default("fill_color", &T::fill_color),
        field_or_default("fill_opacity", &T::fill_opacity),
        field_or_default("selection_criteria", &T::selection_criteria),
        field_or_default("filtering_criteria", &T::filtering_criteria),
        field_or_default("background_fill_color", &T::background_fill_color),
        field_or_default("background_stroke_color", &T::background_stroke_color),
        field_or_default("background_fill_opacity", &T::background_fill_opacity),
        field_or_default("background_stroke_opacity", &T::background_stroke_opacity),
        field_or_default("background_stroke_width", &T::background_stroke_width),
        field_or_default("enable_background_fill_color", &T::enable_background_fill_color),
        field_or_default("enable_background_stroke_color", &T::enable_background_stroke_color),
        field_or_default("enable_background_fill_opacity", &T::enable_background_fill_opacity),
        field_or_default("enable_background_stroke_opacity", &T::enable_background_stroke_opacity),
        field_or_default("enable_background_stroke_width", &T::enable_background_stroke_width));
}

struct BitmaskLayerParams {
    std::string layer_id;
    std::optional<MarginParams> bounds;
    UnitsMode data_unit_mode_x = UnitsMode::Data;
    UnitsMode data_unit_mode_y = UnitsMode::Data;
    // Unit of the channels' stroke widths.
    UnitsMode stroke_width_unit_mode = UnitsMode::Pixels;
    // Lower-left corner of the mask in mask pixels, before the model matrix.
    std::optional<std::pair<std::uint32_t, std::uint32_t>> pixel_offset;
    std::optional<Mat4f> model_matrix;
    DimensionOrder dimension_order = DimensionOrder::CYX;
    std::vector<std::uint32_t> shape;
    std::vector<BitmaskChannelSettings> channel_settings;
    float opacity = 1.0f;
    NumericData data = NumericData(std::vector<std::uint8_t>{});
};

constexpr auto json_record(json::tag<BitmaskLayerParams>) {
    using T = BitmaskLayerParams;
    using json::field_or_default;
    return json::record<T>(
        "BitmaskLayerParams", field_or_default("layer_id", &T::layer_id), field_or_default("bounds", &T::bounds),
        field_or_default("data_unit_mode_x", &T::data_unit_mode_x),
        field_or_default("data_unit_mode_y", &T::data_unit_mode_y),
        field_or_default("stroke_width_unit_mode", &T::stroke_width_unit_mode),
        field_or_default("pixel_offset", &T::pixel_offset), field_or_default("model_matrix", &T::model_matrix),
        field_or_default("dimension_order", &T::dimension_order), field_or_default("shape", &T::shape),
        field_or_default("channel_settings", &T::channel_settings), field_or_default("opacity", &T::opacity),
        field_or_default("data", &T::data));
}

}  // namespace zelto::layers

// The file names of the per-channel and dispatcher WGSL templates of the mask
// shader.
namespace zelto::shader_modules::bitmask_channel {

inline constexpr std::string_view CHANNEL_COLOR_UNIFORM = "bitmask_channel_color_uniform.wgsl";
inline constexpr std::string_view CHANNEL_COLOR_INSTANCED_RGB = "bitmask_channel_color_instanced_rgb.wgsl";
inline constexpr std::string_view CHANNEL_COLOR_INSTANCED_RGB_INTERLEAVED =
    "bitmask_channel_color_instanced_rgb_interleaved.wgsl";
inline constexpr std::string_view CHANNEL_COLOR_CATEGORICAL = "bitmask_channel_color_categorical.wgsl";
inline constexpr std::string_view CHANNEL_COLOR_QUANTITATIVE = "bitmask_channel_color_quantitative.wgsl";
inline constexpr std::string_view CHANNEL_SCALAR_UNIFORM = "bitmask_channel_scalar_uniform.wgsl";
inline constexpr std::string_view CHANNEL_SCALAR_INSTANCED = "bitmask_channel_scalar_instanced.wgsl";
inline constexpr std::string_view CHANNEL_COLOR_DISPATCH = "bitmask_channel_color_dispatch.wgsl";
inline constexpr std::string_view CHANNEL_SCALAR_DISPATCH = "bitmask_channel_scalar_dispatch.wgsl";
inline constexpr std::string_view CHANNEL_BOOL_DISPATCH = "bitmask_channel_bool_dispatch.wgsl";

}  // namespace zelto::shader_modules::bitmask_channel

namespace zelto::layers {

namespace bitmask_layer {

// The uniform numbers of one colour property of a channel.
struct ChannelColorValues {
    std::uint32_t mode = 0;  // ColorMode::shader_mode(); 0 without an encoding
    std::array<float, 4> static_color{0.0f, 0.0f, 0.0f, 1.0f};
    std::uint32_t reverse = 0;
    std::array<float, 2> domain{0.0f, 1.0f};
};

// A texture a channel binds: a per-object column or a palette.
struct ChannelUpload {
    const NumericData* column = nullptr;         // a data texture of this column, or
    std::vector<std::array<float, 4>> palette;  // a palette texture of these colours
    std::string label;
};

// Everything of a channel's preparation but the GPU objects.
struct ChannelPlan {
    ChannelColorValues fill_color;
    ChannelColorValues stroke_color;
    float fill_opacity = 1.0f;
    float stroke_opacity = 1.0f;
    float stroke_width = 1.0f;
    std::string wgsl;                    // seven functions, joined with "\n"
    std::vector<ChannelUpload> uploads;  // in binding order
    std::uint32_t first_binding = 0;
    // The quantitative colormaps the getters call.
    std::vector<QuantitativeColormap> colormaps;
};

// Plans channel c from `next_binding` on and advances it past its textures.
ChannelPlan plan_channel(std::uint32_t c, const BitmaskChannelSettings& settings, std::uint32_t& next_binding);

// A channel's plan with its textures made.
struct PreparedChannel {
    ChannelPlan plan;
    std::vector<PreparedColorTexture> textures;  // in binding order
};
PreparedChannel prepare_channel(WGPUDevice device, WGPUQueue queue, std::uint32_t c,
                                const BitmaskChannelSettings& settings, std::uint32_t& next_binding);

// A template with {{stroke_or_fill_property}} and then {{c_idx}} filled.
std::string prepare_channel_color(std::string_view tmpl, std::string_view property, std::uint32_t c);
std::string prepare_channel_scalar(std::string_view tmpl, std::string_view property, std::uint32_t c);

// An n x 1 RGBA32Float texture of the colours (one black texel when empty).
gpu::TextureView create_channel_palette_texture(WGPUDevice device, WGPUQueue queue,
                                                const std::vector<std::array<float, 4>>& colors,
                                                std::string_view label);

// A dispatcher: one switch case per channel calling that channel's getter.
std::string channel_dispatch(std::string_view tmpl, std::string_view property, std::uint32_t num_channels);

// The three generated texts of a layer from its channels' plans.
std::string colormap_functions(const std::vector<const ChannelPlan*>& plans);
std::string channel_functions(const std::vector<const ChannelPlan*>& plans);
std::string channel_dispatchers(std::uint32_t num_channels);

// The mask as the SVG output embeds it.
// The texels [col, col + cols) x [row, row + rows) of a mask (rows from
// the top).
struct TexelRange {
    std::uint32_t col = 0, row = 0, cols = 0, rows = 0;
};

struct MaskRaster {
    std::uint32_t width = 0;   // d x the range's cols
    std::uint32_t height = 0;  // d x the range's rows
    std::uint32_t factor = 1;  // d
    Bytes rgba;
};

}  // namespace bitmask_layer

// The storage block of bitmask_layer.wgsl: the layer's uniforms, then one
// record per channel.
inline constexpr UniformField kBitmaskChannelUniformFields[] = {
    {"fill_color_mode", WgslType::u32, 0},
    {"fill_color_static", WgslType::vec4f, 16},
    {"fill_color_reverse", WgslType::u32, 32},
    {"fill_color_domain", WgslType::vec2f, 40},
    {"stroke_color_mode", WgslType::u32, 48},
    {"stroke_color_static", WgslType::vec4f, 64},
    {"stroke_color_reverse", WgslType::u32, 80},
    {"stroke_color_domain", WgslType::vec2f, 88},
    {"fill_opacity", WgslType::f32, 96},
    {"stroke_opacity", WgslType::f32, 100},
    {"stroke_width", WgslType::f32, 104},
    {"filled", WgslType::u32, 108},
    {"stroked", WgslType::u32, 112},
    {"background_fill_color", WgslType::vec4f, 128},
    {"background_stroke_color", WgslType::vec4f, 144},
    {"background_fill_opacity", WgslType::f32, 160},
    {"background_stroke_opacity", WgslType::f32, 164},
    {"background_stroke_width", WgslType::f32, 168},
    {"enable_background_fill_color", WgslType::u32, 172},
    {"enable_background_stroke_color", WgslType::u32, 176},
    {"enable_background_fill_opacity", WgslType::u32, 180},
    {"enable_background_stroke_opacity", WgslType::u32, 184},
    {"enable_background_stroke_width", WgslType::u32, 188},
};
inline constexpr UniformBlock kBitmaskChannelUniforms{"BitmaskChannel", kBitmaskChannelUniformFields, 192};
inline constexpr UniformField kBitmaskLayerUniformFields[] = {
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
    {"stroke_width_unit_mode", WgslType::u32, 180},
    {"x_stride", WgslType::u32, 184},
    {"y_stride", WgslType::u32, 188},
    {"c_stride", WgslType::u32, 192},
    {"num_channels", WgslType::u32, 196},
    {"cut_count", WgslType::u32, 200},
    {"texel_base", WgslType::vec2f, 208},
    {"cut_a", WgslType::mat4x4f, 224},
    {"cut_b", WgslType::mat4x4f, 288},
    {"channels", WgslType::runtime_array, 352, &kBitmaskChannelUniforms},
};
inline constexpr UniformBlock kBitmaskLayerUniforms{"BitmaskLayerUniforms", kBitmaskLayerUniformFields, 352};

class BitmaskLayer final : public PreparedAndDraw {
public:
    // Checks the shape, the data length, the channels and the stroke-width
    // unit; throws zelto::Error with the message of the first failed check.
    BitmaskLayer(ViewParams view, BitmaskLayerParams params);

    const ViewParams& view() const { return view_; }
    const BitmaskLayerParams& params() const { return params_; }

    // The CPU rasterisation of the SVG output over the mask's texels in
    // `range` (supersampled when outlines need it, as far as the range
    // leaves room for).
    bitmask_layer::MaskRaster rasterize(const bitmask_layer::TexelRange& range) const;

    Task<PrepareResult> prepare(const gpu::GpuContext* gpu) override;
    Task<void> draw_svg(two::svg::SvgContext& svg) override;
    // The same as one tile of an image whose area is larger than the output:
    // with `cut_near`, cut to the part the output shows wherever that writes
    // less (far_geometry::svg_far_image).
    Task<void> draw_tile_svg(two::svg::SvgContext& svg, bool cut_near);
    Task<void> draw_gpu(const gpu::GpuContext& gpu, WGPURenderPassEncoder pass) override;
    std::optional<LayerPickingResult> pick(float screen_x, float screen_y,
                                           const std::optional<DataCoord>& data_coord) override;

    // What the tiles of one image share in one draw, since they have the same
    // channel settings: the channels' textures and the shader (made for one
    // mask format).  The first tile drawn fills it.
    struct TileShare {
        std::optional<std::vector<bitmask_layer::PreparedChannel>> channels;
        std::optional<DataTextureFormat> format;
        std::string source;
    };
    // The draw of this layer as one tile of a larger image: only its mask,
    // uniforms and bind group are its own.
    void draw_tile(const gpu::GpuContext& gpu, WGPURenderPassEncoder pass, TileShare& share) const {
        record_draw(gpu, pass, share);
    }

private:
    void record_draw(const gpu::GpuContext& gpu, WGPURenderPassEncoder pass, TileShare& share) const;
    void check_per_object_values() const;

    ViewParams view_;
    BitmaskLayerParams params_;
    // Where the layer's mask lands on every road, made once.
    far_geometry::Placement placement_;
};

// The registered factory: reads BitmaskLayerParams and builds the layer.
LayerBox make_bitmask_layer(Json params, const ViewParams& view);

}  // namespace zelto::layers
