// Placement of points and sizes in plot pixels on the CPU, through the same
// chain of matrices as the layer shaders: model matrix, camera, aspect-ratio
// fit and the plot area.  All arithmetic is in 32-bit floats.
#pragma once

#include <optional>
#include <utility>

#include "zelto_core/mat4.hpp"
#include "zelto_core/param_types.hpp"

namespace zelto::positioning {

// Maps v to 2v - 1 (normalized space to normalized device coordinates).
Mat4f norm_to_ndc_mat();
// Maps v to (v + 1) / 2.
Mat4f ndc_to_norm_mat();

// translate(tx, ty, 0) x scale(sx, sy, 1) fitting a plot area of aspect ratio
// `ratio` (width / height) into the square of normalized device coordinates.
Mat4f get_aspect_ratio_mat(AspectRatioMode mode, float ratio, AspectRatioAlignmentMode alignment);

// Position of the point (x, y) in plot pixels (x to the right, y upward from
// the bottom of a plot area of width x height pixels).  An absent model matrix
// is the identity.
std::pair<float, float> get_point_position(const Mat4f& camera, float x, float y, float width,
                                           float height, UnitsMode x_units, UnitsMode y_units,
                                           AspectRatioMode aspect_mode,
                                           AspectRatioAlignmentMode alignment,
                                           const std::optional<Mat4f>& model_matrix);

// Extent in plot pixels of the size (sx, sy): as get_point_position, with the
// size carried as a displacement so that translations drop out.  The result
// keeps the signs of the computation.
std::pair<float, float> get_point_size(const Mat4f& camera, float sx, float sy, float width,
                                       float height, UnitsMode x_units, UnitsMode y_units,
                                       AspectRatioMode aspect_mode,
                                       AspectRatioAlignmentMode alignment,
                                       const std::optional<Mat4f>& model_matrix);

}  // namespace zelto::positioning
