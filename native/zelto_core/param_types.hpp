// Enumerations and small records that the plot description, the view and the
// layers share.  Their readers live with the record reader.
#pragma once

#include <array>
#include <optional>

namespace zelto {

enum class AspectRatioMode : unsigned char { Ignore = 0, Contain = 1, Cover = 2 };
enum class AspectRatioAlignmentMode : unsigned char { Center = 0, Start = 1, End = 2 };

// Unit of a position or size; the number is also the code the shaders receive.
enum class UnitsMode : unsigned char { Pixels = 0, Data = 1, Normalized = 2 };

// Four optional margins in pixels, in declaration order.
struct MarginParams {
    std::optional<float> margin_left;
    std::optional<float> margin_right;
    std::optional<float> margin_top;
    std::optional<float> margin_bottom;
    bool operator==(const MarginParams&) const = default;
};

// A 4x4 matrix of 32-bit floats, column-major.
using Mat4f = std::array<float, 16>;

}  // namespace zelto
