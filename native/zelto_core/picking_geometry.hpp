// Small geometric tests that layers use to answer picks.
#pragma once

#include <array>
#include <optional>
#include <span>
#include <utility>

#include "zelto_core/param_types.hpp"

namespace zelto::picking_geometry {

// The point (x, y) of normalized space mapped back through the model matrix
// (the identity when absent), in 64-bit floats; absent when the matrix's
// determinant is exactly zero.
std::optional<std::pair<float, float>> unapply_model_matrix(const std::optional<Mat4f>& model_matrix,
                                                            float x, float y);

// Squared distance from (px, py) to the segment from (ax, ay) to (bx, by).
float dist_sq_to_segment(float px, float py, float ax, float ay, float bx, float by);

// Whether (px, py) lies inside the implicitly closed polygon, by the even-odd
// rule; false for fewer than three vertices.
bool point_in_polygon(std::span<const std::array<float, 2>> vertices, float px, float py);

}  // namespace zelto::picking_geometry
