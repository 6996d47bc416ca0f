// The process-wide layer registry: layer type names and their factories,
// gathered at load time.
#pragma once

#include <atomic>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zelto_core/render_traits.hpp"

namespace zelto {

// Reads the layer's parameters (taken by value) and keeps its own copy of the view.
using LayerFactory = LayerBox (*)(Json params, const ViewParams& view);

struct LayerRegistration {
    std::string_view name;
    LayerFactory factory;
};

struct RegistryNode {
    const LayerRegistration* registration;
    RegistryNode* next;
};

// Pushes a node onto the head of the list (lock free; at load time).
void submit_registration(RegistryNode* node);

// Registers a layer type from a static initialiser:
//   static zelto::RegisterLayer reg{"PointLayer", &make_point_layer};
struct RegisterLayer {
    RegisterLayer(std::string_view name, LayerFactory factory);
    LayerRegistration registration;
    RegistryNode node;
};

// Creates the layer at `index` of the plot's list; "Unknown layer type: {}"
// when no entry carries the name.  A failure of the factory names the layer
// (index, type and layer_id when the parameters give one) and, for a reading
// failure, the key path below `layer_params` and the form expected there:
//   layer 0 (PointLayer, layer_id "pts"), key `layer_params.fill_color.color_params.values`:
//   invalid type: ..., expected ... (expected a column {"dtype": ..., "values": [...]})
LayerBox create_layer(std::string_view layer_type, Json layer_params, const ViewParams& view, std::size_t index = 0);

// "layer 0 (PointLayer, layer_id \"pts\")": how failures name a layer of the list.
std::string describe_layer(std::size_t index, std::string_view layer_type, std::optional<std::string_view> layer_id);

// The registered names, most recently submitted first.
std::vector<std::string_view> registered_layer_types();

}  // namespace zelto
