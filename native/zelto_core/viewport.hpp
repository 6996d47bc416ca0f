// What the plot area of a view shows, and screen points back to normalized
// space.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <utility>

#include "zelto_core/param_types.hpp"

namespace zelto::viewport {

// The parts of a view that place the plot area: output size, margins, camera
// and aspect-ratio handling.
struct ViewGeometry {
    std::optional<Mat4f> camera_view;
    std::optional<MarginParams> margins;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    AspectRatioMode aspect_ratio_mode = AspectRatioMode::Ignore;
    AspectRatioAlignmentMode aspect_ratio_alignment_mode = AspectRatioAlignmentMode::Center;
};

// The part of normalized space that the plot area shows:
// [x_min, x_max, y_min, y_max].  The camera is taken as a scale (values 0 and
// 5) and a translation (values 12 and 13).
std::array<float, 4> get_bounds(const ViewGeometry& view);
// The same bounds computed in f64 from the same f32 camera and margins: free
// of the cancellation of f32 arithmetic, which puts a view of a few
// micrometres some pixels off its edges.
std::array<double, 4> get_bounds_f64(const ViewGeometry& view);

// The screen point (x from the output's left edge, y upward from its bottom
// edge, in output pixels) in normalized space, or absent outside the plot
// area (its edges are inside).  Throws zelto::Error "Forward projection matrix
// is not invertible" when the camera makes the projection singular.
std::optional<std::pair<float, float>> unproject(const ViewGeometry& view, float x, float y);

// The screen point as a layer's data point in f64: the point that the data
// chain of the view's plot area (the camera, the aspect-ratio fit and the
// layer's model matrix; positioning::DataChain, the map the raster and the
// SVG place data by, a projective camera or model matrix read as the
// shaders read it) puts there.  Absent outside the plot area and where the
// chain is singular or not finite.
//
// `slack`, when given, receives how far (per data axis) the point may lie
// from the answer for a screen point within half an f32 step of (x, y): a
// screen point stands for that neighbourhood, so that an edge the screen
// point meets within it is met.
//
// `split`, when given, receives the answer as the chain's origin and the
// offset from it (positioning::DataChain::offset_at).
struct DataOffset {
    std::array<double, 2> origin{}, offset{};
};
std::optional<std::array<double, 2>> unproject_data(const ViewGeometry& view, float x, float y,
                                                    const std::optional<Mat4f>& model_matrix,
                                                    std::array<double, 2>* slack = nullptr,
                                                    DataOffset* split = nullptr);

}  // namespace zelto::viewport
