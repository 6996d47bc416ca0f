// The interface every layer implements, and store-name resolution for layers
// that read Zarr stores.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <webgpu.h>

#include "zelto_core/common.hpp"
#include "zelto_core/params.hpp"
#include "zelto_core/render_types.hpp"

namespace zelto {

struct ViewParams;

namespace gpu {
struct GpuContext;
}
namespace two::svg {
struct SvgContext;
}

// A layer: prepared once per call, then drawn or asked.  The operations of
// one layer never overlap; the preparations of a call's layers interleave.
class PreparedAndDraw {
public:
    virtual ~PreparedAndDraw() = default;

    // Loads data and builds what the other operations need.  `gpu` is absent
    // when the call runs without a device.
    virtual Task<PrepareResult> prepare(const gpu::GpuContext* gpu) = 0;

    // Appends the layer's elements to the call's SVG tree.
    virtual Task<void> draw_svg(two::svg::SvgContext& svg) = 0;

    // Records the layer's draw commands into the open render pass.
    virtual Task<void> draw_gpu(const gpu::GpuContext& gpu, WGPURenderPassEncoder pass) = 0;

    // CPU raster output; no call uses it.  Completes at once, drawing nothing.
    virtual Task<void> draw_cpu();

    // The answer to a pick at a screen point; none by default.
    virtual std::optional<LayerPickingResult> pick(float screen_x, float screen_y,
                                                   const std::optional<DataCoord>& data_coord);

    // The answer to a brush; none by default.
    virtual std::optional<LayerBrushingResult> brush(BrushParams brush,
                                                     std::optional<std::vector<DataCoord>> data_vertices);

    // The layer's data extent; none by default.
    virtual std::optional<LayerExtentResult> extent();

    // How a failure names the layer, as create_layer gives it: "layer 0
    // (ZarrPointLayer, layer_id \"pts\")".  Empty for a layer made otherwise.
    std::string description;
};

using LayerBox = std::unique_ptr<PreparedAndDraw>;

// The store name a Zarr-backed layer reads from (its own `store_name`, or the
// call's only store).  Throws with the exact texts of the view's rules.
std::string resolve_store_name(const std::optional<std::string>& store_name, const ViewParams& view);

}  // namespace zelto
