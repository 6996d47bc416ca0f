/*
 * Maps the alternative a data coordinate holds to a static string.
 */
#include "zelto_core/render_types.hpp"

namespace zelto {

const char* variant_name(const DataCoord& c) {
    return std::holds_alternative<DataCoordTwoD>(c) ? "TwoD" : "ThreeD";
}

}  // namespace zelto
