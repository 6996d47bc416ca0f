#include "zelto_core/positioning.hpp"

#include <algorithm>
#include <cmath>
#include <initializer_list>

#include "zelto_core/json_reader.hpp"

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

// The chain is formed in binary128 (GCC's __float128, soft-float in libgcc;
// a handful of operations per layer): its entries are products of up to
// four f32 values, exact there, and its translation cancels against the
// linear part applied to the view's centre by up to 2^60 for a view 1e-12
// wide at 1e6, more than f64 holds.
using Quad = __float128;
using Mat4q = mat4::Mat<Quad>;

Mat4q widen_q(const Mat4f& m) {
    Mat4q r{};
    for (int i = 0; i < 16; ++i) r[i] = static_cast<Quad>(m[i]);
    return r;
}

bool finite_all(std::initializer_list<double> values) {
    for (double v : values)
        if (!std::isfinite(v)) return false;
    return true;
}

// Whether the shaders' chain drops nothing of the given matrices when they
// are replaced by a relative pair: the model keeps w at 1 (no perspective
// row) and the camera's x and y do not depend on z (which the model may
// move) and its w row is the identity's.
bool replaceable(const Mat4f& camera, const Mat4f& model) {
    const bool model_affine = model[3] == 0.0f && model[7] == 0.0f && model[15] == 1.0f;
    const bool camera_affine = camera[3] == 0.0f && camera[7] == 0.0f && camera[11] == 0.0f && camera[15] == 1.0f;
    const bool z_free = (camera[8] == 0.0f && camera[9] == 0.0f) ||
                        (model[2] == 0.0f && model[6] == 0.0f && model[14] == 0.0f);
    return model_affine && camera_affine && z_free;
}

// How far the f32 chain is from placing the view well: beyond this ratio of
// its largest intermediate term to the view's half width (NDC 1) its
// rounding passes about 1e-5 of the view, and with a scale below this
// bound its products approach the subnormal f32 range that the GPU flushes
// to zero.  Ordinary cameras stay far from both and keep the given chain.
constexpr double kRelativeAbove = 256.0;
constexpr double kRelativeBelow = 0x1p-100;

}  // namespace

DataChain::DataChain(const std::optional<Mat4f>& camera_given, const std::optional<Mat4f>& model_given,
                     AspectRatioMode aspect_mode, float ratio, AspectRatioAlignmentMode alignment) {
    const Mat4f camera = camera_given.value_or(mat4::identity<float>());
    const Mat4f model = model_given.value_or(mat4::identity<float>());
    const Mat4f fit = get_aspect_ratio_mat(aspect_mode, ratio, alignment);
    // pre = camera x NORM_TO_NDC x model: NDC before the aspect-ratio fit.
    const Mat4q pre = mat4::multiply(mat4::multiply(widen_q(camera), widen_q(norm_to_ndc_mat())), widen_q(model));
    // The shaders read NDC as 2 q.xy - 1 of q = NDC_TO_NORM x fit x pre x
    // (x, y, 0, 1), with no division by w: x and y each take the w row's
    // value less 1.  For an affine chain (w row 0 0 0 1) that adds nothing;
    // a projective camera or model matrix is placed so on every road.
    // (w less 1 is formed first: an affine chain's translation keeps every
    // bit, where adding 1 and taking it away again would lose a tiny one.)
    const auto as_drawn = [](Mat4q m) {
        for (int c = 0; c < 3; ++c) {
            m[4 * c + 0] += m[4 * c + 3];
            m[4 * c + 1] += m[4 * c + 3];
        }
        const Quad w_less_1 = m[15] - 1;
        m[12] += w_less_1;
        m[13] += w_less_1;
        return m;
    };
    const Mat4q g = as_drawn(mat4::multiply(widen_q(fit), pre));
    // Row r of a matrix applied to (x, y, 0, 1).
    const auto lin = [](const Mat4q& m, int r, int c) { return m[4 * c + r]; };
    const Quad det = lin(g, 0, 0) * lin(g, 1, 1) - lin(g, 0, 1) * lin(g, 1, 0);
    a = {static_cast<double>(lin(g, 0, 0)), static_cast<double>(lin(g, 0, 1)), static_cast<double>(lin(g, 1, 0)),
         static_cast<double>(lin(g, 1, 1))};
    offset = {static_cast<double>(g[12]), static_cast<double>(g[13])};
    const double det_d = static_cast<double>(det);
    if (!(det_d != 0.0) || !std::isfinite(det_d) || !finite_all({a[0], a[1], a[2], a[3]})) return;

    // The data point at the centre of the camera's view (NDC 0 before the
    // fit), then the map's value there, both from the exact chain.
    const auto solve = [&](const Mat4q& m, Quad u, Quad v) {
        const Quad d = lin(m, 0, 0) * lin(m, 1, 1) - lin(m, 0, 1) * lin(m, 1, 0);
        const Quad bx = u - m[12];
        const Quad by = v - m[13];
        return std::array<Quad, 2>{(lin(m, 1, 1) * bx - lin(m, 0, 1) * by) / d,
                                   (lin(m, 0, 0) * by - lin(m, 1, 0) * bx) / d};
    };
    const Quad pre_det = lin(pre, 0, 0) * lin(pre, 1, 1) - lin(pre, 0, 1) * lin(pre, 1, 0);
    const std::array<Quad, 2> centre = static_cast<double>(pre_det) != 0.0 ? solve(pre, 0, 0) : solve(g, 0, 0);
    const double ox = static_cast<double>(centre[0]);
    const double oy = static_cast<double>(centre[1]);
    if (!finite_all({ox, oy})) return;
    origin = {ox, oy};
    const auto at = [&](const Mat4q& m, int r) {
        return lin(m, r, 0) * static_cast<Quad>(ox) + lin(m, r, 1) * static_cast<Quad>(oy) + m[12 + r];
    };
    offset = {static_cast<double>(at(g, 0)), static_cast<double>(at(g, 1))};
    if (!finite_all({offset[0], offset[1]}) || !replaceable(camera, model) || static_cast<double>(pre_det) == 0.0)
        return;

    // Whether the given chain loses the view in f32: its largest term, the
    // linear part applied to the centre (or to the unit square), against
    // NDC 1; or its scale near the subnormals.
    const double p00 = static_cast<double>(lin(pre, 0, 0)), p01 = static_cast<double>(lin(pre, 0, 1));
    const double p10 = static_cast<double>(lin(pre, 1, 0)), p11 = static_cast<double>(lin(pre, 1, 1));
    const double reach_x = std::fmax(std::fabs(ox), 1.0);
    const double reach_y = std::fmax(std::fabs(oy), 1.0);
    double terms = std::fmax(std::fabs(p00) * reach_x + std::fabs(p01) * reach_y,
                             std::fabs(p10) * reach_x + std::fabs(p11) * reach_y);
    // A model that moves the data (its translation) hands the camera values
    // as large as the moved centre: the camera's terms there count too.
    const double mx = std::fmax(std::fabs(double(model[0]) * ox + double(model[4]) * oy + double(model[12])), 1.0);
    const double my = std::fmax(std::fabs(double(model[1]) * ox + double(model[5]) * oy + double(model[13])), 1.0);
    terms = std::fmax(terms, 2.0 * std::fmax(std::fabs(double(camera[0])) * mx + std::fabs(double(camera[4])) * my,
                                             std::fabs(double(camera[1])) * mx + std::fabs(double(camera[5])) * my));
    // The scale of each data axis (a column of the linear part): one axis
    // near the subnormals is lost in the shaders' products (by 1/2 and less)
    // whatever the other's scale.
    const double column_x = std::fmax(std::fabs(p00), std::fabs(p10));
    const double column_y = std::fmax(std::fabs(p01), std::fabs(p11));
    // A camera of its own near the subnormals loses its scale likewise,
    // whatever the model makes up.
    const double camera_x = std::fmax(std::fabs(double(camera[0])), std::fabs(double(camera[1])));
    const double camera_y = std::fmax(std::fabs(double(camera[4])), std::fabs(double(camera[5])));
    if (!(terms > kRelativeAbove || std::fmin(column_x, column_y) < kRelativeBelow ||
          std::fmin(camera_x, camera_y) < kRelativeBelow))
        return;

    // The model becomes a scale per axis (kx, ky: powers of two near half
    // that axis's scale, within the normal f32 range) and the camera the
    // rest: each column of the pre-fit linear part over 2k, its translation
    // cancelling the -1 of NORM_TO_NDC exactly for a diagonal camera, plus
    // the centre's residual.
    const auto half_scale_exponent = [](double scale) {
        int e = 0;
        std::frexp(scale / 2.0, &e);
        return std::clamp(e - 1, -126, 126);
    };
    const int ex = half_scale_exponent(column_x), ey = half_scale_exponent(column_y);
    const Quad kx = static_cast<Quad>(std::ldexp(1.0, ex)), ky = static_cast<Quad>(std::ldexp(1.0, ey));
    const Quad residual_x = at(pre, 0);
    const Quad residual_y = at(pre, 1);
    Relative r{mat4::identity<float>(), mat4::identity<float>(), origin};
    r.model[0] = static_cast<float>(std::ldexp(1.0, ex));
    r.model[5] = static_cast<float>(std::ldexp(1.0, ey));
    const Quad c00 = lin(pre, 0, 0) / (2 * kx), c01 = lin(pre, 0, 1) / (2 * ky);
    const Quad c10 = lin(pre, 1, 0) / (2 * kx), c11 = lin(pre, 1, 1) / (2 * ky);
    // (Narrowed through f64 by the checked conversion: beyond the f32
    // range a value is infinite, and the camera is refused below.)
    const auto f32 = [](Quad v) { return json::to_f32(static_cast<double>(v)); };
    r.camera[0] = f32(c00);
    r.camera[4] = f32(c01);
    r.camera[1] = f32(c10);
    r.camera[5] = f32(c11);
    // The shader forms -c00 - c01 + t from the f32 values: t is taken from
    // those same values so that only the residual remains.
    r.camera[12] = f32(static_cast<Quad>(r.camera[0]) + static_cast<Quad>(r.camera[4]) + residual_x);
    r.camera[13] = f32(static_cast<Quad>(r.camera[1]) + static_cast<Quad>(r.camera[5]) + residual_y);
    bool ok = true;
    for (float v : r.camera) ok = ok && std::isfinite(v);
    if (ok) relative_ = r;
}

std::optional<std::array<double, 2>> DataChain::offset_at(const std::array<double, 2>& ndc) const {
    const double det = a[0] * a[3] - a[1] * a[2];
    if (!(det != 0.0) || !std::isfinite(det)) return std::nullopt;
    const double u = ndc[0] - offset[0];
    const double v = ndc[1] - offset[1];
    return std::array<double, 2>{(a[3] * u - a[1] * v) / det, (a[0] * v - a[2] * u) / det};
}

std::optional<std::array<double, 2>> DataChain::point_at(const std::array<double, 2>& ndc) const {
    const auto d = offset_at(ndc);
    if (!d) return std::nullopt;
    return std::array<double, 2>{origin[0] + (*d)[0], origin[1] + (*d)[1]};
}

namespace {

// The f32 chain, step for step as the shaders of the layers that keep it
// compute it.  w is 1 for a point and 0 for a size.
std::pair<float, float> place_f32(const Mat4f& camera, float x, float y, float w, float width,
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

// Shared body of position and size: w is 1 for a point and 0 for a size.
// Data axes take the f64 chain (its linear part for a size).
std::pair<float, float> place(const DataChain& chain, const Mat4f& model_or_identity, double x, double y, float w,
                              float width, float height, UnitsMode x_units, UnitsMode y_units) {
    float px = 0.0f;
    float py = 0.0f;
    if (x_units != UnitsMode::Data || y_units != UnitsMode::Data) {
        const Vec4f p = mul_vec(model_or_identity, Vec4f{json::to_f32(x), json::to_f32(y), 0.0f, w});
        px = x_units == UnitsMode::Normalized ? p[0] * width : p[0];
        py = y_units == UnitsMode::Normalized ? p[1] * height : p[1];
        if (x_units != UnitsMode::Data && y_units != UnitsMode::Data) return {px, py};
    }
    double nx = 0.0;
    double ny = 0.0;
    if (w != 0.0f) {
        const auto n = chain.ndc(x, y);
        nx = (n[0] + 1.0) * 0.5;
        ny = (n[1] + 1.0) * 0.5;
    } else {
        nx = (chain.a[0] * x + chain.a[1] * y) * 0.5;
        ny = (chain.a[2] * x + chain.a[3] * y) * 0.5;
    }
    const float dx = json::to_f32(nx * width);
    const float dy = json::to_f32(ny * height);
    return {x_units == UnitsMode::Data ? dx : px, y_units == UnitsMode::Data ? dy : py};
}

}  // namespace

std::pair<float, float> place_point(const DataChain& chain, const std::optional<Mat4f>& model, double x, double y,
                                    float width, float height, UnitsMode x_units, UnitsMode y_units) {
    return place(chain, model.value_or(mat4::identity<float>()), x, y, 1.0f, width, height, x_units, y_units);
}

std::pair<float, float> place_size(const DataChain& chain, const std::optional<Mat4f>& model, double sx, double sy,
                                   float width, float height, UnitsMode x_units, UnitsMode y_units) {
    return place(chain, model.value_or(mat4::identity<float>()), sx, sy, 0.0f, width, height, x_units, y_units);
}

std::pair<float, float> get_point_position(const Mat4f& camera, float x, float y, float width,
                                           float height, UnitsMode x_units, UnitsMode y_units,
                                           AspectRatioMode aspect_mode,
                                           AspectRatioAlignmentMode alignment,
                                           const std::optional<Mat4f>& model_matrix) {
    return place_f32(camera, x, y, 1.0f, width, height, x_units, y_units, aspect_mode, alignment, model_matrix);
}

std::pair<float, float> get_point_size(const Mat4f& camera, float sx, float sy, float width,
                                       float height, UnitsMode x_units, UnitsMode y_units,
                                       AspectRatioMode aspect_mode,
                                       AspectRatioAlignmentMode alignment,
                                       const std::optional<Mat4f>& model_matrix) {
    return place_f32(camera, sx, sy, 0.0f, width, height, x_units, y_units, aspect_mode, alignment, model_matrix);
}

float axis_image_length(float x, float y) {
    const float ax = std::fabs(x);
    const float ay = std::fabs(y);
    if (ax == 0.0f) return ay;
    if (ay == 0.0f) return ax;
    // Scaled by the larger side, so that no square overflows or underflows.
    const float m = ax > ay ? ax : ay;
    const float n = ax > ay ? ay : ax;
    if (std::isinf(m)) return m;
    const float q = n / m;
    return m * std::sqrt(1.0f + q * q);
}

}  // namespace zelto::positioning
