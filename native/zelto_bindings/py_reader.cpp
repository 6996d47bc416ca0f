#include "zelto_bindings/py_reader.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <optional>
#include <type_traits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <sys/mman.h>

#include "zelto_core/async.hpp"
#include "zelto_core/shares.hpp"
#include "zelto_core/flat_array.hpp"
#include "zelto_core/json_parse.hpp"
#include "zelto_core/log.hpp"
#include "zelto_core/registry.hpp"
#include "zelto_core/text/format.hpp"

namespace zelto::bindings {

using py::Ref;

namespace {

// A reader failure: it gathers the key path of the value on its way out
// (json::ReadFailure), and the reader of the whole description puts the
// path into the message.
[[noreturn]] void fail(const std::string& text, std::string note = {}) {
    throw json::ReadFailure(text, std::move(note));
}

// Turns the pending Python error into a reader failure; a MemoryError keeps
// its class (a call that failed for memory raises MemoryError, whatever step
// it was at).
[[noreturn]] void fail_python(std::string note = {}) {
    if (PyErr_ExceptionMatches(PyExc_MemoryError)) py::throw_error();
    std::string text = py::fetch_error_text();
    if (text.empty()) text = "unknown Python error";
    fail(text, std::move(note));
}

Ref check(PyObject* o) {
    if (!o) fail_python();
    return Ref::steal(o);
}

std::string type_name(PyObject* o) {
    Ref q = Ref::steal(PyType_GetQualName(Py_TYPE(o)));
    std::string out;
    if (!q || !py::utf8_of(q.get(), out)) {
        PyErr_Clear();
        return Py_TYPE(o)->tp_name;
    }
    return out;
}

[[noreturn]] void unexpected_type(PyObject* o, std::string_view kind) {
    if (o == Py_None) fail("unexpected type: 'None' is not an instance of '" + std::string(kind) + "'");
    fail("unexpected type: '" + type_name(o) + "' object is not an instance of '" + std::string(kind) + "'");
}

bool isinstance_abc(PyObject* o, const char* abc_name) {
    Ref mod = check(PyImport_ImportModule("collections.abc"));
    Ref cls = check(PyObject_GetAttrString(mod.get(), abc_name));
    int r = PyObject_IsInstance(o, cls.get());
    if (r < 0) fail_python();
    return r == 1;
}

bool is_mapping(PyObject* o) { return PyDict_Check(o) || isinstance_abc(o, "Mapping"); }
bool is_set(PyObject* o) { return PyAnySet_Check(o); }
bool is_sequence(PyObject* o) { return PyList_Check(o) || PyTuple_Check(o) || isinstance_abc(o, "Sequence"); }

bool is_dataclass_instance(PyObject* o) {
    if (PyType_Check(o)) return false;
    return PyObject_HasAttrString(reinterpret_cast<PyObject*>(Py_TYPE(o)), "__dataclass_fields__") == 1;
}

std::string utf8(PyObject* s) {
    std::string out;
    if (!py::utf8_of(s, out)) fail_python();
    return out;
}

// Calls fn(key, value) for every entry of a mapping (keys must be str) or for
// every field of a dataclass instance, in order.  `kind` names what was
// expected when the object is neither.
template <class F>
void for_each_entry(PyObject* o, F&& fn) {
    if (is_dataclass_instance(o)) {
        Ref mod = check(PyImport_ImportModule("dataclasses"));
        Ref fields = check(PyObject_CallMethod(mod.get(), "fields", "O", o));
        Ref seq = check(PySequence_Fast(fields.get(), "dataclass fields"));
        const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.get());
        for (Py_ssize_t i = 0; i < n; ++i) {
            Ref name = check(PyObject_GetAttrString(PySequence_Fast_GET_ITEM(seq.get(), i), "name"));
            if (!PyUnicode_Check(name.get())) fail("dict keys must have type str");
            Ref value = check(PyObject_GetAttr(o, name.get()));
            fn(utf8(name.get()), value.get());
        }
        return;
    }
    if (!is_mapping(o)) unexpected_type(o, "Mapping");
    Ref keys = check(PyMapping_Keys(o));
    Ref seq = check(PySequence_Fast(keys.get(), "mapping keys"));
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.get());
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* key = PySequence_Fast_GET_ITEM(seq.get(), i);
        if (!PyUnicode_Check(key)) fail("dict keys must have type str");
        Ref value = check(PyObject_GetItem(o, key));
        fn(utf8(key), value.get());
    }
}

// Calls fn(item) for every item of a sequence or set.
template <class F>
void for_each_item(PyObject* o, F&& fn) {
    if (!is_sequence(o) && !is_set(o)) unexpected_type(o, "Sequence");
    Ref it = check(PyObject_GetIter(o));
    while (true) {
        PyObject* item = PyIter_Next(it.get());
        if (!item) {
            if (PyErr_Occurred()) fail_python();
            break;
        }
        Ref owned = Ref::steal(item);
        fn(owned.get());
    }
}

std::string read_str(PyObject* o) {
    if (!PyUnicode_Check(o)) unexpected_type(o, "str");
    return utf8(o);
}

// The text of a Python int for a message; a long one by its length.
std::string int_text(PyObject* i) {
    Ref s = Ref::steal(PyObject_Str(i));
    std::string out;
    if (!s || !py::utf8_of(s.get(), out)) {
        PyErr_Clear();
        return "an integer";
    }
    if (out.size() > 40) return "an integer of " + std::to_string(out.size()) + " digits";
    return out;
}

constexpr std::string_view kOutOfRange = "out of range integral type conversion attempted";

constexpr std::string_view kU32Form = "an int from 0 to 4294967295";

// A u32 key (`width`, `height`, `timeout`): an int from 0 to 4,294,967,295
// (a float is refused, 64.0 too).
std::uint32_t read_u32(PyObject* o) {
    PyObject* index = PyNumber_Index(o);
    if (!index) fail_python("expected " + std::string(kU32Form));
    Ref i = Ref::steal(index);
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(i.get(), &overflow);
    if (v == -1 && PyErr_Occurred()) fail_python();
    if (overflow != 0 || v < 0 || v > 0xFFFFFFFFLL)
        fail(std::string(kOutOfRange), int_text(i.get()) + " is not " + std::string(kU32Form));
    return static_cast<std::uint32_t>(v);
}

float read_f32(PyObject* o) {
    // Integers that fit 64 bits go to f32 in one rounding (not through f64).
    if (PyLong_Check(o)) {
        int overflow = 0;
        const long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
        if (v == -1 && PyErr_Occurred()) fail_python();
        if (overflow == 0) return static_cast<float>(v);
        if (overflow > 0) {
            const unsigned long long u = PyLong_AsUnsignedLongLong(o);
            if (!(u == static_cast<unsigned long long>(-1) && PyErr_Occurred())) return static_cast<float>(u);
            PyErr_Clear();
        }
    }
    const double d = PyFloat_AsDouble(o);
    if (d == -1.0 && PyErr_Occurred()) fail_python("expected a float or an int");
    return json::to_f32(d);
}

// The plot description's own numbers follow the rule of single numbers in
// layer parameters, under which NaN and the infinities read as null: such a
// number reads as absent, and so does null where the key has a default.  The
// JSON form of a description writes every such number as null, so the two
// read back alike.
std::optional<float> read_finite_f32(PyObject* o) {
    if (o == Py_None) return std::nullopt;
    const float v = read_f32(o);
    if (!std::isfinite(v)) return std::nullopt;
    return v;
}

bool read_bool(PyObject* o) {
    const int r = PyObject_IsTrue(o);
    if (r < 0) fail_python();
    return r == 1;
}

// An enumeration value: the variant's name, or a mapping with exactly one key,
// the name, whose value is ignored.
template <class E>
E read_enum(PyObject* o) {
    static constexpr auto decl = json_enum(json::tag<E>{});
    std::string name;
    if (PyUnicode_Check(o)) {
        name = utf8(o);
    } else if (is_mapping(o)) {
        const Py_ssize_t n = PyObject_Length(o);
        if (n < 0) fail_python();
        if (n != 1) fail("expected tagged enum dict to have exactly 1 key");
        Ref keys = check(PyMapping_Keys(o));
        Ref key = check(PySequence_GetItem(keys.get(), 0));
        if (!PyUnicode_Check(key.get())) fail("dict keys must have type str");
        name = utf8(key.get());
    } else {
        fail("expected either a str or dict for enum");
    }
    return decl.values[json::detail::variant_index(name, decl.names)];
}

template <class T, class F>
std::optional<T> read_optional(PyObject* o, F&& read) {
    if (o == Py_None) return std::nullopt;
    return read(o);
}

Mat4f read_mat4(PyObject* o) {
    if (!is_sequence(o)) unexpected_type(o, "Sequence");
    const Py_ssize_t n = PyObject_Length(o);
    if (n < 0) fail_python();
    if (n != 16)
        fail("expected sequence of length 16, got " + std::to_string(static_cast<long long>(n)));
    Mat4f m{};
    for (Py_ssize_t i = 0; i < 16; ++i) {
        Ref item = check(PySequence_GetItem(o, i));
        // The JSON form of a description writes an element that is NaN or
        // infinite as null: it reads back as NaN.  A camera holding any of
        // them shows no data, whichever it holds and wherever.
        m[static_cast<std::size_t>(i)] =
            item.get() == Py_None ? std::numeric_limits<float>::quiet_NaN() : read_f32(item.get());
    }
    return m;
}

StoreMap read_stores(PyObject* o) {
    StoreMap out;
    if (is_dataclass_instance(o)) {
        for_each_entry(o, [&](const std::string& name, PyObject* v) {
            out.insert_or_assign(name, json::at_step(name, [&] { return read_store_info(v); }));
        });
        return out;
    }
    if (!is_mapping(o)) unexpected_type(o, "Mapping");
    Ref keys = check(PyMapping_Keys(o));
    Ref seq = check(PySequence_Fast(keys.get(), "mapping keys"));
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.get());
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* key = PySequence_Fast_GET_ITEM(seq.get(), i);
        std::string name = read_str(key);
        Ref value = check(PyObject_GetItem(o, key));
        ZarrStoreInfo info = json::at_step(name, [&] { return read_store_info(value.get()); });
        out.insert_or_assign(std::move(name), std::move(info));
    }
    return out;
}

// Marks a key as seen; a second occurrence is a duplicate field.
template <std::size_t N>
void mark(std::array<bool, N>& seen, std::size_t i, std::string_view name) {
    if (seen[i]) json::duplicate_field(name);
    seen[i] = true;
}

// Reads the value `v` of the description's key number `i` into `p`.
void read_render_key(RenderParams& p, std::size_t i, PyObject* v) {
    switch (i) {
        case 0: p.schema_version = read_optional<std::string>(v, read_str); break;
        case 1: p.width = read_u32(v); break;
        case 2: p.height = read_u32(v); break;
        case 3: p.format = read_enum<GraphicsFormat>(v); break;
        case 4: p.device_pixel_ratio = read_finite_f32(v).value_or(RenderParams{}.device_pixel_ratio); break;
        case 5: p.camera_view = read_optional<Mat4f>(v, read_mat4); break;
        case 6: p.aspect_ratio_mode = read_enum<AspectRatioMode>(v); break;
        case 7: p.aspect_ratio_alignment_mode = read_enum<AspectRatioAlignmentMode>(v); break;
        case 8: p.view_mode = read_enum<ViewMode>(v); break;
        case 9: p.plot_id = read_str(v); break;
        case 10: p.stores = read_optional<StoreMap>(v, read_stores); break;
        case 11: p.wait_for_store_gets = read_bool(v); break;
        case 12: p.timeout = read_optional<std::uint32_t>(v, read_u32); break;
        case 13: p.cache_enabled = read_bool(v); break;
        case 14: p.svg_compression_enabled = read_bool(v); break;
        case 15: p.svg_include_document = read_bool(v); break;
        case 16: p.margin_left = read_finite_f32(v); break;
        case 17: p.margin_right = read_finite_f32(v); break;
        case 18: p.margin_top = read_finite_f32(v); break;
        case 19: p.margin_bottom = read_finite_f32(v); break;
        case 20: p.pickable = read_bool(v); break;
        case 21: p.render_backend = read_optional<RenderBackend>(v, read_enum<RenderBackend>); break;
        case 22: p.compute_backend = read_optional<RenderBackend>(v, read_enum<RenderBackend>); break;
    }
}

constexpr std::array<std::string_view, 23> kRenderKeys = {
    "schema_version",          "width",
    "height",                  "format",
    "device_pixel_ratio",      "camera_view",
    "aspect_ratio_mode",       "aspect_ratio_alignment_mode",
    "view_mode",               "plot_id",
    "stores",                  "wait_for_store_gets",
    "timeout",                 "cache_enabled",
    "svg_compression_enabled", "svg_include_document",
    "margin_left",             "margin_right",
    "margin_top",              "margin_bottom",
    "pickable",                "render_backend",
    "compute_backend",
};

[[noreturn]] void too_deep() {
    fail("RecursionError: maximum recursion depth exceeded while converting a value to JSON");
}

struct Recursion {
    Recursion() {
        if (Py_EnterRecursiveCall(" while converting a value to JSON")) {
            // Describing the pending error would recurse again at this depth.
            PyErr_Clear();
            too_deep();
        }
    }
    ~Recursion() { Py_LeaveRecursiveCall(); }
};

// The nesting level of the items of a list or mapping met inside `depth`
// others.  A value is converted only within the bound that every JSON value
// from outside keeps, whatever the interpreter's own recursion limit and the
// calling thread's stack would allow.
std::size_t level_inside(std::size_t depth) {
    if (depth >= json::kMaxNesting) too_deep();
    return depth + 1;
}


Json int_json(PyObject* o) {
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
    if (v == -1 && PyErr_Occurred()) fail_python();
    if (overflow == 0) return v >= 0 ? Json(static_cast<std::uint64_t>(v)) : Json(static_cast<std::int64_t>(v));
    if (overflow > 0) {
        const unsigned long long u = PyLong_AsUnsignedLongLong(o);
        if (!(u == static_cast<unsigned long long>(-1) && PyErr_Occurred())) return Json(static_cast<std::uint64_t>(u));
        PyErr_Clear();
    }
    // Kept for the reader of the key it stands in: a number beyond 64 bits is
    // out of range where a number goes, and of the wrong type elsewhere.
    return json::make_big_integer(int_text(o));
}

// Object members gathered before they become a JSON object: the object's own
// entries have const keys, so growing it would copy every value gathered so
// far (large arrays included); these move.
using Members = std::vector<std::pair<std::string, Json>>;

void take_members(Json::object_t& object, Members& gathered) {
    object.reserve(object.size() + gathered.size());
    for (auto& [k, v] : gathered) object.emplace_back(std::move(k), std::move(v));
    gathered.clear();
}

// The array.array type, looked up once (kept for the life of the process).
py::KeptObject g_array_type;

PyObject* array_array_type() {
    PyObject* type = g_array_type.get([] {
        Ref mod = Ref::steal(PyImport_ImportModule("array"));
        return mod ? PyObject_GetAttrString(mod.get(), "array") : nullptr;
    });
    if (!type) PyErr_Clear();
    return type;
}

// Lists, tuples and buffers of at least this many numbers are held as flat
// arrays; shorter ones (colours, ranges, tuple forms) stay ordinary arrays.
constexpr Py_ssize_t kFlatMinimum = 16;

using json::FlatKind;

// How many items ahead of the one read the next number object is fetched.
constexpr Py_ssize_t kPrefetchAhead = 16;

// Who fills a flat array's block.
enum class Filler : std::uint8_t { OneThread, Shares };

// A block of `size` bytes for a flat array, not zeroed: the reader writes
// every element it keeps.  The pages of a large block that one thread fills
// are asked for as huge pages before they are first touched: one page fault
// per 2 MiB instead of one per 4 KiB, which is most of the cost of filling a
// fresh block alone.  A block filled in shares by several threads is not:
// their faults on small pages run side by side, while clearing huge pages at
// once saturates memory (measured: about half as fast).
json::FlatBytes flat_storage(std::size_t size, Filler filler) {
    json::FlatBytes bytes;
#ifdef MADV_HUGEPAGE
    constexpr std::uintptr_t kHugePage = std::uintptr_t{1} << 21;
    if (filler == Filler::OneThread && size >= 4 * kHugePage) {
        bytes.reserve(size);
        const auto begin = reinterpret_cast<std::uintptr_t>(bytes.data());
        const std::uintptr_t first = (begin + kHugePage - 1) & ~(kHugePage - 1);
        const std::uintptr_t last = (begin + size) & ~(kHugePage - 1);
        // Only a hint: where it is refused, the block fills as usual.
        if (last > first) (void)madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
    }
#endif
    bytes.resize(size);
    return bytes;
}

template <class T>
void store(json::FlatBytes& bytes, Py_ssize_t i, T v) {
    std::memcpy(bytes.data() + static_cast<std::size_t>(i) * sizeof(T), &v, sizeof(T));
}

template <class T>
T load(const json::FlatBytes& bytes, Py_ssize_t i) {
    T v;
    std::memcpy(&v, bytes.data() + static_cast<std::size_t>(i) * sizeof(T), sizeof(T));
    return v;
}

// Numbers gathered from the items of a list or tuple into a flat array:
// floats (float and its subclasses) or exact ints that fit 64 bits.  The
// gathering stops at the first item of another kind; `count` items were
// taken.
struct Gathered {
    FlatKind kind = FlatKind::F32;
    json::FlatBytes bytes;
    Py_ssize_t count = 0;
};

// Whether a finite double is exactly a 32-bit float.
bool exact_f32(double d) {
    return std::fabs(d) <= static_cast<double>(std::numeric_limits<float>::max()) &&
           static_cast<double>(static_cast<float>(d)) == d;
}

// A NaN of any sign and payload is kept as the one quiet NaN, so that a list
// gives the same bytes whichever road reads it; infinities are kept.
double kept_double(double d) { return std::isnan(d) ? std::numeric_limits<double>::quiet_NaN() : d; }
float kept_float(double d) {
    return std::isnan(d) ? std::numeric_limits<float>::quiet_NaN() : static_cast<float>(d);
}

// Whether a double is exactly a 32-bit float, NaN and infinities included.
bool f32_holds(double d) { return !std::isfinite(d) || exact_f32(d); }

// Floats are kept as 32-bit floats while every one is exactly a 32-bit float
// (NaN and infinities are), else as doubles.
void gather_floats(PyObject* const* items, Py_ssize_t n, Gathered& g) {
    g.kind = FlatKind::F32;
    g.bytes = flat_storage(static_cast<std::size_t>(n) * 4, Filler::OneThread);
    Py_ssize_t i = 0;
    for (; i < n; ++i) {
        // The float objects lie apart from the list: ask for them early.
        if (i + kPrefetchAhead < n) __builtin_prefetch(items[i + kPrefetchAhead]);
        PyObject* item = items[i];
        if (!PyFloat_Check(item)) break;
        const double d = PyFloat_AS_DOUBLE(item);
        if (f32_holds(d)) {
            store(g.bytes, i, kept_float(d));
        } else {
            json::FlatBytes wide = flat_storage(static_cast<std::size_t>(n) * 8, Filler::OneThread);
            for (Py_ssize_t j = 0; j < i; ++j) store(wide, j, static_cast<double>(load<float>(g.bytes, j)));
            g.bytes = std::move(wide);
            g.kind = FlatKind::F64;
            break;
        }
    }
    if (g.kind == FlatKind::F64) {
        for (; i < n; ++i) {
            if (i + kPrefetchAhead < n) __builtin_prefetch(items[i + kPrefetchAhead]);
            PyObject* item = items[i];
            if (!PyFloat_Check(item)) break;
            store(g.bytes, i, kept_double(PyFloat_AS_DOUBLE(item)));
        }
    }
    g.count = i;
}

// ---- long lists of exact floats or small ints, and long buffers, read by
// several threads ---------------------------------------------------------
//
// While the caller holds the interpreter lock and runs no Python code, neither
// a list's item array nor the number objects in it can change, so pool
// workers may read the values of exact floats and one-digit ints (plain memory
// reads: no reference counts, no calls into Python) from disjoint shares of
// the items while the caller reads shares of its own and then waits for the
// shares it did not take.  A list holding anything else is read by the
// calling thread alone (gather_floats or gather_ints, then item by item), as
// shorter lists are.
// Reading in shares also spreads the page faults of the fresh block over the
// threads.

// Lists and buffers of at least this many items are read by several threads.
constexpr Py_ssize_t kSharedMinimum = Py_ssize_t{1} << 17;

// Items per share of such a list or buffer.
constexpr Py_ssize_t kShareItems = Py_ssize_t{1} << 15;

// The number of shares of n items.
std::size_t share_count(Py_ssize_t n) {
    return rt::share_count(static_cast<std::size_t>(n), static_cast<std::size_t>(kShareItems));
}

// Runs fn(begin, end) for the items [0, n) in shares of kShareItems, on the
// calling thread and idle pool workers (rt::in_shares).  fn must not throw.
template <class F>
void in_shares(Py_ssize_t n, F& fn) {
    rt::in_shares(static_cast<std::size_t>(n), static_cast<std::size_t>(kShareItems),
                  [&fn](std::size_t begin, std::size_t end) {
                      fn(static_cast<Py_ssize_t>(begin), static_cast<Py_ssize_t>(end));
                  });
}

// Where the reading of a share stopped.
enum class Stop : std::uint8_t {
    End,       // every item was read
    Wide,      // at a finite float that is no 32-bit float (32-bit reading only)
    NotFloat,  // at an item that is not an exact float
};

// Reads the exact floats items[begin, end) into `out` (element i at byte
// offset i * sizeof(T)) and returns where it stopped and at which index: the
// bytes gather_floats makes.  As 32-bit floats, the first finite value that
// is no 32-bit float stops the reading.
template <class T>
std::pair<Stop, Py_ssize_t> read_exact_floats(PyObject* const* items, Py_ssize_t begin, Py_ssize_t end,
                                               std::uint8_t* out) {
    for (Py_ssize_t i = begin; i < end; ++i) {
        if (i + kPrefetchAhead < end) __builtin_prefetch(items[i + kPrefetchAhead]);
        PyObject* item = items[i];
        if (Py_TYPE(item) != &PyFloat_Type) return {Stop::NotFloat, i};
        const double d = PyFloat_AS_DOUBLE(item);
        T v;
        if constexpr (std::is_same_v<T, float>) {
            if (!f32_holds(d)) return {Stop::Wide, i};
            v = kept_float(d);
        } else {
            v = kept_double(d);
        }
        std::memcpy(out + static_cast<std::size_t>(i) * sizeof(T), &v, sizeof(T));
    }
    return {Stop::End, end};
}

// One pass of the shared reading: the stop of every share.
struct SharedPass {
    PyObject* const* items = nullptr;
    Py_ssize_t n = 0;
    std::vector<std::pair<Stop, Py_ssize_t>> stops;
    std::atomic<bool> give_up{false};  // an item that is not an exact float was met

    template <class T>
    void run(std::uint8_t* out) {
        stops.assign(share_count(n), {Stop::End, 0});
        give_up.store(false, std::memory_order_relaxed);
        auto share = [&](Py_ssize_t begin, Py_ssize_t end) {
            auto& stop = stops[static_cast<std::size_t>(begin / kShareItems)];
            if (give_up.load(std::memory_order_relaxed)) {
                stop = {Stop::NotFloat, begin};
                return;
            }
            stop = read_exact_floats<T>(items, begin, end, out);
            if (stop.first == Stop::NotFloat) give_up.store(true, std::memory_order_relaxed);
        };
        in_shares(n, share);
    }
};

// The flat array of a list or tuple of exact floats (n items, at least
// kSharedMinimum), read by several threads: the same array gather_floats
// makes.  Absent when an item is not an exact float.
std::optional<Json> gather_exact_floats_shared(PyObject* const* items, Py_ssize_t n) {
    SharedPass pass;
    pass.items = items;
    pass.n = n;
    // One item that is no 32-bit float makes every value a double.  Lists of
    // doubles show one at once.
    if (f32_holds(PyFloat_AS_DOUBLE(items[0]))) {
        json::FlatBytes bytes = flat_storage(static_cast<std::size_t>(n) * sizeof(float), Filler::Shares);
        pass.run<float>(bytes.data());
        // The first share that did not reach its end decides.
        auto stopped = std::find_if(pass.stops.begin(), pass.stops.end(),
                                    [](const auto& s) { return s.first != Stop::End; });
        if (stopped == pass.stops.end()) return json::make_flat(FlatKind::F32, std::move(bytes));
        if (stopped->first == Stop::NotFloat) return std::nullopt;
    }
    json::FlatBytes wide = flat_storage(static_cast<std::size_t>(n) * sizeof(double), Filler::Shares);
    pass.run<double>(wide.data());
    for (const auto& s : pass.stops)
        if (s.first != Stop::End) return std::nullopt;
    return json::make_flat(FlatKind::F64, std::move(wide));
}

void gather_ints(PyObject* const* items, Py_ssize_t n, Gathered& g) {
    g.kind = FlatKind::I64;
    g.bytes = flat_storage(static_cast<std::size_t>(n) * 8, Filler::OneThread);
    Py_ssize_t i = 0;
    for (; i < n; ++i) {
        if (i + kPrefetchAhead < n) __builtin_prefetch(items[i + kPrefetchAhead]);
        PyObject* item = items[i];
        if (!PyLong_CheckExact(item)) break;
        std::int64_t v = 0;
#if PY_VERSION_HEX >= 0x030C0000
        if (PyUnstable_Long_IsCompact(reinterpret_cast<PyLongObject*>(item))) {
            v = PyUnstable_Long_CompactValue(reinterpret_cast<PyLongObject*>(item));
        } else
#endif
        {
            int overflow = 0;
            const long long l = PyLong_AsLongLongAndOverflow(item, &overflow);
            if (overflow != 0) break;  // beyond 64 bits: the item-by-item road
            v = l;
        }
        store(g.bytes, i, v);
    }
    g.count = i;
}

#if PY_VERSION_HEX >= 0x030C0000
// The flat array of a list or tuple of exact ints that all fit one digit (n
// items, at least kSharedMinimum), read by several threads: the same array
// gather_ints makes.  Reading such an int is a plain memory read; any other
// item (a bool, a larger int, anything else) makes it absent, and the list
// is read by the calling thread alone.
std::optional<Json> gather_compact_ints_shared(PyObject* const* items, Py_ssize_t n) {
    json::FlatBytes bytes = flat_storage(static_cast<std::size_t>(n) * sizeof(std::int64_t), Filler::Shares);
    std::uint8_t* out = bytes.data();
    std::atomic<bool> other{false};
    auto read = [&](Py_ssize_t begin, Py_ssize_t end) {
        if (other.load(std::memory_order_relaxed)) return;
        for (Py_ssize_t i = begin; i < end; ++i) {
            if (i + kPrefetchAhead < end) __builtin_prefetch(items[i + kPrefetchAhead]);
            auto* item = reinterpret_cast<PyLongObject*>(items[i]);
            if (Py_TYPE(items[i]) != &PyLong_Type || !PyUnstable_Long_IsCompact(item)) {
                other.store(true, std::memory_order_relaxed);
                return;
            }
            const std::int64_t v = PyUnstable_Long_CompactValue(item);
            std::memcpy(out + static_cast<std::size_t>(i) * sizeof(v), &v, sizeof(v));
        }
    };
    in_shares(n, read);
    if (other.load(std::memory_order_relaxed)) return std::nullopt;
    return json::make_flat(FlatKind::I64, std::move(bytes));
}
#endif

// The JSON values of the first `count` gathered numbers.
void append_gathered(const Gathered& g, Json::array_t& items) {
    const Json flat = json::make_flat(g.kind, g.bytes);
    for (Py_ssize_t i = 0; i < g.count; ++i) items.push_back(json::flat_element(flat, static_cast<std::size_t>(i)));
}

// The elements of a one-dimensional array.array or memoryview of a plain
// numeric format, read straight from its buffer into a flat array: the same
// elements as converting its items one by one.  Absent for anything else,
// which then takes the item-by-item road (with its errors).
std::optional<Json> flat_buffer_json(PyObject* o) {
    const bool is_view = PyMemoryView_Check(o);
    PyObject* array_type = is_view ? nullptr : array_array_type();
    if (!is_view && !(array_type && Py_IS_TYPE(o, reinterpret_cast<PyTypeObject*>(array_type)))) return std::nullopt;
    Py_buffer view;
    if (PyObject_GetBuffer(o, &view, PyBUF_FORMAT | PyBUF_ND) != 0) {
        PyErr_Clear();
        return std::nullopt;
    }
    struct Release {
        Py_buffer* v;
        ~Release() { PyBuffer_Release(v); }
    } release{&view};
    std::string_view format = view.format ? view.format : "B";
    if (!format.empty() && format[0] == '@') format.remove_prefix(1);
    if (view.ndim != 1 || format.size() != 1 || view.itemsize <= 0) return std::nullopt;
    const Py_ssize_t n = view.len / view.itemsize;
    const auto* data = static_cast<const char*>(view.buf);
    auto fits = [&](std::size_t size) { return static_cast<std::size_t>(view.itemsize) == size; };
    auto copy_as = [&]<class S, class D>(FlatKind kind) -> std::optional<Json> {
        if (!fits(sizeof(S))) return std::nullopt;
        const bool shared = n >= kSharedMinimum;
        json::FlatBytes bytes =
            flat_storage(static_cast<std::size_t>(n) * sizeof(D), shared ? Filler::Shares : Filler::OneThread);
        std::uint8_t* out = bytes.data();
        auto copy = [&](Py_ssize_t begin, Py_ssize_t end) {
            if constexpr (std::is_same_v<S, D>) {
                if (end > begin)
                    std::memcpy(out + begin * static_cast<Py_ssize_t>(sizeof(D)),
                                data + begin * static_cast<Py_ssize_t>(sizeof(S)),
                                static_cast<std::size_t>(end - begin) * sizeof(D));
            } else {
                for (Py_ssize_t i = begin; i < end; ++i) {
                    S s;
                    std::memcpy(&s, data + i * static_cast<Py_ssize_t>(sizeof(S)), sizeof(S));
                    const D d = static_cast<D>(s);
                    std::memcpy(out + i * static_cast<Py_ssize_t>(sizeof(D)), &d, sizeof(D));
                }
            }
        };
        // The exported buffer stays as it is while the caller holds it and
        // the interpreter lock: pool workers copy shares of a large one (and
        // take the page faults of the fresh block with them).
        if (shared) in_shares(n, copy);
        else copy(0, n);
        Json flat = json::make_flat(kind, std::move(bytes));
        if (n >= kFlatMinimum) return flat;
        return json::expand_flat(flat);
    };
    using I = std::int64_t;
    using U = std::uint64_t;
    switch (format[0]) {
        case 'd': return copy_as.template operator()<double, double>(FlatKind::F64);
        case 'f': return copy_as.template operator()<float, float>(FlatKind::F32);
        case 'b': return copy_as.template operator()<signed char, I>(FlatKind::I64);
        case 'B': return copy_as.template operator()<unsigned char, U>(FlatKind::U64);
        case 'h': return copy_as.template operator()<short, I>(FlatKind::I64);
        case 'H': return copy_as.template operator()<unsigned short, U>(FlatKind::U64);
        case 'i': return copy_as.template operator()<int, I>(FlatKind::I64);
        case 'I': return copy_as.template operator()<unsigned, U>(FlatKind::U64);
        case 'l': return copy_as.template operator()<long, I>(FlatKind::I64);
        case 'L': return copy_as.template operator()<unsigned long, U>(FlatKind::U64);
        case 'q': return copy_as.template operator()<long long, I>(FlatKind::I64);
        case 'Q': return copy_as.template operator()<unsigned long long, U>(FlatKind::U64);
        default: return std::nullopt;
    }
}

// A value with no JSON form.  The readers accept these forms and no other: a
// numpy array (or a list of numpy numbers) is passed as memoryview(a) or
// a.tolist().
[[noreturn]] void unsupported(PyObject* o) {
    std::string note = "expected None, bool, int, float, str, bytes, a list, tuple, set, mapping or dataclass instance";
    if (std::string_view(Py_TYPE(o)->tp_name).starts_with("numpy."))
        note += "; pass a numpy array as memoryview(a) or a.tolist()";
    fail("unsupported type " + type_name(o), std::move(note));
}

// The JSON value of `o`, which lies inside `depth` lists and mappings and is
// an item of a list (or tuple, set, sequence) when `item` is set.  A float
// that is NaN or infinite is kept as such in a list, where it is one value of
// a column; elsewhere it reads as null.
Json json_of(PyObject* o, std::size_t depth, bool item = false) {
    if (o == Py_None) return nullptr;
    if (PyBool_Check(o)) return o == Py_True;
    if (PyLong_Check(o)) return int_json(o);
    if (PyFloat_Check(o)) {
        const double d = PyFloat_AS_DOUBLE(o);
        if (!std::isfinite(d) && !item) return nullptr;
        return kept_double(d);
    }
    Recursion guard;
    if (PyList_Check(o) || PyTuple_Check(o)) {
        const std::size_t inner = level_inside(depth);
        Ref seq = check(PySequence_Fast(o, "sequence"));
        const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.get());
        Json a = Json::array();
        auto& items = a.get_ref<Json::array_t&>();
        Py_ssize_t start = 0;
        if (n >= kFlatMinimum) {
            // No Python code runs while the numbers are gathered: the items
            // stay as they are.
            PyObject* const* all = PySequence_Fast_ITEMS(seq.get());
#ifndef Py_GIL_DISABLED
            if (n >= kSharedMinimum && PyFloat_CheckExact(all[0])) {
                if (std::optional<Json> flat = gather_exact_floats_shared(all, n)) return std::move(*flat);
            }
#if PY_VERSION_HEX >= 0x030C0000
            if (n >= kSharedMinimum && PyLong_CheckExact(all[0])) {
                if (std::optional<Json> flat = gather_compact_ints_shared(all, n)) return std::move(*flat);
            }
#endif
#endif
            Gathered g;
            if (PyFloat_Check(all[0])) gather_floats(all, n, g);
            else if (PyLong_CheckExact(all[0])) gather_ints(all, n, g);
            if (g.count == n) return json::make_flat(g.kind, std::move(g.bytes));
            items.reserve(static_cast<std::size_t>(n));
            append_gathered(g, items);
            start = g.count;
        } else {
            items.reserve(static_cast<std::size_t>(n));
        }
        // Items may be replaced or removed while a nested conversion runs
        // Python code: read the size and each item afresh, and hold the item.
        for (Py_ssize_t i = start; i < PySequence_Fast_GET_SIZE(seq.get()); ++i) {
            PyObject* item = PySequence_Fast_GET_ITEM(seq.get(), i);
            if (PyFloat_CheckExact(item)) {
                items.emplace_back(kept_double(PyFloat_AS_DOUBLE(item)));
            } else {
                Ref held = Ref::borrow(item);
                Json value = json::at_step(static_cast<std::size_t>(i), [&] { return json_of(held.get(), inner, true); });
                items.push_back(std::move(value));
            }
        }
        return a;
    }
    if (std::optional<Json> flat = flat_buffer_json(o)) {
        level_inside(depth);
        return std::move(*flat);
    }
    if (PyUnicode_Check(o)) return utf8(o);
    if (PyBytes_Check(o) || PyByteArray_Check(o)) {
        level_inside(depth);
        const char* data = PyBytes_Check(o) ? PyBytes_AS_STRING(o) : PyByteArray_AS_STRING(o);
        const Py_ssize_t n = PyBytes_Check(o) ? PyBytes_GET_SIZE(o) : PyByteArray_GET_SIZE(o);
        Json a = Json::array();
        for (Py_ssize_t i = 0; i < n; ++i) a.push_back(static_cast<std::uint64_t>(static_cast<unsigned char>(data[i])));
        return a;
    }
    const bool mapping = PyDict_Check(o) || (!is_set(o) && !is_sequence(o) && is_mapping(o));
    if (mapping || is_dataclass_instance(o)) {
        const std::size_t inner = level_inside(depth);
        Json obj = Json::object();
        auto& members = obj.get_ref<Json::object_t&>();
        Members gathered;
        for_each_entry(o, [&](const std::string& k, PyObject* v) {
            Json value = json::at_step(k, [&] { return json_of(v, inner); });
            gathered.emplace_back(k, std::move(value));
        });
        take_members(members, gathered);
        return obj;
    }
    if (is_set(o) || is_sequence(o)) {
        const std::size_t inner = level_inside(depth);
        Json a = Json::array();
        std::size_t i = 0;
        for_each_item(o, [&](PyObject* item) {
            Json value = json::at_step(i, [&] { return json_of(item, inner, true); });
            a.push_back(std::move(value));
            ++i;
        });
        return a;
    }
    unsupported(o);
}

}  // namespace

Json to_json_value(PyObject* o, std::string_view key) {
    if (key.empty()) return json_of(o, 0);
    return json::at_step(key, [&] { return json_of(o, 0); });
}

namespace {

RenderParams read_render_params_at(PyObject* mapping, std::string_view function,
                                   std::span<const std::string_view> own_keywords) {
    RenderParams p;
    std::array<bool, kRenderKeys.size()> seen{};
    Json set_aside = Json::object();
    Members rest;
    for_each_entry(mapping, [&](const std::string& key, PyObject* v) {
        std::size_t i = 0;
        while (i < kRenderKeys.size() && kRenderKeys[i] != key) ++i;
        if (i == kRenderKeys.size()) {
            Json value = to_json_value(v, key);
            rest.emplace_back(key, std::move(value));
            return;
        }
        mark(seen, i, kRenderKeys[i]);
        json::at_step(kRenderKeys[i], [&] { read_render_key(p, i, v); });
    });
    // A misspelt keyword changes nothing in the plot: say so.
    for (const auto& entry : rest) {
        const std::string& key = entry.first;
        if (key == "plot_type" || key == "plot_params" ||
            std::find(own_keywords.begin(), own_keywords.end(), key) != own_keywords.end())
            continue;
        python::log_warn(std::string(function) + "() ignores the unknown keyword argument " + text::debug_str(key));
    }
    take_members(set_aside.get_ref<Json::object_t&>(), rest);
    {
        // set_aside is dropped here: the layers take their parameters over.
        json::TakeValues take;
        p.plot = json::read_union_in<PlotParams>(set_aside, json::TagForm::FromPython);
    }
    return p;
}

// An item of a Python list or mapping, or null (no error left set).
PyObject* item_or_null(PyObject* o, std::string_view step) {
    PyObject* item = nullptr;
    if (const auto i = json::index_of_step(step)) {
        if (PySequence_Check(o) && !PyUnicode_Check(o)) item = PySequence_GetItem(o, static_cast<Py_ssize_t>(*i));
    } else if (!step.empty() && step[0] == '.') {
        const std::string key(step.substr(1));
        item = PyMapping_Check(o) ? PyMapping_GetItemString(o, key.c_str()) : PyObject_GetAttrString(o, key.c_str());
    }
    if (!item) PyErr_Clear();
    return item;
}

// The message of a failure to read the description.  One inside a layer's
// parameters names the layer as the failures of its factory do ("layer 0
// (PointLayer, layer_id \"pts\"), key `layer_params...`"), others the key
// path from the keyword; a failure of the description itself keeps the
// reader's text alone ("missing field `plot_type`").
std::string description_failure(const json::ReadFailure& f, PyObject* mapping) {
    if (f.at_value()) return f.message();
    const auto& steps = f.steps();  // innermost first
    const std::size_t n = steps.size();
    std::optional<std::size_t> index;
    if (n >= 4 && steps[n - 1] == ".plot_params" && steps[n - 2] == ".layers") index = json::index_of_step(steps[n - 3]);
    // A layer entry is a mapping (or dataclass instance) with "layer_type"
    // and "layer_params", or a list [type, params].
    const bool listed = index && steps[n - 4] == "[1]";
    if (index && (listed || steps[n - 4] == ".layer_params")) {
        Ref plot = Ref::steal(item_or_null(mapping, steps[n - 1]));
        Ref layers = plot ? Ref::steal(item_or_null(plot.get(), steps[n - 2])) : Ref();
        Ref layer = layers ? Ref::steal(item_or_null(layers.get(), steps[n - 3])) : Ref();
        Ref type = layer ? Ref::steal(item_or_null(layer.get(), listed ? "[0]" : ".layer_type")) : Ref();
        Ref params = layer ? Ref::steal(item_or_null(layer.get(), steps[n - 4])) : Ref();
        Ref id = params ? Ref::steal(item_or_null(params.get(), ".layer_id")) : Ref();
        std::string type_text = "?";
        std::optional<std::string> id_text;
        if (type && PyUnicode_Check(type.get())) type_text = utf8(type.get());
        if (id && PyUnicode_Check(id.get())) id_text = utf8(id.get());
        return describe_layer(*index, type_text, id_text) + ", " + f.located("layer_params", 4);
    }
    return f.located();
}

}  // namespace

RenderParams read_render_params(PyObject* mapping, std::string_view function,
                                std::span<const std::string_view> own_keywords) {
    try {
        return read_render_params_at(mapping, function, own_keywords);
    } catch (const json::ReadFailure& f) {
        throw Error(description_failure(f, mapping));
    }
}

RenderParams read_render_params_from_kwargs(PyObject* kwargs, std::string_view function,
                                            std::span<const std::string_view> own_keywords) {
    if (!kwargs) return RenderParams{};
    if (PyDict_Check(kwargs) && PyDict_GET_SIZE(kwargs) == 0) return RenderParams{};
    return read_render_params(kwargs, function, own_keywords);
}

namespace {

ScreenVertex read_vertex(PyObject* o) {
    ScreenVertex v;
    std::array<bool, 2> seen{};
    for_each_entry(o, [&](const std::string& key, PyObject* value) {
        if (key == "x") {
            mark(seen, 0, "x");
            v.x = json::at_step("x", [&] { return read_f32(value); });
        } else if (key == "y") {
            mark(seen, 1, "y");
            v.y = json::at_step("y", [&] { return read_f32(value); });
        }
    });
    if (!seen[0]) json::missing_field("x");
    if (!seen[1]) json::missing_field("y");
    return v;
}

BrushParams read_brush_params_at(PyObject* o) {
    static constexpr std::array<std::string_view, 4> keys = {"screen_vertices", "brush_units_mode_x",
                                                             "brush_units_mode_y", "brush_mode"};
    BrushParams b;
    std::array<bool, 4> seen{};
    for_each_entry(o, [&](const std::string& key, PyObject* v) {
        std::size_t i = 0;
        while (i < keys.size() && keys[i] != key) ++i;
        if (i == keys.size()) return;
        mark(seen, i, keys[i]);
        json::at_step(keys[i], [&] {
            switch (i) {
                case 0:
                    b.screen_vertices.clear();
                    for_each_item(v, [&](PyObject* item) {
                        b.screen_vertices.push_back(
                            json::at_step(b.screen_vertices.size(), [&] { return read_vertex(item); }));
                    });
                    break;
                case 1: b.brush_units_mode_x = read_enum<UnitsMode>(v); break;
                case 2: b.brush_units_mode_y = read_enum<UnitsMode>(v); break;
                case 3: b.brush_mode = read_enum<BrushMode>(v); break;
            }
        });
    });
    for (std::size_t i = 0; i < keys.size(); ++i)
        if (!seen[i]) json::missing_field(keys[i]);
    return b;
}

}  // namespace

BrushParams read_brush_params(PyObject* o) {
    try {
        return read_brush_params_at(o);
    } catch (const json::ReadFailure& f) {
        // Failures of the record itself keep the reader's text alone.
        throw Error(f.at_value() ? f.message() : f.located("brush_params"));
    }
}

ZarrStoreInfo read_store_info(PyObject* o) {
    ZarrStoreInfo info;
    bool seen_extensions = false;
    Json set_aside = Json::object();
    auto& rest = set_aside.get_ref<Json::object_t&>();
    for_each_entry(o, [&](const std::string& key, PyObject* v) {
        if (key != "store_extensions") {
            rest.emplace_back(key, to_json_value(v, key));
            return;
        }
        if (seen_extensions) json::duplicate_field("store_extensions");
        seen_extensions = true;
        if (v == Py_None) {
            info.store_extensions.reset();
            return;
        }
        std::vector<ZarrStoreExtension> list;
        json::at_step("store_extensions", [&] {
            for_each_item(v, [&](PyObject* item) {
                list.push_back(json::at_step(list.size(), [&] { return read_enum<ZarrStoreExtension>(item); }));
            });
        });
        info.store_extensions = std::move(list);
    });
    info.store = json::read_union_in<ZarrStoreParams>(set_aside, json::TagForm::FromPython);
    return info;
}

}  // namespace zelto::bindings
