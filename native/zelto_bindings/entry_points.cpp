// The entry functions: argument checks and reading of the plot description
// and the query arguments on the calling thread, then the hand-off of the work
// to the run time.
#include <array>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zelto_bindings/functions.hpp"
#include "zelto_core/render.hpp"
#include "zelto_core/render_script.hpp"
#include "zelto_core/text_glyphs.hpp"
#include "zelto_bindings/async_bridge.hpp"
#include "zelto_bindings/py_reader.hpp"
#include "zelto_bindings/py_results.hpp"

namespace zelto::bindings {

namespace {

using py::Ref;

// Binds the positional and keyword arguments of `fname` to the required
// parameters `names` (by position or by keyword) and collects every other
// keyword into `rest` (left empty when there are none).  False with TypeError
// set on a wrong call.
bool bind_arguments(const char* fname, PyObject* args, PyObject* kwargs, std::span<const char* const> names,
                    std::span<PyObject*> out, Ref& rest) {
    // The pointers written to `out` are borrowed: the caller's `args` and `kwargs` keep the
    // objects alive, so they are usable only while the entry function runs.
    const Py_ssize_t nargs = args ? PyTuple_GET_SIZE(args) : 0;
    const auto nparams = static_cast<Py_ssize_t>(names.size());
    // Functions without required parameters pass an empty `names`, so one positional argument is
    // already too many: render_py(5) gives "render_py() takes 0 positional arguments but 1 was
    // given".
    if (nargs > nparams) {
        PyErr_Format(PyExc_TypeError, "%s() takes %zd positional argument%s but %zd %s given", fname, nparams,
                     nparams == 1 ? "" : "s", nargs, nargs == 1 ? "was" : "were");
        return false;
    }
    // A null slot means "not bound yet"; the duplicate check and the search for missing arguments
    // below both rely on it.
    for (Py_ssize_t i = 0; i < nparams; ++i) out[static_cast<std::size_t>(i)] = i < nargs ? PyTuple_GET_ITEM(args, i) : nullptr;
    if (kwargs && PyDict_GET_SIZE(kwargs) > 0) {
        // Bound names are deleted from a copy, so the caller's dictionary stays as it was.
        Ref copy = Ref::steal(PyDict_Copy(kwargs));
        if (!copy) return false;
        for (std::size_t i = 0; i < names.size(); ++i) {
            PyObject* v = PyDict_GetItemString(copy.get(), names[i]);  // borrowed
            if (!v) continue;
            // The slot was already filled by position, as in pick_py(1, 2, screen_x=3).
            if (out[i]) {
                PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", fname, names[i]);
                return false;
            }
            out[i] = v;
        }
        // Keep the bound values alive through `kwargs`, then drop them from the rest.
        for (std::size_t i = 0; i < names.size(); ++i) {
            // Deleting an absent key would set KeyError, so the name is first looked up in the
            // untouched `kwargs`.
            if (PyDict_GetItemString(kwargs, names[i]) && PyDict_DelItemString(copy.get(), names[i]) < 0) return false;
        }
        // With nothing left over, `rest` stays a null reference and not an empty dictionary; code
        // that uses it has to allow for that.
        if (PyDict_GET_SIZE(copy.get()) > 0) rest = std::move(copy);
    }
    // All missing names are gathered before the error is raised: pick_py() reports 2 missing
    // arguments, 'screen_x' and 'screen_y'.
    std::string missing;
    int nmissing = 0;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (out[i]) continue;
        if (nmissing++) missing += " and ";
        missing += "'" + std::string(names[i]) + "'";
    }
    if (nmissing) {
        PyErr_Format(PyExc_TypeError, "%s() missing %d required positional argument%s: %s", fname, nmissing,
                     nmissing == 1 ? "" : "s", missing.c_str());
        return false;
    }
    return true;
}

// The keyword that render_to_script_py reads besides the plot description.
constexpr std::array<std::string_view, 1> kScriptKeywords = {"code_format"};

// Reads the plot description of a call of `function`, whose own keywords
// besides it are `own_keywords`; false with InternalError set on failure.
bool read_params(PyObject* kwargs, RenderParams& out, const char* function,
                 std::span<const std::string_view> own_keywords = {}) {
    // Only Error is translated here. Other C++ exceptions, such as std::bad_alloc, pass through to
    // the guard_call around the entry function.
    try {
        out = read_render_params_from_kwargs(kwargs, function, own_keywords);
        return true;
    } catch (const Error& e) {
        raise_internal(e.message());
        return false;
    }
}

// A screen coordinate as a 32-bit float; false with TypeError naming the
// parameter otherwise.
bool screen_coordinate(PyObject* o, const char* name, float& out) {
    // PyFloat_AsDouble returns -1.0 on failure, but -1.0 is also a valid coordinate, so only a
    // pending Python error tells the two apart.
    const double d = PyFloat_AsDouble(o);
    if (d == -1.0 && PyErr_Occurred()) {
        // A MemoryError stays set as it is, so that lack of memory is not reported as an argument
        // of the wrong type.
        if (PyErr_ExceptionMatches(PyExc_MemoryError)) return false;
        std::string text = py::fetch_error_text();
        // Drops everything up to the first ": ", so "TypeError: must be real number" becomes "must
        // be real number" before the parameter's name is put in front.
        if (auto colon = text.find(": "); colon != std::string::npos) text = text.substr(colon + 2);
        PyErr_Format(PyExc_TypeError, "argument '%s': %s", name, text.c_str());
        return false;
    }
    out = json::to_f32(d);
    return true;
}

// The parameters are taken by value because the coroutine frame must own them across suspensions,
// when the entry function has long returned. The result sits behind a shared_ptr, so copying the
// std::function copies a pointer and not the image. The bytes object is built in the converter,
// since only there is the interpreter attached; it copies the data, so both exist for a moment.
Task<Converter> render_work(RenderParams params, render::StoreHandles stores, TaskLocalsPtr locals) {
    auto out = std::make_shared<Bytes>(co_await render::render(std::move(params), std::move(stores), std::move(locals)));
    co_return Converter([out]() -> PyObject* {
        return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(out->data()), static_cast<Py_ssize_t>(out->size()));
    });
}

// Follows render_work: the coroutine body makes no Python objects, and to_python runs only inside
// the converter, which keeps `r` alive until it is destroyed.
Task<Converter> pick_work(RenderParams params, render::StoreHandles stores, TaskLocalsPtr locals, float x, float y) {
    auto r = std::make_shared<PickResult>(
        co_await picking::pick(std::move(params), std::move(stores), std::move(locals), x, y));
    co_return Converter([r]() -> PyObject* { return to_python(*r); });
}

Task<Converter> brush_work(RenderParams params, render::StoreHandles stores, TaskLocalsPtr locals, BrushParams b) {
    auto r = std::make_shared<BrushResult>(
        co_await brushing::brush(std::move(params), std::move(stores), std::move(locals), std::move(b)));
    co_return Converter([r]() -> PyObject* { return to_python(*r); });
}

Task<Converter> extent_work(RenderParams params, render::StoreHandles stores, TaskLocalsPtr locals) {
    auto r = std::make_shared<ExtentResult>(co_await extent::extent(std::move(params), std::move(stores), std::move(locals)));
    co_return Converter([r]() -> PyObject* { return to_python(*r); });
}

// The store names a call takes as it begins: those of its `stores` map, and
// the fonts store's.
std::vector<std::string> named_stores(const RenderParams& params) {
    // The fonts store is named even when the description has no `stores`. Duplicates are not
    // removed: a map that itself contains the fonts name yields it twice.
    std::vector<std::string> names{std::string(fonts::kStoreName)};
    if (params.stores)
        for (const auto& entry : *params.stores) names.push_back(entry.first);
    return names;
}

}  // namespace

static PyObject* render_py_body(PyObject* args, PyObject* kwargs) {
    Ref rest;
    if (!bind_arguments("render_py", args, kwargs, {}, {}, rest)) return nullptr;
    RenderParams params;
    if (!read_params(rest.get(), params, "render_py")) return nullptr;
    // The handles and the store names are derived while `params` is still whole, since the
    // lambda's capture moves it away. The names need a local of their own: the order in which call
    // arguments are evaluated is unspecified, so computing them inside the spawn_call call could
    // read a moved-from `params`.
    auto stores = stores_from_params(params);
    const std::vector<std::string> store_names = named_stores(params);
    // The lambda is mutable so that it can move its captures into the coroutine. It can therefore
    // serve one call only; run_call invokes it once. It is a plain function returning a named
    // coroutine's task, so no coroutine frame refers to captures of a lambda that may be gone.
    return spawn_call([params = std::move(params), stores = std::move(stores)](TaskLocalsPtr locals) mutable {
        return render_work(std::move(params), std::move(stores), std::move(locals));
    }, store_names);
}

static PyObject* pick_py_body(PyObject* args, PyObject* kwargs) {
    static constexpr std::array<const char*, 2> names = {"screen_x", "screen_y"};
    std::array<PyObject*, 2> values{};
    Ref rest;
    if (!bind_arguments("pick_py", args, kwargs, names, values, rest)) return nullptr;
    float screen_x = 0, screen_y = 0;
    // Coordinates are converted before the description is read, so a bad coordinate raises its
    // TypeError even when the description is faulty too.
    if (!screen_coordinate(values[0], "screen_x", screen_x)) return nullptr;
    if (!screen_coordinate(values[1], "screen_y", screen_y)) return nullptr;
    RenderParams params;
    if (!read_params(rest.get(), params, "pick_py")) return nullptr;
    auto stores = stores_from_params(params);
    const std::vector<std::string> store_names = named_stores(params);
    return spawn_call(
        [params = std::move(params), stores = std::move(stores), screen_x, screen_y](TaskLocalsPtr locals) mutable {
            return pick_work(std::move(params), std::move(stores), std::move(locals), screen_x, screen_y);
        },
        store_names);
}

static PyObject* brush_py_body(PyObject* args, PyObject* kwargs) {
    static constexpr std::array<const char*, 1> names = {"brush_params"};
    std::array<PyObject*, 1> values{};
    Ref rest;
    if (!bind_arguments("brush_py", args, kwargs, names, values, rest)) return nullptr;
    RenderParams params;
    if (!read_params(rest.get(), params, "brush_py")) return nullptr;
    BrushParams brush;
    try {
        // The brush is read here, on the calling thread with the interpreter attached, because the
        // worker gets plain C++ values only. It comes after the description, whose errors are thus
        // reported first.
        brush = read_brush_params(values[0]);
    } catch (const Error& e) {
        return raise_internal(e.message());
    }
    auto stores = stores_from_params(params);
    const std::vector<std::string> store_names = named_stores(params);
    return spawn_call(
        [params = std::move(params), stores = std::move(stores), brush = std::move(brush)](TaskLocalsPtr locals) mutable {
            return brush_work(std::move(params), std::move(stores), std::move(locals), std::move(brush));
        },
        store_names);
}

static PyObject* extent_py_body(PyObject* args, PyObject* kwargs) {
    Ref rest;
    if (!bind_arguments("extent_py", args, kwargs, {}, {}, rest)) return nullptr;
    RenderParams params;
    if (!read_params(rest.get(), params, "extent_py")) return nullptr;
    auto stores = stores_from_params(params);
    const std::vector<std::string> store_names = named_stores(params);
    return spawn_call([params = std::move(params), stores = std::move(stores)](TaskLocalsPtr locals) mutable {
        return extent_work(std::move(params), std::move(stores), std::move(locals));
    }, store_names);
}

namespace {

// The `code_format` keyword: a format name, or a one-key mapping whose key is
// the name.  Throws Error with the reading's text otherwise (raised as
// InternalError, as for every argument that cannot be read).
CodeFormat read_code_format(PyObject* o) {
    static constexpr auto decl = json_enum(json::tag<CodeFormat>{});
    // Turns the pending Python error into a C++ exception. Call it only with an error set; the
    // code after each call relies on it not returning. MemoryError takes its own path, so it is
    // not flattened into an Error text.
    auto python_failure = [] {
        if (PyErr_ExceptionMatches(PyExc_MemoryError)) py::throw_error();
        std::string text = py::fetch_error_text();
        throw Error(text.empty() ? "unknown Python error" : text);
    };
    std::string name;
    if (PyUnicode_Check(o)) {
        if (!py::utf8_of(o, name)) python_failure();
    } else {
        // The exact check for dict comes first and spares the import. If the import or the
        // isinstance test fails, the lambda yields false with a Python error pending, which the
        // PyErr_Occurred test must pick up before the "expected either" error is thrown.
        const bool mapping = PyDict_Check(o) || [&] {
            Ref mod = Ref::steal(PyImport_ImportModule("collections.abc"));
            Ref cls = mod ? Ref::steal(PyObject_GetAttrString(mod.get(), "Mapping")) : Ref();
            return cls && PyObject_IsInstance(o, cls.get()) == 1;
        }();
        if (PyErr_Occurred()) python_failure();
        if (!mapping) throw Error("expected either a str or dict for enum");
        const Py_ssize_t n = PyObject_Length(o);
        if (n < 0) python_failure();
        // Only the key counts: the value stored under it is never looked at. An empty mapping
        // fails here just as one with two keys does.
        if (n != 1) throw Error("expected tagged enum dict to have exactly 1 key");
        Ref keys = Ref::steal(PyMapping_Keys(o));
        Ref key = keys ? Ref::steal(PySequence_GetItem(keys.get(), 0)) : Ref();
        if (!key) python_failure();
        if (!PyUnicode_Check(key.get())) throw Error("dict keys must have type str");
        if (!py::utf8_of(key.get(), name)) python_failure();
    }
    // The index found in `names` selects from `values`, so both arrays must list the formats in
    // the same order.
    return decl.values[json::detail::variant_index(name, decl.names)];
}

}  // namespace

// Unlike the other entry functions this one does not go through spawn_call: it works on the
// calling thread, needs no running event loop and returns the string itself, not a future.
static PyObject* render_to_script_py_body(PyObject* args, PyObject* kwargs) {
    Ref rest;
    if (!bind_arguments("render_to_script_py", args, kwargs, {}, {}, rest)) return nullptr;
    // `code_format` is not given to bind_arguments as a required name, so its absence is reported
    // as InternalError, not TypeError. `rest` is null when the call had no keywords at all.
    PyObject* code_format = rest ? PyDict_GetItemString(rest.get(), "code_format") : nullptr;  // borrowed
    if (!code_format) return raise_internal("Missing required 'code_format' keyword argument");
    CodeFormat format{};
    try {
        format = read_code_format(code_format);
    } catch (const Error& e) {
        return raise_internal(e.message());
    }
    RenderParams params;
    // `code_format` is still in `rest`, so it is passed as one of the function's own keywords to
    // set it apart from the plot description.
    if (!read_params(rest.get(), params, "render_to_script_py", kScriptKeywords)) return nullptr;
    std::string script;
    try {
        script = render_script::render_to_script_aux(params, format);
    } catch (const Error& e) {
        return raise_internal(e.message());
    }
    // Decodes the script as UTF-8; invalid bytes would give nullptr with a Python error set.
    return PyUnicode_FromStringAndSize(script.data(), static_cast<Py_ssize_t>(script.size()));
}


// The entry functions proper: any C++ exception of their bodies (say
// std::bad_alloc while a huge description is read) becomes a Python exception
// here instead of unwinding into the interpreter.
PyObject* render_py(PyObject*, PyObject* args, PyObject* kwargs) {
    // Capturing by reference is fine, as guard_call runs the body before it returns. It covers the
    // calling thread's part only: exceptions of the spawned work are caught in run_call and reach
    // the caller through the future.
    return guard_call([&] { return render_py_body(args, kwargs); });
}
PyObject* pick_py(PyObject*, PyObject* args, PyObject* kwargs) {
    return guard_call([&] { return pick_py_body(args, kwargs); });
}
PyObject* brush_py(PyObject*, PyObject* args, PyObject* kwargs) {
    return guard_call([&] { return brush_py_body(args, kwargs); });
}
PyObject* extent_py(PyObject*, PyObject* args, PyObject* kwargs) {
    return guard_call([&] { return extent_py_body(args, kwargs); });
}
// Here the guard covers the whole job, script generation included, because none of it is handed to
// a worker.
PyObject* render_to_script_py(PyObject*, PyObject* args, PyObject* kwargs) {
    return guard_call([&] { return render_to_script_py_body(args, kwargs); });
}

}  // namespace zelto::bindings
