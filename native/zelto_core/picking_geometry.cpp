#include "zelto_core/picking_geometry.hpp"

#include <cmath>

#include "zelto_core/mat4.hpp"

namespace zelto::picking_geometry {

namespace {

// Round to the nearest float, magnitudes past the float range becoming
// infinities, without relying on the out-of-range conversion.
float narrow(double v) {
    // Halfway between the largest float and the next power of two: from here
    // on round-to-nearest gives an infinity.
    constexpr double overflow = 0x1.ffffffp127;
    if (v >= overflow) return INFINITY;
    if (v <= -overflow) return -INFINITY;
    return static_cast<float>(v);
}

}  // namespace

std::optional<std::pair<float, float>> unapply_model_matrix(const std::optional<Mat4f>& model_matrix,
                                                            float x, float y) {
    const mat4::Mat4d m = model_matrix ? mat4::widen(*model_matrix) : mat4::identity<double>();
    const std::optional<mat4::Mat4d> inverse = mat4::inverse(m);
    if (!inverse) return std::nullopt;
    const auto q = mat4::mul_vec(*inverse, mat4::Vec<double>{x, y, 0.0, 1.0});
    return std::pair<float, float>{narrow(q[0]), narrow(q[1])};
}

float dist_sq_to_segment(float px, float py, float ax, float ay, float bx, float by) {
    const float dx = bx - ax;
    const float dy = by - ay;
    const float len_sq = dx * dx + dy * dy;
    float u = 0.0f;
    if (len_sq > 0.0f) {
        u = ((px - ax) * dx + (py - ay) * dy) / len_sq;
        if (u < 0.0f) u = 0.0f;
        if (u > 1.0f) u = 1.0f;
    }
    const float cx = ax + u * dx;
    const float cy = ay + u * dy;
    const float ex = px - cx;
    const float ey = py - cy;
    return ex * ex + ey * ey;
}

bool point_in_polygon(std::span<const std::array<float, 2>> vertices, float px, float py) {
    const std::size_t n = vertices.size();
    if (n < 3) return false;
    bool inside = false;
    for (std::size_t i = 0, j = n - 1; i < n; j = i++) {
        const float xi = vertices[i][0], yi = vertices[i][1];
        const float xj = vertices[j][0], yj = vertices[j][1];
        if ((py < yi) != (py < yj) && px < (py - yi) * (xj - xi) / (yj - yi) + xi) inside = !inside;
    }
    return inside;
}

}  // namespace zelto::picking_geometry
