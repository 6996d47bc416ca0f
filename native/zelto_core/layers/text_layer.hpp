// The text layer: short texts (labels, titles, annotations), each anchored at
// one position, all in one face, size and rotation.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zelto_core/cache.hpp"
#include "zelto_core/json_reader.hpp"
#include "zelto_core/layers/far_geometry.hpp"
#include "zelto_core/numeric_data.hpp"
#include "zelto_core/param_types.hpp"
#include "zelto_core/params.hpp"
#include "zelto_core/params_encodings.hpp"
#include "zelto_core/render_traits.hpp"
#include "zelto_core/render_types.hpp"
#include "zelto_core/text_glyphs.hpp"
#include "zelto_core/two/shapes.hpp"
#include "zelto_core/uniform_block.hpp"
#include "zelto_core/view_params.hpp"

namespace zelto::layers {

// A shared, immutable list of texts: copies share the texts.
class SharedTexts {
public:
    SharedTexts() : texts_(empty()) {}
    explicit SharedTexts(std::vector<std::string> texts)
        : texts_(std::make_shared<const std::vector<std::string>>(std::move(texts))) {}
    // Shares the given list (an empty list when null).
    explicit SharedTexts(std::shared_ptr<const std::vector<std::string>> texts)
        : texts_(texts ? std::move(texts) : empty()) {}

    const std::vector<std::string>& get() const { return *texts_; }
    std::size_t size() const { return texts_->size(); }
    const std::string& operator[](std::size_t i) const { return (*texts_)[i]; }

private:
    static std::shared_ptr<const std::vector<std::string>> empty();
    std::shared_ptr<const std::vector<std::string>> texts_;
};

// The parameters of a text layer.  Every key may be left out; the member
// initialisers are the defaults.
struct TextLayerParams {
    std::string layer_id;
    std::optional<MarginParams> bounds;
    UnitsMode data_unit_mode_x = UnitsMode::Data;
    UnitsMode data_unit_mode_y = UnitsMode::Data;
    float text_size = 12.0f;
    UnitsMode text_size_unit_mode = UnitsMode::Pixels;
    TextAlignMode text_align_mode = TextAlignMode::Start;
    TextBaselineMode text_baseline_mode = TextBaselineMode::Alphabetic;
    std::optional<float> text_rotation;  // degrees, clockwise on screen
    std::optional<Mat4f> model_matrix;
    std::optional<std::string> font_family;
    FontWeight font_weight = FontWeight::Normal;
    FontStyle font_style = FontStyle::Normal;
    std::optional<ColorMode> fill_color;
    NumericData position_x;
    NumericData position_y;
    SharedTexts text_vec;
    std::vector<EmphasisCriteria> selection_criteria;
    std::vector<EmphasisCriteria> filtering_criteria;
    std::optional<std::array<std::uint8_t, 3>> background_fill_color;
    bool enable_background_fill_color = true;
};

constexpr auto json_record(json::tag<TextLayerParams>) {
    using T = TextLayerParams;
    using json::field_or_default;
    return json::record<T>(
        "TextLayerParams", field_or_default("layer_id", &T::layer_id), field_or_default("bounds", &T::bounds),
        field_or_default("data_unit_mode_x", &T::data_unit_mode_x),
        field_or_default("data_unit_mode_y", &T::data_unit_mode_y), field_or_default("text_size", &T::text_size),
        field_or_default("text_size_unit_mode", &T::text_size_unit_mode),
        field_or_default("text_align_mode", &T::text_align_mode),
        field_or_default("text_baseline_mode", &T::text_baseline_mode),
        field_or_default("text_rotation", &T::text_rotation), field_or_default("model_matrix", &T::model_matrix),
        field_or_default("font_family", &T::font_family), field_or_default("font_weight", &T::font_weight),
        field_or_default("font_style", &T::font_style), field_or_default("fill_color", &T::fill_color),
        field_or_default("position_x", &T::position_x), field_or_default("position_y", &T::position_y),
        field_or_default("text_vec", &T::text_vec), field_or_default("selection_criteria", &T::selection_criteria),
        field_or_default("filtering_criteria", &T::filtering_criteria),
        field_or_default("background_fill_color", &T::background_fill_color),
        field_or_default("enable_background_fill_color", &T::enable_background_fill_color));
}

// The uniform block of text_layer.wgsl.
inline constexpr UniformField kTextLayerUniformFields[] = {
    {"layer_size", WgslType::vec2f, 0},
    {"camera_view", WgslType::mat4x4f, 16},
    {"data_unit_mode_x", WgslType::u32, 80},
    {"data_unit_mode_y", WgslType::u32, 84},
    {"text_size", WgslType::f32, 88},
    {"text_size_unit_mode", WgslType::u32, 92},
    {"aspect_ratio_mode", WgslType::u32, 96},
    {"aspect_ratio_alignment_mode", WgslType::u32, 100},
    {"model_matrix", WgslType::mat4x4f, 112},
    {"text_rotation", WgslType::f32, 176},
    {"fill_color_mode", WgslType::u32, 180},
    {"fill_color", WgslType::vec4f, 192},
    {"fill_color_reverse", WgslType::u32, 208},
    {"fill_color_domain", WgslType::vec2f, 216},
    {"background_fill_color", WgslType::vec4f, 224},
    {"enable_background_fill_color", WgslType::u32, 240},
};
inline constexpr UniformBlock kTextLayerUniforms{"TextLayerUniforms", kTextLayerUniformFields, 256};
inline constexpr std::size_t kTextLayerUniformsSize = kTextLayerUniforms.size;

class TextLayer final : public PreparedAndDraw {
public:
    // Checks the parameters (unit modes, then lengths) and throws
    // zelto::Error with the first failure.
    TextLayer(ViewParams view, TextLayerParams params);

    Task<PrepareResult> prepare(const gpu::GpuContext* gpu) override;
    Task<void> draw_svg(two::svg::SvgContext& svg) override;
    Task<void> draw_gpu(const gpu::GpuContext& gpu, WGPURenderPassEncoder pass) override;
    std::optional<LayerPickingResult> pick(float screen_x, float screen_y,
                                           const std::optional<DataCoord>& data_coord) override;

    // The layer's SVG group: translated to the layer rectangle, clipped to it,
    // one text element per drawn text.
    two::TwoElement svg_group() const;

    // Elements 1-7 of the memo key of the prepared data (the font key follows).
    cache::MemoKey memo_key_prefix() const;

    const TextLayerParams& params() const { return params_; }
    const ViewParams& view() const { return view_; }
    const std::shared_ptr<const CachedInternalTextLayerData>& internal_data() const { return internal_data_; }

private:
    void record_draw(const gpu::GpuContext& gpu, WGPURenderPassEncoder pass) const;

    ViewParams view_;
    TextLayerParams params_;
    // Where the layer's elements land on every road, made once.
    far_geometry::Placement placement_;
    std::shared_ptr<const CachedInternalTextLayerData> internal_data_;
};

// Reads the parameters and builds the layer (the registry's factory).
LayerBox make_text_layer(Json params, const ViewParams& view);

}  // namespace zelto::layers

namespace zelto::json {

template <>
struct Reader<layers::SharedTexts> {
    static layers::SharedTexts read(const Json& v) {
        return layers::SharedTexts(json::read<std::vector<std::string>>(v));
    }
};

}  // namespace zelto::json
