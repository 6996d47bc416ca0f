// The outline of one curve: every flattened subpath as a polyline of constant
// width with round joins and round caps.  On the GPU one instanced strip per
// polyline segment; in SVG one path per subpath.  The whole curve is element
// 0 of every encoding.  Built by the curve layer.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "zelto_core/curve_and_polygon_utils.hpp"
#include "zelto_core/layers/triangulated_layer.hpp"
#include "zelto_core/render_traits.hpp"
#include "zelto_core/two/shapes.hpp"

namespace zelto::layers {

struct StrokedCurveLayerParams {
    std::string layer_id;
    std::optional<MarginParams> bounds;
    UnitsMode data_unit_mode_x = UnitsMode::Data;
    UnitsMode data_unit_mode_y = UnitsMode::Data;
    UnitsMode stroke_width_unit_mode = UnitsMode::Pixels;
    std::optional<Mat4f> model_matrix;
    PathCommands commands;
    std::uint32_t subdivisions = 32;  // the draws use at least 1
    std::optional<ColorMode> stroke_color;
    std::optional<SizeMode> stroke_width;
    std::optional<OpacityMode> stroke_opacity;
    std::vector<EmphasisCriteria> selection_criteria;
    std::vector<EmphasisCriteria> filtering_criteria;
    std::optional<Rgb8> background_stroke_color;
    std::optional<float> background_stroke_opacity;
    std::optional<float> background_stroke_width;
    bool enable_background_stroke_color = true;
    bool enable_background_stroke_opacity = false;
    bool enable_background_stroke_width = false;
};

// One polyline segment on the GPU: the polyline's first and last point in the
// points buffer and the segment's index within it.  12 bytes.
struct CurveSegmentEntry {
    std::uint32_t poly_start = 0;
    std::uint32_t poly_end = 0;
    std::uint32_t local_b = 0;
    bool operator==(const CurveSegmentEntry&) const = default;
};

inline constexpr std::size_t kStrokedCurveUniformsSize = kStrokedLayerUniforms.size;

class StrokedCurveLayer {
public:
    // Converts the commands into subpaths and flattens each.  Fails
    // (zelto::Error) only for a curve too large to flatten.
    StrokedCurveLayer(ViewParams view, StrokedCurveLayerParams params);

    Task<void> draw_gpu(const GpuContext& gpu, WGPURenderPassEncoder pass);
    Task<void> draw_svg(two::svg::SvgContext& svg);

    two::TwoElement svg_group() const;

    // The points of every polyline of at least two points, and their segments.
    struct GpuGeometry {
        std::vector<float> points;  // x, y per point
        std::vector<CurveSegmentEntry> segments;
    };
    static GpuGeometry gpu_geometry(const std::vector<Polyline>& polylines);

    using ModuleUniforms = StrokedModuleUniforms;
    std::array<std::uint8_t, kStrokedCurveUniformsSize> uniform_bytes(const ModuleUniforms& modules) const;

    static std::string shader_source(const std::array<std::string_view, 5>& modules);

    const StrokedCurveLayerParams& params() const { return params_; }
    const std::vector<Subpath>& subpaths() const { return subpaths_; }
    const std::vector<Polyline>& polylines() const { return polylines_; }

private:
    void record_draw(const GpuContext& gpu, WGPURenderPassEncoder pass) const;

    ViewParams view_;
    StrokedCurveLayerParams params_;
    std::vector<Subpath> subpaths_;
    std::vector<Polyline> polylines_;
};

}  // namespace zelto::layers
