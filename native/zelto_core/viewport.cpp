#include "zelto_core/viewport.hpp"

#include <cmath>

#include "zelto_core/common.hpp"
#include "zelto_core/json_reader.hpp"
#include "zelto_core/mat4.hpp"
#include "zelto_core/positioning.hpp"

namespace zelto::viewport {

namespace {

struct Margins {
    float left, right, top, bottom;
};

Margins margins_of(const ViewGeometry& view) {
    if (!view.margins) return {0.0f, 0.0f, 0.0f, 0.0f};
    const MarginParams& m = *view.margins;
    return {m.margin_left.value_or(0.0f), m.margin_right.value_or(0.0f),
            m.margin_top.value_or(0.0f), m.margin_bottom.value_or(0.0f)};
}

}  // namespace

namespace {

// get_bounds in the arithmetic of T (the camera and margins are f32 values).
template <class T>
std::array<T, 4> bounds_in(const ViewGeometry& view) {
    const Margins m = margins_of(view);
    T ex = T(1);
    T ey = T(1);
    if (view.aspect_ratio_mode != AspectRatioMode::Ignore) {
        const T a = (static_cast<T>(view.width) - (T(m.left) + T(m.right))) /
                    (static_cast<T>(view.height) - (T(m.top) + T(m.bottom)));
        if (view.aspect_ratio_mode == AspectRatioMode::Contain) {
            if (a > T(1)) {
                ex = a;
            } else if (a < T(1)) {
                ey = T(1) / a;
            }
        } else if (view.aspect_ratio_mode == AspectRatioMode::Cover) {
            if (a > T(1)) {
                ey = T(1) / a;
            } else if (a < T(1)) {
                ex = a;
            }
        }
    }
    T ax = T(0);
    T ay = T(0);
    if (view.aspect_ratio_alignment_mode == AspectRatioAlignmentMode::Start) {
        ax = ex - T(1);
        ay = ey - T(1);
    } else if (view.aspect_ratio_alignment_mode == AspectRatioAlignmentMode::End) {
        ax = T(1) - ex;
        ay = T(1) - ey;
    }
    T tx = T(0), ty = T(0), kx = T(1), ky = T(1);
    if (view.camera_view) {
        const Mat4f& c = *view.camera_view;
        tx = c[12];
        ty = c[13];
        kx = c[0];
        ky = c[5];
    }
    return {
        ((-ex - tx + ax) / kx + T(1)) * T(0.5),
        ((ex - tx + ax) / kx + T(1)) * T(0.5),
        ((-ey - ty + ay) / ky + T(1)) * T(0.5),
        ((ey - ty + ay) / ky + T(1)) * T(0.5),
    };
}

}  // namespace

std::array<float, 4> get_bounds(const ViewGeometry& view) { return bounds_in<float>(view); }

std::array<double, 4> get_bounds_f64(const ViewGeometry& view) { return bounds_in<double>(view); }

namespace {

// The screen point within the plot area: its offsets from the area's
// bottom-left corner and the area's size; absent outside it.
struct PlotPoint {
    float px, py, plot_width, plot_height;
};

std::optional<PlotPoint> plot_point(const ViewGeometry& view, float x, float y) {
    const Margins m = margins_of(view);
    const float width = static_cast<float>(view.width);
    const float height = static_cast<float>(view.height);

    const float py = y - m.bottom;
    const float plot_height = height - m.top - m.bottom;
    if (py > plot_height || py < 0.0f) return std::nullopt;
    const float px = x - m.left;
    if (px < 0.0f) return std::nullopt;
    const float plot_width = width - m.left - m.right;
    if (px > plot_width) return std::nullopt;
    return PlotPoint{px, py, plot_width, plot_height};
}

// Whether the camera maps x and y as the data chain reads it: independent of
// z, with the identity's w row.  Other cameras are inverted as 4x4 matrices.
bool planar_camera(const std::optional<Mat4f>& camera) {
    if (!camera) return true;
    const Mat4f& c = *camera;
    return c[8] == 0.0f && c[9] == 0.0f && c[3] == 0.0f && c[7] == 0.0f && c[11] == 0.0f && c[15] == 1.0f;
}

}  // namespace

std::optional<std::array<double, 2>> unproject_data(const ViewGeometry& view, float x, float y,
                                                    const std::optional<Mat4f>& model_matrix,
                                                    std::array<double, 2>* slack, DataOffset* split) {
    const auto at = plot_point(view, x, y);
    if (!at) return std::nullopt;
    const positioning::DataChain chain(view.camera_view, model_matrix, view.aspect_ratio_mode,
                                       at->plot_width / at->plot_height, view.aspect_ratio_alignment_mode);
    const std::array<double, 2> ndc{2.0 * static_cast<double>(at->px) / at->plot_width - 1.0,
                                    2.0 * static_cast<double>(at->py) / at->plot_height - 1.0};
    const auto q = chain.point_at(ndc);
    if (q && split) *split = {chain.origin, *chain.offset_at(ndc)};
    if (q && slack) {
        // Half an f32 step of the larger screen coordinate, in NDC per axis,
        // through the inverse of the chain's linear part.
        const float big = std::fmax(std::fmax(std::fabs(x), std::fabs(y)), 1.0f);
        const double step = 0.5 * (static_cast<double>(std::nextafter(big, INFINITY)) - big);
        const double nx = 2.0 * step / at->plot_width;
        const double ny = 2.0 * step / at->plot_height;
        const auto& a = chain.a;
        const double det = a[0] * a[3] - a[1] * a[2];
        *slack = {(std::fabs(a[3]) * nx + std::fabs(a[1]) * ny) / std::fabs(det),
                  (std::fabs(a[2]) * nx + std::fabs(a[0]) * ny) / std::fabs(det)};
    }
    return q;
}

std::optional<std::pair<float, float>> unproject(const ViewGeometry& view, float x, float y) {
    const auto at = plot_point(view, x, y);
    if (!at) return std::nullopt;
    const float px = at->px, py = at->py, plot_width = at->plot_width, plot_height = at->plot_height;

    // A camera that maps x and y independently of z is inverted through the
    // data chain the roads draw with: its z row does not matter there (a 3 x 3
    // affine map padded with a zero z row draws, and so it picks).
    if (planar_camera(view.camera_view)) {
        if (const auto q = unproject_data(view, x, y, std::nullopt))
            return std::pair<float, float>{json::to_f32((*q)[0]), json::to_f32((*q)[1])};
    }

    // The chain is inverted in f64: a camera that shows data some 1e20 wide
    // scales by about 1e-20, and the f32 determinant of such a chain (the
    // square of the scale) falls into subnormals from about there on and to
    // exactly zero from about 1e23, while the forward chain itself draws in f32
    // without harm.
    const mat4::Mat4d aspect = mat4::widen(positioning::get_aspect_ratio_mat(
        view.aspect_ratio_mode, plot_width / plot_height, view.aspect_ratio_alignment_mode));
    const mat4::Mat4d camera = mat4::widen(view.camera_view ? *view.camera_view : mat4::identity<float>());
    const mat4::Mat4d forward =
        mat4::multiply(mat4::multiply(mat4::widen(positioning::ndc_to_norm_mat()), mat4::multiply(aspect, camera)),
                       mat4::widen(positioning::norm_to_ndc_mat()));
    const std::optional<mat4::Mat4d> inverse = mat4::inverse(forward);
    if (!inverse) throw Error("Forward projection matrix is not invertible");
    const auto q = mat4::mul_vec(
        *inverse, mat4::Vec<double>{static_cast<double>(px) / plot_width, static_cast<double>(py) / plot_height, 0.0, 1.0});
    return std::pair<float, float>{json::to_f32(q[0]), json::to_f32(q[1])};
}

}  // namespace zelto::viewport
