#include "zelto_core/render.hpp"

#include "zelto_core/address_space.hpp"
#include "zelto_core/async.hpp"
#include "zelto_core/cache_gpu.hpp"
#include "zelto_core/gpu/wgpu_api.hpp"
#include "zelto_core/process_life.hpp"
#include "zelto_core/raster_output.hpp"
#include "zelto_core/registry.hpp"
#include "zelto_core/vector_output.hpp"
#include "zelto_core/viewport.hpp"

namespace zelto::render {

namespace {
// A call without a device says why, when the WebGPU library is the reason.
std::string with_load_failure(std::string message) {
    const std::string why = gpu::load_failure();
    if (!why.empty()) message += " (" + why + ")";
    return message;
}
}  // namespace

DeviceNeed device_need(const std::optional<RenderBackend>& r, const std::optional<RenderBackend>& c) {
    if (r == RenderBackend::Gpu || c == RenderBackend::Gpu) return DeviceNeed::Required;
    if (r == RenderBackend::Cpu && c == RenderBackend::Cpu) return DeviceNeed::None;
    return DeviceNeed::Wanted;
}

Task<std::optional<gpu::GpuDevice>> CallDevices::lend() {
    // A call that only wants a device goes on without one when there is no
    // room for it, as when none can be made; one that draws pixels fails
    // with MemoryError that says why.
    std::optional<gpu::GpuDevice> device;
    try {
        device = co_await cache::get_or_init_gpu_context();
    } catch (const rt::OutOfMemory&) {
        if (must_have) throw;
    }
    // The driver may fail to make a device for want of memory too, or of
    // threads (which reads as no adapter at all).  The probe for a thread
    // comes after the driver's failure, and threads of the process that
    // ended meanwhile may have made room for it: a probe that starts its
    // thread does not show that the driver had its own.  So the call asks
    // once more (when the library is loaded), and only a second failure
    // beside a thread that can start reads as no adapter.
    for (int attempt = 0; !device && must_have; ++attempt) {
        rt::require_address_space(rt::kDeviceRoom, "a new GPU device");
        if (!rt::thread_can_start())
            throw rt::OutOfMemory("out of memory: no thread could be started for the GPU driver's new device");
        // A library that could not be mapped for want of room is tried once
        // more, now that there is room for a device; failing again, it fails
        // the call as every other want of memory does (a later call loads it
        // again).
        if (gpu::load_failed_for_memory()) {
            if (attempt > 0) throw rt::OutOfMemory("out of memory: " + gpu::load_failure());
        } else if (attempt > 0 || !gpu::load_failure().empty()) {
            break;
        }
        device = co_await cache::get_or_init_gpu_context();
    }
    if (!device && need == DeviceNeed::Required)
        throw Error(with_load_failure("No suitable GPU adapters found on the system!"));
    if (device) gpu::note_device_limits(device->context().limits());
    co_return device;
}

Task<void> open_call(CallState& call, RenderParams& params, StoreHandles stores,
                     host::CallContextPtr host) {
    call.view = ViewParams::from_render_params(params, std::move(stores), std::move(host));
    // The call owns its description: each factory takes its entry's parameters
    // over instead of a copy (large inline arrays are not copied).
    auto& entries = std::get<LayeredPlotRenderParams>(params.plot).layers;
    call.layers.reserve(entries.size());
    for (auto& entry : entries)
        call.layers.push_back(create_layer(entry.layer_type, std::move(entry.layer_params), call.view, call.layers.size()));
    const DeviceNeed need = device_need(params.render_backend, params.compute_backend);
    call.devices.need = need;
    call.devices.must_have = need == DeviceNeed::Required || params.format == GraphicsFormat::Raster;
    if (need == DeviceNeed::None) co_return;
    // The road of the call's reductions is decided before anything loads
    // (memo keys name it), and no device is held meanwhile: a call waiting
    // for its store must not keep a place of the device bound from calls
    // that could draw.  Once this process has made a device, the adapter is
    // known to give one; until then the call makes one now and gives it back
    // at once (failing, when it must have one, as its drawing would).
    if (!gpu::device_limits()) (void)co_await call.devices.lend();
    call.device_road = gpu::device_limits().has_value();
    // On a software adapter the reductions are CPU work either way, done
    // faster without the device; a call that names the GPU keeps them there.
    call.reductions_on_cpu = call.device_road && need == DeviceNeed::Wanted && gpu::software_adapter();
}

namespace {
Task<PrepareResult> prepare_one(PreparedAndDraw* layer, std::optional<GpuContext> gpu) {
    co_return co_await layer->prepare(gpu ? &*gpu : nullptr);
}

Task<void> draw_layers_gpu(std::vector<LayerBox>* layers, GpuContext gpu, WGPURenderPassEncoder pass) {
    for (auto& layer : *layers) {
        co_await layer->draw_gpu(gpu, pass);
        gpu.check_errors();
    }
}
}  // namespace

Task<bool> prepare_layers(CallState& call) {
    std::vector<Task<PrepareResult>> ops;
    ops.reserve(call.layers.size());
    auto gpu = call.gpu();
    for (auto& layer : call.layers) ops.push_back(prepare_one(layer.get(), gpu));
    // The join returns (or throws: a failure, the call's cancellation) only
    // once every preparation has ended, so no preparation outlives its layer.
    auto results = co_await rt::join_all(std::move(ops));
    bool complete = true;
    for (auto r : results) complete = complete && r == PrepareResult::Complete;
    co_return complete;
}

Task<Bytes> render(RenderParams params, StoreHandles stores, host::CallContextPtr host) {
    CallState call;
    co_await open_call(call, params, std::move(stores), std::move(host));
    const bool raster = params.format == GraphicsFormat::Raster;
    const std::uint64_t output_bytes = 5 * padded_bytes_per_row(call.view.width) * call.view.height;
    const std::string output_what = "a raster output of " + std::to_string(call.view.width) + " x " +
                                    std::to_string(call.view.height) + " pixels";
    // A raster output beyond the device's limits, or without room, fails
    // before its layers load anything; its room is claimed (address_space.hpp)
    // only once they have loaded, so that a call waiting for its store holds
    // none of it.
    if (raster) {
        if (!call.device_road) throw Error(with_load_failure("GPU context should be available for raster rendering"));
        check_raster_size(*call.gpu(), call.view.width, call.view.height);
        (void)rt::claim_address_space(output_bytes, output_what);
    }
    const bool complete = co_await prepare_layers(call);
    const std::uint8_t status = complete ? 0 : 1;
    Bytes out;
    rt::AddressSpaceClaim output_room;
    if (raster) {
        // The device is borrowed for the drawing alone, and the output claims
        // its room for the rest of the call: its targets, read-back and
        // result, and the host's copy of the result.
        call.device = co_await call.devices.lend();
        if (!call.device) throw Error(with_load_failure("GPU context should be available for raster rendering"));
        output_room = rt::claim_address_space(output_bytes, output_what);
        GpuContext gpu = call.device->context();
        std::vector<LayerBox>* layers = &call.layers;
        out = co_await render_raster(gpu, call.view.width, call.view.height,
                                     [layers, gpu](WGPURenderPassEncoder pass) { return draw_layers_gpu(layers, gpu, pass); });
        out.push_back(status);
    } else {
        auto svg = vector_output::make_context(call.view.width, call.view.height);
        for (auto& layer : call.layers) co_await layer->draw_svg(svg);
        out = vector_output::encode(std::move(svg), params.svg_include_document, params.svg_compression_enabled, status);
    }
    co_return out;
}

}  // namespace zelto::render

namespace zelto::picking {

Task<PickResult> pick(RenderParams params, render::StoreHandles stores, host::CallContextPtr host, float x,
                      float y) {
    render::CallState call;
    co_await render::open_call(call, params, std::move(stores), std::move(host));
    co_await render::prepare_layers(call);
    PickResult result;
    result.data_coord = viewport::unproject(call.view, x, y);
    result.screen_coord = ScreenCoord{x, y};
    for (auto& layer : call.layers)
        if (auto r = layer->pick(x, y, result.data_coord)) result.layer_results.push_back(std::move(*r));
    co_return result;
}

}  // namespace zelto::picking

namespace zelto::brushing {

Task<BrushResult> brush(RenderParams params, render::StoreHandles stores, host::CallContextPtr host,
                        BrushParams brush) {
    render::CallState call;
    co_await render::open_call(call, params, std::move(stores), std::move(host));
    co_await render::prepare_layers(call);
    std::optional<std::vector<DataCoord>> data_vertices = std::vector<DataCoord>{};
    for (const auto& v : brush.screen_vertices) {
        auto c = viewport::unproject(call.view, v.x, v.y);
        if (!c) {
            data_vertices.reset();
            break;
        }
        data_vertices->push_back(*c);
    }
    BrushResult result;
    for (auto& layer : call.layers)
        if (auto r = layer->brush(brush, data_vertices)) result.layer_results.push_back(std::move(*r));
    co_return result;
}

}  // namespace zelto::brushing

namespace zelto::extent {

Task<ExtentResult> extent(RenderParams params, render::StoreHandles stores, host::CallContextPtr host) {
    render::CallState call;
    co_await render::open_call(call, params, std::move(stores), std::move(host));
    co_await render::prepare_layers(call);
    ExtentResult result;
    for (auto& layer : call.layers)
        if (auto r = layer->extent()) result.layer_results.push_back(std::move(*r));
    co_return result;
}

}  // namespace zelto::extent
