#include "zelto_core/gpu/wgpu_api.hpp"

#include <dlfcn.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "zelto_core/address_space.hpp"
#include "zelto_core/common.hpp"
#include "zelto_core/log.hpp"
#include "zelto_core/per_process.hpp"

namespace zelto::gpu {

namespace {

rt::ProcessMutex g_locator_mu{"WebGPU library locator"};
LibraryLocator* g_locator = nullptr;  // never freed: GPU work may start until the process ends

// The table once the library is loaded; kept for the life of the process, as
// is the library.  Until then every use tries to load it again: a load that
// failed for a passing cause (no room to map the library while the process was
// short of memory, the locator's Python out of memory) must not leave the
// process without a GPU for good.
std::atomic<const Api*> g_api{nullptr};
rt::ProcessMutex g_load_mu{"WebGPU library load"};  // one load at a time; guards the failure below
std::string& g_failure = *new std::string;  // never destroyed: GPU work may start until the process ends
bool g_failure_for_memory = false;
std::string& g_failure_logged = *new std::string;  // the last failure logged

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

// Whether the dynamic loader's message says it found no room for the
// library: mapping its segments fails for want of address space (glibc says
// "failed to map segment from shared object" without a reason) or of memory.
bool loader_out_of_memory(std::string_view why) {
    return why.find("failed to map segment") != std::string_view::npos ||
           why.find("annot allocate memory") != std::string_view::npos;
}

// One try; the table, or null with the failure recorded.  Under g_load_mu.
const Api* try_load() {
    g_failure_for_memory = false;
    const std::optional<LibraryFile> file = locate_library();
    if (!file) {
        g_failure = "the WebGPU library (wgpu-native) was not found";
        return nullptr;
    }
    const std::string& path = file->path;
    // RTLD_LOCAL: its symbols stay out of the global namespace of the host.
    void* lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        const char* why = dlerror();
        const std::string reason = why ? why : "unknown error";
        g_failure = "the WebGPU library " + path + " (from " + file->named_by + ") could not be loaded: " + reason;
        g_failure_for_memory = loader_out_of_memory(reason);
        return nullptr;
    }
    auto table = std::make_unique<Api>();
#define ZD_WGPU_FILL(name)                                                                  \
    table->name = reinterpret_cast<decltype(table->name)>(dlsym(lib, "wgpu" #name));       \
    if (!table->name) {                                                                     \
        g_failure = path + " lacks the entry point wgpu" #name;                             \
        return nullptr;                                                                     \
    }
    ZD_WGPU_PROCS(ZD_WGPU_FILL)
#undef ZD_WGPU_FILL
    g_failure.clear();
    return table.release();  // kept for the life of the process, as is the library
}

// Loads the library unless it is loaded.  A failure is logged when it differs
// from the one logged last, as calls that go on without a device would not
// otherwise say why they have none (and the same failure of every later try
// would fill the log).
const Api* load() {
    std::lock_guard<rt::ProcessMutex> lk(g_load_mu);
    if (const Api* a = g_api.load(std::memory_order_acquire)) return a;
    const Api* a = try_load();
    if (a) {
        g_api.store(a, std::memory_order_release);
        return a;
    }
    if (g_failure != g_failure_logged) {
        g_failure_logged = g_failure;
        log::emit(log::Level::Warn, "zelto_core::gpu", "No WebGPU implementation: " + g_failure);
    }
    return nullptr;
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
    if (const Api* a = g_api.load(std::memory_order_acquire)) return a;
    return load();
}

const Api& api() {
    if (const Api* a = try_api()) return *a;
    std::lock_guard<rt::ProcessMutex> lk(g_load_mu);
    if (g_failure_for_memory) throw rt::OutOfMemory("out of memory: " + g_failure);
    throw Error("No WebGPU implementation: " + g_failure);
}

std::string load_failure() {
    if (g_api.load(std::memory_order_acquire)) return {};
    std::lock_guard<rt::ProcessMutex> lk(g_load_mu);
    return g_failure;
}

bool load_failed_for_memory() {
    if (g_api.load(std::memory_order_acquire)) return false;
    std::lock_guard<rt::ProcessMutex> lk(g_load_mu);
    return g_failure_for_memory;
}

std::string to_string(WGPUStringView s) {
    if (!s.data) return {};
    if (s.length == WGPU_STRLEN) return std::string(s.data);
    return std::string(s.data, s.length);
}

}  // namespace zelto::gpu
