// The layer reference, docs/layers.md, is written from the parameter
// declarations of every layer type: key, type and default, in declaration
// order.  The test fails when the file no longer matches the declarations;
// `make docs` writes it anew (ZD_WRITE_DOCS=1).

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <map>
#include <fstream>
#include <sstream>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include "zelto_core/composite_layers/axis_band_layer.hpp"
#include "zelto_core/composite_layers/axis_linear_layer.hpp"
#include "zelto_core/composite_layers/bar_plot_layer.hpp"
#include "zelto_core/composite_layers/shape_layer.hpp"
#include "zelto_core/composite_layers/histogram_layer.hpp"
#include "zelto_core/composite_layers/legend_colormap_quantitative_layer.hpp"
#include "zelto_core/composite_layers/legend_point_size_quantitative_layer.hpp"
#include "zelto_core/composite_layers/precomputed_histogram_layer.hpp"
#include "zelto_core/layers/bitmap_layer.hpp"
#include "zelto_core/layers/bitmask_layer.hpp"
#include "zelto_core/layers/line_layer.hpp"
#include "zelto_core/layers/point_3d_layer.hpp"
#include "zelto_core/layers/point_layer.hpp"
#include "zelto_core/layers/rect_layer.hpp"
#include "zelto_core/layers/text_layer.hpp"
#include "zelto_core/text/format.hpp"
#include "zelto_zarr/layers/adata_zarr_dot_plot_layer.hpp"
#include "zelto_zarr/layers/ome_zarr_layer.hpp"
#include "zelto_zarr/layers/ome_zarr_multiscale_layer.hpp"
#include "zelto_zarr/layers/zarr_bar_plot_layer.hpp"
#include "zelto_zarr/layers/zarr_histogram_layer.hpp"
#include "zelto_zarr/layers/zarr_point_3d_layer.hpp"
#include "zelto_zarr/layers/zarr_point_layer.hpp"

namespace {

using namespace zelto;

// These small traits let the if constexpr chains in type_name, value_text and TypeEntries::collect
// tell the wrapper types apart. The primary template answers false and the partial specialization
// answers true for the exact wrapper type. A const or reference form does not match, so callers
// strip those first with std::remove_cvref_t.
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_vector : std::false_type {};
template <class T>
struct is_vector<std::vector<T>> : std::true_type {};
// Matches a shared pointer to a constant vector and no other shared pointer. Its element_type is
// then the const vector, whose value_type is the element type, which is why type_name and collect
// go through element_type::value_type.
template <class T>
struct is_shared_list : std::false_type {};
template <class T>
struct is_shared_list<std::shared_ptr<const std::vector<T>>> : std::true_type {};
// Matches std::array alone, of any length N; a built-in array such as float[4] answers false. The
// length is read back with std::tuple_size_v where the type is named.
template <class T>
struct is_array : std::false_type {};
template <class T, std::size_t N>
struct is_array<std::array<T, N>> : std::true_type {};
template <class T>
struct is_pair : std::false_type {};
template <class A, class B>
struct is_pair<std::pair<A, B>> : std::true_type {};

// A false that depends on T. A plain static_assert(false) in the last else branch could be
// rejected when the template is parsed, even if that branch is never chosen; this one is evaluated
// when a concrete T reaches the branch, and so stops the build for that type alone.
template <class T>
constexpr bool dependent_false = false;

// A named type of the reference, linked to its entry.
std::string linked(std::string_view name) {
    // The anchor is the name in lower case, so UnitsMode becomes [UnitsMode](#unitsmode). It has
    // to agree with the anchor a Markdown renderer derives from the heading that TypeEntries::add
    // writes. The test of the links lowers the names in the same way, so a change of this rule has
    // to be made in both places.
    std::string anchor;
    // std::tolower is undefined for negative values other than EOF, and a plain char may be
    // signed, hence the step through unsigned char.
    for (char c : name) anchor += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return "[" + std::string(name) + "](#" + anchor + ")";
}

template <class T>
std::string type_name();

template <class T>
std::string reference_element_type_name(const char* suffix = "") {
    return type_name<T>() + suffix;
}

// Names a parameter type as the tables show it, choosing the branch at compile time and calling
// itself for what a wrapper holds: std::optional<std::vector<float>> gives "optional list of f32".
// The exact types come before the general tests, so a type with words of its own is not described
// by its JSON declaration. A type that no branch matches stops the build, so a new parameter type
// has to be given a name here.
template <class T>
std::string type_name() {
    // Each comparison is with one exact type, so the order among the numbers does not matter. An
    // integer type outside the listed fixed-width ones matches none of them and falls through to
    // the static_assert at the end.
    if constexpr (std::is_same_v<T, bool>) return "bool";
    else if constexpr (std::is_same_v<T, float>) return "f32";
    else if constexpr (std::is_same_v<T, double>) return "f64";
    else if constexpr (std::is_same_v<T, std::uint8_t>) return "u8";
    else if constexpr (std::is_same_v<T, std::uint16_t>) return "u16";
    else if constexpr (std::is_same_v<T, std::uint32_t>) return "u32";
    else if constexpr (std::is_same_v<T, std::uint64_t>) return "u64";
    else if constexpr (std::is_same_v<T, std::int8_t>) return "i8";
    else if constexpr (std::is_same_v<T, std::int16_t>) return "i16";
    else if constexpr (std::is_same_v<T, std::int32_t>) return "i32";
    else if constexpr (std::is_same_v<T, std::int64_t>) return "i64";
    else if constexpr (std::is_same_v<T, std::string>) return "text";
    else if constexpr (std::is_same_v<T, Json>) return "JSON value";
    else if constexpr (std::is_same_v<T, Rgb>) return "[r, g, b] (0-255)";
    else if constexpr (std::is_same_v<T, layers::SharedTexts>) return "list of text";
    else if constexpr (std::is_same_v<T, composite_layers::SharedF32>) return "list of f32";
    else if constexpr (std::is_same_v<T, zarr::layers::OmeDimensionOrder>) return linked("OmeDimensionOrder");
    else if constexpr (std::is_same_v<T, zarr::layers::OmeZarrBitmaskChannelSetting>) {
        // This type and PathCommand are linked by a name written out here, not one taken from a
        // JSON declaration. TypeEntries::collect writes their entries under the same two
        // spellings, and a difference would leave the link without an entry.
        return linked("OmeZarrBitmaskChannelSetting");
    } else if constexpr (std::is_same_v<T, PathCommand>) return linked("PathCommand");
    else if constexpr (is_optional<T>::value) return "optional " + type_name<typename T::value_type>();
    else if constexpr (is_vector<T>::value) return "list of " + type_name<typename T::value_type>();
    else if constexpr (is_shared_list<T>::value) return "list of " + type_name<typename T::element_type::value_type>();
    else if constexpr (is_array<T>::value) {
        // The length is part of the type and is shown with it: std::array<float, 2> gives "2 ×
        // f32", while a vector, whose length is free, gives "list of f32".
        return std::to_string(std::tuple_size_v<T>) + " × " + type_name<typename T::value_type>();
    } else if constexpr (is_pair<T>::value) {
        return "pair of " + type_name<typename T::first_type>() + ", " + type_name<typename T::second_type>();
    } else if constexpr (json::HasEnum<T>) return linked(json_enum(json::tag<T>{}).name);
    else if constexpr (json::HasUnion<T>) return linked(json_union(json::tag<T>{}).name);
    else if constexpr (json::HasRecord<T>) return linked(json_record(json::tag<T>{}).name);
    else static_assert(dependent_false<T>, "a parameter type without a name in the layer reference");
}

// Declared ahead of the two helpers below, which call it for their elements and fields while it
// calls them for lists and records. Without this declaration their calls could not find it for
// types such as float or std::string, since argument-dependent lookup does not search this
// namespace for them.
template <class T>
std::string value_text(const T& v);

// Writes a list in brackets with each element through value_text, so nested lists and records come
// out in full: the integers 1 and 2 give [1, 2]. T needs empty(), size() and an index operator,
// which vectors and std::array both have.
template <class T>
std::string reference_list_text(const T& items) {
    // An empty list is written as a word, because a bare [] in a table cell is easily overlooked.
    if (items.empty()) return "empty";
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + value_text(items[i]);
    return out + "]";
}

// Writes a record as {name: value, name: value}, in the order in which its declaration lists the
// fields. The values are read through the member pointers of the declaration, so a field added
// there appears here without any change. A record without fields gives {}.
template <class Decl, class T>
std::string record_text(const Decl& d, const T& v) {
    std::string out = "{";
    bool first = true;
    // The fold over the comma operator runs from left to right, which keeps the declared order and
    // lets first be cleared right after the first field. From the second field on, the separator
    // is written before the name, so none is left over at the end.
    std::apply([&](const auto&... f) {
        ((out += (first ? "" : ", ") + std::string(f.name) + ": " + value_text(v.*(f.member)), first = false), ...);
    }, d.fields);
    return out + "}";
}

// Writes a default value for the last column of the key tables. The order of the branches matters
// where a type satisfies several tests, and the exact types stand before the general JSON
// declarations so that they keep their short form. As in type_name, a type that no branch matches
// stops the build.
template <class T>
std::string value_text(const T& v) {
    // bool has to be tested before the integral types, because it is one of them and
    // std::to_string would write 1 or 0. The same branch of std::to_string turns an 8-bit integer
    // into its number, 65 and not the letter A.
    if constexpr (std::is_same_v<T, bool>) return v ? "true" : "false";
    else if constexpr (std::is_floating_point_v<T>) return text::display(v);
    else if constexpr (std::is_integral_v<T>) return std::to_string(v);
    else if constexpr (std::is_same_v<T, std::string>) return "\"" + v + "\"";
    else if constexpr (std::is_same_v<T, Json>) return v.dump();
    else if constexpr (std::is_same_v<T, Rgb>) {
        // An Rgb is written as a bare list, the form type_name announces for it, and not with its
        // field names as a record would be. A colour of 255, 0 and 10 gives [255, 0, 10].
        return "[" + std::to_string(v.r) + ", " + std::to_string(v.g) + ", " + std::to_string(v.b) + "]";
    } else if constexpr (std::is_same_v<T, NumericData>) {
        // A column is summed up by its element type and its length, so a long default could not
        // swell the table: three values end in ", 3 values", and an empty column in ", no values".
        return v.empty() ? std::string(dtype_name(v.dtype())) + ", no values"
                         : std::string(dtype_name(v.dtype())) + ", " + std::to_string(v.len()) + " values";
    } else if constexpr (std::is_same_v<T, layers::SharedTexts> || std::is_same_v<T, composite_layers::SharedF32>) {
        // get() is passed on as the list itself, so there is no null test here. The branch for a
        // plain shared pointer further down does have one, and writes a null pointer as "empty",
        // just like a list without elements.
        return reference_list_text(v.get());
    } else if constexpr (std::is_same_v<T, zarr::layers::OmeDimensionOrder>) return "\"" + v.to_string() + "\"";
    else if constexpr (std::is_same_v<T, zarr::layers::OmeZarrBitmaskChannelSetting> ||
                       std::is_same_v<T, PathCommand>) {
        // Values of these two types are not spelled out; the ellipsis stands for each of them, so
        // a list of two path commands would read […, …]. Their forms are described in their
        // entries under Types.
        return "…";
    } else if constexpr (is_optional<T>::value) return v ? value_text(*v) : "absent";
    else if constexpr (is_vector<T>::value || is_array<T>::value) return reference_list_text(v);
    else if constexpr (is_shared_list<T>::value) return v ? reference_list_text(*v) : "empty";
    else if constexpr (is_pair<T>::value) return "[" + value_text(v.first) + ", " + value_text(v.second) + "]";
    else if constexpr (json::HasEnum<T>) {
        // Finds the name by comparing the value with the declared ones, names[i] belonging to
        // values[i]. This works for any numbering of the enumerators, also one with gaps, and the
        // first match wins. A value missing from the declaration is written as a question mark.
        const auto d = json_enum(json::tag<T>{});
        for (std::size_t i = 0; i < d.names.size(); ++i)
            if (d.values[i] == v) return std::string(d.names[i]);
        return "?";
    } else if constexpr (json::HasRecord<T>) return record_text(json_record(json::tag<T>{}), v);
    else if constexpr (json::HasUnion<T>) {
        // Writes the name of the variant a union holds. The position of the active alternative
        // selects the name, so the alternatives of the JSON declaration have to stand in the same
        // order as those of the std::variant.
        const auto d = json_union(json::tag<T>{});
        std::size_t index = 0;
        // A union type may keep its std::variant in a member called value or offer index() itself,
        // and the requires tests pick the form that compiles. For a type with neither, index stays
        // 0 and the first declared name is written.
        if constexpr (requires { v.value.index(); }) index = v.value.index();
        else if constexpr (requires { v.index(); }) index = v.index();
        std::string name;
        std::size_t i = 0;
        // A tuple has no run-time index, so the fold visits every alternative and keeps the name
        // whose turn equals index. With index 1 and the names A, B, C, the counter passes 0, 1 and
        // 2, and name goes from empty to B and stays B.
        std::apply([&](const auto&... a) { ((name = i++ == index ? std::string(a.name) : name), ...); }, d.alts);
        // A plain content (a number, a colour) is shown after the name.
        if constexpr (requires { v.value.index(); }) {
            // The content follows the name for a number or a colour, such as a variant's name
            // followed by 1. Larger contents, such as columns or records, leave the bare name. A
            // union that is read through its own index() skips this step and shows its name alone.
            std::visit([&](const auto& content) {
                using C = std::remove_cvref_t<decltype(content)>;
                if constexpr (std::is_arithmetic_v<C> || std::is_same_v<C, Rgb>) name += " " + value_text(content);
            }, v.value);
        }
        // The name may be empty here if index lies beyond the declared alternatives, since no turn
        // of the fold would then have matched.
        return name;
    } else static_assert(dependent_false<T>, "a parameter type without a value text in the layer reference");
}

// Markdown table cells: no bars, no line breaks.
std::string cell(std::string s) {
    // The text a|b becomes a\|b, which a Markdown table shows as one cell; a bare bar would split
    // the row and push the default into a fifth column. A line break would end the row, so it
    // becomes a blank.
    std::string out;
    for (char c : s) {
        if (c == '|') out += "\\|";
        else if (c == '\n') out += ' ';
        else out += c;
    }
    return out;
}

// What each named type of the tables is, in a sentence or two.  Every type
// that a table names needs one; one that no table names any more fails the
// tests.
const std::map<std::string, std::string, std::less<>>& type_notes() {
    // Built once, at the first call, and handed out by reference. The transparent comparison
    // std::less<> lets TypeEntries::add look a name up by its string_view without first making a
    // string of it. The keys have to be spelled exactly as the names in the JSON declarations, and
    // a difference shows up twice in the tests: as a type without a note and as a note without a
    // type.
    static const std::map<std::string, std::string, std::less<>> notes = {
        {"MarginParams",
         "Four distances in pixels from the output's edges, each optional (absent: 0). As a layer's `bounds` they "
         "replace the plot's margins for that layer: it draws in the area they leave, its `Pixels` and "
         "`Normalized` units measure that area, and its picks are taken in it (a side-by-side panel or an inset "
         "answers where it draws), except for the bar plots and histograms, which lay themselves out along the "
         "plot's margins (their `bounds` notes say so)."},
        {"UnitsMode",
         "How a position or size is read. `Data`: through the layer's model matrix and the call's camera (without "
         "them the unit square fills the plot area). `Pixels`: pixels of the layer's area, x from its left edge, y "
         "upward from its bottom edge. `Normalized`: 0 to 1 across the layer's area, y upward. A layer placed in "
         "`Pixels` or `Normalized` on either axis answers no pick, except `PointLayer` and `ZarrPointLayer`."},
        {"PointShapeMode", "The mark of each point."},
        {"SizeMode", "A size: one for every element, or one per element."},
        {"InstancedSizeParams", "One size per element."},
        {"ColorMode",
         "A colour: one for every element, one per element, or per-element codes or values through a palette or a "
         "colormap. RGB values are 0-255 here."},
        {"InstancedRgbParams", "Element i has the colour (r_values[i], g_values[i], b_values[i]), each 0-255."},
        {"InstancedRgbInterleavedParams",
         "Element i has the colour (rgb_values[3i], rgb_values[3i+1], rgb_values[3i+2]), each 0-255."},
        {"CategoricalParams",
         "Element i has the colour of class codes[i] in the named palette. Codes past the palette's end wrap around, "
         "and so do negative ones: `Set1` has 9 colours, so code 9 takes the colour of code 0, and code -1 that of "
         "code 8."},
        {"CategoricalColormap", "The palettes of `Categorical` colours, by name."},
        {"CategoricalCustomParams",
         "Element i has the colour colormap[values[i]]; `colormap` is a list of [r, g, b] (0-255), and values past "
         "its end wrap around as the codes of `Categorical` do. An empty `colormap` draws every element black."},
        {"QuantitativeParams",
         "Element i has the colour of the colormap at (values[i] - lo) / (hi - lo), clamped into [0, 1], where "
         "[lo, hi] is `domain` or [0, 1]; `reverse` runs the colormap backwards."},
        {"QuantitativeColormap", "The colormaps of `Quantitative` colours and of the colormap legend, by name."},
        {"OpacityMode", "An opacity from 0 to 1: one for every element, or one per element."},
        {"InstancedOpacityParams", "One opacity per element."},
        {"NumericData",
         "A column of numbers: the element type under `dtype` and the numbers under `values` (a list; from Python "
         "also a one-dimensional buffer, see the README's conventions). Where a call has a GPU device, `Int64` and "
         "`Uint64` values are drawn on the raster road and counted by their low 32 bits, and the SVG and the "
         "\"Cpu\" road compare category codes as f32 (the README's \"64-bit integers\" says what that changes and "
         "what to do)."},
        {"EmphasisCriteria",
         "One criterion over per-element codes or values. An element that fails a `filtering_criteria` entry is "
         "not drawn; one that fails a `selection_criteria` entry is drawn in the background style."},
        {"CategoricalCriteriaParams", "Passes the elements whose code is one of `included_codes`."},
        {"QuantitativeCriteriaParams",
         "Passes the elements whose value lies between `min` and `max`; each bound is optional and inclusive "
         "unless its `*_exclusive` is true."},
        {"TextAlignMode", "Which point of a text, along its line, lies at its position."},
        {"TextBaselineMode",
         "Which line of a text passes through its position: `Alphabetic` the baseline the letters stand on, "
         "`Top` the face's ascender, `Middle` half the face's x-height above the baseline, `Bottom` the face's "
         "descender, each from the metrics of the face that draws the text."},
        {"FontWeight", "The weight of the face (with `font_family` and `font_style`)."},
        {"FontStyle", "The slant of the face (with `font_family` and `font_weight`)."},
        {"DimensionOrder",
         "The order of the axes of a three-axis image in its flat `data`: C channels, Y rows, X columns, the first "
         "letter varying slowest; `shape` gives the sizes in the same order. Row 0 is the top row of the image."},
        {"ChannelSettings",
         "One channel of an image: values from window[0] to window[1] map from black to `color` (r, g, b as "
         "fractions 0-1); the channels' colours add up. A value that is NaN, or that the window gives no place "
         "(a window with a NaN end, an infinite value at an infinite end, any value in [-inf, inf]), is the "
         "window's low end: the channel adds nothing there."},
        {"BitmaskChannelSettings",
         "How one channel of a label mask draws its objects. Label 0 is no object; label k is object k, whose "
         "per-element values (colours, opacities, widths, criteria) are at index k - 1."},
        {"PathCommand",
         "One command of a curve: an array [name, values in this order] or an object with the name under `type` "
         "and the values under their keys. Points are in the layer's units; `arc_to` is an SVG elliptical arc "
         "(rotation in degrees)."},
        {"BarOrientation", "The direction in which bars (or a legend) run."},
        {"AxisPosition", "The edge of the plot area (or of the layer's `bounds`) along which the axis lies."},
        {"ScaleLinear",
         "Maps `domain` onto `range` along a straight line; with `clamp`, values outside the domain take its "
         "ends. A domain no wider than 1e-6 maps every value to the middle of `range`. All three keys are required."},
        {"ZarrEmphasisCriteria",
         "A criterion over a column of the layer's store, read like EmphasisCriteria with the column's key in "
         "place of its values."},
        {"ZarrCategoricalCriteriaParams", "Passes the elements whose code in the column `codes_key` is one of "
                                          "`included_codes`."},
        {"ZarrQuantitativeCriteriaParams",
         "Passes the elements whose value in the column `values_key` lies between `min` and `max` (each optional, "
         "inclusive unless its `*_exclusive` is true)."},
        {"OmeDimensionOrder",
         "The axes of an OME-Zarr array as letters, slowest first: `T` time, `Z` depth, `C` channel, `Y` rows "
         "(row 0 at the top), `X` columns; either letter case, each at most once, `Y` and `X` required, at most "
         "five (\"YX\", \"CYX\", \"tczyx\")."},
        {"OmeZarrChannelSetting",
         "One channel of an OME-Zarr image: the plane `c_index` along the C axis, drawn with the window and colour "
         "of ChannelSettings (colour fractions 0-1). All three keys are required."},
        {"OmeZarrBitmaskChannelSetting",
         "One channel of an OME-Zarr label image: the plane `c_index` along the C axis, drawn with the keys of "
         "BitmaskChannelSettings and their defaults."},
    };
    return notes;
}

// How a multiscale layer chooses its level, in its area.
constexpr std::string_view kMultiscaleLevelNote =
    "the area in which the level is chosen and the tiles are found: the coarsest level whose pixel has a side of at "
    "most one device pixel on the screen, whatever the camera turns or mirrors (the finest when none has), and every "
    "tile under the four corners of the part of the area the output shows (none for an area it does not show)";

// Keys that are read but change nothing, or whose effect is easy to miss.
struct KeyNote {
    // layer_type has to equal the heading that layer_reference gives the layer, and key the
    // declared field name. The note is written without a final full stop, because layer_section
    // puts the key and a colon before it and a full stop after it. The views point into string
    // literals or constants of static lifetime, so nothing here owns its text.
    std::string_view layer_type, key, note;
};
// Each of these background values takes effect only with its switch on, and the
// switches are off by default; the layers that have them share the notes.
#define ZD_BACKGROUND_NOTE(key)                                                                                     \
    "used only with `enable_background_" key "` `true` (`false` by default), for the elements that fail a "          \
    "`selection_criteria` entry: alone it changes nothing, nor does the switch without it"
// The macro joins adjacent string literals at compile time, so its argument has to be a literal
// and not a variable. With "fill_opacity" the text starts "used only with
// `enable_background_fill_opacity` `true`". The key is thus written once and the name of its
// switch follows from it.
constexpr std::string_view kBackgroundFillOpacityNote = ZD_BACKGROUND_NOTE("fill_opacity");
constexpr std::string_view kBackgroundStrokeOpacityNote = ZD_BACKGROUND_NOTE("stroke_opacity");
constexpr std::string_view kBackgroundPointRadiusNote = ZD_BACKGROUND_NOTE("point_radius");
constexpr std::string_view kBackgroundStrokeWidthNote = ZD_BACKGROUND_NOTE("stroke_width");
#undef ZD_BACKGROUND_NOTE
// The single-array OME-Zarr layers share their keys, and so their notes.
constexpr std::string_view kOmeArrayMetadataNote =
    "stands in for the array's own metadata (the document of its `zarr.json`), which is then not read from the "
    "store: it saves that read and changes nothing while the two agree; one that does not fit the stored chunks "
    "(another shape or data type) makes the call fail";
// This note and the two about the axes and the chunks are shared by the image layer and the label
// layer that read a single array. A change of the wording therefore shows up in two sections of
// the reference.
constexpr std::string_view kOmeArrayShapeNote =
    "required for every image: the layer reads neither the shape nor the axes from the store, so give the extent "
    "of every array dimension, in the array's order, together with `array_dimension_order`; without it the call "
    "stops with \"array_shape (0 entries) has no entry for dimension Y of array_dimension_order YX\"";
constexpr std::string_view kOmeArrayDimensionOrderNote =
    "not read from the store either: give the letter of every array dimension, in the array's order (the default "
    "\"YX\" fits only an array of rows and columns)";
constexpr std::string_view kOmeArrayChunkShapeNote = "read but changes nothing: reads follow the array's own chunks";
// An image needs at least one channel; the empty default stops the call.
constexpr std::string_view kChannelSettingsNote =
    "required although it may be left out of the form: give at least one channel; left out or empty, the call "
    "stops with \"channel_settings must contain at least one channel\"";
// The bar plots and histograms lay out their bars, axes and brushes along the
// view's margins whatever their bounds.
constexpr std::string_view kChartBoundsNote =
    "read but not used for the layout: the bands of the bars, the axes and a brush's range lie along the plot's "
    "margins (the view's plot area), not along these, so a layer given a panel of its own draws over the whole "
    "plot area, its bars beyond the panel are cut off only by the output's edges, and its axes land on the "
    "plot area's edges, next to a neighbouring panel";
// What an absent colour draws: black for a colour of every kind, the
// histograms' own blue for the three-byte colour of their bars.
constexpr std::string_view kAbsentFillColorNote =
    "when absent, every element is filled black, (0, 0, 0), on the raster and in the SVG";
// For CurveLayer and PolygonLayer, whose fill also depends on `filled`. The plain note above would
// promise a black fill that does not appear under their defaults.
constexpr std::string_view kAbsentShapeFillColorNote =
    "when absent, the fill is black, (0, 0, 0), on the raster and in the SVG; only with `filled` `true` (`false` by "
    "default) is anything filled";
// Shared by the three histogram layers. The colour is repeated here as text and is not read from
// their code, so a new default colour there has to be written here as well.
constexpr std::string_view kAbsentHistogramFillColorNote =
    "when absent, the bars are blue, (76, 120, 168), on the raster and in the SVG";
// The notes printed below the key tables. layer_section goes through the whole table for each
// layer, so rows of different layers may be mixed, and the notes of one layer appear in the order
// of the rows here, not in the order of its keys. Two rows for the same key would both be printed.
// A row whose layer or key does not exist fails KeyNotesNameKeysOfTheirLayer, which checks the
// names and not the wording.
constexpr KeyNote kKeyNotes[] = {
    {"PointLayer", "fill_color", kAbsentFillColorNote},
    {"Point3dLayer", "fill_color", "when absent, every point is filled black, (0, 0, 0) (the layer draws on the raster only)"},
    {"RectLayer", "fill_color", kAbsentFillColorNote},
    {"TextLayer", "fill_color", kAbsentFillColorNote},
    {"CurveLayer", "fill_color", kAbsentShapeFillColorNote},
    {"PolygonLayer", "fill_color", kAbsentShapeFillColorNote},
    {"BarPlotLayer", "fill_color", kAbsentFillColorNote},
    {"ZarrBarPlotLayer", "fill_color", kAbsentFillColorNote},
    {"HistogramLayer", "fill_color", kAbsentHistogramFillColorNote},
    {"PrecomputedHistogramLayer", "fill_color", kAbsentHistogramFillColorNote},
    {"ZarrHistogramLayer", "fill_color", kAbsentHistogramFillColorNote},
    {"ZarrPointLayer", "point_opacity",
     "when absent, one opacity for every point, from the number n of points drawn (those with finite coordinates) and "
     "the area A, in pixels of the plot area, of the rectangle their extent spans in the view (each side counts at "
     "least 1 px): A / n for up to 1000 points, 1000 A / n² beyond, kept between 4.01/255 (about 0.016) and "
     "1. Sparse points are opaque; dense ones, and points zoomed out to a small area, fade. The area is measured "
     "in the view's plot area (inside the plot's margins), also for a layer given its own `bounds`: the same "
     "points in a smaller panel are as opaque as in the whole plot area"},
    {"PointLayer", "point_radius_unit_mode_x",
     "must equal `point_radius_unit_mode_y` (a point is never stretched into an ellipse): different units stop the "
     "call with \"point_radius_unit_mode must be the same for X and Y axes. Please reach out if you need ellipse "
     "support\". A radius in `Data` units is the mean of its lengths along the data's x and y axes on the screen, "
     "in pixels: under x and y scales that differ the raster and the SVG draw a circle (or square) of that radius, "
     "and a camera or model matrix that turns the data keeps its size"},
    {"PointLayer", "background_fill_opacity", kBackgroundFillOpacityNote},
    {"BitmapLayer", "channel_settings", kChannelSettingsNote},
    {"BitmaskLayer", "channel_settings", kChannelSettingsNote},
    {"PointLayer", "background_stroke_opacity", kBackgroundStrokeOpacityNote},
    {"PointLayer", "background_point_radius", kBackgroundPointRadiusNote},
    {"PointLayer", "background_stroke_width", kBackgroundStrokeWidthNote},
    {"LineLayer", "background_stroke_opacity", kBackgroundStrokeOpacityNote},
    {"LineLayer", "background_stroke_width", kBackgroundStrokeWidthNote},
    {"RectLayer", "stroke_width",
     "the SVG writes each rectangle as one `rect` element with its fill and its stroke, in element order, the "
     "stroke centred on the rectangle's edge: a later rectangle's fill covers the half of an earlier one's stroke "
     "that lies on it, and its own stroke is drawn over their common edge. An SVG renderer spreads a 1-px stroke on "
     "an edge between two pixels over both at half strength, so the borders between rectangles look twice as wide "
     "and pale there, while the raster draws them in whole pixels, one pixel wide for a 1-px stroke. Under a camera "
     "or model matrix that turns or shears, each road draws the screen box between the rectangle's two corners as "
     "placed, and a pick answers that box. A width in `Data` units is its length along the data's y axis on the "
     "screen on the raster, and the mean of its lengths along the data's x and y axes in the SVG: the two differ "
     "under x and y scales that differ, and a turn of the camera or the model matrix changes neither"},
    {"RectLayer", "background_fill_opacity", kBackgroundFillOpacityNote},
    {"RectLayer", "background_stroke_opacity", kBackgroundStrokeOpacityNote},
    {"RectLayer", "background_stroke_width", kBackgroundStrokeWidthNote},
    {"CurveLayer", "subdivisions",
     "the samples taken along each piece, straight ones (`line_to`, `close`) included; 0 counts as 1. A ring of "
     "many straight pieces may pass the fill's triangulation budget at the default (10,000 edges make 320,000 "
     "points): give it a low value, or draw such a ring with a PolygonLayer"},
    {"CurveLayer", "filled",
     "each subpath (from one `move_to` to the next) is filled on its own, as one ring closed from its last point "
     "to its first: a subpath inside another is drawn over it, not cut out of it, so no curve has a hole"},
    {"CurveLayer", "stroke_width",
     "the outline follows each subpath with round joins at its inner points and round caps at both ends, on the "
     "raster and in the SVG"},
    {"CurveLayer", "background_stroke_opacity", kBackgroundStrokeOpacityNote},
    {"CurveLayer", "background_fill_opacity", kBackgroundFillOpacityNote},
    {"CurveLayer", "background_stroke_width", kBackgroundStrokeWidthNote},
    {"PolygonLayer", "polygons",
     "the vertices of all polygons, one polygon after another, each vertex as its x followed by its y (x0, y0, x1, "
     "y1, ...), in the layer's units. Each polygon is one ring, filled whole: no polygon has a hole (a polygon "
     "inside another is drawn over it, not cut out of it), and a ring must not cross itself (README, What it does "
     "not do)"},
    {"PolygonLayer", "polygon_offsets",
     "where each polygon starts and ends, counted in vertices (pairs of `polygons` values): polygon k takes the "
     "vertices from polygon_offsets[k] up to, not including, polygon_offsets[k + 1], so the list starts with 0 and "
     "holds the end of each polygon ([0, 3, 7]: a triangle of vertices 0 to 2, then a quadrilateral of vertices 3 "
     "to 6). An end past the last vertex counts as the last vertex's end; a polygon whose end is below its start "
     "(offsets that decrease) draws nothing"},
    {"PolygonLayer", "stroke_width",
     "each polygon's outline is closed, with miter joins; a corner whose miter would reach beyond 4 half widths "
     "(sharper than about 29 degrees) is bevelled, on the raster and in the SVG. A vertex that repeats the one "
     "before it (or a last vertex that repeats the first, as GeoJSON closes rings) is left out of the outline; a "
     "polygon of two distinct vertices is outlined as the segment between them"},
    {"PolygonLayer", "background_stroke_opacity", kBackgroundStrokeOpacityNote},
    {"PolygonLayer", "background_fill_opacity", kBackgroundFillOpacityNote},
    {"PolygonLayer", "background_stroke_width", kBackgroundStrokeWidthNote},
    {"TextLayer", "text_size_unit_mode",
     "read and checked (`Data` needs both data unit modes `Data`), but changes nothing: `text_size` is always in "
     "pixels"},
    {"TextLayer", "font_family",
     "the SVG names the family, then for Helvetica, Times and Courier the URW face the raster draws, then the "
     "generic family of its kind: \"Helvetica,Nimbus Sans,sans-serif\", \"Times,Nimbus Roman,serif\", "
     "\"Courier,Nimbus Mono PS,monospace\", \"Symbol,serif\", \"ZapfDingbats,sans-serif\" (what a viewer "
     "needs to draw the same: README, Fonts); a face from the fonts store is followed by sans-serif, and a name "
     "that CSS would not read as written is quoted. The embedded families match only as written (\"courier\" is a family of "
     "the fonts store); a family whose face cannot be had (absent from the fonts store, not read in time, not "
     "ready yet) is drawn in the default face, and the SVG then names \"Helvetica,Nimbus Sans,sans-serif\" "
     "upright of "
     "normal weight. \"Symbol\" and \"ZapfDingbats\" draw symbols for letters (\"a\" is α): the SVG writes "
     "the characters those glyphs show (α, and a no-break space for a character the face lacks)"},
    {"TextLayer", "font_weight",
     "picks the face only together with `font_family`: without a family, or when the family's face cannot be "
     "had, the raster and the SVG draw the default face (Helvetica, normal weight, upright); \"Symbol\" and "
     "\"ZapfDingbats\" have one weight"},
    {"TextLayer", "font_style",
     "picks the face only together with `font_family`: without a family, or when the family's face cannot be "
     "had, the raster and the SVG draw the default face (Helvetica, normal weight, upright); \"Symbol\" and "
     "\"ZapfDingbats\" have one style"},
    {"TextLayer", "text_vec",
     "on the raster road every character of every text, identical texts included, takes a cell of its own in one "
     "glyph atlas per layer, of at most 8192 × 8192 texels, at twice `text_size`: at the default size one layer "
     "holds about 76,000 texts of three letters, and 80,000 × \"abc\" stop the call with \"Text Atlas of "
     "8190x8631 texels exceeds the maximum texture size (8192x8192)\". Spread more texts over several layers; the "
     "SVG has no such limit"},
    {"BarPlotLayer", "data_unit_mode_for_identifier_dim",
     "changes nothing in the drawing (the bars share the plot area in equal bands, in pixels); it decides picks. "
     "With `Pixels` and `orientation` `Vertical`, a pick answers the bar whose band holds the pointer's x, at any "
     "height, with \"index\", \"identifier\" and \"quantity\"; with `Data` or `Normalized`, and for `Horizontal` "
     "bars in every mode, a pick answers nothing"},
    {"BarPlotLayer", "bounds", kChartBoundsNote},
    {"ZarrBarPlotLayer", "bounds", kChartBoundsNote},
    {"HistogramLayer", "bounds", kChartBoundsNote},
    {"PrecomputedHistogramLayer", "bounds", kChartBoundsNote},
    {"ZarrHistogramLayer", "bounds", kChartBoundsNote},
    {"BarPlotLayer", "data_unit_mode_for_quantity_dim",
     "read but changes nothing: a bar always runs from 0 to its quantity in data units"},
    {"AxisLinearLayer", "fit_outer_ticks",
     "read but changes nothing: `true` and `false` draw the same ticks, also where the ends of the domain are not "
     "tick values"},
    {"AxisLinearLayer", "domain",
     "the values the axis spans (absent: the range the view shows along it). One no wider than 1e-6, given or "
     "shown, puts every tick and label on the middle of the axis, as a view in metres narrower than a micrometre "
     "does: give such an axis its `domain` in a smaller unit (nanometres: the view's ends in metres times 1e9)"},
    {"HistogramLayer", "data_min",
     "used only together with `data_max`: given alone it changes nothing, and the bins span the data's extent. "
     "A bound that is not a finite f32 (1e39 is an infinity in f32) counts as absent. With both given, a "
     "`data_min` greater than `data_max` stops the call (\"data_min (1) is greater than data_max (0): a "
     "histogram's bins run from data_min up to data_max\"), and equal ends are spread as the README's histogram "
     "paragraph says"},
    {"HistogramLayer", "data_max",
     "used only together with `data_min`: given alone it changes nothing, and the bins span the data's extent "
     "(see `data_min` for bounds beyond f32, reversed and equal ends)"},
    {"PrecomputedHistogramLayer", "bin_max",
     "with `bin_min` equal to it (or too close to it for `num_bins` bins in f32), the bins drawn and the extent "
     "answered are spread as the README's histogram paragraph says"},
    {"PrecomputedHistogramLayer", "quantity_max",
     "changes only the layer's extent answer (the upper end of its quantity range), not the drawing: each bar is "
     "as long as its quantity and the quantity axis follows the view. Equal to `quantity_min`, the quantity "
     "range answered reaches one unit above it"},
    {"PrecomputedHistogramLayer", "background_fill_color",
     "colours the bars of `background_quantity` (grey, (200, 200, 200), when absent); without "
     "`background_quantity` it changes nothing"},
    {"ZarrPointLayer", "point_radius_unit_mode_x",
     "must equal `point_radius_unit_mode_y`, as for PointLayer; besides, `Data` stops the call where the data "
     "unit mode of the same axis is `Pixels` (\"point_radius_unit_mode cannot be 'data' when data_unit_mode is "
     "'pixels'\")"},
    {"ZarrPointLayer", "background_stroke_color",
     "handed to the inner point layer, which draws its points without an outline, so it changes nothing"},
    {"ZarrBarPlotLayer", "identifier_key",
     "names a column of strings, one identifier per bar; a column of another type stops the call with a message "
     "that names the column and says it \"must hold strings\""},
    {"ZarrBarPlotLayer", "quantity_key",
     "names a column of int64 integers, one quantity per bar (each value rounded to f32); a column of another type "
     "(float64, int32) stops the call with a message that starts \"Zarr storage error during ZarrBarPlotLayer "
     "prepare\", names the column and says it \"must hold int64 integers\""},
    {"ZarrBarPlotLayer", "orientation",
     "a pick answers only on `Vertical` bars: the bar whose band holds the pointer's x, at any height, with "
     "\"index\", \"identifier\" and \"quantity\""},
    {"OmeZarrBitmapLayer", "array_metadata", kOmeArrayMetadataNote},
    {"OmeZarrBitmapLayer", "array_shape", kOmeArrayShapeNote},
    {"OmeZarrBitmapLayer", "array_chunk_shape", kOmeArrayChunkShapeNote},
    {"OmeZarrBitmapLayer", "array_dimension_order", kOmeArrayDimensionOrderNote},
    {"OmeZarrBitmapLayer", "channel_settings", kChannelSettingsNote},
    {"OmeZarrBitmaskLayer", "array_metadata", kOmeArrayMetadataNote},
    {"OmeZarrBitmaskLayer", "array_shape", kOmeArrayShapeNote},
    {"OmeZarrBitmaskLayer", "array_chunk_shape", kOmeArrayChunkShapeNote},
    {"OmeZarrBitmaskLayer", "array_dimension_order", kOmeArrayDimensionOrderNote},
    {"OmeZarrBitmaskLayer", "channel_settings", kChannelSettingsNote},
    {"OmeZarrBitmapMultiscaleLayer", "channel_settings", kChannelSettingsNote},
    {"OmeZarrBitmaskMultiscaleLayer", "channel_settings", kChannelSettingsNote},
    {"OmeZarrBitmapMultiscaleLayer", "bounds", kMultiscaleLevelNote},
    {"OmeZarrBitmaskMultiscaleLayer", "bounds", kMultiscaleLevelNote},
    {"LegendColormapQuantitativeLayer", "bounds",
     "the legend is laid out from the top edge of this area: a 16-px band for the title (12-px text), then the 14-px "
     "ramp. `Horizontal`: the ramp spans the area from its left to its right edge; the axis line lies 2 px below it, "
     "and the two end labels read downward from 9 px below the line, centred on the ramp's ends (so they reach up to "
     "6 px past the area's left and right edges); `margin_bottom` is not used: the legend is 41 px plus the longer "
     "label's length tall. `Vertical`: the ramp runs down the area's left edge from 16 px below its top to its bottom edge; "
     "the axis line lies 2 px right of it and the labels start 9 px right of the line, centred on the ramp's ends; "
     "`margin_right` is not used: the legend is 25 px plus the longer label wide. An area of negative length along "
     "the ramp (`margin_left` + `margin_right` above the output's width, `Horizontal`; `margin_top` + "
     "`margin_bottom` above its height, `Vertical`) shows nothing of the legend"},
    {"LegendColormapQuantitativeLayer", "scale",
     "only its `domain` is used (its two ends label the two ends of the ramp): a different `range` or `clamp` "
     "changes nothing"},
    {"LegendPointSizeQuantitativeLayer", "bounds",
     "only `margin_left` and `margin_top` are used: the legend hangs from that corner and takes the room its steps "
     "need, past `margin_right` and `margin_bottom` (and the output's edges) when they leave less. With n = "
     "`num_steps` and M the largest radius of the steps in pixels: a title takes the top 16 px (12-px text); "
     "`Horizontal` puts the points in a row, centres 2M + 10 px apart, n (2M + 10) - 10 px wide, with the 12-px "
     "labels centred under the points from 4 px below the largest one (2M + 16 px tall; the end labels reach half "
     "their width past the row's ends); `Vertical` puts them in a column, the scale's second domain end at the top, "
     "at most n (2M + 10) - 10 px tall, with the labels from 2M + 4 px right of `margin_left`. With the defaults "
     "(4 steps, radii 2 to 10) the row or column is 110 px long"},
    {"LegendPointSizeQuantitativeLayer", "scale",
     "its `clamp` changes nothing: the steps all lie within the domain"},
    {"ZarrPointLayer", "color_key", "required although it may be left out of the form: without it the call stops "
                                    "with a message that starts \"Color key\"; the column holds int64 codes"},
    {"ZarrPoint3dLayer", "x_key",
     "like `y_key` and `z_key`, names a float64 column: the layer reads its positions as float64 only (each value "
     "rounded to f32), and a column of another type (float32, integers) stops the call with \"Zarr storage error "
     "during ZarrPoint3dLayer prepare: IncompatibleType(\""},
    {"ZarrPoint3dLayer", "color_key", "required although it may be left out of the form: without it the call stops "
                                      "with a message that starts \"Color key\"; the column holds int64 codes"},
    {"ZarrHistogramLayer", "cache_data", "`false` keeps the data column out of the memo cache"},
    {"AdataZarrDotPlotLayer", "bounds",
     "the margins of the plot area that holds the dots (absent: the view's margins; the two axes always follow the "
     "view's margins). Both legends lie in the strip right of the plot area, from 5 px right of it: the colour "
     "legend (\"Mean expression\") from the plot area's top, its ramp ending 11 px before the output's right edge, "
     "its end labels reading downward to 41 px plus the longer label's length below its top; the size legend (\"Fraction "
     "expressing\", four steps in a column) from 80 px lower. With M the largest dot radius in pixels, "
     "M = max(0.45 min(Lg / g, Lc / c), 1), where Lg and Lc are the plot area's lengths along the gene axis and the "
     "category axis (its width and height; height and width with `swap_axes`), g the number of `var_names` and c "
     "the number of categories (for a plot area of 400 x 270 px, 8 genes and 5 categories: M = 0.45 min(50, 54) = "
     "22.5): the right margin needs at least max(110, 2M + 33) px (the titles are 12-px "
     "text, the longer about 105 px wide) and the output a height of at least the plot area's top margin + 7M + 126 "
     "px + max(0.2M, 6) px (the lowest step's centre lies 7M + 126 px below the plot area's top; its circle, of "
     "radius 0.2M, and its 12-px label, centred on it, reach 0.2M and 6 px lower; with M = 22.5, the top margin + "
     "289.5 px, with M = 67.5, the top margin + 612 px); with less, the legends run out of the output. Where the "
     "output shows nothing of the plot area that holds the dots (far away, beside the output, of negative size), "
     "neither the dots nor the legends draw: only the axes"},
    {"AdataZarrDotPlotLayer", "expression_cutoff",
     "a cell expresses a gene when its value is above the cutoff (a NaN value never is). The cutoff sets the "
     "fraction of a category's cells that express the gene (each dot's size, a pick's \"fraction_expressing\") "
     "and nothing else: a dot's colour, the mean expression (a pick's \"mean_expression\"), is the mean of the "
     "gene's values over every cell of the category, zeros and values at or below the cutoff included (a NaN "
     "value makes it NaN). A category without cells answers a mean of 0 and a fraction of 0 (pandas gives NaN "
     "for the mean of no values) and draws a dot of radius 0"},
    {"AdataZarrDotPlotLayer", "title", "read but not drawn"},
    {"AdataZarrDotPlotLayer", "cache_data", "read but changes nothing: the call's `cache_enabled` decides"},
};

// A curve's commands with their values, in the reader's order; the tests read
// each through the PathCommand reader.
struct CommandForm {
    // The name is the first element of the array form and the value under `type` in the object
    // form.
    std::string_view name;
    // The keys of the object form, and at the same time the order of the values after the name in
    // the array form. Empty for a command that takes none.
    std::vector<std::string_view> values;
};
// One table serves both the documentation and the test of the reader: path_command_entry prints
// it, and PathCommandFormsAreTheReadersOwn builds commands from it. What the reference shows is
// thus what the reader has been tried with. The order of the rows is their order in the printed
// table.
const std::vector<CommandForm>& path_command_forms() {
    static const std::vector<CommandForm> forms = {
        {"move_to", {"x", "y"}},
        {"line_to", {"x", "y"}},
        {"cubic_to", {"x1", "y1", "x2", "y2", "x", "y"}},
        {"quadratic_to", {"x1", "y1", "x", "y"}},
        {"arc_to", {"rx", "ry", "x_axis_rotation", "large_arc", "sweep", "x", "y"}},
        {"close", {}},
    };
    return forms;
}

// The four columns have to match the four cells that key_rows writes for each field, and also the
// row for `c_index` that collect writes by hand. The second line is the separator without which
// Markdown does not see a table.
std::string key_table_head() {
    return "| # | key | type | default |\n|---|---|---|---|\n";
}

// Writes one table row for each field of a declaration: its place, key, type and default. The
// place is also the index of the value in the array form of the parameters, so it has to follow
// the declared order. first shifts the numbering when rows stand before these: the label channels
// of OME-Zarr have `c_index` at 0 and start here at 1.
template <class Decl, class T>
std::string key_rows(const Decl& d, const T& defaults, std::size_t first = 0) {
    std::ostringstream out;
    std::size_t i = first;
    // defaults is const, so the type of a member read through the pointer is a const reference. It
    // has to be stripped before type_name and is_optional see it, or none of their exact
    // comparisons would match. The last cell says "required" when the field must be present and
    // its type is not optional; an optional type shows its default, mostly "absent", even if
    // declared as required.
    std::apply([&](const auto&... f) {
        ((out << "| " << i++ << " | `" << f.name << "` | "
              << cell(type_name<std::remove_cvref_t<decltype(defaults.*(f.member))>>()) << " | "
              << cell(f.presence != json::Presence::Required || is_optional<std::remove_cvref_t<decltype(
                                                                   defaults.*(f.member))>>::value
                          ? value_text(defaults.*(f.member))
                          : std::string("required"))
              << " |\n"),
         ...);
    }, d.fields);
    return out.str();
}

// Begins in lower case because layer_section continues a sentence with it ("`layer_params` is an
// object ..."); key_intro_sentence makes the capital for the other use. It ends with its full
// stop, so nothing may be added after it in the same sentence. Starting it with "is" would write
// that word twice, which NoWordIsWrittenTwiceInARow reports.
const char* const kKeysIntro =
    "an object with these keys (any left out takes its default; other keys are ignored) or an array of the "
    "values in this order.";

// The same words opening a sentence of their own.
std::string key_intro_sentence() {
    // Changes one byte, so the text has to begin with an ASCII letter: "an object" becomes "An
    // object". The constant stays as it is, since a copy is altered.
    std::string out = kKeysIntro;
    out[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(out[0])));
    return out;
}

// The named types that the tables use, each with its entry, in the order in
// which they are first met.
class TypeEntries {
public:
    // Finds the named types inside T and writes an entry for each one not met before, then goes on
    // to the types its own table names. Wrappers are opened until something named remains, and
    // plain numbers and text add nothing. Every branch finishes its own entry before it calls
    // collect again, because a nested call may append entries and entries_.back() would then be
    // another type's. Since add answers false for a known type, a type that contains itself does
    // not recurse without end.
    template <class T>
    void collect() {
        using namespace zarr::layers;
        // A wrapper has no entry of its own: an optional list of SizeMode takes two steps, first
        // to the list and then to SizeMode, and the entry is written for SizeMode.
        if constexpr (is_optional<T>::value || is_vector<T>::value || is_array<T>::value) {
            collect<typename T::value_type>();
        } else if constexpr (is_shared_list<T>::value) {
            // The element type of the vector behind the pointer; value_type carries no const
            // although the vector itself is constant.
            collect<typename T::element_type::value_type>();
        } else if constexpr (is_pair<T>::value) {
            // The first type is collected before the second, which also sets the order of their
            // entries.
            collect<typename T::first_type>();
            collect<typename T::second_type>();
        } else if constexpr (std::is_same_v<T, PathCommand>) {
            // The values of a command do not come from a record declaration, so its table is made
            // from path_command_forms. It is appended only when add has just created the entry,
            // because otherwise entries_.back() would belong to some other type.
            if (add("PathCommand")) entries_.back().second += path_command_entry();
        } else if constexpr (std::is_same_v<T, OmeDimensionOrder>) {
            // The heading and the note are the whole entry, so the answer of add is not needed
            // here.
            add("OmeDimensionOrder");
        } else if constexpr (std::is_same_v<T, OmeZarrBitmaskChannelSetting>) {
            // Leaving early keeps the text below from being appended to the last entry, whichever
            // type that is, when this one has been written already.
            if (!add("OmeZarrBitmaskChannelSetting")) return;
            // Supplies the default values for the rows below. They are read from its settings
            // member, which has the type whose declaration is passed with it.
            const OmeZarrBitmaskChannelSetting defaults{};
            // The table is put together from one row written by hand and the rows of
            // BitmaskChannelSettings. With `c_index` as row 0 the others start at 1, the positions
            // they have in an array with `c_index` first. Keys added to BitmaskChannelSettings
            // appear here by themselves.
            entries_.back().second += std::string("An object with `c_index` and these keys (any left out but "
                                                  "`c_index` takes its default) or an array of the values in "
                                                  "this order, `c_index` first.\n\n") +
                                      key_table_head() + "| 0 | `c_index` | u32 | required |\n" +
                                      key_rows(json_record(json::tag<layers::BitmaskChannelSettings>{}),
                                               defaults.settings, 1) +
                                      "\n";
            // Adds the entry of the shared settings and of the types their keys use. The rows
            // above link to those types, and the note refers to BitmaskChannelSettings by name.
            collect<layers::BitmaskChannelSettings>();
        } else if constexpr (json::HasEnum<T>) {
            // An enumeration is described by its names alone, in declared order, as "`A`, `B`". It
            // has no inner types, so the branch ends without a further call of collect.
            const auto d = json_enum(json::tag<T>{});
            if (!add(d.name)) return;
            std::string names;
            for (std::size_t i = 0; i < d.names.size(); ++i)
                names += std::string(i ? ", " : "") + "`" + std::string(d.names[i]) + "`";
            entries_.back().second += "One of these names, as text: " + names + ".\n\n";
        } else if constexpr (json::HasUnion<T>) {
            // A union gets a table of its variants with the type of each content. The keys for the
            // name and the content come from the declaration, so unions that use other keys are
            // described correctly too.
            const auto d = json_union(json::tag<T>{});
            if (!add(d.name)) return;
            std::ostringstream out;
            out << "An object with the variant's name under `" << d.tag_key << "` and its content under `"
                << d.content_key << "` (or an array [name, content]).\n\n| variant | content |\n|---|---|\n";
            // Content types are written with links where they are named types, and those links are
            // what the second pass over the alternatives has to back with entries.
            std::apply([&](const auto&... a) {
                ((out << "| `" << a.name << "` | "
                      << cell(type_name<typename std::remove_cvref_t<decltype(a)>::content_type>()) << " |\n"),
                 ...);
            }, d.alts);
            entries_.back().second += out.str() + "\n";
            // A separate pass after the text has been stored. Were the contents collected while
            // the rows are written, the last entry could already be that of a content type, and
            // the finished table would be appended to it.
            std::apply([&](const auto&... a) { (collect<typename std::remove_cvref_t<decltype(a)>::content_type>(), ...); },
                       d.alts);
        } else if constexpr (json::HasRecord<T>) {
            // A record gets the same kind of key table as a layer, with its defaults taken from a
            // value-initialized object. A record type therefore has to be constructible without
            // arguments.
            const auto d = json_record(json::tag<T>{});
            if (!add(d.name)) return;
            const T defaults{};
            // All text of the record goes into the last entry here, before the field types are
            // collected and can add entries behind it.
            entries_.back().second += key_intro_sentence() + "\n\n" + key_table_head() +
                                      key_rows(d, defaults) + "\n";
            // Goes through the fields in declared order, so the types a record uses follow its own
            // entry in the order in which its rows name them, apart from those met earlier.
            std::apply([&](const auto&... f) { (collect<std::remove_cvref_t<decltype(defaults.*(f.member))>>(), ...); },
                       d.fields);
        }
    }

    // Joins the entries in the order in which the types were first met. Each entry ends with a
    // line break, so the next heading starts on a line of its own.
    std::string text() const {
        std::string out;
        for (const auto& [name, entry] : entries_) out += entry;
        return out;
    }
    // The names in the same order as their entries in text(), each once. The tests compare this
    // list with the notes and with the links.
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& [name, entry] : entries_) out.push_back(name);
        return out;
    }

private:
    // Starts the entry of a type not met before; false when it has one.
    bool add(std::string_view name) {
        // A linear search is enough for a few dozen types and lets the entries stay in a vector,
        // in the order of their first use; a map would sort them by name.
        for (const auto& e : entries_)
            if (e.first == name) return false;
        // A type without a note still gets its entry, with an empty sentence, so the reference can
        // be written in any case. EveryNamedTypeHasAnEntryWithItsMeaning then fails with the name
        // of that type.
        const auto& notes = type_notes();
        const auto it = notes.find(name);
        std::string note = it == notes.end() ? "" : it->second;
        // The third-level heading is the target of the links that linked() writes. After the note
        // and a blank line the caller appends its table through entries_.back().
        entries_.emplace_back(std::string(name), "### " + std::string(name) + "\n\n" + note + "\n\n");
        return true;
    }

    // Writes the commands with their values in the order of the array form. `close` takes no
    // values and shows "none", since an empty cell would look like an omission.
    static std::string path_command_entry() {
        std::string out = "| command | values |\n|---|---|\n";
        for (const CommandForm& c : path_command_forms()) {
            std::string values;
            for (std::size_t i = 0; i < c.values.size(); ++i)
                values += std::string(i ? ", " : "") + "`" + std::string(c.values[i]) + "`";
            out += "| `" + std::string(c.name) + "` | " + (values.empty() ? "none" : values) + " |\n";
        }
        return out + "\n";
    }

    // Pairs of a type's name and its Markdown text, in order of first use and without duplicates.
    // Callers reach the current entry through back() each time; a reference kept across a call of
    // collect could dangle, because the vector may grow and move its elements.
    std::vector<std::pair<std::string, std::string>> entries_;
};

// Writes the section of one layer: heading, key table and notes. It then collects the types of the
// keys into types, which all sections share. P has to be constructible without arguments and have
// a record declaration, from which both the rows and the defaults come. layer_type is used for the
// heading and for finding the notes, so it has to be spelled as in kKeyNotes.
template <class P>
std::string layer_section(std::string_view layer_type, TypeEntries& types) {
    const auto d = json_record(json::tag<P>{});
    const P defaults{};
    std::ostringstream out;
    out << "## " << layer_type << "\n\n"
        << "`layer_params` is " << kKeysIntro << "\n\n" << key_table_head() << key_rows(d, defaults);
    // Each note becomes a paragraph of its own thanks to the blank line written before it. A layer
    // without rows in the table gets none.
    for (const KeyNote& n : kKeyNotes)
        if (n.layer_type == layer_type) out << "\n`" << n.key << "`: " << n.note << ".\n";
    // Leaves a blank line before the heading of the next section, which
    // KeyNotesNameKeysOfTheirLayer looks for at the start of a line.
    out << "\n";
    // Adds nothing to the section itself. It records the types named in the table, so that their
    // entries can be printed after the last layer.
    std::apply([&](const auto&... f) { (types.collect<std::remove_cvref_t<decltype(defaults.*(f.member))>>(), ...); },
               d.fields);
    return out.str();
}

// The names are kept beside the text so that the tests know which entries to expect without
// parsing the Markdown.
struct Reference {
    std::string text;
    std::vector<std::string> type_names;
};

// Builds the whole reference in memory from declarations and constants; it reads no store and
// needs no device, and each test builds its own copy. The order of the calls sets the order of the
// sections and, through the shared types, that of the entries at the end. A new layer type needs a
// line here to appear in the reference.
Reference layer_reference() {
    // One collector for all layers, so a type such as UnitsMode that many of them use is described
    // once and every table links to the same entry.
    TypeEntries types;
    std::string out =
        "# Layer reference\n\n"
        "Every layer type with the keys of its `layer_params`, their types and defaults, in declaration "
        "order, and after them every type that the tables name. Written from the parameter declarations in the "
        "code by `make docs`; the tests fail when it is stale. The coordinates and the conventions are explained "
        "in the README; `examples/gallery.py` has a plot of every layer type.\n\n";
    out += layer_section<layers::PointLayerParams>("PointLayer", types);
    out += layer_section<layers::Point3dLayerParams>("Point3dLayer", types);
    out += layer_section<layers::LineLayerParams>("LineLayer", types);
    out += layer_section<layers::RectLayerParams>("RectLayer", types);
    out += layer_section<layers::TextLayerParams>("TextLayer", types);
    out += layer_section<layers::BitmapLayerParams>("BitmapLayer", types);
    out += layer_section<layers::BitmaskLayerParams>("BitmaskLayer", types);
    out += layer_section<composite_layers::CurveLayerParams>("CurveLayer", types);
    out += layer_section<composite_layers::PolygonLayerParams>("PolygonLayer", types);
    out += layer_section<composite_layers::BarPlotLayerParams>("BarPlotLayer", types);
    out += layer_section<composite_layers::AxisBandLayerParams>("AxisBandLayer", types);
    out += layer_section<composite_layers::AxisLinearLayerParams>("AxisLinearLayer", types);
    out += layer_section<composite_layers::HistogramLayerParams>("HistogramLayer", types);
    out += layer_section<composite_layers::PrecomputedHistogramLayerParams>("PrecomputedHistogramLayer", types);
    out += layer_section<composite_layers::LegendColormapQuantitativeLayerParams>("LegendColormapQuantitativeLayer",
                                                                                  types);
    out += layer_section<composite_layers::LegendPointSizeQuantitativeLayerParams>(
        "LegendPointSizeQuantitativeLayer", types);
    out += layer_section<zarr::layers::ZarrPointLayerParams>("ZarrPointLayer", types);
    out += layer_section<zarr::layers::ZarrPoint3dLayerParams>("ZarrPoint3dLayer", types);
    out += layer_section<zarr::layers::ZarrBarPlotLayerParams>("ZarrBarPlotLayer", types);
    out += layer_section<zarr::layers::ZarrHistogramLayerParams>("ZarrHistogramLayer", types);
    out += layer_section<zarr::layers::OmeZarrBitmapLayerParams>("OmeZarrBitmapLayer", types);
    out += layer_section<zarr::layers::OmeZarrBitmaskLayerParams>("OmeZarrBitmaskLayer", types);
    out += layer_section<zarr::layers::OmeZarrBitmapMultiscaleLayerParams>("OmeZarrBitmapMultiscaleLayer", types);
    out += layer_section<zarr::layers::OmeZarrBitmaskMultiscaleLayerParams>("OmeZarrBitmaskMultiscaleLayer", types);
    out += layer_section<zarr::layers::AdataZarrDotPlotLayerParams>("AdataZarrDotPlotLayer", types);
    // Has to come after the last layer_section, because types is complete only then. The
    // second-level heading also marks the end of the last layer's section for the test of the key
    // notes.
    out += "## Types\n\nThe records, unions and enumerations that the tables above name.\n\n" + types.text();
    return {out, types.names()};
}

// Compares the stored reference with the one generated from the declarations, byte for byte. A
// changed key, default, type or note therefore fails here until the file is written again.
TEST(LayerReference, DocsMatchTheParameterDeclarations) {
    const std::string path = std::string(ZD_SOURCE_DIR) + "/docs/layers.md";
    const std::string text = layer_reference().text;
    // It is enough that the variable exists: its value is not looked at, so 0 or an empty value
    // also means writing. In that case the test returns without a comparison.
    if (std::getenv("ZD_WRITE_DOCS")) {
        // Binary mode keeps the line breaks as single \n characters on every platform, as the
        // comparison below expects. The unnamed stream is destroyed at the end of the statement,
        // which flushes and closes the file.
        std::ofstream(path, std::ios::binary) << text;
        return;
    }
    // If the file cannot be opened, nothing is copied and current stays empty. The comparison then
    // fails with the same advice as for a stale file.
    std::ifstream in(path, std::ios::binary);
    std::stringstream current;
    current << in.rdbuf();
    EXPECT_EQ(current.str(), text) << "docs/layers.md is stale: run `make docs`";
}

// Checks the entries from three sides: each collected type has a note and a heading, each note
// belongs to a collected type, and each link leads to an entry. Together these catch a type that
// was added, renamed or dropped on one side only.
TEST(LayerReference, EveryNamedTypeHasAnEntryWithItsMeaning) {
    const Reference reference = layer_reference();
    for (const std::string& name : reference.type_names) {
        const auto it = type_notes().find(name);
        EXPECT_TRUE(it != type_notes().end() && !it->second.empty()) << name << " has no note";
        // The line breaks on both sides demand a heading that is the whole line, so a longer name
        // that begins with this one does not count.
        EXPECT_NE(reference.text.find("\n### " + name + "\n"), std::string::npos) << name;
    }
    // The reverse direction: a note left behind after its type has disappeared from the tables
    // fails here.
    for (const auto& [name, note] : type_notes()) {
        EXPECT_NE(std::find(reference.type_names.begin(), reference.type_names.end(), name),
                  reference.type_names.end())
            << "the note of " << name << " names a type that no table uses";
    }
    // Every link of the tables leads to an entry.
    const std::string& text = reference.text;
    // Visits every "](#" and cuts out what stands between it and the closing bracket. In
    // [SizeMode](#sizemode) at is 9 and end is 20, so the anchor starts at 12 and has 20 - 9 - 3 =
    // 8 letters, "sizemode". The next search starts one character further, so the same link is not
    // found again.
    for (std::size_t at = text.find("](#"); at != std::string::npos; at = text.find("](#", at + 1)) {
        const std::size_t end = text.find(')', at);
        const std::string anchor = text.substr(at + 3, end - at - 3);
        // The anchor is compared with the lower-case form of each collected name, the rule by
        // which linked() made it. A link to a type that collect did not reach has no match and
        // fails.
        bool found = false;
        for (const std::string& name : reference.type_names) {
            std::string lower;
            for (char c : name) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            found = found || lower == anchor;
        }
        EXPECT_TRUE(found) << "a link to #" << anchor << " without an entry";
    }
}

// Looks for the table row of each noted key inside the section of its layer. A key that was
// renamed, or a note filed under the wrong layer, fails even if another layer has a key of that
// name.
TEST(LayerReference, KeyNotesNameKeysOfTheirLayer) {
    const std::string text = layer_reference().text;
    for (const KeyNote& n : kKeyNotes) {
        // The marks and the line break pin the name at both ends: the search for PointLayer does
        // not stop at ZarrPointLayer, nor at a longer name that begins with it.
        const std::size_t section = text.find("## " + std::string(n.layer_type) + "\n");
        // Ends the test at once, since the searches below would start from a meaningless position.
        ASSERT_NE(section, std::string::npos) << n.layer_type;
        // The start of the next second-level heading bounds the section. Entries of types begin
        // with three marks and do not match.
        const std::size_t next = text.find("\n## ", section + 1);
        // The bars around the key select its table row and not the note below the table, which
        // also begins with the key in backticks. A key absent from this layer is found in a later
        // section or not at all; either position is at least next, so the comparison fails.
        EXPECT_LT(text.find("| `" + std::string(n.key) + "` |", section), next) << n.layer_type << "." << n.key;
    }
}

TEST(LayerReference, NoWordIsWrittenTwiceInARow) {
    // The sentences are put together from pieces ("an object with these
    // keys..."); a piece that starts with the word that precedes it shows here.
    const std::string text = layer_reference().text;
    // Words are compared in lower case, so "The the" counts as a repetition as well. The argument
    // is a copy, and the text itself is not changed.
    const auto lower = [](std::string w) {
        for (char& c : w) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return w;
    };
    // Empty at the start and after anything that separates two words. A word read below has at
    // least one letter, so it cannot equal the empty string, and the first word after a separator
    // passes.
    std::string previous;
    std::size_t i = 0;
    while (i < text.size()) {
        // Everything that is not a letter ends a word: "the the" is reported, while "the, the", a
        // line break between the two, or two blanks in a row clear the memory. Digits, underscores
        // and backticks separate as well, so parts of keys are not compared across them.
        if (!std::isalpha(static_cast<unsigned char>(text[i]))) {
            // Only a single blank keeps two words neighbours.
            if (!(text[i] == ' ' && i > 0 && std::isalpha(static_cast<unsigned char>(text[i - 1])))) previous.clear();
            ++i;
            continue;
        }
        // Finds the end of the run of letters. At least the letter at i belongs to it, so the jump
        // to end further down moves forward and the loop terminates.
        std::size_t end = i;
        while (end < text.size() && std::isalpha(static_cast<unsigned char>(text[end]))) ++end;
        const std::string word = lower(text.substr(i, end - i));
        // The failure message shows 40 characters, starting up to 20 before the word, to make the
        // place easy to find in the reference. Near the beginning of the text it starts at 0,
        // because i - 20 would wrap around in an unsigned type.
        EXPECT_NE(word, previous) << "\"" << text.substr(i >= 20 ? i - 20 : 0, 40) << "\"";
        previous = word;
        i = end;
    }
}

// Reads each documented command in both of its forms, so the table in the reference cannot list a
// name, key or number of values that the reader refuses.
TEST(LayerReference, PathCommandFormsAreTheReadersOwn) {
    for (const CommandForm& c : path_command_forms()) {
        // The array form starts with the name and the object form carries it under `type`; the
        // loop then gives both the same values. For `line_to` this makes ["line_to", 0.5, 0.5] and
        // an object with x and y of 0.5.
        Json array = Json::array({std::string(c.name)});
        Json object = {{"type", std::string(c.name)}};
        for (std::string_view v : c.values) {
            // These two values of `arc_to` are flags and are given as true; all others are given
            // as the number 0.5.
            const bool flag = v == "large_arc" || v == "sweep";
            array.push_back(flag ? Json(true) : Json(0.5));
            object[std::string(v)] = flag ? Json(true) : Json(0.5);
        }
        EXPECT_NO_THROW(json::read<PathCommand>(array)) << array.dump();
        EXPECT_NO_THROW(json::read<PathCommand>(object)) << object.dump();
        // An array with its last value missing has to be refused, which shows that the table does
        // not list more values than the command needs: ["line_to", 0.5] throws. `close` is
        // skipped, since dropping its only element would remove the name itself.
        if (!c.values.empty()) {
            array.erase(array.size() - 1);
            EXPECT_ANY_THROW(json::read<PathCommand>(array)) << array.dump();
        }
    }
    // An unknown name has to be refused too; otherwise the successes above would say nothing about
    // the names in the table.
    EXPECT_ANY_THROW(json::read<PathCommand>(Json::array({"bezier_to", 0, 0})));
}

// The three spellings are the examples that the note of OmeDimensionOrder gives to readers, lower
// case included, so that note and this list have to change together.
TEST(LayerReference, DimensionLetterExamplesRead) {
    for (const char* text : {"YX", "CYX", "tczyx"}) EXPECT_NO_THROW(json::read<zarr::layers::OmeDimensionOrder>(Json(text))) << text;
    // A letter that occurs twice has to be refused, as the note says that each is allowed at most
    // once. The string has four letters, within the limit of five, and contains both Y and X, so
    // the repetition is what it tests.
    EXPECT_ANY_THROW(json::read<zarr::layers::OmeDimensionOrder>(Json("CYXX")));
}

}  // namespace
