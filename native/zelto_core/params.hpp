// The plot description (`RenderParams`), the brush record, the store entries,
// and the JSON form in which a plot description is written out.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "zelto_core/common.hpp"
#include "zelto_core/json_parse.hpp"
#include "zelto_core/json_reader.hpp"
#include "zelto_core/param_types.hpp"

namespace zelto {

// ---- shared enumerations and records read from layer parameters ----------

constexpr auto json_enum(json::tag<UnitsMode>) {
    // The strings are the spellings used in JSON, separate from the numeric codes, so renaming an
    // enumerator in C++ need not change the accepted input.
    return json::enumeration<UnitsMode>(
        "UnitsMode",
        {{"Pixels", UnitsMode::Pixels}, {"Data", UnitsMode::Data}, {"Normalized", UnitsMode::Normalized}});
}
// Contain is the mode a fresh RenderParams uses, although Ignore has the value 0; a zeroed value
// is therefore not the default.
constexpr auto json_enum(json::tag<AspectRatioMode>) {
    return json::enumeration<AspectRatioMode>("AspectRatioMode", {{"Ignore", AspectRatioMode::Ignore},
                                                                  {"Contain", AspectRatioMode::Contain},
                                                                  {"Cover", AspectRatioMode::Cover}});
}
constexpr auto json_enum(json::tag<AspectRatioAlignmentMode>) {
    return json::enumeration<AspectRatioAlignmentMode>("AspectRatioAlignmentMode",
                                                       {{"Center", AspectRatioAlignmentMode::Center},
                                                        {"Start", AspectRatioAlignmentMode::Start},
                                                        {"End", AspectRatioAlignmentMode::End}});
}
// The field order also fixes the array form of the record: left, right, top, bottom. A caller
// passing [10, 20, 30, 40] gets a right margin of 20 and a top margin of 30.
constexpr auto json_record(json::tag<MarginParams>) {
    using T = MarginParams;
    return json::record<T>("MarginParams", json::field("margin_left", &T::margin_left),
                           json::field("margin_right", &T::margin_right), json::field("margin_top", &T::margin_top),
                           json::field("margin_bottom", &T::margin_bottom));
}

// ---- plot description ----------------------------------------------------

enum class GraphicsFormat : unsigned char { Raster = 0, Vector = 1 };
// One type serves both the render and the compute choice in RenderParams; the two are set
// independently.
enum class RenderBackend : unsigned char { Gpu = 0, Cpu = 1 };
enum class ViewMode : unsigned char { TwoD = 0, ThreeD = 1 };  // "2d", "3d"

// The target of script export.
enum class CodeFormat : unsigned char {
    // Numbering runs on from here without gaps, so ScriptBash ends up as 13. Inserting an entry in
    // the middle shifts the value of each one after it.
    ExpressionRust = 0,
    ScriptRust,
    ExpressionPython,
    ScriptPython,
    ExpressionR,
    ScriptR,
    ExpressionJs,
    ScriptJs,
    ExpressionJsx,
    ScriptReact,
    ScriptHtml,
    ScriptHtmlReact,
    // Being a scoped enumerator, this does not clash with the Json value type; inside the enum's
    // scope it is reached as CodeFormat::Json.
    Json,
    ScriptBash,
};

constexpr auto json_enum(json::tag<GraphicsFormat>) {
    return json::enumeration<GraphicsFormat>("GraphicsFormat",
                                             {{"Raster", GraphicsFormat::Raster}, {"Vector", GraphicsFormat::Vector}});
}
constexpr auto json_enum(json::tag<RenderBackend>) {
    return json::enumeration<RenderBackend>("RenderBackend",
                                            {{"Gpu", RenderBackend::Gpu}, {"Cpu", RenderBackend::Cpu}});
}
// The JSON names differ from the enumerators because a C++ identifier cannot begin with a digit.
// Writers must therefore go through this table and not spell out the enumerator.
constexpr auto json_enum(json::tag<ViewMode>) {
    return json::enumeration<ViewMode>("ViewMode", {{"2d", ViewMode::TwoD}, {"3d", ViewMode::ThreeD}});
}
// A format added to the enum also needs a line here, since this list is what ties a name to a
// value.
constexpr auto json_enum(json::tag<CodeFormat>) {
    using C = CodeFormat;
    return json::enumeration<C>("CodeFormat", {{"ExpressionRust", C::ExpressionRust},
                                               {"ScriptRust", C::ScriptRust},
                                               {"ExpressionPython", C::ExpressionPython},
                                               {"ScriptPython", C::ScriptPython},
                                               {"ExpressionR", C::ExpressionR},
                                               {"ScriptR", C::ScriptR},
                                               {"ExpressionJs", C::ExpressionJs},
                                               {"ScriptJs", C::ScriptJs},
                                               {"ExpressionJsx", C::ExpressionJsx},
                                               {"ScriptReact", C::ScriptReact},
                                               {"ScriptHtml", C::ScriptHtml},
                                               {"ScriptHtmlReact", C::ScriptHtmlReact},
                                               {"Json", C::Json},
                                               {"ScriptBash", C::ScriptBash}});
}

// One layer of a plot: a registered layer type name and that layer's own
// parameters, kept as the caller gave them.
struct LayerParams {
    std::string layer_type;
    // Held as raw JSON and not interpreted by this record, so a mistake inside it does not show up
    // when the record itself is read. write_render_params expands it when writing.
    Json layer_params;
};
constexpr auto json_record(json::tag<LayerParams>) {
    using T = LayerParams;
    // Read from the caller's Python sequences: any wrong length names the record.
    return json::record<T>("LayerParams", json::field("layer_type", &T::layer_type),
                           json::field("layer_params", &T::layer_params))
        .with_exact_length();
}

// An empty list is a valid value and is what a fresh RenderParams holds.
struct LayeredPlotRenderParams {
    std::vector<LayerParams> layers;  // drawing order
};
constexpr auto json_record(json::tag<LayeredPlotRenderParams>) {
    using T = LayeredPlotRenderParams;
    // With a single field, the array form has exactly one item, which is itself the list of
    // layers.
    return json::record<T>("LayeredPlotRenderParams", json::field("layers", &T::layers)).with_exact_length();
}

// The plot kind ("plot_type" / "plot_params").
using PlotParams = std::variant<LayeredPlotRenderParams>;
// The index given to alt_of ties the JSON name to a position in the variant. A second plot kind
// would need an entry here, and also changes in RenderParams::layers and write_render_params,
// which both assume the layered kind.
constexpr auto json_union(json::tag<PlotParams>) {
    return json::tagged_union<PlotParams>("PlotParams", "plot_type", "plot_params",
                                          json::alt_of<0, PlotParams>("LayeredPlot"));
}

// ---- store entries ----------------------------------------------------------

// Request options of an HTTP store, carried unchanged.
struct RequestInit {
    // Each member is optional so that "not given" differs from an empty string: the first is
    // written as null, the second as "".
    std::optional<std::string> method;
    // Names are compared exactly, so "Accept" and "accept" are two entries, while the same
    // spelling can be held only once. The order in which the headers were given is not kept.
    std::optional<std::unordered_map<std::string, std::string>> headers;
    std::optional<std::string> body;
    std::optional<std::string> mode;
    std::optional<std::string> credentials;
    std::optional<std::string> cache;
    std::optional<std::string> redirect;
    std::optional<std::string> referrer;
    std::optional<std::string> integrity;
    bool operator==(const RequestInit&) const = default;
};
// These names are also the keys that request_init_json in params.cpp writes; a field added to the
// struct has to be added in both places to survive a round trip.
constexpr auto json_record(json::tag<RequestInit>) {
    using T = RequestInit;
    return json::record<T>("RequestInit", json::field("method", &T::method), json::field("headers", &T::headers),
                           json::field("body", &T::body), json::field("mode", &T::mode),
                           json::field("credentials", &T::credentials), json::field("cache", &T::cache),
                           json::field("redirect", &T::redirect), json::field("referrer", &T::referrer),
                           json::field("integrity", &T::integrity));
}

struct HttpStoreParams {
    std::string url;
    // Absent options are written as null, whereas a present RequestInit with nothing set is
    // written as an object of nine null members. Equality treats the two as different as well.
    std::optional<RequestInit> options;
    bool operator==(const HttpStoreParams&) const = default;
};
constexpr auto json_record(json::tag<HttpStoreParams>) {
    using T = HttpStoreParams;
    return json::record<T>("HttpStoreParams", json::field("url", &T::url), json::field("options", &T::options));
}

// Distinguished from the memory store by type, not by shape: both wrap one string, and the variant
// alternative says whether it is a path or a message.
struct LocalStoreParams {
    std::string path;
    bool operator==(const LocalStoreParams&) const = default;
};
constexpr auto json_record(json::tag<LocalStoreParams>) {
    return json::record<LocalStoreParams>("LocalStoreParams", json::field("path", &LocalStoreParams::path));
}

struct MemoryStoreParams {
    std::string message;
    bool operator==(const MemoryStoreParams&) const = default;
};
constexpr auto json_record(json::tag<MemoryStoreParams>) {
    return json::record<MemoryStoreParams>("MemoryStoreParams", json::field("message", &MemoryStoreParams::message));
}

// The store kind ("store_type" / "store_params").
using ZarrStoreParams = std::variant<HttpStoreParams, LocalStoreParams, MemoryStoreParams>;
// Indices 0, 1 and 2 follow the order of the variant's alternatives. Reordering the variant
// without changing them would attach "LocalStore" to another struct, while write_store_info, which
// picks by type, would keep writing the old names.
constexpr auto json_union(json::tag<ZarrStoreParams>) {
    using V = ZarrStoreParams;
    return json::tagged_union<V>("ZarrStoreParams", "store_type", "store_params",
                                 json::alt_of<0, V>("HttpStore"), json::alt_of<1, V>("LocalStore"),
                                 json::alt_of<2, V>("MemoryStore"));
}

// In JSON these travel by name through the table below; the numbers stay internal to C++.
enum class ZarrStoreExtension : unsigned char {
    TiffAsVirtualZarr = 0,
    OmeTiffAsVirtualZarr = 1,
    Hdf5AsVirtualZarr = 2,
    ParquetAsVirtualZarr = 3,
    ZipAsVirtualZarr = 4,
};
constexpr auto json_enum(json::tag<ZarrStoreExtension>) {
    using E = ZarrStoreExtension;
    return json::enumeration<E>("ZarrStoreExtension", {{"TiffAsVirtualZarr", E::TiffAsVirtualZarr},
                                                       {"OmeTiffAsVirtualZarr", E::OmeTiffAsVirtualZarr},
                                                       {"Hdf5AsVirtualZarr", E::Hdf5AsVirtualZarr},
                                                       {"ParquetAsVirtualZarr", E::ParquetAsVirtualZarr},
                                                       {"ZipAsVirtualZarr", E::ZipAsVirtualZarr}});
}

// One named store: its kind and location, and the extensions that the
// environment opening it applies.  Only the name is used by the engine; the
// entry is carried for script export.
struct ZarrStoreInfo {
    // Default construction selects the first alternative, an HTTP store with an empty url, so a
    // fresh entry is not yet a usable location.
    ZarrStoreParams store;
    // Absent and empty are kept apart: null in JSON for the first, an empty array for the second.
    // The list keeps its order and any repeats, and equality takes both into account.
    std::optional<std::vector<ZarrStoreExtension>> store_extensions;
    bool operator==(const ZarrStoreInfo&) const = default;
};

using StoreMap = std::unordered_map<std::string, ZarrStoreInfo>;

// Reads an entry from its JSON form: "store_type" and "store_params" in either
// order beside "store_extensions"; other keys ignored.  Throws zelto::Error.
ZarrStoreInfo read_store_info(const Json& v);

// The JSON form of an entry: "store_type", "store_params", "store_extensions",
// absent values as null.
Json write_store_info(const ZarrStoreInfo& info);

// ---- the plot description -------------------------------------------------

inline constexpr const char* kSchemaVersion = "0.1.23";

// Defaults describe a complete plot without layers: a 100 by 100 raster in 2D at pixel ratio 1.
// The margins, stores, timeout, camera and backends start absent, and write_render_params writes
// them as null rather than filling in a value.
struct RenderParams {
    // Starts out set to the current version, so null appears in the output only if someone clears
    // it explicitly.
    std::optional<std::string> schema_version = std::string(kSchemaVersion);
    std::uint32_t width = 100;
    std::uint32_t height = 100;
    GraphicsFormat format = GraphicsFormat::Raster;
    float device_pixel_ratio = 1.0f;
    // Sixteen numbers in column-major order: the entry at row 1, column 2, counted from zero, sits
    // at index 2 * 4 + 1 = 9.
    std::optional<Mat4f> camera_view;
    AspectRatioMode aspect_ratio_mode = AspectRatioMode::Contain;
    AspectRatioAlignmentMode aspect_ratio_alignment_mode = AspectRatioAlignmentMode::Center;
    ViewMode view_mode = ViewMode::TwoD;
    PlotParams plot = LayeredPlotRenderParams{};
    // Descriptions that do not set an id all share this one, so set it wherever plots must be told
    // apart.
    std::string plot_id = "default_plot";
    // Keyed by store name, so each name occurs once. An empty map is written as an empty object,
    // an absent one as null.
    std::optional<StoreMap> stores;
    bool wait_for_store_gets = true;
    std::optional<std::uint32_t> timeout;  // milliseconds
    bool cache_enabled = true;
    bool svg_compression_enabled = false;
    bool svg_include_document = true;
    // A margin of 0 is a set value and differs from an absent one; code that tests these must
    // check for presence and not for zero.
    std::optional<float> margin_left;
    std::optional<float> margin_right;
    std::optional<float> margin_top;
    std::optional<float> margin_bottom;
    bool pickable = false;
    std::optional<RenderBackend> render_backend;
    std::optional<RenderBackend> compute_backend;

    // The layer list of the plot kind.
    const std::vector<LayerParams>& layers() const { return std::get<LayeredPlotRenderParams>(plot).layers; }
    // Relies on the declaration order in MarginParams. All four members have the same type, so
    // reordering them there would still compile and silently swap margins.
    MarginParams margins() const { return {margin_left, margin_right, margin_top, margin_bottom}; }
};

// The JSON form of a plot description: 25 members in fixed order, absent values
// as null, single-precision numbers widened exactly, non-finite numbers as null.
Json write_render_params(const RenderParams& p);

// ---- brush record ---------------------------------------------------------

enum class BrushMode : unsigned char { Rect = 0, RangeX = 1, RangeY = 2, Polygon = 3 };
// The names cover the shape of the brush only; the units of its coordinates are separate fields of
// BrushParams.
constexpr auto json_enum(json::tag<BrushMode>) {
    return json::enumeration<BrushMode>("BrushMode", {{"Rect", BrushMode::Rect},
                                                      {"RangeX", BrushMode::RangeX},
                                                      {"RangeY", BrushMode::RangeY},
                                                      {"Polygon", BrushMode::Polygon}});
}

// Equality compares the floats exactly, without tolerance, and a vertex holding NaN is not equal
// even to itself.
struct ScreenVertex {
    float x = 0;
    float y = 0;
    bool operator==(const ScreenVertex&) const = default;
};

// Each axis has its own unit, so x may be in data units while y is normalized. Vertices must be
// interpreted with the unit of their axis, and BrushParams starts with no vertices at all.
struct BrushParams {
    std::vector<ScreenVertex> screen_vertices;
    UnitsMode brush_units_mode_x = UnitsMode::Pixels;
    UnitsMode brush_units_mode_y = UnitsMode::Pixels;
    BrushMode brush_mode = BrushMode::Rect;
    bool operator==(const BrushParams&) const = default;
};

}  // namespace zelto
