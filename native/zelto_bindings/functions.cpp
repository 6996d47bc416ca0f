/*
 * Connects Python's calls to the engine: a log call, the host store module's reports and file
 * reads, a count of what is held, and two helpers for fork tests. Each of these entry points runs
 * its body in guard_call, and a body that fails returns null with a Python error set. The
 * functions at either end serve module setup: one creates the exception class that raise_internal
 * uses, the other asks the host store module to report the stores it already has.
 */
#include "zelto_bindings/functions.hpp"

#include <string>
#include <string_view>

#include "zelto_core/cache.hpp"
#include "zelto_core/host.hpp"
#include "zelto_core/log.hpp"
#include "zelto_core/per_process.hpp"
#include "zelto_bindings/async_bridge.hpp"
#include "zelto_bindings/host_store.hpp"

namespace zelto::bindings {

namespace {
py::KeptObject g_internal_error;  // one per process, kept for its life
}

PyObject* internal_error_type() { return g_internal_error.find(); }

bool create_exception_types(PyObject* module) {
    PyObject* type = g_internal_error.get([] {
        return PyErr_NewExceptionWithDoc("zelto_derad._internal.InternalError",
                                         "Raised at once when a call's arguments cannot be read or checked.",
                                         PyExc_ValueError, nullptr);
    });
    if (!type) return false;
    // PyModule_AddObject takes over a reference only when it succeeds. This extra one is for the
    // module, so g_internal_error keeps its own, and on failure the extra one has to be given back
    // here.
    Py_INCREF(type);
    if (PyModule_AddObject(module, "InternalError", type) < 0) {
        Py_DECREF(type);
        return false;
    }
    return true;
}

PyObject* raise_internal(const std::string& message) {
    PyObject* type = g_internal_error.find();
    // Before create_exception_types has run there is no class to find, so a plain ValueError is
    // raised. The class derives from ValueError, so a caller catching that sees both.
    py::set_error(type ? type : PyExc_ValueError, message);
    return nullptr;
}

// The UTF-8 text of a str argument; a TypeError naming the argument otherwise.
static bool text_argument(PyObject* value, const char* name, std::string& out) {
    if (!PyUnicode_Check(value)) {
        PyErr_Format(PyExc_TypeError, "argument '%s': '%s' object cannot be converted to 'str'", name,
                     Py_TYPE(value)->tp_name);
        return false;
    }
    return py::utf8_of(value, out);
}

// Arguments arrive as one flat array: the positional values, then the keyword values in the order
// of kwnames. PyTuple_GET_SIZE must not see a null tuple, which is what a call without keywords
// passes.
static PyObject* log_info_body(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* s = nullptr;
    Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    if (nargs > 1) {
        PyErr_Format(PyExc_TypeError, "log_info() takes 1 positional argument but %zd were given", nargs);
        return nullptr;
    }
    if (nargs == 1) s = args[0];
    for (Py_ssize_t i = 0; i < nkw; ++i) {
        PyObject* name = PyTuple_GET_ITEM(kwnames, i);
        if (PyUnicode_Check(name) && PyUnicode_CompareWithASCIIString(name, "s") == 0) {
            // For log_info("a", s="b"), nargs is 1 and s already points to "a", so the keyword is
            // refused as a duplicate.
            if (s) {
                PyErr_SetString(PyExc_TypeError, "log_info() got multiple values for argument 's'");
                return nullptr;
            }
            // Keyword values start after the positional ones: log_info(s="b") has nargs 0, so its
            // value is args[0].
            s = args[nargs + i];
        } else {
            PyErr_Format(PyExc_TypeError, "log_info() got an unexpected keyword argument '%S'", name);
            return nullptr;
        }
    }
    if (!s) {
        PyErr_SetString(PyExc_TypeError, "log_info() missing 1 required positional argument: 's'");
        return nullptr;
    }
    std::string text;
    if (!text_argument(s, "s", text)) return nullptr;
    python::log_info(text);
    Py_RETURN_NONE;
}

PyObject* log_info_py(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guard_call([&] { return log_info_body(args, nargs, kwnames); });
}

PyObject* store_changed_py(PyObject*, PyObject* name) {
    // The return type is spelled out because the body returns both nullptr and Py_None, from which
    // a lambda can't deduce one type.
    return guard_call([&]() -> PyObject* {
        std::string text;
        if (!text_argument(name, "name", text)) return nullptr;
        host::store_table().changed(text);
        Py_RETURN_NONE;
    });
}

PyObject* store_registered_py(PyObject*, PyObject* args) {
    return guard_call([&]() -> PyObject* {
        PyObject* name = nullptr;
        PyObject* store = nullptr;
        if (!PyArg_ParseTuple(args, "OO:_store_registered", &name, &store)) return nullptr;
        std::string text;
        if (!text_argument(name, "name", text)) return nullptr;
        // The store is passed on unchecked, since None is a valid value here. Both objects are
        // borrowed from the args tuple, which outlives this call.
        python::store_registered(text, store);
        Py_RETURN_NONE;
    });
}

PyObject* read_files_py(PyObject*, PyObject* args) {
    return guard_call([&]() -> PyObject* {
        PyObject* store = nullptr;
        PyObject* job = nullptr;
        if (!PyArg_ParseTuple(args, "OO:_read_files", &store, &job)) return nullptr;
        python::read_files(store, job);
        Py_RETURN_NONE;
    });
}

PyObject* held_py(PyObject*, PyObject*) {
    return guard_call([&]() -> PyObject* {
        // The gates and the thread counts are each read under their own lock, one after the other,
        // so the dict isn't a single consistent snapshot.
        const python::GatesHeld gates = python::gates_held();
        cache::MemoTable& memo = cache::memo();
        const python::HostPool::Counts host_threads = python::host_pool().counts();
        // Py_BuildValue reads its arguments by position: each "s:n" takes a key and a Py_ssize_t.
        // The format, keys and casts must change together.
        return Py_BuildValue("{s:n,s:n,s:n,s:n,s:n,s:n,s:n,s:n,s:n}", "store_names",
                             static_cast<Py_ssize_t>(host::store_table().size()), "gates",
                             static_cast<Py_ssize_t>(gates.live), "gate_slots", static_cast<Py_ssize_t>(gates.slots),
                             "memo_entries", static_cast<Py_ssize_t>(memo.size()), "memo_bytes",
                             static_cast<Py_ssize_t>(memo.bytes()), "host_threads",
                             static_cast<Py_ssize_t>(host_threads.threads), "host_threads_idle",
                             static_cast<Py_ssize_t>(host_threads.idle), "host_threads_bound",
                             static_cast<Py_ssize_t>(host_threads.bound), "host_threads_peak",
                             static_cast<Py_ssize_t>(host_threads.peak));
    });
}

PyObject* process_mutexes_py(PyObject*, PyObject*) {
    return guard_call([&]() -> PyObject* {
        py::Ref names = py::Ref::steal(PyList_New(0));
        if (!names) return nullptr;
        bool failed = false;
        rt::ProcessMutex::for_each([&](rt::ProcessMutex& m) {
            // After one failure the remaining visits make no Python call, so the first error stays
            // set for the caller.
            py::Ref name = py::Ref::steal(failed ? nullptr : PyUnicode_FromString(m.name()));
            // PyList_Append takes its own reference, so name can release its one at the end of
            // each visit.
            failed = failed || !name || PyList_Append(names.get(), name.get()) < 0;
        });
        return failed ? nullptr : PyList_AsTuple(names.get());
    });
}

PyObject* holding_process_mutex_py(PyObject*, PyObject* args) {
    return guard_call([&]() -> PyObject* {
        const char* name = nullptr;
        PyObject* fn = nullptr;
        if (!PyArg_ParseTuple(args, "sO:_holding_process_mutex", &name, &fn)) return nullptr;
        rt::ProcessMutex* found = nullptr;
        rt::ProcessMutex::for_each([&](rt::ProcessMutex& m) {
            // The string_view makes this compare the text; two plain char pointers would compare
            // addresses.
            if (!found && std::string_view(m.name()) == name) found = &m;
        });
        if (!found) {
            py::set_error(PyExc_ValueError, std::string("no process-wide lock is named ") + name);
            return nullptr;
        }
        {
            // A thread that holds it may wait for the interpreter.
            py::Detach detached;
            found->lock();
        }
        // The interpreter is attached again here, with the lock still held. An fn that raises
        // gives a null r, which passes through the unlock below and reaches the caller with its
        // error.
        PyObject* r = PyObject_CallNoArgs(fn);
        found->unlock();
        return r;
    });
}

bool take_registered_stores() {
    PyObject* mod = PyDict_GetItemString(PyImport_GetModuleDict(), python::host_names::kModule);  // borrowed
    if (!mod) return true;  // imported later, it tells every registration itself
    py::Ref fn = py::Ref::steal(PyObject_GetAttrString(mod, python::host_names::kTellRegistered));
    if (!fn) {
        // A missing attribute isn't a failure here, so its error must be cleared before true is
        // returned.
        PyErr_Clear();  // another host's module, which registers nothing with the engine
        return true;
    }
    py::Ref r = py::Ref::steal(PyObject_CallNoArgs(fn.get()));
    // Only an exception counts as failure: any object returned, even Python's False, is non-null
    // and gives true.
    return static_cast<bool>(r);
}

}  // namespace zelto::bindings
