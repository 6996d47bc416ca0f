/*
 * Turns one multiscale of a Zarr group into parallel per-level lists that the layers can index.
 * The group's "ome" attribute is parsed into small structs, mostly through record descriptions
 * and, for coordinate transformations, through a hand-written reader. The loader then picks one
 * multiscale, derives the dimension order from its axis names, and opens each dataset's array in
 * turn to check it and append its entry. Storage failures arrive as ArrayError and leave as Error
 * with the path or purpose added. The result is built in a local value, so a failure at any
 * dataset yields no partial pyramid.
 */
#include "zelto_zarr/layers/ome_zarr_multiscale_metadata.hpp"

#include <cmath>
#include <exception>
#include <limits>
#include <optional>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>

#include "zelto_core/json_reader.hpp"
#include "zelto_core/text/format.hpp"
#include "zelto_zarr/array.hpp"
#include "zelto_zarr/error.hpp"

namespace zelto::zarr::layers {

namespace {

// ---- the OME-NGFF 0.5 "ome" attribute, as far as the layers use it --------

struct NgffAxis {
    // Only the first character counts for the dimension order.
    std::string name;
    std::optional<std::string> type;
    // When absent, unit_factor takes the axis as 10^-6 metres per unit.
    std::optional<std::string> unit;
};

constexpr auto json_record(json::tag<NgffAxis>) {
    using T = NgffAxis;
    return json::record<T>("Axis", json::field("name", &T::name), json::field_or_default("type", &T::type),
                           json::field_or_default("unit", &T::unit));
}

// One coordinate transformation; only inline scales are kept.
struct NgffTransform {
    enum class Kind { Identity, Translation, Scale } kind = Kind::Identity;
    std::optional<std::vector<float>> scale;  // an inline scale (absent when given by path)
    // Read from the same JSON list as scale, so the two have equal length and an index valid in
    // one is valid in the other.
    std::vector<double> written;              // its factors as the document holds them, for messages
};

struct NgffDataset {
    std::string path;
    std::vector<NgffTransform> coordinateTransformations;
};

struct NgffMultiscale {
    std::vector<NgffAxis> axes;
    std::vector<NgffDataset> datasets;
};

// An "ome" value without "multiscales" still parses; load_metadata tells that case apart and
// reports it with its own message.
struct NgffOme {
    std::optional<std::vector<NgffMultiscale>> multiscales;
};

}  // namespace

}  // namespace zelto::zarr::layers

namespace zelto::json {
// An explicit specialization has to be declared in a namespace enclosing the template and before
// anything instantiates it, so the layers namespace is closed here and reopened for the records
// that contain transforms.
template <>
struct Reader<zarr::layers::NgffTransform> {
    // Dispatches on the "type" string and keeps data for inline scales alone. The other kinds are
    // still checked for form, so a malformed document fails here rather than being skipped later.
    static zarr::layers::NgffTransform read(const Json& v) {
        using zarr::layers::NgffTransform;
        static constexpr std::string_view kNames[] = {"identity", "translation", "scale"};
        if (!v.is_object()) invalid_type(v, "internally tagged enum CoordinateTransformation");
        const auto type = v.find("type");
        if (type == v.end()) missing_field("type");
        const std::string name = json::read<std::string>(*type);
        NgffTransform t;
        if (name == "identity") {
            t.kind = NgffTransform::Kind::Identity;
        } else if (name == "translation") {
            t.kind = NgffTransform::Kind::Translation;
            // Presence of either key is enough; the offsets are not read, since load_metadata
            // passes over every transform that is not a scale.
            if (!v.contains("translation") && !v.contains("path")) missing_field("translation");
        } else if (name == "scale") {
            t.kind = NgffTransform::Kind::Scale;
            const auto scale = v.find("scale");
            if (scale != v.end() && !scale->is_null()) {
                // The list is read twice, in two precisions. A factor such as 1e39 is infinite as
                // a float but finite as a double, which lets load_metadata say whether the
                // document or the narrowing made it non-finite.
                t.scale = json::read<std::vector<float>>(*scale);
                t.written = json::read<std::vector<double>>(*scale);
            } else {
                // A scale given by path is checked to be a string and then dropped. The scale
                // member stays empty, and load_metadata treats the transform as if it were not
                // there.
                const auto path = v.find("path");
                if (path == v.end() || path->is_null()) missing_field("scale");
                json::read<std::string>(*path);
            }
        } else {
            unknown_variant(name, kNames);
        }
        return t;
    }
};
}  // namespace zelto::json

namespace zelto::zarr::layers {

namespace {

constexpr auto json_record(json::tag<NgffDataset>) {
    using T = NgffDataset;
    return json::record<T>("Dataset", json::field("path", &T::path),
                           json::field("coordinateTransformations", &T::coordinateTransformations));
}

constexpr auto json_record(json::tag<NgffMultiscale>) {
    using T = NgffMultiscale;
    return json::record<T>("Multiscale", json::field("axes", &T::axes), json::field("datasets", &T::datasets));
}

constexpr auto json_record(json::tag<NgffOme>) {
    using T = NgffOme;
    return json::record<T>("Ome", json::field_or_default("multiscales", &T::multiscales));
}

// The first character (a whole UTF-8 sequence) of an axis name, "?" when the
// name is empty.
std::string first_character(const std::string& name) {
    // The placeholder keeps one character per axis. Without it the text would be shorter than the
    // axis list, and positions found in it would point at the wrong axes.
    if (name.empty()) return "?";
    // The length comes from the lead byte alone, so it is capped for a name that ends in the
    // middle of a sequence.
    return name.substr(0, std::min(utf8_len(static_cast<unsigned char>(name[0])), name.size()));
}

// Gives the coefficient and power of ten that turn one axis unit into metres. A missing unit
// yields 1.0 and -6; a unit that is present but not recognised as a length throws, naming the axis
// through which.
UnitFactor unit_factor(const NgffAxis& axis, const char* which) {
    if (!axis.unit) return UnitFactor{1.0, -6};
    if (const auto f = axis_unit_space_to_coefficient_and_exponent(*axis.unit)) return *f;
    throw Error(std::string("Expected space unit for ") + which + " axis, got non-space unit: " + *axis.unit);
}

std::string ome_shape_text(const std::vector<std::uint64_t>& s) {
    std::string out = "[";
    for (std::size_t i = 0; i < s.size(); ++i) out += (i ? ", " : "") + std::to_string(s[i]);
    return out + "]";
}

// An extent of a level held as unsigned 32-bit.
std::uint32_t level_extent(std::uint64_t v, const std::string& path, const char* what) {
    // Checked before the cast because narrowing would wrap silently: 4294967296 would become 0.
    // The maximum itself, 4294967295, is accepted.
    if (v > std::numeric_limits<std::uint32_t>::max())
        throw Error("OME-Zarr array at " + path + " has a " + what + " of " + std::to_string(v) +
                    ", beyond the 4294967295 a pyramid level supports");
    return static_cast<std::uint32_t>(v);
}

// A chunk extent held as unsigned 32-bit.  A chunk larger than the array
// along an axis makes one cell along it whatever its extent, so an extent
// beyond 32 bits is held as the array's (the cells stay the same).
std::uint32_t chunk_extent(std::uint64_t v, std::uint32_t array_extent) {
    // For example, a chunk of 5000000000 over an array extent of 1000 becomes 1000, which is still
    // a single cell.
    if (v > std::numeric_limits<std::uint32_t>::max()) return array_extent;
    return static_cast<std::uint32_t>(v);
}

double power_of_ten(std::int32_t p) { return std::pow(10.0, static_cast<double>(p)); }

// Rewrites ArrayError into an Error that states the purpose; other exceptions pass through
// unchanged. The parameters are taken by value so that they live in the coroutine frame across the
// suspension.
Task<Group> open_group(std::shared_ptr<ReadableStorage> storage, std::string path) {
    std::string text;
    try {
        co_return co_await Group::open(std::move(storage), std::move(path));
    } catch (const ArrayError& e) {
        text = e.debug();
    }
    throw Error("Failed to open zarr group for OME-Zarr metadata: " + text);
}

Task<Array> open_array(std::shared_ptr<ReadableStorage> storage, std::string path) {
    std::string text;
    try {
        // The path is copied rather than moved because the failure message below still names it.
        co_return co_await Array::open(std::move(storage), path);
    } catch (const ArrayError& e) {
        text = e.debug();
    }
    throw Error("Failed to open array at " + path + ": " + text);
}

// The failure of a group without the "ome" attribute of OME-NGFF 0.5: named,
// and told apart from the metadata of earlier versions, which keep
// "multiscales" among the group's own attributes.
[[noreturn]] void missing_ome_attribute(const Group& group) {
    std::string message = "OME attribute missing: the group \"" + group.path() + "\" has no \"ome\" attribute";
    const Json& attrs = group.attributes();
    if (const auto it = attrs.find("multiscales"); it != attrs.end()) {
        // Fallback wording for when the first multiscale carries no string "version". With
        // "version": "0.4" the message says "OME-NGFF 0.4" instead.
        std::string version = "0.4 or earlier";
        if (it->is_array() && !it->empty() && it->front().is_object()) {
            const auto v = it->front().find("version");
            if (v != it->front().end() && v->is_string()) version = v->get<std::string>();
        }
        message += "; its \"multiscales\" attribute is OME-NGFF " + version +
                   " metadata, and multiscale layers read only OME-NGFF 0.5 (\"multiscales\" inside \"ome\")";
    } else {
        message += ", which holds the OME-NGFF 0.5 multiscales metadata that multiscale layers read";
    }
    throw Error(message);
}

}  // namespace

// Adds the heap contents of each list to the object's own size, counting elements rather than
// capacity. It serialises every metadata document to measure its text, so the cost grows with the
// documents.
std::size_t OmeZarrMultiscaleMetadata::approx_bytes() const {
    std::size_t n = sizeof(*this) + levels.size() * sizeof(PyramidLevel);
    for (const auto& p : paths) n += sizeof(std::string) + p.size();
    for (const auto& s : shapes) n += sizeof(s) + s.size() * sizeof(std::uint64_t);
    for (const auto& s : chunk_shapes) n += sizeof(s) + s.size() * sizeof(std::uint64_t);
    // A parsed JSON document takes a few times its text.
    for (const auto& d : array_metadata) n += 4 * d.dump().size();
    return n;
}

Task<OmeZarrMultiscaleMetadata> load_metadata(std::shared_ptr<ReadableStorage> storage, std::string group_path,
                                              std::uint32_t multiscale_index) {
    const Group group = co_await open_group(storage, group_path);
    const Json& attrs = group.attributes();
    const auto ome_it = attrs.find("ome");
    // Does not return, so the iterator is valid from here on.
    if (ome_it == attrs.end()) missing_ome_attribute(group);
    NgffOme ome;
    try {
        ome = json::read<NgffOme>(*ome_it);
    } catch (const Error& e) {
        throw Error(std::string("Failed to parse OME attributes: ") + message_of(e));
    }
    if (!ome.multiscales) throw Error("Expected OME-NGFF multiscales metadata");
    // The index is zero-based: with two multiscales, 0 and 1 pass and 2 throws. An empty list
    // rejects every index.
    if (multiscale_index >= ome.multiscales->size())
        throw Error("multiscale_index " + std::to_string(multiscale_index) +
                    " is out of range: the OME-Zarr group has " + std::to_string(ome.multiscales->size()) +
                    " multiscales");
    // Refers into ome, which has to stay alive and unmodified across the awaits in the loop below.
    const NgffMultiscale& ms = (*ome.multiscales)[multiscale_index];

    // Axes named "t", "c", "z", "y", "x" give "tczyx". The parser returns either an order or, as
    // the string alternative, the reason for refusal.
    std::string dim_text;
    for (const NgffAxis& a : ms.axes) dim_text += first_character(a.name);
    auto parsed = OmeDimensionOrder::parse(dim_text);
    if (auto* e = std::get_if<std::string>(&parsed))
        throw Error("Invalid OME-Zarr dimension order '" + dim_text + "': " + *e);
    OmeDimensionOrder dims = std::get<OmeDimensionOrder>(std::move(parsed));
    // Both dereferences need an order that contains X and Y. The positions index the axes, shapes,
    // chunk shapes and scale factors alike; for "tczyx" they are 4 for X and 3 for Y.
    const std::size_t pos_x = *dims.position(OmeDim::X);
    const std::size_t pos_y = *dims.position(OmeDim::Y);
    const UnitFactor fx = unit_factor(ms.axes[pos_x], "X");
    const UnitFactor fy = unit_factor(ms.axes[pos_y], "Y");

    if (ms.datasets.empty())
        throw Error("The OME-Zarr multiscale " + std::to_string(multiscale_index) + " has no datasets");

    OmeZarrMultiscaleMetadata out;
    out.dims = dims;
    const std::size_t rank = dims.dims().size();
    for (const NgffDataset& ds : ms.datasets) {
        // The root is handled apart to avoid a doubled slash: "/" and "0" give "/0", while "/img"
        // and "0" give "/img/0".
        const std::string path = group_path == "/" ? "/" + ds.path : group_path + "/" + ds.path;
        const Array array = co_await open_array(storage, path);

        const std::vector<std::uint64_t>& shape = array.shape();
        // The rank has to match before pos_x and pos_y may index the shape and the chunk shape.
        if (shape.size() != rank)
            throw Error("OME-Zarr array at " + path + " has " + std::to_string(shape.size()) +
                        " dimensions, but the multiscale has " + std::to_string(rank) + " axes (" +
                        dims.to_string() + ")");
        std::optional<std::vector<std::uint64_t>> chunk;
        std::string chunk_error;
        try {
            // Asks for the chunk at index zero along every dimension. An empty result and an
            // ArrayError both end in the single throw below, each with its own explanation.
            chunk = array.chunk_shape(std::vector<std::uint64_t>(shape.size(), 0));
            if (!chunk)
                chunk_error = "the origin chunk lies outside the chunk grid " + ome_shape_text(array.chunk_grid_shape()) +
                              " of the array shape " + ome_shape_text(shape);
        } catch (const ArrayError& e) {
            chunk_error = e.debug();
        }
        if (!chunk) throw Error("Failed to get chunk shape for origin chunk: " + chunk_error);

        // Without an inline scale, a level keeps the factor 1.0 on both axes. If several are
        // listed, the last one replaces the earlier ones; they are not multiplied.
        double sx = 1.0, sy = 1.0;
        double written_x = 1.0, written_y = 1.0;
        for (const NgffTransform& t : ds.coordinateTransformations) {
            if (t.kind != NgffTransform::Kind::Scale || !t.scale) continue;
            // The larger position must be a valid index, so positions 3 and 4 need at least five
            // factors.
            if (t.scale->size() <= std::max(pos_x, pos_y))
                throw Error("The scale of the OME-Zarr dataset " + path + " has " + std::to_string(t.scale->size()) +
                            " factors, too few for the axes " + dims.to_string());
            // The single-precision value is the one used, so a written 0.1 becomes about
            // 0.1000000015 here.
            sx = static_cast<double>((*t.scale)[pos_x]);
            sy = static_cast<double>((*t.scale)[pos_y]);
            written_x = t.written[pos_x];
            written_y = t.written[pos_y];
        }

        // A factor of NaN or an infinity (as zarr-python writes them, or one
        // beyond the single-precision range) gives no pixel size.  The message
        // names the factor the document holds.
        for (const auto& [factor, written, axis] : {std::tuple{sx, written_x, "X"}, std::tuple{sy, written_y, "Y"}})
            if (!std::isfinite(factor))
                throw Error("The scale of the OME-Zarr dataset " + path + " has the factor " + text::debug(written) +
                            " along " + axis +
                            (std::isfinite(written) ? ", which is beyond the single-precision range"
                                                    : ", which is not finite"));

        PyramidLevel level;
        // A factor of 0.5 on an axis without a unit gives 0.5 * 1.0 * 10^-6, or 5e-7 metres per
        // pixel.
        level.scale_y = sy * fy.coefficient * power_of_ten(fy.power);
        level.scale_x = sx * fx.coefficient * power_of_ten(fx.power);
        level.height = level_extent(shape[pos_y], path, "height");
        level.width = level_extent(shape[pos_x], path, "width");
        // Uses the level's height and width as the substitute for oversized chunks, so those two
        // must be set first.
        level.chunk_height = chunk_extent((*chunk)[pos_y], level.height);
        level.chunk_width = chunk_extent((*chunk)[pos_x], level.width);
        // The five lists are appended together, so that one index means the same level in each.
        out.levels.push_back(level);
        out.paths.push_back(path);
        out.shapes.push_back(shape);
        // Keeps the full 64-bit chunk shape, even where the level holds a substituted extent.
        out.chunk_shapes.push_back(*chunk);
        out.array_metadata.push_back(array.metadata().document);
    }
    co_return out;
}

}  // namespace zelto::zarr::layers
