// The fill of a set of polygons, one closed ring each, with a fill colour and
// opacity per polygon.  The rings are cut into triangles once, when the layer
// is built; the GPU draw hands them to a triangulated layer, the SVG draw
// writes one closed path per ring.  Built by the polygon layer.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "zelto_core/layers/triangulated_layer.hpp"
#include "zelto_core/render_traits.hpp"
#include "zelto_core/two/shapes.hpp"

namespace zelto::layers {

struct FilledPolygonLayerParams {
    std::string layer_id;
    std::optional<MarginParams> bounds;
    UnitsMode data_unit_mode_x = UnitsMode::Data;
    UnitsMode data_unit_mode_y = UnitsMode::Data;
    std::optional<Mat4f> model_matrix;
    NumericData points;           // x0, y0, x1, y1, ... of all rings
    NumericData polygon_offsets;  // polygon k: points offsets[k] .. offsets[k + 1]
    std::optional<ColorMode> fill_color;
    std::optional<OpacityMode> fill_opacity;
    std::vector<EmphasisCriteria> selection_criteria;
    std::vector<EmphasisCriteria> filtering_criteria;
    std::optional<Rgb8> background_fill_color;
    std::optional<float> background_fill_opacity;
    bool enable_background_fill_color = true;
    bool enable_background_fill_opacity = false;
};

class FilledPolygonLayer {
public:
    // Triangulates every ring of more than two points.
    FilledPolygonLayer(ViewParams view, FilledPolygonLayerParams params);

    Task<void> draw_gpu(const GpuContext& gpu, WGPURenderPassEncoder pass);
    Task<void> draw_svg(two::svg::SvgContext& svg);

    // The layer's SVG group: one filled closed path per drawn ring.
    two::TwoElement svg_group() const;

    const FilledPolygonLayerParams& params() const { return params_; }
    // Triangle corners (x, y as Float32) and the polygon of each (Uint32).
    const NumericData& vertices() const { return vertices_; }
    const NumericData& vertex_color_index() const { return vertex_color_index_; }

private:
    ViewParams view_;
    FilledPolygonLayerParams params_;
    NumericData vertices_;
    NumericData vertex_color_index_;
};

}  // namespace zelto::layers
