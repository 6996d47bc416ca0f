// Placement of points and sizes in plot pixels on the CPU, through the same
// chain of matrices as the layer shaders: model matrix, camera, aspect-ratio
// fit and the plot area.  get_point_position and get_point_size compute in
// 32-bit floats, as the shaders that take the given chain; place_point and
// place_size take the data path through the one f64 map (DataChain) that
// the raster of points, lines and rectangles, their SVG and picks share.
#pragma once

#include <array>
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

// The data path of a layer (model matrix, camera and aspect-ratio fit) as one
// affine map of the data plane into normalized device coordinates (NDC), in
// f64 and relative to a data point near the centre of the view:
//
//   ndc = a (p - origin) + offset
//
// The matrices are the f32 values they were given, taken exactly; the map is
// what the shaders' chain computes with them in exact arithmetic (z = 0,
// w = 1, no division by w).  Near the view p - origin is exact and offset is
// small, so a view some 1e-12 wide at 1e6, or one spanning 1e38, is placed to
// the last bits of f64 where a direct evaluation of the chain would lose all
// of them to cancellation.
struct DataChain {
    // Rows of the linear part: ndc.x = a[0] dx + a[1] dy, ndc.y = a[2] dx + a[3] dy.
    std::array<double, 4> a{};
    std::array<double, 2> offset{};
    std::array<double, 2> origin{};

    DataChain(const std::optional<Mat4f>& camera, const std::optional<Mat4f>& model, AspectRatioMode aspect_mode,
              float ratio, AspectRatioAlignmentMode alignment);

    std::array<double, 2> ndc(double x, double y) const {
        const double dx = x - origin[0];
        const double dy = y - origin[1];
        return {a[0] * dx + a[1] * dy + offset[0], a[2] * dx + a[3] * dy + offset[1]};
    }

    // The data point placed at `ndc`; absent when the map is singular (or
    // not finite).
    std::optional<std::array<double, 2>> point_at(const std::array<double, 2>& ndc) const;
    // The same less the origin: exact to the last bits of f64 where the
    // point itself would round (a view narrower than the doubles' step at
    // its place).
    std::optional<std::array<double, 2>> offset_at(const std::array<double, 2>& ndc) const;

    // What the vertex stages are given so that their f32 chain computes this
    // map without cancellation: positions relative to `origin` (each
    // computed in f64, then rounded to f32), a model matrix that only scales
    // and a camera that carries the rest, both of magnitude near 1.  The
    // linear chain through which sizes pass is the same as the given one.
    struct Relative {
        Mat4f camera;
        Mat4f model;
        std::array<double, 2> origin;
    };
    // Absent when the given matrices already place the view well in f32 (or
    // cannot be replaced: a projective matrix, a singular or non-finite map).
    const std::optional<Relative>& relative() const { return relative_; }

private:
    std::optional<Relative> relative_;
};

// Position of the point (x, y) in plot pixels (x to the right, y upward from
// the bottom of a plot area of width x height pixels).  An absent model matrix
// is the identity.
std::pair<float, float> get_point_position(const Mat4f& camera, float x, float y, float width,
                                           float height, UnitsMode x_units, UnitsMode y_units,
                                           AspectRatioMode aspect_mode,
                                           AspectRatioAlignmentMode alignment,
                                           const std::optional<Mat4f>& model_matrix);

// The same through a chain made once for many points (x, y in data units
// along Data axes, else as get_point_position reads them).
std::pair<float, float> place_point(const DataChain& chain, const std::optional<Mat4f>& model, double x, double y,
                                    float width, float height, UnitsMode x_units, UnitsMode y_units);
std::pair<float, float> place_size(const DataChain& chain, const std::optional<Mat4f>& model, double sx, double sy,
                                   float width, float height, UnitsMode x_units, UnitsMode y_units);

// Extent in plot pixels of the size (sx, sy): as get_point_position, with the
// size carried as a displacement so that translations drop out.  The result
// keeps the signs of the computation.
std::pair<float, float> get_point_size(const Mat4f& camera, float sx, float sy, float width,
                                       float height, UnitsMode x_units, UnitsMode y_units,
                                       AspectRatioMode aspect_mode,
                                       AspectRatioAlignmentMode alignment,
                                       const std::optional<Mat4f>& model_matrix);

// The length of the vector (x, y): what a size in data units measures on the
// screen is the length of the image of a data axis's unit vector (its y axis
// for a line's width, the mean of both axes for a point), so that turning the
// camera or the model matrix keeps it.  Exactly |x| or |y| when the other is
// 0: under a map that neither turns nor shears, a size is the extent along
// its axis to the last bit.  The shaders compute the same
// (wgsl_functions/axis_image_length.wgsl).
float axis_image_length(float x, float y);

}  // namespace zelto::positioning
