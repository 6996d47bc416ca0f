#include "zelto_core/positioning.hpp"

namespace zelto::positioning {

using mat4::mul_vec;
using mat4::multiply;
using Vec4f = mat4::Vec<float>;

// translate(-1, -1, 0) x scale(2, 2, 1)
Mat4f norm_to_ndc_mat() {
    return {2.0f, 0.0f, 0.0f, 0.0f, 0.0f, 2.0f, 0.0f, 0.0f, 0.0f, 0.0f, 1.0f, 0.0f, -1.0f, -1.0f, 0.0f, 1.0f};
}

// translate(0.5, 0.5, 0) x scale(0.5, 0.5, 1)
Mat4f ndc_to_norm_mat() {
    return {0.5f, 0.0f, 0.0f, 0.0f, 0.0f, 0.5f, 0.0f, 0.0f, 0.0f, 0.0f, 1.0f, 0.0f, 0.5f, 0.5f, 0.0f, 1.0f};
}

Mat4f get_aspect_ratio_mat(AspectRatioMode mode, float ratio, AspectRatioAlignmentMode alignment) {
    float sx = 1.0f;
    float sy = 1.0f;
    if (mode == AspectRatioMode::Contain) {
        if (ratio > 1.0f) {
            sx = 1.0f / ratio;
        } else if (ratio < 1.0f) {
            sy = ratio;
        }
    } else if (mode == AspectRatioMode::Cover) {
        if (ratio > 1.0f) {
            sy = ratio;
        } else if (ratio < 1.0f) {
            sx = 1.0f / ratio;
        }
    }
    float tx = 0.0f;
    float ty = 0.0f;
    if (alignment == AspectRatioAlignmentMode::Start) {
        tx = sx - 1.0f;
        ty = sy - 1.0f;
    } else if (alignment == AspectRatioAlignmentMode::End) {
        tx = 1.0f - sx;
        ty = 1.0f - sy;
    }
    // translate(tx, ty, 0) x scale(sx, sy, 1), written out by columns.
    return {sx, 0.0f, 0.0f, 0.0f, 0.0f, sy, 0.0f, 0.0f, 0.0f, 0.0f, 1.0f, 0.0f, tx, ty, 0.0f, 1.0f};
}

namespace {

// Shared body of position and size: w is 1 for a point and 0 for a size.
std::pair<float, float> place(const Mat4f& camera, float x, float y, float w, float width,
                              float height, UnitsMode x_units, UnitsMode y_units,
                              AspectRatioMode aspect_mode, AspectRatioAlignmentMode alignment,
                              const std::optional<Mat4f>& model_matrix) {
    const Mat4f model = model_matrix ? *model_matrix : mat4::identity<float>();
    const Vec4f v{x, y, 0.0f, w};

    float px = 0.0f;
    float py = 0.0f;
    if (x_units != UnitsMode::Data || y_units != UnitsMode::Data) {
        const Vec4f p = mul_vec(model, v);
        px = x_units == UnitsMode::Normalized ? p[0] * width : p[0];
        py = y_units == UnitsMode::Normalized ? p[1] * height : p[1];
        if (x_units != UnitsMode::Data && y_units != UnitsMode::Data) return {px, py};
    }

    const Mat4f aspect = get_aspect_ratio_mat(aspect_mode, width / height, alignment);
    const Mat4f forward =
        multiply(multiply(multiply(ndc_to_norm_mat(), multiply(aspect, camera)), norm_to_ndc_mat()),
                 model);
    const Vec4f n = mul_vec(forward, v);
    const Vec4f d = mul_vec(mat4::scale(width, height, 1.0f), Vec4f{n[0], n[1], 0.0f, w});
    return {x_units == UnitsMode::Data ? d[0] : px, y_units == UnitsMode::Data ? d[1] : py};
}

}  // namespace

std::pair<float, float> get_point_position(const Mat4f& camera, float x, float y, float width,
                                           float height, UnitsMode x_units, UnitsMode y_units,
                                           AspectRatioMode aspect_mode,
                                           AspectRatioAlignmentMode alignment,
                                           const std::optional<Mat4f>& model_matrix) {
    return place(camera, x, y, 1.0f, width, height, x_units, y_units, aspect_mode, alignment,
                 model_matrix);
}

std::pair<float, float> get_point_size(const Mat4f& camera, float sx, float sy, float width,
                                       float height, UnitsMode x_units, UnitsMode y_units,
                                       AspectRatioMode aspect_mode,
                                       AspectRatioAlignmentMode alignment,
                                       const std::optional<Mat4f>& model_matrix) {
    return place(camera, sx, sy, 0.0f, width, height, x_units, y_units, aspect_mode, alignment,
                 model_matrix);
}

}  // namespace zelto::positioning
