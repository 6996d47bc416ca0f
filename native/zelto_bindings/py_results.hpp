// Python objects of the query results: a record becomes a dict keyed by its
// field names in declaration order, a (min, max) pair a tuple of two floats, an
// absent value None, a data coordinate {"TwoD": {"x": .., "y": ..}}.
// Interpreter attached.  Each returns a new reference, or nullptr with the
// Python error set.
#pragma once

#include "zelto_core/render_types.hpp"
#include "zelto_bindings/py.hpp"

namespace zelto::bindings {

PyObject* to_python(const DataCoord& c);
PyObject* to_python(const LayerPickingResult& r);
PyObject* to_python(const LayerBrushingResult& r);
PyObject* to_python(const LayerExtentResult& r);
PyObject* to_python(const PickResult& r);
PyObject* to_python(const BrushResult& r);
PyObject* to_python(const ExtentResult& r);

}  // namespace zelto::bindings
