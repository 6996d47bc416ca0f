/*
 * Turns finished query results into plain Python dicts, lists, tuples, strings and floats. The
 * conversion runs from the outside in: a pick, brush or extent result builds its list through
 * list_of, which calls the to_python overload of the element type, and each record fills its dict
 * through put. Texts held by the records go through str, so map keys are repaired to valid UTF-8
 * as well as values. New objects stay in a Ref until the function succeeds and releases its own;
 * the first failing call returns nullptr and leaves its Python error set for the caller.
 */
#include "zelto_bindings/py_results.hpp"

#include <string>
#include <vector>

#include "zelto_core/text/format.hpp"

namespace zelto::bindings {

namespace {

using py::Ref;

// The text with every byte that starts no valid UTF-8 sequence replaced by
// U+FFFD, read as the SVG writer reads it.
std::string valid_utf8(const std::string& s) {
    // Pure ASCII text is returned unchanged without decoding; otherwise decoding starts at the
    // first byte of 0x80 or above.
    std::size_t i = 0;
    while (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80) ++i;
    if (i == s.size()) return s;
    std::string out = s.substr(0, i);
    // A replaced byte grows from one byte to three, so the 8 spare bytes cover four replacements
    // before the string must grow.
    out.reserve(s.size() + 8);
    while (i < s.size()) {
        const std::size_t start = i;
        const char32_t cp = text::next_code_point(s, i);
        // U+FFFD decoded from a single byte marks a bad byte. One that really stands in the text
        // takes three bytes (EF BF BD) and is copied like any other character.
        if (cp == 0xFFFD && i == start + 1) text::append_utf8(out, cp);
        else out.append(s, start, i - start);
    }
    return out;
}

// Texts read from stores may hold bytes that are not UTF-8: they reach Python
// as U+FFFD, as they reach an SVG.
PyObject* str(const std::string& s) {
    const std::string t = valid_utf8(s);
    // The explicit size keeps zero bytes inside the text, where a C string would end.
    return PyUnicode_FromStringAndSize(t.data(), static_cast<Py_ssize_t>(t.size()));
}

// Sets d[key] = value, stealing value.  False on failure.
bool put(PyObject* d, const char* key, PyObject* value) {
    // Owned before any check, so the value is released on failure too. A null value means that its
    // builder failed with the error set, which lets callers nest the builder inside the call.
    Ref v = Ref::steal(value);
    if (!v) return false;
    return PyDict_SetItemString(d, key, v.get()) == 0;
}

PyObject* info_dict(const InfoMap& m) {
    Ref d = Ref::steal(PyDict_New());
    if (!d) return nullptr;
    for (const auto& [k, v] : m) {
        Ref key = Ref::steal(str(k));
        Ref val = Ref::steal(str(v));
        if (!key || !val || PyDict_SetItem(d.get(), key.get(), val.get()) < 0) return nullptr;
    }
    return d.release();
}

PyObject* str_list(const std::vector<std::string>& items) {
    // The slots start out null, and a list with unset slots can be destroyed, so an early return
    // is fine. PyList_SET_ITEM steals the item, hence no Ref around it.
    Ref l = Ref::steal(PyList_New(static_cast<Py_ssize_t>(items.size())));
    if (!l) return nullptr;
    for (std::size_t i = 0; i < items.size(); ++i) {
        PyObject* s = str(items[i]);
        if (!s) return nullptr;
        PyList_SET_ITEM(l.get(), static_cast<Py_ssize_t>(i), s);
    }
    return l.release();
}

PyObject* range_tuple(const Range& r) { return Py_BuildValue("(dd)", double(r.first), double(r.second)); }

template <class T>
PyObject* list_of(const std::vector<T>& items) {
    Ref l = Ref::steal(PyList_New(static_cast<Py_ssize_t>(items.size())));
    if (!l) return nullptr;
    for (std::size_t i = 0; i < items.size(); ++i) {
        PyObject* o = to_python(items[i]);
        if (!o) return nullptr;
        PyList_SET_ITEM(l.get(), static_cast<Py_ssize_t>(i), o);
    }
    return l.release();
}

// Widening float to double is exact, so 0.1f shows in Python as 0.10000000149011612.
PyObject* xy(float x, float y) {
    Ref d = Ref::steal(PyDict_New());
    if (!d || !put(d.get(), "x", PyFloat_FromDouble(x)) || !put(d.get(), "y", PyFloat_FromDouble(y))) return nullptr;
    return d.release();
}

}  // namespace

PyObject* to_python(const DataCoord& c) {
    Ref fields;
    if (const auto* t = std::get_if<DataCoordTwoD>(&c)) {
        fields = Ref::steal(xy(t->x, t->y));
    } else {
        const auto& t3 = std::get<DataCoordThreeD>(c);
        fields = Ref::steal(xy(t3.x, t3.y));
        // A failed xy skips this step and is caught by the check below.
        if (fields && !put(fields.get(), "z", PyFloat_FromDouble(t3.z))) return nullptr;
    }
    if (!fields) return nullptr;
    Ref d = Ref::steal(PyDict_New());
    if (!d || PyDict_SetItemString(d.get(), variant_name(c), fields.get()) < 0) return nullptr;
    return d.release();
}

PyObject* to_python(const LayerPickingResult& r) {
    Ref d = Ref::steal(PyDict_New());
    if (!d || !put(d.get(), "layer_id", str(r.layer_id)) || !put(d.get(), "info", info_dict(r.info))) return nullptr;
    return d.release();
}

PyObject* to_python(const LayerBrushingResult& r) {
    Ref d = Ref::steal(PyDict_New());
    if (!d || !put(d.get(), "layer_id", str(r.layer_id)) || !put(d.get(), "info", info_dict(r.info))) return nullptr;
    // Filled completely before it is attached to the result. PyDict_SetItemString takes a
    // reference of its own, unlike put, so e keeps and drops its own here.
    Ref e = Ref::steal(PyDict_New());
    if (!e) return nullptr;
    for (const auto& [k, v] : r.element_info) {
        Ref key = Ref::steal(str(k));
        Ref val = Ref::steal(str_list(v));
        if (!key || !val || PyDict_SetItem(e.get(), key.get(), val.get()) < 0) return nullptr;
    }
    if (PyDict_SetItemString(d.get(), "element_info", e.get()) < 0) return nullptr;
    return d.release();
}

PyObject* to_python(const LayerExtentResult& r) {
    Ref d = Ref::steal(PyDict_New());
    // The chain stops at the first failure, so no further Python call runs with an error pending.
    // put steals its value, so None needs a new reference.
    if (!d || !put(d.get(), "layer_id", str(r.layer_id)) || !put(d.get(), "x", range_tuple(r.x)) ||
        !put(d.get(), "y", range_tuple(r.y)) || !put(d.get(), "z", r.z ? range_tuple(*r.z) : Py_NewRef(Py_None)))
        return nullptr;
    return d.release();
}

PyObject* to_python(const PickResult& r) {
    Ref d = Ref::steal(PyDict_New());
    if (!d) return nullptr;
    if (!put(d.get(), "data_coord", r.data_coord ? to_python(*r.data_coord) : Py_NewRef(Py_None)) ||
        !put(d.get(), "screen_coord", xy(r.screen_coord.x, r.screen_coord.y)) ||
        !put(d.get(), "layer_results", list_of(r.layer_results)))
        return nullptr;
    return d.release();
}

PyObject* to_python(const BrushResult& r) {
    Ref d = Ref::steal(PyDict_New());
    if (!d || !put(d.get(), "layer_results", list_of(r.layer_results))) return nullptr;
    return d.release();
}

PyObject* to_python(const ExtentResult& r) {
    Ref d = Ref::steal(PyDict_New());
    if (!d || !put(d.get(), "layer_results", list_of(r.layer_results))) return nullptr;
    return d.release();
}

}  // namespace zelto::bindings
