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
// For the host store module: the store registered under a name was replaced,
// unregistered or changed, so the memo serves nothing it read before.
PyObject* store_changed_py(PyObject* self, PyObject* name);

// The exception raised at once for failures found on the calling thread
// (unreadable arguments and the like).  Derives from ValueError.  Created by
// the module's execution step; interpreter attached.
PyObject* internal_error_type();
bool create_exception_types(PyObject* module);

// Raises the internal-failure exception with the message.  Returns nullptr.
PyObject* raise_internal(const std::string& message);

}  // namespace zelto::bindings
