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

// The picks measure in f64 (data points are f32 values, whose squares and
// products an f64 holds without overflow), so that geometry reaching far
// beyond the view, some 1e20 away, still leaves the distances near the view
// exact enough to tell elements apart.  Non-finite distances never win a pick.

// Squared distance from (px, py) to the point (ax, ay).
double dist_sq_to_point(double px, double py, double ax, double ay);

// Squared distance from (px, py) to the segment from (ax, ay) to (bx, by);
// not-a-number when an end of the segment is not finite (such a segment is
// not drawn).
double dist_sq_to_segment(double px, double py, double ax, double ay, double bx, double by);

// Whether (px, py) lies inside the implicitly closed polygon, by the even-odd
// rule; false for fewer than three vertices.  With an `origin`, (px, py) is
// the point less it, and so are the vertices taken: a point near a vertex far
// from the origin keeps its side where the point itself would round.
bool point_in_polygon(std::span<const std::array<float, 2>> vertices, double px, double py,
                      const std::array<double, 2>& origin = {0.0, 0.0});

}  // namespace zelto::picking_geometry
