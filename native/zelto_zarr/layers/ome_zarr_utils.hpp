// The vocabulary shared by the OME-Zarr image and label layers: the kind of
// each array dimension, the space units of OME-NGFF metadata, and the
// per-channel settings callers give to the layers.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "zelto_core/json_reader.hpp"
#include "zelto_core/layers/bitmap_layer.hpp"
#include "zelto_core/layers/bitmask_layer.hpp"

namespace zelto::zarr::layers {

// The kind of one array dimension: time, depth, channel, row, column.
enum class OmeDim : std::uint8_t { T = 0, Z = 1, C = 2, Y = 3, X = 4 };

char ome_dim_letter(OmeDim d);

// The length of the UTF-8 sequence that starts with byte b (1 for a stray
// byte): messages quote whole characters.
std::size_t utf8_len(unsigned char b);

// The kind of every dimension of an array, in the array's dimension order.
// At most five entries, none twice, X and Y always present.
class OmeDimensionOrder {
public:
    // Checks the invariants; throws zelto::Error with the first failure.
    explicit OmeDimensionOrder(std::vector<OmeDim> dims);

    // Reads "CYX", "tczyx" and so on; the error text when the text is not a
    // valid order.
    static std::variant<OmeDimensionOrder, std::string> parse(std::string_view text);

    const std::vector<OmeDim>& dims() const { return dims_; }
    // The array dimension of an axis kind, absent when the array has none.
    std::optional<std::size_t> position(OmeDim d) const;
    // The letters in order.
    std::string to_string() const;

    bool operator==(const OmeDimensionOrder&) const = default;

private:
    OmeDimensionOrder() = default;
    std::vector<OmeDim> dims_;
};

// One unit of an OME-NGFF space axis is coefficient x 10^power metres.
struct UnitFactor {
    double coefficient = 1.0;
    std::int32_t power = 0;
};
// The factor of a space unit name ("micrometer", "foot", ...); absent for a
// name that is not an OME-NGFF space unit.
std::optional<UnitFactor> axis_unit_space_to_coefficient_and_exponent(std::string_view unit);

// One channel of an image layer: which plane along C, its window and colour.
struct OmeZarrChannelSetting {
    std::uint32_t c_index = 0;
    std::array<float, 2> window{};
    std::array<float, 3> color{};
};

constexpr auto json_record(json::tag<OmeZarrChannelSetting>) {
    using T = OmeZarrChannelSetting;
    return json::record<T>("OmeZarrChannelSetting", json::field("c_index", &T::c_index),
                           json::field("window", &T::window), json::field("color", &T::color));
}

// One channel of a label layer: the plane along C and the mask layer's own
// channel settings, with their defaults.
struct OmeZarrBitmaskChannelSetting {
    std::uint32_t c_index = 0;
    zelto::layers::BitmaskChannelSettings settings;
};

zelto::layers::ChannelSettings to_channel_settings(const OmeZarrChannelSetting& s);
zelto::layers::BitmaskChannelSettings to_channel_settings(const OmeZarrBitmaskChannelSetting& s);

}  // namespace zelto::zarr::layers

namespace zelto::json {
template <>
struct Reader<zarr::layers::OmeDimensionOrder> {
    static zarr::layers::OmeDimensionOrder read(const Json& v);
};
template <>
struct Reader<zarr::layers::OmeZarrBitmaskChannelSetting> {
    static zarr::layers::OmeZarrBitmaskChannelSetting read(const Json& v);
};
}  // namespace zelto::json
