#include "zelto_bindings/py.hpp"

#include <atomic>
#include <chrono>
#include <thread>

#include <pthread.h>

#include "zelto_core/async.hpp"
#include "zelto_core/gpu/device_pool.hpp"

namespace zelto::py {

namespace {
std::atomic<int> g_attached{0};  // threads attached by Attach or inside (Inside)
std::atomic<bool> g_shutting_down{false};

// How long interpreter exit waits for the running calls once they are
// cancelled: a call ends at its next suspension point or cancellation check,
// or when the GPU work it submitted is done.
constexpr auto kCallsEndWithin = std::chrono::seconds(5);

PyObject* on_exit(PyObject*, PyObject*) {
    g_shutting_down.store(true);
    // Threads attached or inside now (or about to be) finish their Python
    // work; wait for them without holding the interpreter, for a bounded time.
    Py_BEGIN_ALLOW_THREADS
    // The process's exit handlers run after this (those of the GPU driver
    // among them) and tear down state that a call still running inside the
    // driver would use: the calls end first.  One still running after the
    // wait is left as it is; nothing it uses is freed by the engine.
    try {
        rt::shut_down(kCallsEndWithin);
    } catch (...) {
        // (No memory left to list the calls: they are left as they are.)
    }
    gpu::keep_idle_devices();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (g_attached.load() > 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    Py_END_ALLOW_THREADS
    Py_RETURN_NONE;
}

PyMethodDef kOnExit = {"_zelto_derad_shutdown", on_exit, METH_NOARGS, nullptr};
}  // namespace

bool interpreter_alive() { return !g_shutting_down.load() && Py_IsInitialized() && !Py_IsFinalizing(); }

namespace {
// Counts the thread as attached (or inside) unless the interpreter is exiting.
bool enter() {
    g_attached.fetch_add(1);
    if (interpreter_alive()) return true;
    g_attached.fetch_sub(1);
    return false;
}
}  // namespace

Attach::Attach() {
    if (!enter()) return;
    st_ = PyGILState_Ensure();
    ok_ = true;
}

Inside::Inside() : ok_(enter()) {}

Inside::~Inside() {
    if (ok_) g_attached.fetch_sub(1);
}

Attach::~Attach() {
    if (!ok_) return;
    PyGILState_Release(st_);
    g_attached.fetch_sub(1);
}

bool install_shutdown_hook() {
    // A fork child has none of the parent's threads: none of them is attached.
    static const int reset_in_child = pthread_atfork(nullptr, nullptr, [] { g_attached.store(0); });
    (void)reset_in_child;
    Ref atexit = Ref::steal(PyImport_ImportModule("atexit"));
    if (!atexit) return false;
    Ref fn = Ref::steal(PyCFunction_New(&kOnExit, nullptr));
    if (!fn) return false;
    Ref r = Ref::steal(PyObject_CallMethod(atexit.get(), "register", "O", fn.get()));
    return static_cast<bool>(r);
}

std::string str_of(PyObject* o) {
    if (!o) return {};
    Ref s = Ref::steal(PyObject_Str(o));
    std::string out;
    if (!s || !utf8_of(s.get(), out)) {
        PyErr_Clear();
        return {};
    }
    return out;
}

bool utf8_of(PyObject* o, std::string& out) {
    Py_ssize_t n = 0;
    const char* c = PyUnicode_AsUTF8AndSize(o, &n);
    if (!c) return false;
    out.assign(c, static_cast<std::size_t>(n));
    return true;
}

PyObject* text(std::string_view s) {
    return PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace");
}

void set_error(PyObject* type, std::string_view message) {
    Ref value = Ref::steal(text(message));
    if (value) PyErr_SetObject(type, value.get());
}

Ref take_error() {
#if PY_VERSION_HEX >= 0x030C0000
    return Ref::steal(PyErr_GetRaisedException());
#else
    PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    Py_XDECREF(type);
    Py_XDECREF(tb);
    return Ref::steal(value);
#endif
}

std::string fetch_error_text() {
    Ref e = take_error();
    PyObject* exc = e.get();
    if (!exc) return {};
    std::string name = Py_TYPE(exc)->tp_name;
    if (auto dot = name.rfind('.'); dot != std::string::npos) name = name.substr(dot + 1);
    std::string msg = str_of(exc);
    return msg.empty() ? name : name + ": " + msg;
}

}  // namespace zelto::py
