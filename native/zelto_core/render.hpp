// The render, pick, brush and extent roads from a plot description to their
// results.
#pragma once

#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "zelto_core/gpu/context.hpp"
#include "zelto_core/host.hpp"
#include "zelto_core/params.hpp"
#include "zelto_core/render_traits.hpp"
#include "zelto_core/render_types.hpp"
#include "zelto_core/view_params.hpp"

namespace zelto::render {

using StoreHandles = std::optional<std::unordered_map<std::string, zarr::StoreHandle>>;

// What the opening of every call leaves: the view, the layers in list order
// and the device lent to the call (absent when the call runs without one).
// Declaration order: the layers (and the GPU objects they hold) are destroyed
// before the device is given back or destroyed on every path out of the call,
// the view (and the host context it holds) last.
struct CallState {
    ViewParams view;
    std::optional<gpu::GpuDevice> device;
    // The device's reductions run on the CPU (GpuContext::reductions_on_cpu).
    bool reductions_on_cpu = false;
    std::vector<LayerBox> layers;
    // The context the layers prepare with.
    std::optional<GpuContext> gpu() const {
        if (!device) return std::nullopt;
        GpuContext ctx = device->context();
        ctx.reductions_on_cpu = reductions_on_cpu;
        return ctx;
    }
};

// The device decision of the two back-end switches.
enum class DeviceNeed { Required, Wanted, None };
DeviceNeed device_need(const std::optional<RenderBackend>& render_backend,
                       const std::optional<RenderBackend>& compute_backend);

// View, layers through the registry, device decision (steps shared by all
// roads).  The layer parameters are moved out of `params`.
Task<void> open_call(CallState& call, RenderParams& params, StoreHandles stores,
                     host::CallContextPtr host);

// Starts every layer's preparation in list order and waits for all of them.
// True when every layer reported complete.
Task<bool> prepare_layers(CallState& call);

// The output bytes of a render, the status byte last.
Task<Bytes> render(RenderParams params, StoreHandles stores, host::CallContextPtr host);

}  // namespace zelto::render

namespace zelto::picking {
Task<PickResult> pick(RenderParams params, render::StoreHandles stores, host::CallContextPtr host, float x,
                      float y);
}
namespace zelto::brushing {
Task<BrushResult> brush(RenderParams params, render::StoreHandles stores, host::CallContextPtr host,
                        BrushParams brush);
}
namespace zelto::extent {
Task<ExtentResult> extent(RenderParams params, render::StoreHandles stores, host::CallContextPtr host);
}
