/*
 * Turns OME-Zarr dimension orders, space unit names and per-channel settings into the values the
 * layers work with. Text or JSON for an order goes through parse, which gives an error text back
 * as a value, while the public constructor throws. Both rely on check_dims, so an order that
 * either hands out holds X and Y and has no kind twice. The JSON readers at the end turn a parse
 * error into a reader failure and split a label channel into its plane index and its mask
 * settings.
 */
#include "zelto_zarr/layers/ome_zarr_utils.hpp"

#include <algorithm>

#include "zelto_core/common.hpp"

namespace zelto::zarr::layers {

namespace {

// Returns the first broken rule as text, or nullopt. The size is tested first, so "TCZYXT" reports
// 6 dimensions rather than the second T. Duplicates come next, in order of their first occurrence:
// "XYYX" names X, not Y. An empty list fails on the missing X.
std::optional<std::string> check_dims(const std::vector<OmeDim>& dims) {
    if (dims.size() > 5) return "Too many dimensions: " + std::to_string(dims.size());
    for (std::size_t i = 0; i < dims.size(); ++i)
        for (std::size_t j = i + 1; j < dims.size(); ++j)
            if (dims[i] == dims[j]) return std::string("Duplicate dimension '") + ome_dim_letter(dims[i]) + "'";
    if (std::find(dims.begin(), dims.end(), OmeDim::X) == dims.end()) return "OmeDimensionOrder must contain X";
    if (std::find(dims.begin(), dims.end(), OmeDim::Y) == dims.end()) return "OmeDimensionOrder must contain Y";
    return std::nullopt;
}

}  // namespace

// The ranges are tested from the top down. 0xC3 gives 2, 0xE2 gives 3 and 0xF0 gives 4, while
// continuation bytes (0x80 to 0xBF) and bytes from 0xF8 up give 1.
std::size_t utf8_len(unsigned char b) {
    if (b >= 0xF0 && b < 0xF8) return 4;
    if (b >= 0xE0) return b < 0xF0 ? 3 : 1;
    if (b >= 0xC0) return 2;
    return 1;
}

char ome_dim_letter(OmeDim d) {
    switch (d) {
    case OmeDim::T: return 'T';
    case OmeDim::Z: return 'Z';
    case OmeDim::C: return 'C';
    case OmeDim::Y: return 'Y';
    case OmeDim::X: return 'X';
    }
    // Reached only by a value that is none of the five enumerators, such as one made by a cast.
    return '?';
}

OmeDimensionOrder::OmeDimensionOrder(std::vector<OmeDim> dims) : dims_(std::move(dims)) {
    // Tested ahead of check_dims, so this message and not the one with the count is thrown for a
    // list that is too long.
    if (dims_.size() > 5) throw Error("OmeDimensionOrder cannot have more than 5 dimensions");
    if (auto e = check_dims(dims_)) throw Error(*e);
}

std::variant<OmeDimensionOrder, std::string> OmeDimensionOrder::parse(std::string_view text) {
    std::vector<OmeDim> dims;
    for (std::size_t i = 0; i < text.size();) {
        switch (text[i]) {
        case 'T': case 't': dims.push_back(OmeDim::T); break;
        case 'Z': case 'z': dims.push_back(OmeDim::Z); break;
        case 'C': case 'c': dims.push_back(OmeDim::C); break;
        case 'Y': case 'y': dims.push_back(OmeDim::Y); break;
        case 'X': case 'x': dims.push_back(OmeDim::X); break;
        default: {
            // A sequence cut off by the end of the text is quoted only as far as the text goes.
            const std::size_t n = std::min(utf8_len(static_cast<unsigned char>(text[i])), text.size() - i);
            return "Invalid dimension character '" + std::string(text.substr(i, n)) + "'";
        }
        }
        ++i;
    }
    if (auto e = check_dims(dims)) return *e;
    // The private default constructor makes an order without X and Y, so it is filled only after
    // the check above has passed and before it leaves this function.
    OmeDimensionOrder o;
    o.dims_ = std::move(dims);
    return o;
}

std::optional<std::size_t> OmeDimensionOrder::position(OmeDim d) const {
    const auto it = std::find(dims_.begin(), dims_.end(), d);
    // No kind occurs twice, so the first match is the only one: in "TCYX", Y is at 2 and Z is
    // absent.
    if (it == dims_.end()) return std::nullopt;
    return static_cast<std::size_t>(it - dims_.begin());
}

std::string OmeDimensionOrder::to_string() const {
    std::string s;
    for (OmeDim d : dims_) s += ome_dim_letter(d);
    return s;
}

std::optional<UnitFactor> axis_unit_space_to_coefficient_and_exponent(std::string_view unit) {
    // The power of ten is kept apart from the coefficient: a foot is 3.048 x 10^-1 = 0.3048
    // metres, a mile 1.609344 x 10^3 = 1609.344.
    static constexpr std::pair<std::string_view, UnitFactor> table[] = {
        {"angstrom", {1.0, -10}},   {"attometer", {1.0, -18}},  {"centimeter", {1.0, -2}},
        {"decimeter", {1.0, -1}},   {"exameter", {1.0, 18}},    {"femtometer", {1.0, -15}},
        {"foot", {3.048, -1}},      {"gigameter", {1.0, 9}},    {"hectometer", {1.0, 2}},
        {"inch", {2.54, -2}},       {"kilometer", {1.0, 3}},    {"megameter", {1.0, 6}},
        {"meter", {1.0, 0}},        {"micrometer", {1.0, -6}},  {"mile", {1.609344, 3}},
        {"millimeter", {1.0, -3}},  {"nanometer", {1.0, -9}},   {"parsec", {3.0857, 16}},
        {"petameter", {1.0, 15}},   {"picometer", {1.0, -12}},  {"terameter", {1.0, 12}},
        {"yard", {9.144, -1}},      {"yoctometer", {1.0, -24}}, {"yottameter", {1.0, 24}},
        {"zeptometer", {1.0, -21}}, {"zettameter", {1.0, 21}},
    };
    // The match is exact, so "Meter" or an abbreviation finds nothing.
    for (const auto& [name, f] : table)
        if (name == unit) return f;
    return std::nullopt;
}

// The result has no c_index; a caller that needs the plane must take it from the setting itself.
zelto::layers::ChannelSettings to_channel_settings(const OmeZarrChannelSetting& s) {
    return zelto::layers::ChannelSettings{s.window, s.color};
}

zelto::layers::BitmaskChannelSettings to_channel_settings(const OmeZarrBitmaskChannelSetting& s) {
    return s.settings;
}

}  // namespace zelto::zarr::layers

namespace zelto::json {

zarr::layers::OmeDimensionOrder Reader<zarr::layers::OmeDimensionOrder>::read(const Json& v) {
    const std::string text = json::read<std::string>(v);
    auto r = zarr::layers::OmeDimensionOrder::parse(text);
    // The std::get below holds only if fail does not return.
    if (auto* e = std::get_if<std::string>(&r)) fail(*e);
    return std::get<zarr::layers::OmeDimensionOrder>(std::move(r));
}

zarr::layers::OmeZarrBitmaskChannelSetting Reader<zarr::layers::OmeZarrBitmaskChannelSetting>::read(const Json& given) {
    Json expanded;
    // v may refer to expanded, which is therefore declared first and lives as long as v is used.
    const Json& v = array_form(given, expanded);
    zarr::layers::OmeZarrBitmaskChannelSetting out;
    if (v.is_object()) {
        const auto it = v.find("c_index");
        if (it == v.end()) missing_field("c_index", field_note<std::uint32_t>("c_index"));
        out.c_index = json::at_step("c_index", [&] { return json::read<std::uint32_t>(*it); });
        // The settings lie flat beside c_index, so their reader is given the whole object, that
        // key included.
        out.settings = json::read<zelto::layers::BitmaskChannelSettings>(v);
        return out;
    }
    if (v.is_array()) {
        if (v.empty()) invalid_length(0, "struct OmeZarrBitmaskChannelSetting with 20 elements");
        out.c_index = json::at_step(std::size_t{0}, [&] { return json::read<std::uint32_t>(v[0]); });
        // Checked after element 0 is read, so a bad c_index is reported before an excessive
        // length.
        if (v.size() > 20) invalid_length(v.size(), "fewer elements in array");
        Json rest = Json::array();
        // Element i moves to i - 1, since the settings' own positions start at 0. An array with
        // only c_index passes on an empty list.
        for (std::size_t i = 1; i < v.size(); ++i) rest.push_back(v[i]);
        out.settings = json::read<zelto::layers::BitmaskChannelSettings>(rest);
        return out;
    }
    invalid_type(v, "struct OmeZarrBitmaskChannelSetting");
}

}  // namespace zelto::json
