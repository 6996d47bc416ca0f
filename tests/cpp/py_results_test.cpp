/*
 * Converts coordinate, pick, brush and extent results to Python objects and compares their repr()
 * text with literals. Each check goes through repr_of, which starts the interpreter, attaches to
 * it and then calls bindings::to_python, in that order. A Python dict prints its keys in insertion
 * order, so the literals fix the order of the fields as well as their names and value types.
 */
#include <gtest/gtest.h>

#include "embedded_python.hpp"
#include "zelto_bindings/py_results.hpp"

using namespace zelto;

namespace {

// repr() of a converted result; the interpreter is embedded for these tests.
template <class T>
std::string repr_of(const T& v) {
    ztest::ensure_python();
    py::Attach gil;
    py::Ref o = py::Ref::steal(bindings::to_python(v));
    EXPECT_TRUE(o);
    // A null object means that the conversion raised. Returning the Python error text puts the
    // cause into the caller's failed comparison.
    if (!o) return py::fetch_error_text();
    py::Ref r = py::Ref::steal(PyObject_Repr(o.get()));
    std::string out;
    EXPECT_TRUE(r && py::utf8_of(r.get(), out));
    return out;
}

}  // namespace

TEST(PyResults, RecordsBecomeDictsInFieldOrder) {
    EXPECT_EQ(repr_of(DataCoord{DataCoordTwoD{1.5f, 2.0f}}), "{'TwoD': {'x': 1.5, 'y': 2.0}}");
    // A Python float is a double, so 0.1f is widened and prints as 0.10000000149011612 rather than
    // 0.1.
    EXPECT_EQ(repr_of(DataCoord{DataCoordThreeD{1, 2, 0.1f}}),
              "{'ThreeD': {'x': 1.0, 'y': 2.0, 'z': 0.10000000149011612}}");

    PickResult pick;
    pick.data_coord = DataCoordTwoD{1.5f, 2.0f};
    pick.screen_coord = {3, 4};
    pick.layer_results.push_back({"points", {{"index", "7"}}});
    EXPECT_EQ(repr_of(pick),
              "{'data_coord': {'TwoD': {'x': 1.5, 'y': 2.0}}, 'screen_coord': {'x': 3.0, 'y': 4.0}, "
              "'layer_results': [{'layer_id': 'points', 'info': {'index': '7'}}]}");
    pick.data_coord.reset();
    pick.layer_results.clear();
    EXPECT_EQ(repr_of(pick), "{'data_coord': None, 'screen_coord': {'x': 3.0, 'y': 4.0}, 'layer_results': []}");

    BrushResult brush;
    brush.layer_results.push_back({"bars", {{"n", "2"}}, {{"x", {"a", "b"}}}});
    EXPECT_EQ(repr_of(brush),
              "{'layer_results': [{'layer_id': 'bars', 'info': {'n': '2'}, 'element_info': {'x': ['a', 'b']}}]}");

    ExtentResult extent;
    extent.layer_results.push_back({"a", {0, 1}, {-2, 3.5f}, std::nullopt});
    extent.layer_results.push_back({"b", {0, 0}, {0, 0}, Range{1, 2}});
    EXPECT_EQ(repr_of(extent),
              "{'layer_results': [{'layer_id': 'a', 'x': (0.0, 1.0), 'y': (-2.0, 3.5), 'z': None}, "
              "{'layer_id': 'b', 'x': (0.0, 0.0), 'y': (0.0, 0.0), 'z': (1.0, 2.0)}]}");
}
