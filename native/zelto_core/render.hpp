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

// The device decision of the two back-end switches.
enum class DeviceNeed { Required, Wanted, None };

// The devices of one call: each span of its GPU work (a reduction while its
// layers prepare, its drawing once they are prepared) borrows one from the
// process's pool, so that a call holds no place of the device bound while
// it waits for a store.  A call that must have a device (it names the GPU,
// or draws pixels) fails without one; one that only wants one goes on
// without it.
class CallDevices : public gpu::DeviceLender {
public:
    DeviceNeed need = DeviceNeed::None;
    bool must_have = false;
    Task<std::optional<gpu::GpuDevice>> lend() override;
};

// What the opening of every call leaves: the view, the layers in list order
// and the device decision.  Declaration order: the layers (and the GPU
// objects they hold) are destroyed before the device is given back or
// destroyed on every path out of the call, the view (and the host context it
// holds) last.
struct CallState {
    ViewParams view;
    CallDevices devices;
    // The device the call draws with, borrowed once its layers are prepared.
    std::optional<gpu::GpuDevice> device;
    // The layers prepare on the device road (their reductions give the
    // device's answers: compute/reduce.hpp), borrowing a device for each
    // reduction that runs on it.
    bool device_road = false;
    // The device's reductions run on the CPU (GpuContext::reductions_on_cpu).
    bool reductions_on_cpu = false;
    std::vector<LayerBox> layers;
    // The context the layers prepare with: no device of its own, the lender.
    std::optional<GpuContext> gpu() {
        if (!device_road) return std::nullopt;
        GpuContext ctx;
        ctx.reductions_on_cpu = reductions_on_cpu;
        ctx.lender = &devices;
        return ctx;
    }
};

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
