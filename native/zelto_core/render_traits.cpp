/*
 * Gives the optional operations of a layer default bodies that answer nothing, so a layer
 * overrides just those it supports; preparation, SVG and GPU drawing stay pure virtual.
 */
#include "zelto_core/render_traits.hpp"

namespace zelto {

Task<void> PreparedAndDraw::draw_cpu() { co_return; }

std::optional<LayerPickingResult> PreparedAndDraw::pick(float, float, const std::optional<DataCoord>&) {
    return std::nullopt;
}

std::optional<LayerBrushingResult> PreparedAndDraw::brush(BrushParams, std::optional<std::vector<DataCoord>>) {
    return std::nullopt;
}

std::optional<LayerExtentResult> PreparedAndDraw::extent() { return std::nullopt; }

}  // namespace zelto
