/*
 * Runs one operation over a list of layers, awaiting each before starting the next. The list is
 * taken by reference, so it must outlive the returned task and stay unchanged until that finishes.
 */
#include "zelto_core/composite_layer.hpp"

namespace zelto::composite_layer {

Task<PrepareResult> base_prepare_composite_layer(const Sublayers& sublayers, const gpu::GpuContext* gpu) {
    PrepareResult result = PrepareResult::Complete;
    for (const LayerBox& layer : sublayers) {
        const PrepareResult r = co_await layer->prepare(gpu);
        // Incomplete sticks, but the loop continues so that later layers are prepared too.
        if (r == PrepareResult::Incomplete) result = PrepareResult::Incomplete;
    }
    co_return result;
}

Task<void> base_draw_composite_layer(const Sublayers& sublayers, const gpu::GpuContext& gpu,
                                     WGPURenderPassEncoder pass) {
    for (const LayerBox& layer : sublayers) co_await layer->draw_gpu(gpu, pass);
}

Task<void> base_draw_composite_layer_svg(const Sublayers& sublayers, two::svg::SvgContext& svg) {
    for (const LayerBox& layer : sublayers) co_await layer->draw_svg(svg);
}

}  // namespace zelto::composite_layer
