/*
 * Computes determinants and inverses of 4x4 matrices through 2x2 minors. Minors unpacks the
 * column-major input into rows and columns, and both public functions start from it, so they agree
 * on when a matrix has no inverse.
 */
#include "zelto_core/mat4.hpp"

namespace zelto::mat4 {

namespace {

// Laplace expansion along the first two rows: the six 2x2 minors of rows 0-1
// (s) and of rows 2-3 (c) give the determinant and every cofactor.
template <class T>
struct Minors {
    T a[4][4];  // a[row][col]
    T s0, s1, s2, s3, s4, s5;
    T c0, c1, c2, c3, c4, c5;

    explicit Minors(const Mat<T>& m) {
        for (int col = 0; col < 4; ++col)
            for (int row = 0; row < 4; ++row) a[row][col] = m[col * 4 + row];
        // The suffixes 0 to 5 stand for the column pairs 01, 02, 03, 12, 13 and 23, in s and c
        // alike.
        s0 = a[0][0] * a[1][1] - a[0][1] * a[1][0];
        s1 = a[0][0] * a[1][2] - a[0][2] * a[1][0];
        s2 = a[0][0] * a[1][3] - a[0][3] * a[1][0];
        s3 = a[0][1] * a[1][2] - a[0][2] * a[1][1];
        s4 = a[0][1] * a[1][3] - a[0][3] * a[1][1];
        s5 = a[0][2] * a[1][3] - a[0][3] * a[1][2];
        c5 = a[2][2] * a[3][3] - a[2][3] * a[3][2];
        c4 = a[2][1] * a[3][3] - a[2][3] * a[3][1];
        c3 = a[2][1] * a[3][2] - a[2][2] * a[3][1];
        c2 = a[2][0] * a[3][3] - a[2][3] * a[3][0];
        c1 = a[2][0] * a[3][2] - a[2][2] * a[3][0];
        c0 = a[2][0] * a[3][1] - a[2][1] * a[3][0];
    }

    // Each s is paired with the c of the two other columns. For scale(2, 3, 4), s0 is 6 and c5 is
    // 4, the rest cancel to zero, and the result is 24.
    T det() const { return s0 * c5 - s1 * c4 + s2 * c3 + s3 * c2 - s4 * c1 + s5 * c0; }
};

}  // namespace

template <class T>
T determinant(const Mat<T>& m) {
    return Minors<T>(m).det();
}

template <class T>
std::optional<Mat<T>> inverse(const Mat<T>& m) {
    const Minors<T> n(m);
    const T det = n.det();
    // The test is exact, with no tolerance: a nearly singular matrix still gets an inverse, with
    // very large values.
    if (det == T(0)) return std::nullopt;
    const auto& a = n.a;
    T b[4][4];  // adjugate, b[row][col]
    // Columns 0 and 1 of the adjugate use the c minors, columns 2 and 3 the s minors. For scale(2,
    // 3, 4), b[0][0] is 3 * 4 = 12, and 12 / 24 gives the expected 0.5.
    b[0][0] = a[1][1] * n.c5 - a[1][2] * n.c4 + a[1][3] * n.c3;
    b[0][1] = -a[0][1] * n.c5 + a[0][2] * n.c4 - a[0][3] * n.c3;
    b[0][2] = a[3][1] * n.s5 - a[3][2] * n.s4 + a[3][3] * n.s3;
    b[0][3] = -a[2][1] * n.s5 + a[2][2] * n.s4 - a[2][3] * n.s3;
    b[1][0] = -a[1][0] * n.c5 + a[1][2] * n.c2 - a[1][3] * n.c1;
    b[1][1] = a[0][0] * n.c5 - a[0][2] * n.c2 + a[0][3] * n.c1;
    b[1][2] = -a[3][0] * n.s5 + a[3][2] * n.s2 - a[3][3] * n.s1;
    b[1][3] = a[2][0] * n.s5 - a[2][2] * n.s2 + a[2][3] * n.s1;
    b[2][0] = a[1][0] * n.c4 - a[1][1] * n.c2 + a[1][3] * n.c0;
    b[2][1] = -a[0][0] * n.c4 + a[0][1] * n.c2 - a[0][3] * n.c0;
    b[2][2] = a[3][0] * n.s4 - a[3][1] * n.s2 + a[3][3] * n.s0;
    b[2][3] = -a[2][0] * n.s4 + a[2][1] * n.s2 - a[2][3] * n.s0;
    b[3][0] = -a[1][0] * n.c3 + a[1][1] * n.c1 - a[1][2] * n.c0;
    b[3][1] = a[0][0] * n.c3 - a[0][1] * n.c1 + a[0][2] * n.c0;
    b[3][2] = -a[3][0] * n.s3 + a[3][1] * n.s1 - a[3][2] * n.s0;
    b[3][3] = a[2][0] * n.s3 - a[2][1] * n.s1 + a[2][2] * n.s0;
    Mat<T> r{};
    for (int col = 0; col < 4; ++col)
        for (int row = 0; row < 4; ++row) r[col * 4 + row] = b[row][col] / det;
    return r;
}

// The template bodies are visible only here, so another element type needs its own instantiation
// or it will not link.
template float determinant<float>(const Mat<float>&);
template double determinant<double>(const Mat<double>&);
template std::optional<Mat<float>> inverse<float>(const Mat<float>&);
template std::optional<Mat<double>> inverse<double>(const Mat<double>&);

}  // namespace zelto::mat4
