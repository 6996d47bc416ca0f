#include "zelto_core/registry.hpp"

#include <cstring>
#include <string>

namespace zelto {

namespace {
// Constant-initialised, so that registrations from static initialisers in any
// order find it ready.
constinit std::atomic<RegistryNode*> g_head{nullptr};
}  // namespace

void submit_registration(RegistryNode* node) {
    RegistryNode* head = g_head.load(std::memory_order_acquire);
    do {
        node->next = head;
    } while (!g_head.compare_exchange_weak(head, node, std::memory_order_release, std::memory_order_acquire));
}

RegisterLayer::RegisterLayer(std::string_view name, LayerFactory factory)
    : registration{name, factory}, node{&registration, nullptr} {
    submit_registration(&node);
}

LayerBox create_layer(std::string_view layer_type, Json layer_params, const ViewParams& view) {
    for (RegistryNode* n = g_head.load(std::memory_order_acquire); n; n = n->next) {
        const auto& name = n->registration->name;
        if (name.size() == layer_type.size() && std::memcmp(name.data(), layer_type.data(), name.size()) == 0)
            return n->registration->factory(std::move(layer_params), view);
    }
    throw Error("Unknown layer type: " + std::string(layer_type));
}

std::vector<std::string_view> registered_layer_types() {
    std::vector<std::string_view> out;
    for (RegistryNode* n = g_head.load(std::memory_order_acquire); n; n = n->next) out.push_back(n->registration->name);
    return out;
}

}  // namespace zelto
