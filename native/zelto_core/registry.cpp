/*
 * Keeps one process-wide linked list of layer factories and builds layers from it by name. Static
 * RegisterLayer objects push their own nodes onto the list through submit_registration;
 * create_layer and registered_layer_types later walk it from the head without a lock. Nodes are
 * not taken off again, so a registered object has to outlive every walk. What a factory throws as
 * a reading failure or an Error is thrown on as an Error that names the layer.
 */
#include "zelto_core/registry.hpp"

#include <algorithm>
#include <cstring>
#include <string>

#include "zelto_core/json_reader.hpp"
#include "zelto_core/text/format.hpp"

namespace zelto {

namespace {
// Constant-initialised, so that registrations from static initialisers in any
// order find it ready.
constinit std::atomic<RegistryNode*> g_head{nullptr};
}  // namespace

void submit_registration(RegistryNode* node) {
    RegistryNode* head = g_head.load(std::memory_order_acquire);
    // A failed exchange loads the current head into "head", so "next" must be set anew on each
    // try. The release order publishes the node's fields to readers that acquire the head.
    do {
        node->next = head;
    } while (!g_head.compare_exchange_weak(head, node, std::memory_order_release, std::memory_order_acquire));
}

RegisterLayer::RegisterLayer(std::string_view name, LayerFactory factory)
    : registration{name, factory}, node{&registration, nullptr} {
    // The node points into this object and the list points at the node, so the object must keep
    // its address.
    submit_registration(&node);
}

std::string describe_layer(std::size_t index, std::string_view layer_type, std::optional<std::string_view> layer_id) {
    std::string out = "layer " + std::to_string(index) + " (" + std::string(layer_type);
    if (layer_id) out += ", layer_id " + text::debug_str(*layer_id);
    return out + ")";
}

namespace {
// The layer_id of parameters in object form, when it is a string.
std::optional<std::string_view> layer_id_of(const Json& layer_params) {
    if (!layer_params.is_object()) return std::nullopt;
    const auto& members = layer_params.get_ref<const Json::object_t&>();
    const auto id = std::find_if(members.begin(), members.end(), [](const auto& m) { return m.first == "layer_id"; });
    if (id == members.end() || !id->second.is_string()) return std::nullopt;
    return id->second.get_ref<const std::string&>();
}
}  // namespace

LayerBox create_layer(std::string_view layer_type, Json layer_params, const ViewParams& view, std::size_t index) {
    for (RegistryNode* n = g_head.load(std::memory_order_acquire); n; n = n->next) {
        const auto& name = n->registration->name;
        // Names match byte for byte. Of two entries with the same name the one submitted last
        // wins, as it stands nearer to the head.
        if (name.size() != layer_type.size() || std::memcmp(name.data(), layer_type.data(), name.size()) != 0)
            continue;
        // The factory takes the parameters over: name the layer first.
        const std::string layer = describe_layer(index, layer_type, layer_id_of(layer_params));
        try {
            LayerBox made = n->registration->factory(std::move(layer_params), view);
            made->description = layer;
            return made;
        } catch (const json::ReadFailure& f) {
            throw Error(layer + ", " + f.located("layer_params"));
        } catch (const Error& e) {
            throw Error(layer + ": " + e.message());
        }
    }
    throw Error("Unknown layer type: " + std::string(layer_type));
}

std::vector<std::string_view> registered_layer_types() {
    std::vector<std::string_view> out;
    for (RegistryNode* n = g_head.load(std::memory_order_acquire); n; n = n->next) out.push_back(n->registration->name);
    return out;
}

}  // namespace zelto
