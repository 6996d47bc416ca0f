// The attribute encodings that layer parameter records embed: colour
// (ColorMode), size (SizeMode), opacity (OpacityMode) and emphasis criteria
// (EmphasisCriteria), the font enums, and the length check layers run on them.
//
// Each type is declared once for the JSON record reader (json_reader.hpp):
// tagged unions read from {"<x>_mode": name, "<x>_params": content} (either
// key order) or [name, content]; records from an object keyed by field name
// or an array of the field values in declaration order.
//
// How an encoding turns into a colour, size or membership per element is in
// color_mode.hpp, scalar_mode.hpp and emphasis_mode.hpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "zelto_core/colormaps_categorical.hpp"
#include "zelto_core/colormaps_quantitative.hpp"
#include "zelto_core/json_reader.hpp"
#include "zelto_core/numeric_data.hpp"

namespace zelto {

// ---- colour -------------------------------------------------------------

// An RGB colour on a 0-255 scale.  Reads from an array of three integers in
// 0-255 ("a tuple of size 3").
struct Rgb {
    std::uint8_t r = 0;
    std::uint8_t g = 0;
    std::uint8_t b = 0;
    bool operator==(const Rgb&) const = default;
};

}  // namespace zelto

namespace zelto::json {
// An RGB triple reads as a tuple of three u8.
template <>
struct Reader<Rgb> {
    static Rgb read(const Json& v) {
        const auto [r, g, b] = json::read<std::tuple<std::uint8_t, std::uint8_t, std::uint8_t>>(v);
        return Rgb{r, g, b};
    }
};
}  // namespace zelto::json

namespace zelto {

// Element i has the colour (r_values[i], g_values[i], b_values[i]), 0-255.
struct InstancedRgbParams {
    NumericData r_values;
    NumericData g_values;
    NumericData b_values;
};

// Element i has the colour (rgb_values[3i], rgb_values[3i+1], rgb_values[3i+2]), 0-255.
struct InstancedRgbInterleavedParams {
    NumericData rgb_values;
};

// Element i has the colour of class codes[i] in the named palette.
struct CategoricalParams {
    NumericData codes;
    CategoricalColormap colormap = CategoricalColormap::Accent;
};

// Element i has the colour of class values[i] in the palette given inline.
struct CategoricalCustomParams {
    NumericData values;
    std::vector<Rgb> colormap;
};

// Element i has the colour of the colormap at (values[i] - lo) / (hi - lo),
// clamped into [0, 1], with (lo, hi) = domain or (0, 1); reversed when asked.
struct QuantitativeParams {
    NumericData values;
    QuantitativeColormap colormap = QuantitativeColormap::Plasma;
    bool reverse = false;
    std::optional<std::pair<float, float>> domain;
};

// The colour encoding of a layer attribute.  The variant index is the shader
// mode: 0 UniformRgb, 1 InstancedRgb, 2 InstancedRgbInterleaved, 3 Categorical,
// 4 CategoricalCustom, 5 Quantitative.
struct ColorMode {
    using Value = std::variant<Rgb, InstancedRgbParams, InstancedRgbInterleavedParams, CategoricalParams,
                               CategoricalCustomParams, QuantitativeParams>;
    Value value;

    std::uint32_t shader_mode() const { return static_cast<std::uint32_t>(value.index()); }

    // Throws zelto::Error unless every per-element column has one entry per
    // element (three for InstancedRgbInterleaved).
    void validate_len(std::size_t n) const;
    // The number of elements its per-element columns describe; absent for a
    // uniform colour.
    std::optional<std::size_t> per_element_len() const;
};

// ---- size and opacity ---------------------------------------------------

struct InstancedSizeParams {
    NumericData values;
};
// 0 UniformSize (one f32 for every element), 1 InstancedSize.
struct SizeMode {
    using Value = std::variant<float, InstancedSizeParams>;
    Value value;
    void validate_len(std::size_t n) const;
    std::optional<std::size_t> per_element_len() const;
};

struct InstancedOpacityParams {
    NumericData values;
};
// 0 UniformOpacity (one f32 for every element), 1 InstancedOpacity.
struct OpacityMode {
    using Value = std::variant<float, InstancedOpacityParams>;
    Value value;
    void validate_len(std::size_t n) const;
    std::optional<std::size_t> per_element_len() const;
};

// ---- emphasis -----------------------------------------------------------

// An element passes when its code (as an integer) is one of included_codes;
// an empty list lets no element pass.
struct CategoricalCriteriaParams {
    NumericData codes;
    std::vector<std::int64_t> included_codes;
};

// An element passes when its value is above min (or equal, unless
// min_exclusive) and below max (or equal, unless max_exclusive); an absent
// bound does not restrict.
struct QuantitativeCriteriaParams {
    NumericData values;
    std::optional<float> min;
    std::optional<float> max;
    std::optional<bool> min_exclusive;
    std::optional<bool> max_exclusive;
};

// One filtering or selection criterion: 0 Categorical, 1 Quantitative.
struct EmphasisCriteria {
    using Value = std::variant<CategoricalCriteriaParams, QuantitativeCriteriaParams>;
    Value value;
    void validate_len(std::size_t n) const;
    // The number of elements the criterion can judge; absent for a
    // quantitative criterion without bounds, which reads no value.
    std::optional<std::size_t> per_element_len() const;
};

// Throws zelto::Error naming `name` when a per-element encoding describes
// fewer than `needed` elements, so that every road of a layer fails alike
// instead of some reading past the values and others drawing.
template <class Mode>
void require_per_element_values(std::string_view name, const Mode& mode, std::size_t needed,
                                std::string_view element) {
    const std::optional<std::size_t> len = mode.per_element_len();
    if (!len || *len >= needed) return;
    throw Error(std::string(name) + " holds values for " + std::to_string(*len) + " elements but " +
                std::to_string(needed) + " are needed, one per " + std::string(element));
}

// The same for an optional encoding (checked when set) and for a list of
// criteria (each checked, under the list's name).
template <class Mode>
void require_per_element_values(std::string_view name, const std::optional<Mode>& mode, std::size_t needed,
                                std::string_view element) {
    if (mode) require_per_element_values(name, *mode, needed, element);
}
inline void require_per_element_values(std::string_view name, const std::vector<EmphasisCriteria>& criteria,
                                       std::size_t needed, std::string_view element) {
    for (const EmphasisCriteria& c : criteria) require_per_element_values(name, c, needed, element);
}

// Stops the call, in one plain sentence, for a column of `len` values that
// needs another length: "{what} has length {len} but {needed}" (what names the
// column, needed says what it must match: "layer has 3 elements").  Every
// length check of the layers' columns fails through it.
[[noreturn]] void fail_length(std::string_view what, std::size_t len, std::string_view needed);

// The length check of validate_len for a per-element column of `len` values
// in a layer of n elements; `what` names the column ("ColorMode codes",
// "EmphasisCriteria values", ...).
void check_per_element_len(std::string_view what, std::size_t len, std::size_t n);

namespace detail {
template <class Mode>
void validate_len_of(const std::optional<Mode>& mode, std::size_t n) {
    if (mode) mode->validate_len(n);
}
inline void validate_len_of(const std::vector<EmphasisCriteria>& criteria, std::size_t n) {
    for (const EmphasisCriteria& c : criteria) c.validate_len(n);
}
}  // namespace detail

// Checks that every per-element encoding of a layer holds exactly one value
// per element of its n elements: each optional encoding that is set and
// each criterion of a list, in the order given, so that the first failing
// one names the fault (validate_len's message).
template <class... Encodings>
void validate_per_element_lens(std::size_t n, const Encodings&... encodings) {
    (detail::validate_len_of(encodings, n), ...);
}

// ---- fonts --------------------------------------------------------------

enum class FontStyle : std::uint8_t { Normal = 0, Italic = 1, Oblique = 2 };
enum class FontWeight : std::uint8_t { Normal = 0, Bold = 1 };

// ---- reader declarations ------------------------------------------------

constexpr auto json_enum(json::tag<QuantitativeColormap>) {
    using C = QuantitativeColormap;
    return json::enumeration<C>(
        "QuantitativeColormap",
        {{"Plasma", C::Plasma}, {"Viridis", C::Viridis}, {"Greys", C::Greys}, {"Magma", C::Magma},
         {"Jet", C::Jet}, {"Bone", C::Bone}, {"Copper", C::Copper}, {"Density", C::Density},
         {"Inferno", C::Inferno}, {"Cool", C::Cool}, {"Hot", C::Hot}, {"Spring", C::Spring},
         {"Summer", C::Summer}, {"Autumn", C::Autumn}, {"Winter", C::Winter}, {"Blues", C::Blues},
         {"Greens", C::Greens}, {"Oranges", C::Oranges}, {"Purples", C::Purples}, {"Reds", C::Reds}});
}

constexpr auto json_enum(json::tag<CategoricalColormap>) {
    using C = CategoricalColormap;
    return json::enumeration<C>(
        "CategoricalColormap",
        {{"Accent", C::Accent}, {"Category10", C::Category10}, {"Category20", C::Category20},
         {"Category20b", C::Category20b}, {"Category20c", C::Category20c}, {"Observable10", C::Observable10},
         {"Dark2", C::Dark2}, {"Paired", C::Paired}, {"Pastel1", C::Pastel1}, {"Pastel2", C::Pastel2},
         {"Set1", C::Set1}, {"Set2", C::Set2}, {"Set3", C::Set3}, {"Tableau10", C::Tableau10},
         {"Tableau20", C::Tableau20}});
}

constexpr auto json_enum(json::tag<FontStyle>) {
    return json::enumeration<FontStyle>(
        "FontStyle", {{"Normal", FontStyle::Normal}, {"Italic", FontStyle::Italic}, {"Oblique", FontStyle::Oblique}});
}

constexpr auto json_enum(json::tag<FontWeight>) {
    return json::enumeration<FontWeight>("FontWeight", {{"Normal", FontWeight::Normal}, {"Bold", FontWeight::Bold}});
}

constexpr auto json_record(json::tag<InstancedRgbParams>) {
    using T = InstancedRgbParams;
    return json::record<T>("InstancedRgbParams", json::field("r_values", &T::r_values),
                           json::field("g_values", &T::g_values), json::field("b_values", &T::b_values));
}

constexpr auto json_record(json::tag<InstancedRgbInterleavedParams>) {
    using T = InstancedRgbInterleavedParams;
    return json::record<T>("InstancedRgbInterleavedParams", json::field("rgb_values", &T::rgb_values));
}

constexpr auto json_record(json::tag<CategoricalParams>) {
    using T = CategoricalParams;
    return json::record<T>("CategoricalParams", json::field("codes", &T::codes),
                           json::field("colormap", &T::colormap));
}

constexpr auto json_record(json::tag<CategoricalCustomParams>) {
    using T = CategoricalCustomParams;
    return json::record<T>("CategoricalCustomParams", json::field("values", &T::values),
                           json::field("colormap", &T::colormap));
}

constexpr auto json_record(json::tag<QuantitativeParams>) {
    using T = QuantitativeParams;
    return json::record<T>("QuantitativeParams", json::field("values", &T::values),
                           json::field("colormap", &T::colormap), json::field_or_default("reverse", &T::reverse),
                           json::field_or_default("domain", &T::domain));
}

constexpr auto json_union(json::tag<ColorMode>) {
    using V = ColorMode::Value;
    return json::tagged_union<ColorMode>(
        "ColorMode", "color_mode", "color_params",
        json::alt<ColorMode, Rgb>("UniformRgb", [](Rgb&& c) { return ColorMode{V(std::move(c))}; }),
        json::alt<ColorMode, InstancedRgbParams>("InstancedRgb",
                                                 [](InstancedRgbParams&& c) { return ColorMode{V(std::move(c))}; }),
        json::alt<ColorMode, InstancedRgbInterleavedParams>(
            "InstancedRgbInterleaved", [](InstancedRgbInterleavedParams&& c) { return ColorMode{V(std::move(c))}; }),
        json::alt<ColorMode, CategoricalParams>("Categorical",
                                                [](CategoricalParams&& c) { return ColorMode{V(std::move(c))}; }),
        json::alt<ColorMode, CategoricalCustomParams>(
            "CategoricalCustom", [](CategoricalCustomParams&& c) { return ColorMode{V(std::move(c))}; }),
        json::alt<ColorMode, QuantitativeParams>("Quantitative",
                                                 [](QuantitativeParams&& c) { return ColorMode{V(std::move(c))}; }));
}

constexpr auto json_record(json::tag<InstancedSizeParams>) {
    using T = InstancedSizeParams;
    return json::record<T>("InstancedSizeParams", json::field("values", &T::values));
}

constexpr auto json_union(json::tag<SizeMode>) {
    using V = SizeMode::Value;
    return json::tagged_union<SizeMode>(
        "SizeMode", "size_mode", "size_params",
        json::alt<SizeMode, float>("UniformSize", [](float&& c) { return SizeMode{V(std::in_place_index<0>, c)}; }),
        json::alt<SizeMode, InstancedSizeParams>("InstancedSize", [](InstancedSizeParams&& c) {
            return SizeMode{V(std::in_place_index<1>, std::move(c))};
        }));
}

constexpr auto json_record(json::tag<InstancedOpacityParams>) {
    using T = InstancedOpacityParams;
    return json::record<T>("InstancedOpacityParams", json::field("values", &T::values));
}

constexpr auto json_union(json::tag<OpacityMode>) {
    using V = OpacityMode::Value;
    return json::tagged_union<OpacityMode>(
        "OpacityMode", "opacity_mode", "opacity_params",
        json::alt<OpacityMode, float>("UniformOpacity",
                                      [](float&& c) { return OpacityMode{V(std::in_place_index<0>, c)}; }),
        json::alt<OpacityMode, InstancedOpacityParams>("InstancedOpacity", [](InstancedOpacityParams&& c) {
            return OpacityMode{V(std::in_place_index<1>, std::move(c))};
        }));
}

constexpr auto json_record(json::tag<CategoricalCriteriaParams>) {
    using T = CategoricalCriteriaParams;
    return json::record<T>("CategoricalCriteriaParams", json::field("codes", &T::codes),
                           json::field("included_codes", &T::included_codes));
}

constexpr auto json_record(json::tag<QuantitativeCriteriaParams>) {
    using T = QuantitativeCriteriaParams;
    return json::record<T>("QuantitativeCriteriaParams", json::field("values", &T::values),
                           json::field("min", &T::min), json::field("max", &T::max),
                           json::field_or_default("min_exclusive", &T::min_exclusive),
                           json::field_or_default("max_exclusive", &T::max_exclusive));
}

constexpr auto json_union(json::tag<EmphasisCriteria>) {
    using V = EmphasisCriteria::Value;
    return json::tagged_union<EmphasisCriteria>(
        "EmphasisCriteria", "criteria_mode", "criteria_params",
        json::alt<EmphasisCriteria, CategoricalCriteriaParams>(
            "Categorical", [](CategoricalCriteriaParams&& c) { return EmphasisCriteria{V(std::move(c))}; }),
        json::alt<EmphasisCriteria, QuantitativeCriteriaParams>(
            "Quantitative", [](QuantitativeCriteriaParams&& c) { return EmphasisCriteria{V(std::move(c))}; }));
}

}  // namespace zelto

