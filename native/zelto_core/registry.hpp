// The process-wide layer registry: layer type names and their factories,
// gathered at load time.
#pragma once

#include <atomic>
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

// Creates one layer; "Unknown layer type: {}" when no entry carries the name.
LayerBox create_layer(std::string_view layer_type, Json layer_params, const ViewParams& view);

// The registered names, most recently submitted first.
std::vector<std::string_view> registered_layer_types();

}  // namespace zelto
