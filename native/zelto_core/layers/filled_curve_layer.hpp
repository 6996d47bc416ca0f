// The fill of one curve: every subpath filled by itself (no fill rule joins
// subpaths).  The GPU draw hands the curve's triangles to a triangulated
// layer; the SVG draw writes one filled path per subpath.  The whole curve is
// element 0 of every encoding.  Built by the curve layer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "zelto_core/curve_and_polygon_utils.hpp"
#include "zelto_core/layers/triangulated_layer.hpp"
#include "zelto_core/render_traits.hpp"
#include "zelto_core/two/shapes.hpp"

namespace zelto::layers {

struct FilledCurveLayerParams {
    std::string layer_id;
    std::optional<MarginParams> bounds;
    UnitsMode data_unit_mode_x = UnitsMode::Data;
    UnitsMode data_unit_mode_y = UnitsMode::Data;
    std::optional<Mat4f> model_matrix;
    PathCommands commands;
    std::uint32_t subdivisions = 32;  // the draws use at least 1
    std::optional<ColorMode> fill_color;
    std::optional<OpacityMode> fill_opacity;
    std::vector<EmphasisCriteria> selection_criteria;
    std::vector<EmphasisCriteria> filtering_criteria;
    std::optional<Rgb8> background_fill_color;
    std::optional<float> background_fill_opacity;
    bool enable_background_fill_color = true;
    bool enable_background_fill_opacity = false;
};

class FilledCurveLayer {
public:
    // Converts the commands into subpaths and cuts each closed, non-degenerate
    // flattened subpath into triangles.  Fails (zelto::Error) only for a
    // curve too large to flatten.
    FilledCurveLayer(ViewParams view, FilledCurveLayerParams params);

    Task<void> draw_gpu(const GpuContext& gpu, WGPURenderPassEncoder pass);
    Task<void> draw_svg(two::svg::SvgContext& svg);

    two::TwoElement svg_group() const;

    const FilledCurveLayerParams& params() const { return params_; }
    const std::vector<Subpath>& subpaths() const { return subpaths_; }
    const NumericData& vertices() const { return vertices_; }
    const NumericData& vertex_color_index() const { return vertex_color_index_; }

    // The triangle corners (x, y pairs) of the flattened subpaths; `stop`,
    // when given, is polled as the ear clipper goes.
    static std::vector<float> triangulate(const std::vector<Polyline>& polylines, rt::StopCheck* stop = nullptr);

private:
    ViewParams view_;
    FilledCurveLayerParams params_;
    std::vector<Subpath> subpaths_;
    NumericData vertices_;
    NumericData vertex_color_index_;
};

// The SVG path data of a subpath: its start, then every sample of every piece
// (coincident points kept), placed in the layer rectangle; no closing command.
std::string subpath_path_data(const Subpath& subpath, std::uint32_t subdivisions, const curve_svg::Placement& where);

}  // namespace zelto::layers
