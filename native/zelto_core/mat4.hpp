// 4x4 matrices held as 16 values in column-major order (values 0-3 are the
// first column, 12-14 the translation), in 32- or 64-bit floats.  Products are
// the ordinary column-major products, summed column by column in index order,
// so that results match the shaders' arithmetic step for step.
#pragma once

#include <array>
#include <optional>

#include "zelto_core/param_types.hpp"

namespace zelto::mat4 {

template <class T>
using Mat = std::array<T, 16>;
template <class T>
using Vec = std::array<T, 4>;

using Mat4d = Mat<double>;

template <class T>
constexpr Mat<T> identity() {
    return {T(1), T(0), T(0), T(0), T(0), T(1), T(0), T(0),
            T(0), T(0), T(1), T(0), T(0), T(0), T(0), T(1)};
}

// Columns (x, 0, 0, 0), (0, y, 0, 0), (0, 0, z, 0), (0, 0, 0, 1).
template <class T>
constexpr Mat<T> scale(T x, T y, T z) {
    return {x, T(0), T(0), T(0), T(0), y, T(0), T(0), T(0), T(0), z, T(0), T(0), T(0), T(0), T(1)};
}

// The identity with (x, y, z) in the last column.
template <class T>
constexpr Mat<T> translate(T x, T y, T z) {
    return {T(1), T(0), T(0), T(0), T(0), T(1), T(0), T(0), T(0), T(0), T(1), T(0), x, y, z, T(1)};
}

// m * v: the columns of m weighted by the components of v, added in order.
template <class T>
constexpr Vec<T> mul_vec(const Mat<T>& m, const Vec<T>& v) {
    Vec<T> r{};
    for (int row = 0; row < 4; ++row) {
        T s = m[row] * v[0];
        s = s + m[4 + row] * v[1];
        s = s + m[8 + row] * v[2];
        s = s + m[12 + row] * v[3];
        r[row] = s;
    }
    return r;
}

// a * b: every column of b mapped by a.
template <class T>
constexpr Mat<T> multiply(const Mat<T>& a, const Mat<T>& b) {
    Mat<T> r{};
    for (int col = 0; col < 4; ++col) {
        const Vec<T> c = mul_vec(a, Vec<T>{b[col * 4], b[col * 4 + 1], b[col * 4 + 2], b[col * 4 + 3]});
        for (int row = 0; row < 4; ++row) r[col * 4 + row] = c[row];
    }
    return r;
}

template <class T>
T determinant(const Mat<T>& m);

// The inverse (adjugate divided by the determinant); absent exactly when the
// determinant is zero.  A not-a-number determinant is not zero and gives a
// not-a-number inverse.
template <class T>
std::optional<Mat<T>> inverse(const Mat<T>& m);

extern template float determinant<float>(const Mat<float>&);
extern template double determinant<double>(const Mat<double>&);
extern template std::optional<Mat<float>> inverse<float>(const Mat<float>&);
extern template std::optional<Mat<double>> inverse<double>(const Mat<double>&);

inline Mat4d widen(const Mat4f& m) {
    Mat4d r{};
    for (int i = 0; i < 16; ++i) r[i] = static_cast<double>(m[i]);
    return r;
}

}  // namespace zelto::mat4
