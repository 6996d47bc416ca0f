// The layer reference, docs/layers.md, is written from the parameter
// declarations of every layer type: key, type and default, in declaration
// order.  The test fails when the file no longer matches the declarations;
// `make docs` writes it anew (ZD_WRITE_DOCS=1).

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include "zelto_core/composite_layers/axis_band_layer.hpp"
#include "zelto_core/composite_layers/axis_linear_layer.hpp"
#include "zelto_core/composite_layers/bar_plot_layer.hpp"
#include "zelto_core/composite_layers/curve_layer.hpp"
#include "zelto_core/composite_layers/histogram_layer.hpp"
#include "zelto_core/composite_layers/legend_colormap_quantitative_layer.hpp"
#include "zelto_core/composite_layers/legend_point_size_quantitative_layer.hpp"
#include "zelto_core/composite_layers/polygon_layer.hpp"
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

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_vector : std::false_type {};
template <class T>
struct is_vector<std::vector<T>> : std::true_type {};
template <class T>
struct is_shared_list : std::false_type {};
template <class T>
struct is_shared_list<std::shared_ptr<const std::vector<T>>> : std::true_type {};
template <class T>
struct is_array : std::false_type {};
template <class T, std::size_t N>
struct is_array<std::array<T, N>> : std::true_type {};
template <class T>
struct is_pair : std::false_type {};
template <class A, class B>
struct is_pair<std::pair<A, B>> : std::true_type {};

template <class T>
constexpr bool dependent_false = false;

template <class T>
std::string type_name();

template <class T>
std::string reference_element_type_name(const char* suffix = "") {
    return type_name<T>() + suffix;
}

template <class T>
std::string type_name() {
    if constexpr (std::is_same_v<T, bool>) return "bool";
    else if constexpr (std::is_same_v<T, float>) return "f32";
    else if constexpr (std::is_same_v<T, double>) return "f64";
    else if constexpr (std::is_same_v<T, std::uint8_t>) return "u8";
    else if constexpr (std::is_same_v<T, std::uint16_t>) return "u16";
    else if constexpr (std::is_same_v<T, std::uint32_t>) return "u32";
    else if constexpr (std::is_same_v<T, std::uint64_t>) return "u64";
    else if constexpr (std::is_same_v<T, std::int32_t>) return "i32";
    else if constexpr (std::is_same_v<T, std::int64_t>) return "i64";
    else if constexpr (std::is_same_v<T, std::string>) return "text";
    else if constexpr (std::is_same_v<T, Json>) return "JSON value";
    else if constexpr (std::is_same_v<T, Rgb>) return "[r, g, b] (0-255)";
    else if constexpr (std::is_same_v<T, layers::SharedTexts>) return "list of text";
    else if constexpr (std::is_same_v<T, composite_layers::SharedF32>) return "list of f32";
    else if constexpr (std::is_same_v<T, zarr::layers::OmeDimensionOrder>) return "dimension letters (\"CYX\", \"tczyx\", ...)";
    else if constexpr (std::is_same_v<T, zarr::layers::OmeZarrBitmaskChannelSetting>) {
        return "`c_index` (u32) and the keys of BitmaskChannelSettings";
    } else if constexpr (std::is_same_v<T, PathCommand>) return "PathCommand";
    else if constexpr (is_optional<T>::value) return "optional " + type_name<typename T::value_type>();
    else if constexpr (is_vector<T>::value) return "list of " + type_name<typename T::value_type>();
    else if constexpr (is_shared_list<T>::value) return "list of " + type_name<typename T::element_type::value_type>();
    else if constexpr (is_array<T>::value) {
        return std::to_string(std::tuple_size_v<T>) + " × " + type_name<typename T::value_type>();
    } else if constexpr (is_pair<T>::value) {
        return "pair of " + type_name<typename T::first_type>() + ", " + type_name<typename T::second_type>();
    } else if constexpr (json::HasEnum<T>) return std::string(json_enum(json::tag<T>{}).name);
    else if constexpr (json::HasUnion<T>) return std::string(json_union(json::tag<T>{}).name);
    else if constexpr (json::HasRecord<T>) return std::string(json_record(json::tag<T>{}).name);
    else static_assert(dependent_false<T>, "a parameter type without a name in the layer reference");
}

template <class T>
std::string value_text(const T& v);

template <class T>
std::string reference_list_text(const T& items) {
    if (items.empty()) return "empty";
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + value_text(items[i]);
    return out + "]";
}

template <class Decl, class T>
std::string record_text(const Decl& d, const T& v) {
    std::string out = "{";
    bool first = true;
    std::apply([&](const auto&... f) {
        ((out += (first ? "" : ", ") + std::string(f.name) + ": " + value_text(v.*(f.member)), first = false), ...);
    }, d.fields);
    return out + "}";
}

template <class T>
std::string value_text(const T& v) {
    if constexpr (std::is_same_v<T, bool>) return v ? "true" : "false";
    else if constexpr (std::is_floating_point_v<T>) return text::display(v);
    else if constexpr (std::is_integral_v<T>) return std::to_string(v);
    else if constexpr (std::is_same_v<T, std::string>) return "\"" + v + "\"";
    else if constexpr (std::is_same_v<T, Json>) return v.dump();
    else if constexpr (std::is_same_v<T, Rgb>) {
        return "[" + std::to_string(v.r) + ", " + std::to_string(v.g) + ", " + std::to_string(v.b) + "]";
    } else if constexpr (std::is_same_v<T, NumericData>) {
        return v.empty() ? std::string(dtype_name(v.dtype())) + ", no values"
                         : std::string(dtype_name(v.dtype())) + ", " + std::to_string(v.len()) + " values";
    } else if constexpr (std::is_same_v<T, layers::SharedTexts> || std::is_same_v<T, composite_layers::SharedF32>) {
        return reference_list_text(v.get());
    } else if constexpr (std::is_same_v<T, zarr::layers::OmeDimensionOrder>) return "\"" + v.to_string() + "\"";
    else if constexpr (std::is_same_v<T, zarr::layers::OmeZarrBitmaskChannelSetting> ||
                       std::is_same_v<T, PathCommand>) {
        return "…";
    } else if constexpr (is_optional<T>::value) return v ? value_text(*v) : "absent";
    else if constexpr (is_vector<T>::value || is_array<T>::value) return reference_list_text(v);
    else if constexpr (is_shared_list<T>::value) return v ? reference_list_text(*v) : "empty";
    else if constexpr (is_pair<T>::value) return "[" + value_text(v.first) + ", " + value_text(v.second) + "]";
    else if constexpr (json::HasEnum<T>) {
        const auto d = json_enum(json::tag<T>{});
        for (std::size_t i = 0; i < d.names.size(); ++i)
            if (d.values[i] == v) return std::string(d.names[i]);
        return "?";
    } else if constexpr (json::HasRecord<T>) return record_text(json_record(json::tag<T>{}), v);
    else if constexpr (json::HasUnion<T>) {
        const auto d = json_union(json::tag<T>{});
        std::size_t index = 0;
        if constexpr (requires { v.value.index(); }) index = v.value.index();
        else if constexpr (requires { v.index(); }) index = v.index();
        std::string name;
        std::size_t i = 0;
        std::apply([&](const auto&... a) { ((name = i++ == index ? std::string(a.name) : name), ...); }, d.alts);
        // A plain content (a number, a colour) is shown after the name.
        if constexpr (requires { v.value.index(); }) {
            std::visit([&](const auto& content) {
                using C = std::remove_cvref_t<decltype(content)>;
                if constexpr (std::is_arithmetic_v<C> || std::is_same_v<C, Rgb>) name += " " + value_text(content);
            }, v.value);
        }
        return name;
    } else static_assert(dependent_false<T>, "a parameter type without a value text in the layer reference");
}

// Markdown table cells: no bars, no line breaks.
std::string cell(std::string s) {
    std::string out;
    for (char c : s) {
        if (c == '|') out += "\\|";
        else if (c == '\n') out += ' ';
        else out += c;
    }
    return out;
}

template <class P>
std::string layer_section(std::string_view layer_type) {
    const auto d = json_record(json::tag<P>{});
    const P defaults{};
    std::ostringstream out;
    out << "## " << layer_type << "\n\n"
        << "`layer_params` is an object with these keys (any left out takes its default; other keys are "
           "ignored) or an array of the values in this order.\n\n"
        << "| # | key | type | default |\n|---|---|---|---|\n";
    std::size_t i = 0;
    std::apply([&](const auto&... f) {
        ((out << "| " << i++ << " | `" << f.name << "` | "
              << cell(type_name<std::remove_cvref_t<decltype(defaults.*(f.member))>>()) << " | "
              << cell(f.presence == json::Presence::Default || is_optional<std::remove_cvref_t<decltype(
                                                                   defaults.*(f.member))>>::value
                          ? value_text(defaults.*(f.member))
                          : std::string("required"))
              << " |\n"),
         ...);
    }, d.fields);
    out << "\n";
    return out.str();
}

std::string layer_reference() {
    std::string out =
        "# Layer reference\n\n"
        "Every layer type with the keys of its `layer_params`, their types and defaults, in declaration "
        "order. Written from the parameter declarations in the code by `make docs`; the tests fail when it "
        "is stale. The encodings (`ColorMode`, `SizeMode`, `OpacityMode`, `EmphasisCriteria`), "
        "`NumericData` and the coordinates are explained in the README; `examples/gallery.py` has a plot "
        "of every layer type.\n\n";
    out += layer_section<layers::PointLayerParams>("PointLayer");
    out += layer_section<layers::Point3dLayerParams>("Point3dLayer");
    out += layer_section<layers::LineLayerParams>("LineLayer");
    out += layer_section<layers::RectLayerParams>("RectLayer");
    out += layer_section<layers::TextLayerParams>("TextLayer");
    out += layer_section<layers::BitmapLayerParams>("BitmapLayer");
    out += layer_section<layers::BitmaskLayerParams>("BitmaskLayer");
    out += layer_section<composite_layers::CurveLayerParams>("CurveLayer");
    out += layer_section<composite_layers::PolygonLayerParams>("PolygonLayer");
    out += layer_section<composite_layers::BarPlotLayerParams>("BarPlotLayer");
    out += layer_section<composite_layers::AxisBandLayerParams>("AxisBandLayer");
    out += layer_section<composite_layers::AxisLinearLayerParams>("AxisLinearLayer");
    out += layer_section<composite_layers::HistogramLayerParams>("HistogramLayer");
    out += layer_section<composite_layers::PrecomputedHistogramLayerParams>("PrecomputedHistogramLayer");
    out += layer_section<composite_layers::LegendColormapQuantitativeLayerParams>("LegendColormapQuantitativeLayer");
    out += layer_section<composite_layers::LegendPointSizeQuantitativeLayerParams>("LegendPointSizeQuantitativeLayer");
    out += layer_section<zarr::layers::ZarrPointLayerParams>("ZarrPointLayer");
    out += layer_section<zarr::layers::ZarrPoint3dLayerParams>("ZarrPoint3dLayer");
    out += layer_section<zarr::layers::ZarrBarPlotLayerParams>("ZarrBarPlotLayer");
    out += layer_section<zarr::layers::ZarrHistogramLayerParams>("ZarrHistogramLayer");
    out += layer_section<zarr::layers::OmeZarrBitmapLayerParams>("OmeZarrBitmapLayer");
    out += layer_section<zarr::layers::OmeZarrBitmaskLayerParams>("OmeZarrBitmaskLayer");
    out += layer_section<zarr::layers::OmeZarrBitmapMultiscaleLayerParams>("OmeZarrBitmapMultiscaleLayer");
    out += layer_section<zarr::layers::OmeZarrBitmaskMultiscaleLayerParams>("OmeZarrBitmaskMultiscaleLayer");
    out += layer_section<zarr::layers::AdataZarrDotPlotLayerParams>("AdataZarrDotPlotLayer");
    return out;
}

TEST(LayerReference, DocsMatchTheParameterDeclarations) {
    const std::string path = std::string(ZD_SOURCE_DIR) + "/docs/layers.md";
    const std::string text = layer_reference();
    if (std::getenv("ZD_WRITE_DOCS")) {
        std::ofstream(path, std::ios::binary) << text;
        return;
    }
    std::ifstream in(path, std::ios::binary);
    std::stringstream current;
    current << in.rdbuf();
    EXPECT_EQ(current.str(), text) << "docs/layers.md is stale: run `make docs`";
}

}  // namespace
