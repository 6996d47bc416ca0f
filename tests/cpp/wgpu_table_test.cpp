// The WebGPU entry table lists only entry points the engine calls: the GPU is
// off for the process when the library lacks any entry it lists, so one
// listed but never called could only take the GPU away.  Checked by running
// the engine through a table whose every entry counts its calls.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>
#include <asio/use_future.hpp>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

#include "zelto_core/async.hpp"
#include "zelto_core/gpu/context.hpp"
#include "zelto_core/gpu/device_pool.hpp"
#include "zelto_core/gpu/wgpu_api.hpp"
#include "zelto_core/render.hpp"

using namespace zelto;

namespace {

enum Entry : std::size_t {
#define ZD_ENTRY(name) k##name,
    ZD_WGPU_PROCS(ZD_ENTRY)
#undef ZD_ENTRY
        kEntries
};

constexpr std::array<const char*, kEntries> kNames = {
#define ZD_NAME(name) #name,
    ZD_WGPU_PROCS(ZD_NAME)
#undef ZD_NAME
};

std::array<std::atomic<long>, kEntries> g_calls{};
gpu::Api g_real;

template <std::size_t I, auto Member, class F>
struct Counting;

template <std::size_t I, auto Member, class R, class... A>
struct Counting<I, Member, R (*)(A...)> {
    static R call(A... args) {
        g_calls[I].fetch_add(1, std::memory_order_relaxed);
        return (g_real.*Member)(args...);
    }
};

// Every entry of the loaded table goes through its counter from now on.  The
// table is the library's own (made once, never const itself); nothing else
// runs yet in this process.
bool count_calls() {
    const gpu::Api* loaded = gpu::try_api();
    if (!loaded) return false;
    g_real = *loaded;
    auto* table = const_cast<gpu::Api*>(loaded);
#define ZD_WRAP(name) table->name = &Counting<k##name, &gpu::Api::name, decltype(gpu::Api::name)>::call;
    ZD_WGPU_PROCS(ZD_WRAP)
#undef ZD_WRAP
    return true;
}

// One raster call on the device: bars with their axes (text, lines, rects,
// counts reduced on the device), a mask and points coloured by code.
std::string render_on_the_device() {
    RenderParams p;
    p.width = 64;
    p.height = 48;
    p.format = GraphicsFormat::Raster;
    p.render_backend = RenderBackend::Gpu;
    p.compute_backend = RenderBackend::Gpu;
    auto& layers = std::get<LayeredPlotRenderParams>(p.plot).layers;
    layers.push_back(LayerParams{"HistogramLayer", Json::parse(R"({"layer_id": "h", "orientation": "Vertical",
        "data": [0, 0.1, 0.2, 0.3, 0.9, 1.0], "num_bins": 4})")});
    layers.push_back(LayerParams{"BitmaskLayer", Json::parse(R"({"layer_id": "m", "shape": [1, 2, 2],
        "channel_settings": [{"stroked": true}], "data": {"dtype": "Uint8", "values": [0, 1, 1, 2]},
        "data_unit_mode_x": "Pixels", "data_unit_mode_y": "Pixels"})")});
    layers.push_back(LayerParams{"PointLayer", Json::parse(R"({"layer_id": "p",
        "position_x": {"dtype": "Float32", "values": [0.2, 0.8]},
        "position_y": {"dtype": "Float32", "values": [0.5, 0.5]},
        "fill_color": {"color_mode": "Categorical",
            "color_params": {"codes": {"dtype": "Int32", "values": [0, 1]}, "colormap": "Tableau10"}}})")});
    auto strand = rt::make_strand();
    auto done = asio::co_spawn(strand, render::render(std::move(p), std::nullopt, nullptr), asio::use_future);
    try {
        done.get();
    } catch (const std::exception& e) {
        return e.what();
    }
    return {};
}

// Run in a child process of its own, so that the table is wrapped before any
// entry is called (the library is loaded once per process).
TEST(WgpuTableGpuDeathTest, EveryEntryOfTheTableIsCalled) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            if (!count_calls()) std::exit(2);
            const std::string failed = render_on_the_device();
            if (!failed.empty()) {
                std::fprintf(stderr, "the render failed: %s\n", failed.c_str());
                std::exit(3);
            }
            // The idle device goes, with what it kept.
            gpu::device_pool().drop_idle();
            std::string never;
            for (std::size_t i = 0; i < kEntries; ++i)
                if (g_calls[i].load() == 0) never += std::string(" ") + kNames[i];
            std::fprintf(stderr, "never called:%s\n", never.c_str());
            std::exit(never.empty() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "never called:\n");
}

}  // namespace
