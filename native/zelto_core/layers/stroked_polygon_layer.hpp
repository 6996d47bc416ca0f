// The outlines of a set of polygons, one closed ring each, with a stroke
// colour, width and opacity per polygon.  On the GPU every edge is one
// instanced quad whose ends are mitred with the neighbouring edges (the miter
// limited to four half widths); in SVG every ring is one closed path.  Built
// by the polygon layer.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "zelto_core/layers/triangulated_layer.hpp"
#include "zelto_core/render_traits.hpp"
#include "zelto_core/two/shapes.hpp"

namespace zelto::layers {

struct StrokedPolygonLayerParams {
    std::string layer_id;
    std::optional<MarginParams> bounds;
    UnitsMode data_unit_mode_x = UnitsMode::Data;
    UnitsMode data_unit_mode_y = UnitsMode::Data;
    UnitsMode stroke_width_unit_mode = UnitsMode::Pixels;
    std::optional<Mat4f> model_matrix;
    NumericData points;           // x0, y0, x1, y1, ... of all rings
    NumericData polygon_offsets;  // polygon k: points offsets[k] .. offsets[k + 1]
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

// One edge on the GPU: the ring's first and last point indices, the edge's
// source point within the ring, the polygon.  16 bytes in the storage buffer.
struct PolygonSegmentEntry {
    std::uint32_t ring_start = 0;
    std::uint32_t ring_end = 0;
    std::uint32_t local_idx = 0;
    std::uint32_t poly_index = 0;
    bool operator==(const PolygonSegmentEntry&) const = default;
};

inline constexpr std::size_t kStrokedPolygonUniformsSize = kStrokedLayerUniforms.size;

class StrokedPolygonLayer {
public:
    // Builds the edge list: n edges for a ring of n >= 2 points.
    StrokedPolygonLayer(ViewParams view, StrokedPolygonLayerParams params);

    Task<void> draw_gpu(const GpuContext& gpu, WGPURenderPassEncoder pass);
    Task<void> draw_svg(two::svg::SvgContext& svg);

    two::TwoElement svg_group() const;

    static std::vector<PolygonSegmentEntry> build_segments(const NumericData& points, const NumericData& offsets);

    // How far a miter corner reaches, in half stroke widths (MITER_LIMIT of
    // the shader).
    static constexpr double kMiterLimit = 4.0;

    // The points and edges of the GPU draw where a ring reaches so far beyond
    // the view that the vertex stage would lose it: such a ring cut to a
    // square around the view; every other ring as given.  Absent when every
    // ring is drawn as given.
    std::optional<std::pair<NumericData, std::vector<PolygonSegmentEntry>>> far_rings() const;

    using ModuleUniforms = StrokedModuleUniforms;
    std::array<std::uint8_t, kStrokedPolygonUniformsSize> uniform_bytes(const ModuleUniforms& modules) const;

    // The template with the shared functions, the points' texel type and the
    // modules (stroke colour, width, opacity, filtering, selection) filled in.
    static std::string shader_source(DataTextureFormat points, const std::array<std::string_view, 5>& modules);

    const StrokedPolygonLayerParams& params() const { return params_; }
    const std::vector<PolygonSegmentEntry>& segments() const { return segments_; }

private:
    void record_draw(const GpuContext& gpu, WGPURenderPassEncoder pass) const;

    ViewParams view_;
    StrokedPolygonLayerParams params_;
    std::vector<PolygonSegmentEntry> segments_;
};

}  // namespace zelto::layers
