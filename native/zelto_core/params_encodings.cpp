/*
 * Checks that the columns of colour, size, opacity and emphasis encodings fit a layer's element
 * count, and reports how many elements those columns describe. The validate_len methods demand an
 * exact match and pass through check_per_element_len to fail_length, which throws. The
 * per_element_len methods never throw for a short column; they return a count that a caller such
 * as require_per_element_values compares with its need.
 */
#include "zelto_core/params_encodings.hpp"

#include <algorithm>
#include <string>

namespace zelto {

namespace {

void check_color_column(std::string_view name, const NumericData& column, std::size_t n) {
    check_per_element_len("ColorMode " + std::string(name), column.len(), n);
}

void check_scalar_column(std::string_view what, const NumericData& column, std::size_t n) {
    check_per_element_len(what, column.len(), n);
}

// Needed because std::to_string has no 128-bit overload. Digits come out lowest first and are put
// in front, so 12 yields "2" and then "12"; testing after the first pass makes zero print as "0".
std::string decimal(unsigned __int128 v) {
    std::string out;
    do {
        out.insert(out.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
        v /= 10;
    } while (v != 0);
    return out;
}

}  // namespace

// Declared noreturn, so it must throw on every path.
void fail_length(std::string_view what, std::size_t len, std::string_view needed) {
    throw Error(std::string(what) + " has length " + std::to_string(len) + " but " + std::string(needed));
}

void check_per_element_len(std::string_view what, std::size_t len, std::size_t n) {
    if (len != n) fail_length(what, len, "layer has " + std::to_string(n) + " elements");
}

// A uniform colour matches no branch and fits any n. Columns are checked in order, so the first
// wrong one names the error.
void ColorMode::validate_len(std::size_t n) const {
    if (const auto* p = std::get_if<InstancedRgbParams>(&value)) {
        check_color_column("r_values", p->r_values, n);
        check_color_column("g_values", p->g_values, n);
        check_color_column("b_values", p->b_values, n);
    } else if (const auto* p = std::get_if<InstancedRgbInterleavedParams>(&value)) {
        // Compared without multiplying, so that no n can overflow 3 n.
        const std::size_t len = p->rgb_values.len();
        // Both tests are needed: for n = 2, a length of 7 gives 7 / 3 == 2 but leaves a remainder
        // of 1.
        const bool ok = len % 3 == 0 && len / 3 == n;
        if (!ok)
            fail_length("ColorMode rgb_values", len,
                        "layer has " + std::to_string(n) + " elements (expected " +
                            decimal(static_cast<unsigned __int128>(n) * 3) + ")");
    } else if (const auto* p = std::get_if<CategoricalParams>(&value)) {
        check_color_column("codes", p->codes, n);
    } else if (const auto* p = std::get_if<CategoricalCustomParams>(&value)) {
        // Only the values are checked; the inline palette has one entry per class, not per
        // element.
        check_color_column("values", p->values, n);
    } else if (const auto* p = std::get_if<QuantitativeParams>(&value)) {
        check_color_column("values", p->values, n);
    }
}

void SizeMode::validate_len(std::size_t n) const {
    if (const auto* p = std::get_if<InstancedSizeParams>(&value)) check_scalar_column("SizeMode values", p->values, n);
}

void OpacityMode::validate_len(std::size_t n) const {
    if (const auto* p = std::get_if<InstancedOpacityParams>(&value))
        check_scalar_column("OpacityMode values", p->values, n);
}

// A quantitative column is checked even when no bound is set, although per_element_len then
// reports no count.
void EmphasisCriteria::validate_len(std::size_t n) const {
    if (const auto* p = std::get_if<CategoricalCriteriaParams>(&value))
        check_scalar_column("EmphasisCriteria codes", p->codes, n);
    else if (const auto* p = std::get_if<QuantitativeCriteriaParams>(&value))
        check_scalar_column("EmphasisCriteria values", p->values, n);
}

std::optional<std::size_t> ColorMode::per_element_len() const {
    // Limited by the shortest channel: lengths 5, 4 and 5 describe 4 elements.
    if (const auto* p = std::get_if<InstancedRgbParams>(&value))
        return std::min({p->r_values.len(), p->g_values.len(), p->b_values.len()});
    // An incomplete trailing triple is dropped, so 7 values describe 2 elements.
    if (const auto* p = std::get_if<InstancedRgbInterleavedParams>(&value)) return p->rgb_values.len() / 3;
    if (const auto* p = std::get_if<CategoricalParams>(&value)) return p->codes.len();
    if (const auto* p = std::get_if<CategoricalCustomParams>(&value)) return p->values.len();
    if (const auto* p = std::get_if<QuantitativeParams>(&value)) return p->values.len();
    return std::nullopt;
}

std::optional<std::size_t> SizeMode::per_element_len() const {
    if (const auto* p = std::get_if<InstancedSizeParams>(&value)) return p->values.len();
    return std::nullopt;
}

std::optional<std::size_t> OpacityMode::per_element_len() const {
    if (const auto* p = std::get_if<InstancedOpacityParams>(&value)) return p->values.len();
    return std::nullopt;
}

std::optional<std::size_t> EmphasisCriteria::per_element_len() const {
    if (const auto* p = std::get_if<CategoricalCriteriaParams>(&value)) return p->codes.len();
    const auto& q = std::get<QuantitativeCriteriaParams>(value);
    // This tests presence, not value, so a bound of 0 counts as set.
    if (!q.min && !q.max) return std::nullopt;
    return q.values.len();
}

}  // namespace zelto
