#include "zelto_core/viewport.hpp"

#include "zelto_core/common.hpp"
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

std::array<float, 4> get_bounds(const ViewGeometry& view) {
    const Margins m = margins_of(view);
    float ex = 1.0f;
    float ey = 1.0f;
    if (view.aspect_ratio_mode != AspectRatioMode::Ignore) {
        const float a = (static_cast<float>(view.width) - (m.left + m.right)) /
                        (static_cast<float>(view.height) - (m.top + m.bottom));
        if (view.aspect_ratio_mode == AspectRatioMode::Contain) {
            if (a > 1.0f) {
                ex = a;
            } else if (a < 1.0f) {
                ey = 1.0f / a;
            }
        } else if (view.aspect_ratio_mode == AspectRatioMode::Cover) {
            if (a > 1.0f) {
                ey = 1.0f / a;
            } else if (a < 1.0f) {
                ex = a;
            }
        }
    }
    float ax = 0.0f;
    float ay = 0.0f;
    if (view.aspect_ratio_alignment_mode == AspectRatioAlignmentMode::Start) {
        ax = ex - 1.0f;
        ay = ey - 1.0f;
    } else if (view.aspect_ratio_alignment_mode == AspectRatioAlignmentMode::End) {
        ax = 1.0f - ex;
        ay = 1.0f - ey;
    }
    float tx = 0.0f, ty = 0.0f, kx = 1.0f, ky = 1.0f;
    if (view.camera_view) {
        const Mat4f& c = *view.camera_view;
        tx = c[12];
        ty = c[13];
        kx = c[0];
        ky = c[5];
    }
    return {
        ((-ex - tx + ax) / kx + 1.0f) * 0.5f,
        ((ex - tx + ax) / kx + 1.0f) * 0.5f,
        ((-ey - ty + ay) / ky + 1.0f) * 0.5f,
        ((ey - ty + ay) / ky + 1.0f) * 0.5f,
    };
}

std::optional<std::pair<float, float>> unproject(const ViewGeometry& view, float x, float y) {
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

    const Mat4f aspect = positioning::get_aspect_ratio_mat(
        view.aspect_ratio_mode, plot_width / plot_height, view.aspect_ratio_alignment_mode);
    const Mat4f camera = view.camera_view ? *view.camera_view : mat4::identity<float>();
    const Mat4f forward = mat4::multiply(
        mat4::multiply(positioning::ndc_to_norm_mat(), mat4::multiply(aspect, camera)),
        positioning::norm_to_ndc_mat());
    const std::optional<Mat4f> inverse = mat4::inverse(forward);
    if (!inverse) throw Error("Forward projection matrix is not invertible");
    const auto q = mat4::mul_vec(*inverse, mat4::Vec<float>{px / plot_width, py / plot_height, 0.0f, 1.0f});
    return std::pair<float, float>{q[0], q[1]};
}

}  // namespace zelto::viewport
