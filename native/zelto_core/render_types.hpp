// What layers answer to the query calls, and the whole-call results that the
// pick, brush and extent calls deliver.
#pragma once

#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

namespace zelto {

// A layer's preparation outcome.
enum class PrepareResult : unsigned char { Complete = 0, Incomplete = 1 };

// A data-space coordinate.
struct DataCoordTwoD {
    float x = 0;
    float y = 0;
    bool operator==(const DataCoordTwoD&) const = default;
};
struct DataCoordThreeD {
    float x = 0;
    float y = 0;
    float z = 0;
    bool operator==(const DataCoordThreeD&) const = default;
};
using DataCoord = std::variant<DataCoordTwoD, DataCoordThreeD>;

// The variant name of a data coordinate ("TwoD", "ThreeD").
const char* variant_name(const DataCoord& c);

using InfoMap = std::unordered_map<std::string, std::string>;

// One layer's answer to a pick.
struct LayerPickingResult {
    std::string layer_id;
    InfoMap info;
};

// One layer's answer to a brush.
struct LayerBrushingResult {
    std::string layer_id;
    InfoMap info;
    std::unordered_map<std::string, std::vector<std::string>> element_info;
};

using Range = std::pair<float, float>;  // (minimum, maximum)

// One layer's data extent.
struct LayerExtentResult {
    std::string layer_id;
    Range x;
    Range y;
    std::optional<Range> z;
};

struct ScreenCoord {
    float x = 0;
    float y = 0;
};

// The result of a pick call: the point in data space (absent outside the plot
// area), the screen point, and the answers of the layers that answered.
struct PickResult {
    std::optional<DataCoord> data_coord;
    ScreenCoord screen_coord;
    std::vector<LayerPickingResult> layer_results;
};

struct BrushResult {
    std::vector<LayerBrushingResult> layer_results;
};

struct ExtentResult {
    std::vector<LayerExtentResult> layer_results;
};

}  // namespace zelto
