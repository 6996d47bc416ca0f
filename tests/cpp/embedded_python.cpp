#include "embedded_python.hpp"

#include <atomic>
#include <cstdlib>
#include <new>
#include <mutex>
#include <stdexcept>

namespace ztest {

namespace {
std::once_flag g_once;

void start() {
    PyConfig config;
    PyConfig_InitPythonConfig(&config);
    // The project's virtual environment (its site-packages included).
    PyConfig_SetBytesString(&config, &config.program_name, ZD_TEST_PYTHON);
    PyStatus st = Py_InitializeFromConfig(&config);
    PyConfig_Clear(&config);
    if (PyStatus_Exception(st)) throw std::runtime_error("cannot start the embedded interpreter");
    PyRun_SimpleString(
        "import asyncio, threading, contextvars\n"
        "_loop = asyncio.new_event_loop()\n"
        "threading.Thread(target=_loop.run_forever, daemon=True, name='test-loop').start()\n");
    PyEval_SaveThread();
}

// CPython's raw allocator, refusing on threads without a thread state while
// fewer than g_refusals were refused.
PyMemAllocatorEx g_raw{};
std::atomic<int> g_refusals{0};
std::atomic<int> g_refused{0};

bool refuse() {
    return g_refused.load() < g_refusals.load() && !PyGILState_GetThisThreadState() &&
           g_refused.fetch_add(1) < g_refusals.load();
}
void* raw_malloc(void*, std::size_t n) { return refuse() ? nullptr : g_raw.malloc(g_raw.ctx, n); }
void* raw_calloc(void*, std::size_t k, std::size_t n) { return refuse() ? nullptr : g_raw.calloc(g_raw.ctx, k, n); }
void* raw_realloc(void*, void* p, std::size_t n) { return g_raw.realloc(g_raw.ctx, p, n); }
void raw_free(void*, void* p) { g_raw.free(g_raw.ctx, p); }
PyMemAllocatorEx g_hook{nullptr, raw_malloc, raw_calloc, raw_realloc, raw_free};
}  // namespace

void ensure_python() {
    std::call_once(g_once, [] {
        start();
        // The hook is set once, while no other thread allocates, and passes
        // everything on until refusals are asked for.
        zelto::py::Attach gil;
        PyMem_GetAllocator(PYMEM_DOMAIN_RAW, &g_raw);
        PyMem_SetAllocator(PYMEM_DOMAIN_RAW, &g_hook);
    });
}

void refuse_thread_states(int n) {
    ensure_python();
    g_refused = 0;
    g_refusals = n;
}

int thread_states_refused() { return g_refused.load(); }

void run_python(const char* source) {
    ensure_python();
    zelto::py::Attach gil;
    if (PyRun_SimpleString(source) != 0) throw std::runtime_error(std::string("python failed: ") + source);
}

#if !defined(__SANITIZE_ADDRESS__)
namespace {
std::atomic<bool> g_refuse_new{false};
std::atomic<int> g_allowed_new{0};  // allocations still granted while refusing
std::atomic<const zelto::rt::Strand*> g_failing_strand{nullptr};
std::atomic<long> g_fail_countdown{0};  // the one that brings it to zero fails
}  // namespace

void refuse_new(int allowed) {
    g_allowed_new = allowed;
    g_refuse_new = true;
}

void grant_new() { g_refuse_new = false; }

void fail_new_on(const zelto::rt::Strand& strand, long n) {
    g_fail_countdown = n;
    g_failing_strand = &strand;
}

bool stop_failing_new() {
    g_failing_strand = nullptr;
    return g_fail_countdown.exchange(0) <= 0;
}

namespace {
// Whether this allocation is the one chosen to find no memory.
bool chosen_to_fail() {
    const zelto::rt::Strand* strand = g_failing_strand.load(std::memory_order_relaxed);
    return strand && strand->running_in_this_thread() && g_fail_countdown.load() > 0 &&
           g_fail_countdown.fetch_sub(1) == 1;
}
}  // namespace
#endif

std::string eval_python(const char* expr) {
    ensure_python();
    zelto::py::Attach gil;
    PyObject* main = PyImport_AddModule("__main__");
    PyObject* globals = PyModule_GetDict(main);
    zelto::py::Ref r = zelto::py::Ref::steal(PyRun_String(expr, Py_eval_input, globals, globals));
    if (!r) throw std::runtime_error("python eval failed: " + zelto::py::fetch_error_text());
    return zelto::py::str_of(r.get());
}

zelto::bindings::TaskLocalsPtr loop_locals() {
    ensure_python();
    zelto::py::Attach gil;
    PyObject* main = PyImport_AddModule("__main__");
    zelto::py::Ref loop = zelto::py::Ref::steal(PyObject_GetAttrString(main, "_loop"));
    zelto::py::Ref cv = zelto::py::Ref::steal(PyImport_ImportModule("contextvars"));
    zelto::py::Ref ctx = zelto::py::Ref::steal(PyObject_CallMethod(cv.get(), "copy_context", nullptr));
    return std::make_shared<const zelto::bindings::TaskLocals>(std::move(loop), std::move(ctx));
}

}  // namespace ztest

#if !defined(__SANITIZE_ADDRESS__)
void* operator new(std::size_t n) {
    if (ztest::g_refuse_new.load(std::memory_order_relaxed) &&
        ztest::g_allowed_new.fetch_sub(1, std::memory_order_relaxed) <= 0)
        throw std::bad_alloc();
    for (bool fail = ztest::chosen_to_fail();; fail = false) {
        if (void* p = fail ? nullptr : std::malloc(n ? n : 1)) return p;
        std::new_handler h = std::get_new_handler();
        if (!h) throw std::bad_alloc();
        h();
    }
}
// Never inlined: g++ warns (-Wmismatched-new-delete) wherever it sees an
// inlined free() of a pointer that the replaced operator new returned, which
// in a batched build is every new/delete pair of the batch.
__attribute__((noinline)) void operator delete(void* p) noexcept { std::free(p); }
__attribute__((noinline)) void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#endif
