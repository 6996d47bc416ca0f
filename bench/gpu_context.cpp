// Times the creation of one GPU context (a device and its queue from the
// process's instance and adapter, which the first context makes), which every
// raster call pays.  With --adapter, prints the adapter that a
// context finds instead.
//
//   bench_gpu_context [--runs N] [--adapter]
//
// The WebGPU library is taken from ZELTO_DERAD_WGPU_LIBRARY.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "zelto_core/cache_gpu.hpp"

int main(int argc, char** argv) {
    int runs = 10;
    bool adapter_only = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--adapter") == 0) {
            adapter_only = true;
        } else if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) {
            runs = std::clamp(std::atoi(argv[++i]), 1, 1000);
        } else {
            std::fprintf(stderr, "usage: %s [--runs N] [--adapter]\n", argv[0]);
            return 2;
        }
    }

    // The first context also loads the library: reported on its own.
    const auto f0 = std::chrono::steady_clock::now();
    auto first = zelto::cache::init_gpu_context();
    const double first_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - f0).count();
    if (!first) {
        std::string why = zelto::gpu::load_failure();
        std::fprintf(stderr, "no GPU context: %s\n", why.empty() ? "no suitable adapter" : why.c_str());
        return 1;
    }
    if (adapter_only) {
        std::printf("%s\n", first->adapter_description().c_str());
        return 0;
    }
    first.reset();

    std::vector<double> ms;
    for (int i = 0; i < runs; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        auto ctx = zelto::cache::init_gpu_context();
        const auto t1 = std::chrono::steady_clock::now();
        if (!ctx) {
            std::fprintf(stderr, "GPU context creation failed in run %d\n", i + 1);
            return 1;
        }
        ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    }
    std::sort(ms.begin(), ms.end());
    const double median = ms.size() % 2 ? ms[ms.size() / 2] : (ms[ms.size() / 2 - 1] + ms[ms.size() / 2]) / 2;
    std::printf("GPU context (device + queue; instance and adapter kept), %d runs: median %.2f ms, min %.2f ms, max %.2f ms\n", runs,
                median, ms.front(), ms.back());
    std::printf("first context of the process (library, instance, adapter, device): %.2f ms\n", first_ms);
    return 0;
}
