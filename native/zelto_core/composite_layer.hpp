// Layers made of an ordered list of other layers: the list is prepared and
// drawn one layer at a time, in order, so a later layer paints over an
// earlier one.
#pragma once

#include <vector>

#include <webgpu.h>

#include "zelto_core/common.hpp"
#include "zelto_core/render_traits.hpp"
#include "zelto_core/render_types.hpp"

namespace zelto::composite_layer {

using Sublayers = std::vector<LayerBox>;

// Prepares every sublayer in list order, each after the previous one has
// finished; Incomplete when at least one of them reported Incomplete.
Task<PrepareResult> base_prepare_composite_layer(const Sublayers& sublayers, const gpu::GpuContext* gpu);

// Records every sublayer's draw into the one render pass, in list order.
Task<void> base_draw_composite_layer(const Sublayers& sublayers, const gpu::GpuContext& gpu,
                                     WGPURenderPassEncoder pass);

// Appends every sublayer's SVG elements, in list order.
Task<void> base_draw_composite_layer_svg(const Sublayers& sublayers, two::svg::SvgContext& svg);

}  // namespace zelto::composite_layer
