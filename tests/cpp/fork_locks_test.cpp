// A child made by fork() while another thread of the parent held a
// process-wide lock: the child takes the lock (the thread that held it does
// not exist there and would never let it go).
#include <gtest/gtest.h>

#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <atomic>
#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "zelto_core/async.hpp"
#include "zelto_core/per_process.hpp"
#include "zelto_core/render.hpp"

using namespace zelto;

namespace {

RenderParams points_plot(GraphicsFormat format) {
    RenderParams p;
    p.width = 40;
    p.height = 30;
    p.format = format;  // both back ends left to their defaults
    std::get<LayeredPlotRenderParams>(p.plot).layers.push_back(LayerParams{"PointLayer", Json::parse(R"({
        "layer_id": "p",
        "position_x": {"dtype": "Float32", "values": [0.2, 0.5, 0.8]},
        "position_y": {"dtype": "Float32", "values": [0.3, 0.6, 0.4]},
        "point_radius": {"size_mode": "UniformSize", "size_params": 4},
        "data_unit_mode_x": "Pixels", "data_unit_mode_y": "Pixels"})")});
    return p;
}

Bytes draw(GraphicsFormat format) {
    return asio::co_spawn(rt::make_strand(), render::render(points_plot(format), std::nullopt, nullptr),
                          asio::use_future)
        .get();
}

}  // namespace

// Walks every process-wide lock of the program (those a call takes among
// them, after a call made them all): each held by a thread of the parent at
// fork(), the child takes it.
TEST(ForkLocksGpu, AChildForkedWhileAThreadHeldAProcessLockTakesItAndDraws) {
    const Bytes svg = draw(GraphicsFormat::Vector);
    const Bytes png = draw(GraphicsFormat::Raster);
    ASSERT_FALSE(svg.empty());
    ASSERT_FALSE(png.empty());

    std::set<std::string> names;
    rt::ProcessMutex::for_each([&](rt::ProcessMutex& m) { names.insert(m.name()); });
    for (const char* on_a_call : {"GPU device limits", "GPU queue turn", "memory reserve", "handover reserve",
                                  "Asio blocks", "log sink", "font source", "WebGPU library locator",
                                  "WebGPU library load"})
        EXPECT_TRUE(names.count(on_a_call)) << on_a_call;

    GTEST_FLAG_SET(death_test_style, "fast");
    rt::ProcessMutex::for_each([&](rt::ProcessMutex& mu) {
        std::atomic<bool> held{false}, release{false};
        std::thread holder([&] {
            std::lock_guard<rt::ProcessMutex> lk(mu);
            held = true;
            while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        });
        while (!held) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_EXIT(
            {
                // A child that waits for the lock is ended here.
                alarm(60);
                mu.lock();
                mu.unlock();
                std::_Exit(0);
            },
            ::testing::ExitedWithCode(0), "")
            << mu.name();
        release = true;
        holder.join();
    });
}
