// The six Python functions of the module and the module-level exception
// classes they raise.
#pragma once
#include "zelto_bindings/py.hpp"

namespace zelto::bindings {

PyObject* log_info_py(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* render_py(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* pick_py(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* brush_py(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* extent_py(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* render_to_script_py(PyObject* self, PyObject* args, PyObject* kwargs);
// For the host store module: the data of the store registered under a name
// changed in place, so the memo serves nothing it read there before.
PyObject* store_changed_py(PyObject* self, PyObject* name);
// For the host store module: `_store_registered(name, store)`, a store
// registered under a name (None: the name was unregistered).  Calls that
// began before it go on with the store they took.
PyObject* store_registered_py(PyObject* self, PyObject* args);


// `_read_files(store, job, /)`: the store module's batch of a directory
// store's file reads, run on a host thread under that store's bound; a call
// of `job` that raised is followed by another (host_store.hpp).
PyObject* read_files_py(PyObject* self, PyObject* args);
// `_held()`: what the engine holds for the host's stores at this moment, as a
// dict: "store_names" (registered names it knows), "gates" (live store and
// name gates), "gate_slots" (their table slots, live or expired),
// "memo_entries" and "memo_bytes" (the process's memo).  What a host that
// registers a store per request can watch for growth.
PyObject* held_py(PyObject* self, PyObject* unused);
// For the tests of a fork while another thread holds a lock: `_process_mutexes()`
// names every process-wide lock (rt::ProcessMutex) of the program, and
// `_holding_process_mutex(name, fn, /)` calls `fn()` with the one named held
// by the calling thread (taken without the interpreter) and returns what it
// returns.  `fn` must make no call of the engine.
PyObject* process_mutexes_py(PyObject* self, PyObject* unused);
PyObject* holding_process_mutex_py(PyObject* self, PyObject* args);
// Asks the host store module, when the host imported it, to tell the engine
// every store registered so far.  False with a Python error set.
bool take_registered_stores();

// The exception raised at once for failures found on the calling thread
// (unreadable arguments and the like).  Derives from ValueError.  Created by
// the module's execution step; interpreter attached.
PyObject* internal_error_type();
bool create_exception_types(PyObject* module);

// Raises the internal-failure exception with the message.  Returns nullptr.
PyObject* raise_internal(const std::string& message);

}  // namespace zelto::bindings
