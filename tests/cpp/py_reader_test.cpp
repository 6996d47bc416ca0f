/*
 * Feeds live Python objects to the binding readers and checks the C++ records or JSON values they
 * produce. Each object comes from a Python expression run by the fixture's eval(), which lets a
 * test mix dicts, tuples, sets, dataclasses and bytes as a caller might. Results are compared
 * field by field, as written JSON text, or by writing a record out and reading it back.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "embedded_python.hpp"
#include "zelto_bindings/py_reader.hpp"
#include "zelto_core/text/format.hpp"

using namespace zelto;

namespace {

// Holds the interpreter for the whole body of a test. SetUp() attaches and TearDown() lets go; the
// locals of the body are destroyed before TearDown() runs, so each py::Ref is released while the
// interpreter is still held.
class PyReader : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ztest::ensure_python();
    }
    void SetUp() override { gil_ = std::make_unique<py::Attach>(); }
    void TearDown() override { gil_.reset(); }

    // The value of a Python expression; `dataclasses` and `collections` are imported.
    py::Ref eval(const char* expr) {
        // A new namespace for each call, so names do not carry over from one expression to the
        // next, and Layer is a different class each time.
        py::Ref globals = py::Ref::steal(PyDict_New());
        // PyEval_GetBuiltins returns a borrowed pointer, and the dict takes its own reference, so
        // there is nothing to release here.
        PyDict_SetItemString(globals.get(), "__builtins__", PyEval_GetBuiltins());
        py::Ref setup = py::Ref::steal(PyRun_String(
            "import dataclasses, collections, collections.abc\n"
            "@dataclasses.dataclass\n"
            "class Layer:\n"
            "    layer_type: str\n"
            "    layer_params: object\n",
            Py_file_input, globals.get(), globals.get()));
        // The function returns a value, which rules out the ASSERT macros. After a failure it
        // carries on and the caller may receive an empty Ref.
        EXPECT_TRUE(setup) << py::fetch_error_text();
        // Py_eval_input yields the value of a single expression, whereas the Py_file_input used
        // for the setup runs statements and yields None.
        py::Ref v = py::Ref::steal(PyRun_String(expr, Py_eval_input, globals.get(), globals.get()));
        EXPECT_TRUE(v) << py::fetch_error_text();
        return v;
    }

    std::unique_ptr<py::Attach> gil_;
};

}  // namespace

TEST_F(PyReader, DefaultsAndValues) {
    // A null pointer stands for a call without keyword arguments and must read the same as an
    // empty dict.
    RenderParams defaults = bindings::read_render_params_from_kwargs(nullptr, "render_py");
    EXPECT_EQ(write_render_params(defaults), write_render_params(RenderParams{}));
    py::Ref empty = eval("{}");
    EXPECT_EQ(write_render_params(bindings::read_render_params_from_kwargs(empty.get(), "render_py")),
              write_render_params(RenderParams{}));

    // Several accepted forms at once: a layer as a dataclass or as a pair, a store's parameters as
    // a list, a view mode as a one-key dict. plot_params comes before plot_type and store_params
    // before store_type, so the reader cannot count on seeing the type first. The unknown keys
    // 'extra' and 'x' must do no harm.
    py::Ref kw = eval(
        "dict(plot_params={'layers': [Layer('PointLayer', {'z': 1, 'a': [1.5, None, True, 'x', float('nan')]}),"
        "                             ('LineLayer', None)]},"
        "     width=7, device_pixel_ratio=2, schema_version=None, cache_enabled=None, wait_for_store_gets='no',"
        "     camera_view=tuple(range(16)), margin_top=0.1, timeout=5, view_mode={'3d': 1},"
        "     stores={'s': {'store_params': ['p'], 'store_type': 'LocalStore', 'x': 1}},"
        "     plot_type='LayeredPlot', extra=[1, 2])");
    RenderParams p = bindings::read_render_params(kw.get(), "render_py");
    EXPECT_EQ(p.width, 7u);
    // Not among the arguments, so this is the default.
    EXPECT_EQ(p.height, 100u);
    EXPECT_EQ(p.device_pixel_ratio, 2.0f);
    EXPECT_FALSE(p.schema_version);
    EXPECT_FALSE(p.cache_enabled);
    // The argument is the string 'no', and any non-empty string is true in Python.
    EXPECT_TRUE(p.wait_for_store_gets);
    ASSERT_TRUE(p.camera_view);
    // The tuple counts from 0 to 15, so each element equals its index and the last one shows that
    // the order was kept.
    EXPECT_EQ((*p.camera_view)[15], 15.0f);
    EXPECT_EQ(p.margin_top, 0.1f);
    EXPECT_EQ(p.timeout, 5u);
    EXPECT_EQ(p.view_mode, ViewMode::ThreeD);
    ASSERT_TRUE(p.stores);
    EXPECT_EQ(p.stores->at("s"), (ZarrStoreInfo{LocalStoreParams{"p"}, std::nullopt}));
    ASSERT_EQ(p.layers().size(), 2u);
    EXPECT_EQ(p.layers()[0].layer_type, "PointLayer");
    // The keys stay in the order they were inserted, z before a. NonFinite::Tokens writes NaN as a
    // bare word, which keeps it apart from the null that None gives.
    EXPECT_EQ(text::to_json(p.layers()[0].layer_params, text::NonFinite::Tokens),
              R"({"z":1,"a":[1.5,null,true,"x",NaN]})");
    EXPECT_EQ(p.layers()[1].layer_type, "LineLayer");
    EXPECT_TRUE(p.layers()[1].layer_params.is_null());
}

TEST_F(PyReader, JsonValues) {
    struct Case {
        const char* expr;
        const char* json;  // JSON text (NaN and infinities as tokens), or the error text
    };
    // The integers sit at the edges: 2**64 - 1 is the largest unsigned 64-bit value, and -2**63 -
    // 1 is one below the smallest signed one. Sets hold a single element, so the expected text
    // does not hang on iteration order. Bytes read as a list of numbers from 0 to 255.
    const Case cases[] = {
        {"[None, True, False, 0, -5, 2**64 - 1, 0.5, 'é']", R"([null,true,false,0,-5,18446744073709551615,0.5,"é"])"},
        {"{'b': 1, 'a': (2,)}", R"({"b":1,"a":[2]})"},
        {"collections.OrderedDict([('y', 1), ('x', 2)])", R"({"y":1,"x":2})"},
        {"Layer('A', b'\\x00\\xff')", R"({"layer_type":"A","layer_params":[0,255]})"},
        {"frozenset([3])", "[3]"},
        // Inside lists NaN and infinities are numbers; elsewhere they read as null.
        {"[float('inf'), -float('inf'), float('nan'), (float('nan'),)]", "[Infinity,-Infinity,NaN,[NaN]]"},
        {"{'a': float('nan'), 'b': {float('inf')}}", R"({"a":null,"b":[Infinity]})"},
        {"range(3)", "[0,1,2]"},
        // An integer beyond 64 bits is kept for the reader of its key.
        {"2**64", "18446744073709551616"},
        {"{'a': [0.5, {'b c': (1, -2**63 - 1)}]}", R"({"a":[0.5,{"b c":[1,-9223372036854775809]}]})"},
        {"[0] * 20 + [2**64]", "[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,18446744073709551616]"},
        {"{'v': {2**70}}", R"({"v":[1180591620717411303424]})"},
        // Failures name where the value lies and, where it helps, what is accepted.
        {"{1: 2}", "dict keys must have type str"},
        {"[1j]", "key `[0]`: unsupported type complex (expected None, bool, int, float, str, bytes, a list, tuple, "
                 "set, mapping or dataclass instance)"},
        {"Layer", "unsupported type type (expected None, bool, int, float, str, bytes, a list, tuple, set, mapping "
                  "or dataclass instance)"},
    };
    // Success and failure end up in the same string, so one comparison serves both kinds of case.
    // For a ReadFailure it is located() that puts the path, such as key `[0]`, in front of the
    // reason.
    for (const auto& c : cases) {
        py::Ref v = eval(c.expr);
        std::string got;
        try {
            got = text::to_json(bindings::to_json_value(v.get()), text::NonFinite::Tokens);
        } catch (const json::ReadFailure& f) {
            got = f.located();
        } catch (const Error& e) {
            got = e.what();
        }
        EXPECT_EQ(got, c.json) << c.expr;
    }
}

TEST_F(PyReader, BrushAndStoreRecords) {
    // The mode is given as a one-key dict, where the key picks the variant and the 5 leaves no
    // trace in the result. Vertices are read by key, so the second may list y first. The object()
    // under an unknown key must not make the read fail.
    py::Ref b = eval(
        "{'brush_mode': {'RangeY': 5}, 'screen_vertices': [{'x': 1, 'y': 2.5}, {'y': 0, 'x': -1}],"
        " 'brush_units_mode_x': 'Data', 'brush_units_mode_y': 'Normalized', 'other': object()}");
    BrushParams brush = bindings::read_brush_params(b.get());
    EXPECT_EQ(brush, (BrushParams{{{1, 2.5f}, {-1, 0}}, UnitsMode::Data, UnitsMode::Normalized, BrushMode::RangeY}));

    // An extension may be a bare name or a one-key dict; both forms appear here, and the list
    // keeps their order.
    py::Ref s = eval(
        "{'store_extensions': [{'ZipAsVirtualZarr': 1}, 'TiffAsVirtualZarr'], 'store_type': 'HttpStore',"
        " 'store_params': {'url': 'u', 'options': {'method': 'GET', 'headers': {'a': 'b'}}}}");
    ZarrStoreInfo info = bindings::read_store_info(s.get());
    EXPECT_EQ(info.store_extensions, (std::vector<ZarrStoreExtension>{ZarrStoreExtension::ZipAsVirtualZarr,
                                                                      ZarrStoreExtension::TiffAsVirtualZarr}));
    const auto& http = std::get<HttpStoreParams>(info.store);
    ASSERT_TRUE(http.options);
    EXPECT_EQ(http.options->method, "GET");
    EXPECT_EQ(http.options->headers->at("a"), "b");
    EXPECT_FALSE(http.options->body);

    // The written form read back gives the same entry.
    const Json written = write_store_info(info);
    py::Ref json_mod = py::Ref::steal(PyImport_ImportModule("json"));
    // The trip through json.loads leaves only plain dicts, lists and strings for the second read.
    // The dumped text is a temporary that lives until the end of this statement, long enough for
    // the call to copy it into a Python string.
    py::Ref parsed = py::Ref::steal(PyObject_CallMethod(json_mod.get(), "loads", "s", written.dump().c_str()));
    ASSERT_TRUE(parsed);
    EXPECT_EQ(bindings::read_store_info(parsed.get()), info);
}
