// The 3-D scatter layer: one disc or square of fixed pixel radius for every
// element of three parallel position columns, seen through the call's camera
// with a fixed perspective projection.  It has no SVG form.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "zelto_core/json_reader.hpp"
#include "zelto_core/layers/point_layer.hpp"
#include "zelto_core/numeric_data.hpp"
#include "zelto_core/param_types.hpp"
#include "zelto_core/params_encodings.hpp"
#include "zelto_core/render_traits.hpp"
#include "zelto_core/render_types.hpp"
#include "zelto_core/uniform_block.hpp"
#include "zelto_core/view_params.hpp"

namespace zelto::layers {

// Every key may be left out; the member initialisers are the defaults.
struct Point3dLayerParams {
    std::string layer_id;
    std::optional<MarginParams> bounds;
    // Radius of every mark in output pixels (half the side of a square).
    float point_radius = 1.0f;
    PointShapeMode point_shape_mode = PointShapeMode::Circle;
    // Absent: black.
    std::optional<ColorMode> fill_color;
    NumericData position_x;
    NumericData position_y;
    NumericData position_z;
};

constexpr auto json_record(json::tag<Point3dLayerParams>) {
    using T = Point3dLayerParams;
    using json::field_or_default;
    return json::record<T>("Point3dLayerParams", field_or_default("layer_id", &T::layer_id),
                           field_or_default("bounds", &T::bounds), field_or_default("point_radius", &T::point_radius),
                           field_or_default("point_shape_mode", &T::point_shape_mode),
                           field_or_default("fill_color", &T::fill_color),
                           field_or_default("position_x", &T::position_x),
                           field_or_default("position_y", &T::position_y),
                           field_or_default("position_z", &T::position_z));
}

// Size of the uniform block `Point3dLayerUniforms`.
// The uniform block of point_3d_layer.wgsl.
inline constexpr UniformField kPoint3dLayerUniformFields[] = {
    {"layer_size", WgslType::vec2f, 0},
    {"camera_view", WgslType::mat4x4f, 16},
    {"point_radius", WgslType::f32, 80},
    {"point_shape_mode", WgslType::u32, 84},
    {"fill_color_mode", WgslType::u32, 88},
    {"fill_color", WgslType::vec4f, 96},
    {"fill_color_reverse", WgslType::u32, 112},
    {"fill_color_domain", WgslType::vec2f, 120},
};
inline constexpr UniformBlock kPoint3dLayerUniforms{"Point3dLayerUniforms", kPoint3dLayerUniformFields, 128};
inline constexpr std::size_t kPoint3dLayerUniformsSize = kPoint3dLayerUniforms.size;

class Point3dLayer final : public PreparedAndDraw {
public:
    // Checks the colour encoding's length, then position_y and position_z
    // against position_x; throws zelto::Error with the first failure.
    Point3dLayer(ViewParams view, Point3dLayerParams params);

    Task<PrepareResult> prepare(const gpu::GpuContext* gpu) override;
    // Draws nothing: the layer has no SVG form.
    Task<void> draw_svg(two::svg::SvgContext& svg) override;
    Task<void> draw_gpu(const gpu::GpuContext& gpu, WGPURenderPassEncoder pass) override;
    // The element nearest a three-dimensional data coordinate; nothing for a
    // two-dimensional one or none.
    std::optional<LayerPickingResult> pick(float screen_x, float screen_y,
                                           const std::optional<DataCoord>& data_coord) override;

    const Point3dLayerParams& params() const { return params_; }
    const ViewParams& view() const { return view_; }

private:
    void record_draw(const gpu::GpuContext& gpu, WGPURenderPassEncoder pass) const;

    ViewParams view_;
    Point3dLayerParams params_;
};

// Reads the parameters and builds the layer (the registry's factory).
LayerBox make_point_3d_layer(Json params, const ViewParams& view);

}  // namespace zelto::layers
