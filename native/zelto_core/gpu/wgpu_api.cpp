#include "zelto_core/gpu/wgpu_api.hpp"

#include <dlfcn.h>

#include <cstdlib>
#include <mutex>

#include "zelto_core/common.hpp"
#include "zelto_core/log.hpp"
#include "zelto_core/per_process.hpp"

namespace zelto::gpu {

namespace {

rt::ProcessMutex g_locator_mu;
LibraryLocator* g_locator = nullptr;  // never freed: GPU work may start until the process ends

std::once_flag g_load_once;
const Api* g_api = nullptr;
std::string& g_failure = *new std::string;  // never destroyed: GPU work may start until the process ends

// The implementation's own diagnostics join the engine's log records.
void forward_log(WGPULogLevel level, WGPUStringView message, void*) {
    log::Level l = log::Level::Trace;
    switch (level) {
        case WGPULogLevel_Error: l = log::Level::Error; break;
        case WGPULogLevel_Warn: l = log::Level::Warn; break;
        case WGPULogLevel_Info: l = log::Level::Info; break;
        case WGPULogLevel_Debug: l = log::Level::Debug; break;
        default: break;
    }
    log::emit(l, "wgpu_native", to_string(message));
}

// The library file to load and where its name came from.
struct LibraryFile {
    std::string path;
    const char* named_by;
};

std::optional<LibraryFile> locate_library() {
    if (const char* env = std::getenv("ZELTO_DERAD_WGPU_LIBRARY"); env && *env)
        return LibraryFile{env, "ZELTO_DERAD_WGPU_LIBRARY"};
    LibraryLocator* locator;
    {
        std::lock_guard<rt::ProcessMutex> lk(g_locator_mu);
        locator = g_locator;
    }
    if (!locator) return std::nullopt;
    try {
        if (std::optional<std::string> found = (*locator)())
            return LibraryFile{std::move(*found), "the installed wgpu package"};
    } catch (...) {
    }
    return std::nullopt;
}

void try_load() {
    const std::optional<LibraryFile> file = locate_library();
    if (!file) {
        g_failure = "the WebGPU library (wgpu-native) was not found";
        return;
    }
    const std::string& path = file->path;
    // RTLD_LOCAL: its symbols stay out of the global namespace of the host.
    void* lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        const char* why = dlerror();
        g_failure = "the WebGPU library " + path + " (from " + file->named_by +
                    ") could not be loaded: " + (why ? why : "unknown error");
        return;
    }
    auto* table = new Api();  // kept for the life of the process, as is the library
#define ZD_WGPU_FILL(name)                                                                  \
    table->name = reinterpret_cast<decltype(table->name)>(dlsym(lib, "wgpu" #name));       \
    if (!table->name) {                                                                     \
        g_failure = path + " lacks the entry point wgpu" #name;                             \
        delete table;                                                                       \
        return;                                                                             \
    }
    ZD_WGPU_PROCS(ZD_WGPU_FILL)
#undef ZD_WGPU_FILL
    g_api = table;
}

// Loads the library once; a failure is logged once, as calls that go on
// without a device would not otherwise say why they have none.
void load() {
    try_load();
    if (!g_api) log::emit(log::Level::Warn, "zelto_core::gpu", "No WebGPU implementation: " + g_failure);
}

}  // namespace

void forward_implementation_log(const Api& a) {
    a.SetLogCallback(&forward_log, nullptr);
    a.SetLogLevel(WGPULogLevel_Warn);
}

void set_library_locator(LibraryLocator locator) {
    std::lock_guard<rt::ProcessMutex> lk(g_locator_mu);
    if (g_locator) {
        *g_locator = std::move(locator);
    } else {
        g_locator = new LibraryLocator(std::move(locator));
    }
}

const Api* try_api() {
    std::call_once(g_load_once, load);
    return g_api;
}

const Api& api() {
    if (const Api* a = try_api()) return *a;
    throw Error("No WebGPU implementation: " + g_failure);
}

std::string load_failure() {
    try_api();
    return g_failure;
}

std::string to_string(WGPUStringView s) {
    if (!s.data) return {};
    if (s.length == WGPU_STRLEN) return std::string(s.data);
    return std::string(s.data, s.length);
}

}  // namespace zelto::gpu
