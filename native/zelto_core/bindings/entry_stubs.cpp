// Entry functions whose bodies are not built yet.
#include "functions.hpp"

namespace zelto::bindings {

namespace {
// Sets the exception and returns the null that tells the interpreter a call failed, so an entry
// function can return this result as it is. The caller must hold the GIL, as for any call that
// sets an exception.
PyObject* not_implemented(const char* name) {
    PyErr_Format(PyExc_NotImplementedError, "%s is not available in this build", name);
    return nullptr;
}
}  // namespace

PyObject* render_py(PyObject*, PyObject*, PyObject*) { return not_implemented("render_py"); }
PyObject* pick_py(PyObject*, PyObject*, PyObject*) { return not_implemented("pick_py"); }
PyObject* brush_py(PyObject*, PyObject*, PyObject*) { return not_implemented("brush_py"); }
PyObject* extent_py(PyObject*, PyObject*, PyObject*) { return not_implemented("extent_py"); }
PyObject* render_to_script_py(PyObject*, PyObject*, PyObject*) { return not_implemented("render_to_script_py"); }

}  // namespace zelto::bindings
