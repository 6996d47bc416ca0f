#include "zelto_core/picking_geometry.hpp"

#include <cmath>
#include <limits>
#include <utility>

#include "zelto_core/json_reader.hpp"
#include "zelto_core/mat4.hpp"

namespace zelto::picking_geometry {

std::optional<std::pair<float, float>> unapply_model_matrix(const std::optional<Mat4f>& model_matrix,
                                                            float x, float y) {
    const mat4::Mat4d m = model_matrix ? mat4::widen(*model_matrix) : mat4::identity<double>();
    const std::optional<mat4::Mat4d> inverse = mat4::inverse(m);
    if (!inverse) return std::nullopt;
    const auto q = mat4::mul_vec(*inverse, mat4::Vec<double>{x, y, 0.0, 1.0});
    return std::pair<float, float>{json::to_f32(q[0]), json::to_f32(q[1])};
}

double dist_sq_to_point(double px, double py, double ax, double ay) {
    const double ex = px - ax;
    const double ey = py - ay;
    return ex * ex + ey * ey;
}

double dist_sq_to_segment(double px, double py, double ax, double ay, double bx, double by) {
    if (!std::isfinite(ax) || !std::isfinite(ay) || !std::isfinite(bx) || !std::isfinite(by))
        return std::numeric_limits<double>::quiet_NaN();
    const double dx = bx - ax;
    const double dy = by - ay;
    const double len_sq = dx * dx + dy * dy;
    if (!(len_sq > 0.0)) return dist_sq_to_point(px, py, ax, ay);
    // Where the foot of the perpendicular falls, as a multiple of len_sq.
    const double along = (px - ax) * dx + (py - ay) * dy;
    if (along <= 0.0) return dist_sq_to_point(px, py, ax, ay);
    if (along >= len_sq) return dist_sq_to_point(px, py, bx, by);
    // Between the ends: the perpendicular distance, from the end nearer the
    // point.  Measured from the nearer end and divided by the length, the
    // cross product keeps a far end from swamping a point near the segment
    // (the foot point a + u (b - a) would carry the far end's rounding).
    const bool from_a = dist_sq_to_point(px, py, ax, ay) <= dist_sq_to_point(px, py, bx, by);
    const double rx = px - (from_a ? ax : bx);
    const double ry = py - (from_a ? ay : by);
    const double cross = rx * dy - ry * dx;
    return cross / len_sq * cross;
}

bool point_in_polygon(std::span<const std::array<float, 2>> vertices, double px, double py,
                      const std::array<double, 2>& origin) {
    const std::size_t n = vertices.size();
    if (n < 3) return false;
    bool inside = false;
    for (std::size_t i = 0, j = n - 1; i < n; j = i++) {
        double xi = vertices[i][0] - origin[0], yi = vertices[i][1] - origin[1];
        double xj = vertices[j][0] - origin[0], yj = vertices[j][1] - origin[1];
        if ((py < yi) == (py < yj)) continue;
        // The crossing measured from the end nearer the point: from a far
        // end, its rounding would swamp the point's side of the edge.
        if (dist_sq_to_point(px, py, xj, yj) < dist_sq_to_point(px, py, xi, yi)) {
            std::swap(xi, xj);
            std::swap(yi, yj);
        }
        if (px < (py - yi) * ((xj - xi) / (yj - yi)) + xi) inside = !inside;
    }
    return inside;
}

}  // namespace zelto::picking_geometry
