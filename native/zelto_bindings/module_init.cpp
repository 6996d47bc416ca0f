// The module definition of `zelto_derad._internal` (multi-phase initialisation).
#include <algorithm>
#include <string_view>
#include <vector>

#include "zelto_bindings/async_bridge.hpp"
#include "zelto_core/address_space.hpp"
#include "zelto_core/gpu/driver_threads.hpp"
#include "zelto_core/registry.hpp"
#include "zelto_bindings/py.hpp"
#include "zelto_bindings/functions.hpp"
#include "zelto_bindings/host_store.hpp"
#include "zelto_bindings/py_logging.hpp"
#include "zelto_bindings/store_adapter.hpp"
#include "zelto_bindings/wgpu_locator.hpp"

namespace {

// Builds the Python extension module `_internal` in two phases: the import entry point only hands
// over a static definition, and the interpreter then runs the exec slot on the module it created.
// That slot sets up process-wide engine services first, then fills the module with the functions
// of this table, the exception types and a tuple of layer type names, and last takes over stores
// registered earlier. The order matters: thread and heap limits come before the other set-up. A
// failing step ends the import with -1, and the steps before it are not undone here.
PyMethodDef kFunctions[] = {
    {"log_info", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(zelto::bindings::log_info_py)),
     METH_FASTCALL | METH_KEYWORDS, "log_info(s)\n--\n\n"},
    {"render_py", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(zelto::bindings::render_py)),
     METH_VARARGS | METH_KEYWORDS, "render_py(**kwds)\n--\n\n"},
    {"pick_py", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(zelto::bindings::pick_py)),
     METH_VARARGS | METH_KEYWORDS, "pick_py(screen_x, screen_y, **kwds)\n--\n\n"},
    {"brush_py", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(zelto::bindings::brush_py)),
     METH_VARARGS | METH_KEYWORDS, "brush_py(brush_params, **kwds)\n--\n\n"},
    {"extent_py", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(zelto::bindings::extent_py)),
     METH_VARARGS | METH_KEYWORDS, "extent_py(**kwds)\n--\n\n"},
    {"render_to_script_py",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(zelto::bindings::render_to_script_py)),
     METH_VARARGS | METH_KEYWORDS, "render_to_script_py(**kwds)\n--\n\n"},
    {"_store_changed", zelto::bindings::store_changed_py, METH_O, "_store_changed(name, /)\n--\n\n"},
    {"_store_registered", zelto::bindings::store_registered_py, METH_VARARGS,
     "_store_registered(name, store, /)\n--\n\n"},
    {"_read_files", zelto::bindings::read_files_py, METH_VARARGS, "_read_files(store, job, /)\n--\n\n"},
    {"_held", zelto::bindings::held_py, METH_NOARGS, "_held()\n--\n\n"},
    {"_process_mutexes", zelto::bindings::process_mutexes_py, METH_NOARGS, "_process_mutexes()\n--\n\n"},
    {"_holding_process_mutex", zelto::bindings::holding_process_mutex_py, METH_VARARGS,
     "_holding_process_mutex(name, fn, /)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

int exec_module_body(PyObject* module) {
    // Before the engine's threads and the host's later ones: glibc fixes its
    // limit of heap arenas once it has made more than eight.
    zelto::rt::bound_heap_arenas();
    zelto::gpu::bound_driver_threads();
    if (!zelto::bindings::install_python_log_sink()) return -1;
    zelto::rt::warn_of_heap_arenas_made();
    if (!zelto::py::install_shutdown_hook()) return -1;
    zelto::bindings::install_wgpu_locator();
    zelto::bindings::install_host_stores();
    // The functions are added here because the method slot of kModule is null; an entry in
    // kFunctions reaches Python only through this call.
    if (PyModule_AddFunctions(module, kFunctions) < 0) return -1;
    if (!zelto::bindings::create_exception_types(module)) return -1;
    // The registered layer type names, sorted: the tests walk every type.
    {
        std::vector<std::string_view> names = zelto::registered_layer_types();
        std::sort(names.begin(), names.end());
        PyObject* types = PyTuple_New(static_cast<Py_ssize_t>(names.size()));
        if (!types) return -1;
        // Each slot takes over the reference to its string. If the second of three names fails,
        // slots 1 and 2 are still null, which tuple deallocation allows, so dropping the tuple
        // frees slot 0 as well.
        for (std::size_t i = 0; i < names.size(); ++i) {
            // The length is passed explicitly because a string_view need not end in a null byte.
            PyObject* name = PyUnicode_FromStringAndSize(names[i].data(), static_cast<Py_ssize_t>(names[i].size()));
            if (!name) {
                Py_DECREF(types);
                return -1;
            }
            PyTuple_SET_ITEM(types, static_cast<Py_ssize_t>(i), name);
        }
        // PyModule_AddObject takes over the reference only on success, so the failure path must
        // still release the tuple.
        if (PyModule_AddObject(module, "_layer_types", types) < 0) {
            Py_DECREF(types);
            return -1;
        }
    }
    // Stores the host registered before the engine was loaded.
    if (!zelto::bindings::take_registered_stores()) return -1;
    return 0;
}

int exec_module(PyObject* module) {
    // No C++ exception may unwind into the import machinery.
    PyObject* r = zelto::bindings::guard_call([&]() -> PyObject* { return exec_module_body(module) < 0 ? nullptr : Py_None; });
    return r ? 0 : -1;
}

PyModuleDef_Slot kSlots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
#ifdef Py_mod_gil
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
#endif
    {0, nullptr},
};

// The size 0 means no per-module state; multi-phase initialisation rejects a negative size.
PyModuleDef kModule = {
    PyModuleDef_HEAD_INIT, "_internal", "", 0, nullptr, kSlots, nullptr, nullptr, nullptr,
};

}  // namespace

// Returns the definition, not a finished module; exec_module runs later, through kSlots.
PyMODINIT_FUNC PyInit__internal(void) { return PyModuleDef_Init(&kModule); }
