/*
 * Turns Python objects and the pending exception into C++ strings. fetch_error_text builds on
 * str_of and str_of on utf8_of, and these three need the GIL.
 */
#include "py.hpp"

namespace zelto::py {

bool interpreter_alive() { return Py_IsInitialized() && !Py_IsFinalizing(); }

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

// On failure `out` is untouched and the Python exception stays set; str_of clears it, other
// callers must deal with it.
bool utf8_of(PyObject* o, std::string& out) {
    Py_ssize_t n = 0;
    const char* c = PyUnicode_AsUTF8AndSize(o, &n);
    if (!c) return false;
    out.assign(c, static_cast<std::size_t>(n));
    return true;
}

std::string fetch_error_text() {
#if PY_VERSION_HEX >= 0x030C0000
    PyObject* exc = PyErr_GetRaisedException();
#else
    PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    Py_XDECREF(type);
    Py_XDECREF(tb);
    PyObject* exc = value;
#endif
    if (!exc) return {};
    Ref e = Ref::steal(exc);
    std::string name = Py_TYPE(exc)->tp_name;
    // Keeps what follows the last dot, so "a.b.Error" becomes "Error".
    if (auto dot = name.rfind('.'); dot != std::string::npos) name = name.substr(dot + 1);
    std::string msg = str_of(exc);
    return msg.empty() ? name : name + ": " + msg;
}

}  // namespace zelto::py
