// Typed reading of JSON values into records, enumerations and tagged unions,
// with the error texts that the rest of the system reports verbatim.
//
// A record is declared once, next to its type (found by argument-dependent
// lookup), and both of its JSON forms come from that declaration:
//
//   struct InstancedSizeParams { NumericData values; };
//   struct QuantitativeCriteriaParams {
//       NumericData values;
//       std::optional<float> min, max;
//       std::optional<bool> min_exclusive, max_exclusive;
//   };
//   constexpr auto json_record(json::tag<QuantitativeCriteriaParams>) {
//       using T = QuantitativeCriteriaParams;
//       return json::record<T>("QuantitativeCriteriaParams",
//           json::field("values", &T::values),               // required
//           json::field("min", &T::min),                     // optional: null or missing = absent
//           json::field("max", &T::max),
//           json::field_or_default("min_exclusive", &T::min_exclusive),   // may be left off an array
//           json::field_or_default("max_exclusive", &T::max_exclusive));
//   }
//
// Object form: keys in any order, unknown keys skipped, a repeated key is
// "duplicate field `x`", a missing required key "missing field `x`" (first in
// declaration order).  Array form: values in declaration order; trailing
// `field_or_default` fields may be left off; too short is "invalid length N,
// expected struct X with M elements", too long "invalid length N, expected
// fewer elements in array".  A `field` whose member is std::optional is absent
// when its key is missing or null (object form) but must be present in the
// array form (null for absent).  `field_or_default` keeps the value that the
// record's default member initializer gives; `field_or_default_when_null`
// keeps it for null too.
//
// Enumerations of names and adjacently tagged unions are declared the same way:
//
//   constexpr auto json_enum(json::tag<FontStyle>) {
//       return json::enumeration<FontStyle>("FontStyle",
//           {{"Normal", FontStyle::Normal}, {"Italic", FontStyle::Italic}, {"Oblique", FontStyle::Oblique}});
//   }
//   using SizeMode = std::variant<float, InstancedSizeParams>;
//   constexpr auto json_union(json::tag<SizeMode>) {
//       return json::tagged_union<SizeMode>("SizeMode", "size_mode", "size_params",
//           json::alt_of<0, SizeMode>("UniformSize"), json::alt_of<1, SizeMode>("InstancedSize"));
//   }
//
// A union that is not a std::variant names its variants with
// `json::alt<T, Content>("Name", [](Content&& c) { return T{...}; })`.
// Declarations must be constexpr and visible where json::read<T> is used.
// Every failure throws json::ReadFailure, a zelto::Error whose text is the
// reader's message; on its way out it gathers the key path of the value that
// failed (each record field, union key, list item and map entry it leaves
// adds its step) and, where the text does not say it, the form expected
// there.  `ReadFailure::located` puts the three together for the caller.
#pragma once

#include <array>
#include <cmath>
#include <cstring>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "zelto_core/common.hpp"
#include "zelto_core/flat_array.hpp"

namespace zelto::json {

template <class T>
struct tag {};

// ---- error texts --------------------------------------------------------

// A reading failure.  message() is the reader's text alone (what callers
// match on); the key path and the note on the expected form are gathered
// while the failure leaves the readers of the enclosing values.
class ReadFailure : public Error {
public:
    explicit ReadFailure(const std::string& text, std::string note = {});

    // Steps are added innermost first: an object member ("color_params")
    // or a list position.
    void add_member(std::string_view key);
    void add_index(std::size_t i);
    // Sets the note on the expected form unless an inner reader has set one.
    void note_form(std::string note);

    // The key path below the value read, "fill_color.color_params.values[2]"
    // ("" for the value itself), without its `outer` outermost steps.
    std::string path(std::size_t outer = 0) const;
    bool at_value() const { return where_->steps.empty(); }
    // The steps, innermost first: ".key", "[\"odd key\"]", "[3]".
    const std::vector<std::string>& steps() const { return where_->steps; }
    const std::string& note() const;
    // "key `{root}.{path}`: {text} ({note})", the path without its `outer`
    // outermost steps; without a path (and `root` empty) the text and its
    // note alone.
    std::string located(std::string_view root = {}, std::size_t outer = 0) const;

private:
    struct Where {
        std::vector<std::string> steps;  // innermost first
        std::string note;
    };
    std::shared_ptr<Where> where_;  // shared: copying an exception must not throw
};

// The step into an object member: ".key", or ["key"] for a key that is no
// plain name.
std::string member_step(std::string_view key);
// The list position of a step "[3]"; none for a member step.
std::optional<std::size_t> index_of_step(std::string_view step);

// Runs read() and, when it fails, adds `step` (a member name or a list
// position) to the failure's path.
template <class Step, class F>
decltype(auto) at_step(const Step& step, F&& read) {
    try {
        return read();
    } catch (ReadFailure& f) {
        if constexpr (std::is_integral_v<Step>) f.add_index(static_cast<std::size_t>(step));
        else f.add_member(step);
        throw;
    }
}

// How a value is described inside "invalid type: {}, expected {}":
// "integer `256`", "floating point `255.0`", "string \"abc\"", "null",
// "boolean `true`", "sequence", "map".
std::string unexpected(const Json& v);
std::string unexpected_float(double v);  // "floating point `255.0`"

// "`A`", "`A` or `B`", "one of `A`, `B`, `C`".
std::string expected_names(std::span<const std::string_view> names);

[[noreturn]] void fail(std::string message);
[[noreturn]] void invalid_type(const Json& v, std::string_view expected);
[[noreturn]] void invalid_type_text(std::string_view unexp, std::string_view expected);
[[noreturn]] void invalid_value(std::string_view unexp, std::string_view expected);
[[noreturn]] void invalid_length(std::size_t n, std::string_view expected);
[[noreturn]] void missing_field(std::string_view name, std::string note = {});
[[noreturn]] void duplicate_field(std::string_view name);
[[noreturn]] void unknown_variant(std::string_view name, std::span<const std::string_view> names);

// f64 -> f32 as a numeric cast: nearest value, beyond the range +-inf, NaN
// stays NaN; no undefined behaviour.
float to_f32(double v);

// "struct X with N elements" / "with 1 element".
std::string struct_with_elements(std::string_view name, std::size_t n);

// ---- declarations -------------------------------------------------------

// Default: kept when left out.  DefaultWhenNull: kept when left out or null,
// as a single number that is NaN or infinite reads (a bound such as a
// histogram's bin_min).
enum class Presence : unsigned char { Required, Default, DefaultWhenNull };

template <class T, class M>
struct Field {
    std::string_view name;
    M T::*member;
    Presence presence;
};

// A field that must be given (an optional member may be null or, in an object,
// left out).
template <class T, class M>
constexpr Field<T, M> field(std::string_view name, M T::*member) {
    return {name, member, Presence::Required};
}
// A field that keeps the record's default when left out, in both forms.
template <class T, class M>
constexpr Field<T, M> field_or_default(std::string_view name, M T::*member) {
    return {name, member, Presence::Default};
}
// A field that keeps the record's default when left out or null.
template <class T, class M>
constexpr Field<T, M> field_or_default_when_null(std::string_view name, M T::*member) {
    return {name, member, Presence::DefaultWhenNull};
}

template <class T, class... F>
struct RecordDecl {
    std::string_view name;
    std::tuple<F...> fields;
    // An array form that is too long names the record like one that is too
    // short ("struct X with M elements") instead of "fewer elements in array".
    bool exact_length = false;
    static constexpr std::size_t size = sizeof...(F);

    constexpr RecordDecl with_exact_length() const {
        RecordDecl d = *this;
        d.exact_length = true;
        return d;
    }
};
template <class T, class... F>
constexpr RecordDecl<T, F...> record(std::string_view name, F... fields) {
    return {name, std::tuple<F...>(fields...)};
}

// An enumeration written as one of its names (or a one-key object whose key is
// the name and whose value is null).
template <class E, std::size_t N>
struct EnumDecl {
    std::string_view name;
    std::array<std::string_view, N> names;
    std::array<E, N> values;
};
template <class E, std::size_t N>
constexpr EnumDecl<E, N> enumeration(std::string_view name, const std::pair<std::string_view, E> (&items)[N]) {
    EnumDecl<E, N> d{name, {}, {}};
    for (std::size_t i = 0; i < N; ++i) {
        d.names[i] = items[i].first;
        d.values[i] = items[i].second;
    }
    return d;
}

// One variant of a tagged union: its name, the content type and how the union
// is made from the content.
template <class T, class C>
struct Alt {
    std::string_view name;
    T (*make)(C&&);
    using content_type = C;
};
template <class T, class C>
constexpr Alt<T, C> alt(std::string_view name, T (*make)(C&&)) {
    return {name, make};
}
// The I-th alternative of a std::variant (or of a type constructible from
// std::in_place_index<I> and the content).
template <std::size_t I, class V, class C = std::variant_alternative_t<I, V>>
constexpr Alt<V, C> alt_of(std::string_view name) {
    return {name, [](C&& c) { return V(std::in_place_index<I>, std::move(c)); }};
}

// An adjacently tagged union: the variant under `tag_key`, its content under
// `content_key` (either order), or a two-element array [name, content].
template <class T, class... A>
struct UnionDecl {
    std::string_view name;
    std::string_view tag_key;
    std::string_view content_key;
    std::tuple<A...> alts;
    // How the value is written, for messages; empty: {"<tag>": ..., "<content>": ...}.
    std::string_view form = {};
    static constexpr std::size_t size = sizeof...(A);

    constexpr UnionDecl with_form(std::string_view f) const {
        UnionDecl d = *this;
        d.form = f;
        return d;
    }
};
template <class T, class... A>
constexpr UnionDecl<T, A...> tagged_union(std::string_view name, std::string_view tag_key,
                                          std::string_view content_key, A... alts) {
    return {name, tag_key, content_key, std::tuple<A...>(alts...)};
}

template <class T>
concept HasRecord = requires { json_record(tag<T>{}); };
template <class T>
concept HasEnum = requires { json_enum(tag<T>{}); };
template <class T>
concept HasUnion = requires { json_union(tag<T>{}); };

template <class T>
struct Reader;

template <class T>
T read(const Json& v) {
    return Reader<T>::read(v);
}

// How a value of T is written, for the notes of failures: "a number (f32)",
// "a list, each item a string", "a column {...}"; empty when there is
// nothing to add to the reader's text.  A Reader may say it with a static
// form().
template <class T>
std::string form_of();

// The note of a missing field: "`name` takes {form}".
template <class M>
std::string field_note(std::string_view name) {
    const std::string form = form_of<M>();
    if (form.empty()) return {};
    return "`" + std::string(name) + "` takes " + form;
}

// ---- primitives ---------------------------------------------------------

template <>
struct Reader<bool> {
    static bool read(const Json& v);
};
template <>
struct Reader<std::string> {
    static std::string read(const Json& v);
};
// While a TakeValues guard is alive on a thread, reads of JSON values take
// the value over instead of copying it: for readers of a document that is
// dropped afterwards (large inline arrays are then never copied).
class TakeValues {
public:
    TakeValues();
    ~TakeValues();
    TakeValues(const TakeValues&) = delete;
    TakeValues& operator=(const TakeValues&) = delete;
    static bool active();

private:
    bool before_;
};

template <>
struct Reader<Json> {
    static Json read(const Json& v) {
        // The document behind a TakeValues guard is the reader's own.
        if (TakeValues::active()) return std::move(const_cast<Json&>(v));
        return v;
    }
};
template <>
struct Reader<float> {
    static float read(const Json& v);
};
template <>
struct Reader<double> {
    static double read(const Json& v);
};

namespace detail {
std::int64_t read_signed(const Json& v, std::int64_t lo, std::int64_t hi, std::string_view name);
std::uint64_t read_unsigned(const Json& v, std::uint64_t hi, std::string_view name);
template <class I>
constexpr std::string_view int_name() {
    if constexpr (std::is_same_v<I, std::uint8_t>) return "u8";
    else if constexpr (std::is_same_v<I, std::uint16_t>) return "u16";
    else if constexpr (std::is_same_v<I, std::uint32_t>) return "u32";
    else if constexpr (std::is_same_v<I, std::uint64_t>) return "u64";
    else if constexpr (std::is_same_v<I, std::int8_t>) return "i8";
    else if constexpr (std::is_same_v<I, std::int16_t>) return "i16";
    else if constexpr (std::is_same_v<I, std::int32_t>) return "i32";
    else return "i64";
}
}  // namespace detail

template <class I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && sizeof(I) <= 8)
struct Reader<I> {
    static I read(const Json& v) {
        if constexpr (std::is_signed_v<I>)
            return static_cast<I>(detail::read_signed(v, std::numeric_limits<I>::min(),
                                                      std::numeric_limits<I>::max(), detail::int_name<I>()));
        else
            return static_cast<I>(
                detail::read_unsigned(v, std::numeric_limits<I>::max(), detail::int_name<I>()));
    }
};

// ---- containers ---------------------------------------------------------

template <class T>
struct Reader<std::optional<T>> {
    static std::optional<T> read(const Json& v) {
        if (v.is_null()) return std::nullopt;
        return json::read<T>(v);
    }
};

namespace detail {

// One element of a flat array as T without going through its JSON value;
// false where that value's reader would fail (or T is not a number), which
// then reads the element's JSON value for its failure text.
template <class T, class S>
bool flat_number(S s, T& out) {
    if constexpr (std::is_floating_point_v<T> && std::is_floating_point_v<S>) {
        if constexpr (std::is_same_v<T, float> && std::is_same_v<S, double>) out = to_f32(s);
        else out = static_cast<T>(s);
        return true;
    } else if constexpr (std::is_floating_point_v<T>) {
        out = static_cast<T>(s);  // one rounding, as the reader of an integer
        return true;
    } else if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool> && std::is_integral_v<S>) {
        if (!std::in_range<T>(s)) return false;
        out = static_cast<T>(s);
        return true;
    } else {
        return false;
    }
}

template <class T, class S>
void read_flat_elements(const Json& v, std::size_t n, std::vector<T>& out) {
    const std::uint8_t* p = flat_bytes(v);
    if constexpr (std::is_same_v<T, S>) {
        // Every element reads as itself: one copy.
        const auto* first = reinterpret_cast<const T*>(p);
        out.insert(out.end(), first, first + n);
        return;
    }
    std::size_t i = 0;
    if constexpr (std::is_same_v<T, float> && std::is_same_v<S, double>) {
        // Doubles within float's finite range narrow by one rounding (what
        // to_f32 does there), in one tight loop up to the first other value.
        for (; i < n; ++i) {
            double s;
            std::memcpy(&s, p + i * sizeof(S), sizeof(S));
            if (!(std::fabs(s) <= static_cast<double>(std::numeric_limits<float>::max()))) break;
            out.push_back(static_cast<float>(s));
        }
    }
    for (; i < n; ++i) {
        S s;
        std::memcpy(&s, p + i * sizeof(S), sizeof(S));
        T t;
        if (flat_number<T>(s, t)) out.push_back(t);
        else out.push_back(at_step(i, [&] { return json::read<T>(flat_element(v, i)); }));
    }
}

template <class T>
std::vector<T> read_flat_vector(const Json& v) {
    const std::size_t n = flat_size(v);
    std::vector<T> out;
    out.reserve(n);
    switch (flat_kind(v)) {
        case FlatKind::F32: read_flat_elements<T, float>(v, n, out); break;
        case FlatKind::F64: read_flat_elements<T, double>(v, n, out); break;
        case FlatKind::I64: read_flat_elements<T, std::int64_t>(v, n, out); break;
        case FlatKind::U64: read_flat_elements<T, std::uint64_t>(v, n, out); break;
    }
    return out;
}

}  // namespace detail

template <class T>
struct Reader<std::vector<T>> {
    static std::vector<T> read(const Json& v) {
        if (is_flat(v)) return detail::read_flat_vector<T>(v);
        if (!v.is_array()) invalid_type(v, "a sequence");
        std::vector<T> out;
        out.reserve(v.size());
        for (const auto& e : v) out.push_back(at_step(out.size(), [&] { return json::read<T>(e); }));
        return out;
    }
};

template <class T, std::size_t N>
struct Reader<std::array<T, N>> {
    static std::array<T, N> read(const Json& given) {
        Json expanded;
        const Json& v = array_form(given, expanded);
        const std::string exp = "an array of length " + std::to_string(N);
        if (!v.is_array()) invalid_type(v, exp);
        std::array<T, N> out{};
        for (std::size_t i = 0; i < N; ++i) {
            if (i >= v.size()) invalid_length(i, exp);
            out[i] = at_step(i, [&] { return json::read<T>(v[i]); });
        }
        if (v.size() > N) invalid_length(v.size(), "fewer elements in array");
        return out;
    }
};

namespace detail {
template <class Tup, std::size_t... I>
Tup read_tuple(const Json& given, std::index_sequence<I...>) {
    Json expanded;
    const Json& v = array_form(given, expanded);
    constexpr std::size_t n = sizeof...(I);
    const std::string exp = "a tuple of size " + std::to_string(n);
    if (!v.is_array()) invalid_type(v, exp);
    Tup out{};
    auto one = [&](auto& slot, std::size_t i) {
        if (i >= v.size()) invalid_length(i, exp);
        slot = at_step(i, [&] { return json::read<std::remove_reference_t<decltype(slot)>>(v[i]); });
    };
    (one(std::get<I>(out), I), ...);
    if (v.size() > n) invalid_length(v.size(), "fewer elements in array");
    return out;
}
}  // namespace detail

template <class A, class B>
struct Reader<std::pair<A, B>> {
    static std::pair<A, B> read(const Json& v) {
        return detail::read_tuple<std::pair<A, B>>(v, std::index_sequence_for<A, B>{});
    }
};
template <class... T>
struct Reader<std::tuple<T...>> {
    static std::tuple<T...> read(const Json& v) {
        return detail::read_tuple<std::tuple<T...>>(v, std::index_sequence_for<T...>{});
    }
};

template <class T>
struct Reader<std::unordered_map<std::string, T>> {
    static std::unordered_map<std::string, T> read(const Json& v) {
        if (!v.is_object()) invalid_type(v, "a map");
        std::unordered_map<std::string, T> out;
        for (const auto& [k, e] : v.get_ref<const Json::object_t&>())
            out.insert_or_assign(k, at_step(k, [&] { return json::read<T>(e); }));
        return out;
    }
};
template <class T>
struct Reader<std::map<std::string, T>> {
    static std::map<std::string, T> read(const Json& v) {
        if (!v.is_object()) invalid_type(v, "a map");
        std::map<std::string, T> out;
        for (const auto& [k, e] : v.get_ref<const Json::object_t&>())
            out.insert_or_assign(k, at_step(k, [&] { return json::read<T>(e); }));
        return out;
    }
};

// ---- records ------------------------------------------------------------

namespace detail {

template <class M>
struct is_optional : std::false_type {};
template <class M>
struct is_optional<std::optional<M>> : std::true_type {};

template <class Decl, std::size_t... I>
constexpr auto field_names(const Decl& d, std::index_sequence<I...>) {
    return std::array<std::string_view, sizeof...(I)>{std::get<I>(d.fields).name...};
}

// Calls f(field) for the field with index i.
template <class Tuple, class F, std::size_t... I>
void visit_index(const Tuple& t, std::size_t i, F&& f, std::index_sequence<I...>) {
    ((i == I ? (f(std::get<I>(t)), 0) : 0), ...);
}

template <class T, class Decl>
T read_record(const Decl& d, const Json& given) {
    Json expanded;
    const Json& v = array_form(given, expanded);
    constexpr std::size_t n = Decl::size;
    auto seq = std::make_index_sequence<n>{};
    T out{};
    if (v.is_object()) {
        const auto names = field_names(d, seq);
        std::array<bool, n> seen{};
        for (const auto& [k, e] : v.get_ref<const Json::object_t&>()) {
            std::size_t i = 0;
            while (i < n && names[i] != k) ++i;
            if (i == n) continue;
            if (seen[i]) duplicate_field(names[i]);
            seen[i] = true;
            visit_index(d.fields, i, [&](const auto& f) {
                using M = std::remove_cvref_t<decltype(out.*(f.member))>;
                if (f.presence == Presence::DefaultWhenNull && e.is_null()) return;
                out.*(f.member) = at_step(k, [&] { return json::read<M>(e); });
            }, seq);
        }
        for (std::size_t i = 0; i < n; ++i) {
            if (seen[i]) continue;
            visit_index(d.fields, i, [&](const auto& f) {
                using M = std::remove_cvref_t<decltype(out.*(f.member))>;
                if (f.presence != Presence::Required) return;
                if constexpr (is_optional<M>::value) out.*(f.member) = std::nullopt;
                else missing_field(f.name, field_note<M>(f.name));
            }, seq);
        }
        return out;
    }
    if (v.is_array()) {
        for (std::size_t i = 0; i < n; ++i) {
            visit_index(d.fields, i, [&](const auto& f) {
                using M = std::remove_cvref_t<decltype(out.*(f.member))>;
                if (i < v.size()) {
                    if (f.presence == Presence::DefaultWhenNull && v[i].is_null()) return;
                    out.*(f.member) = at_step(i, [&] { return json::read<M>(v[i]); });
                } else if (f.presence == Presence::Required) {
                    invalid_length(i, struct_with_elements(d.name, n));
                }
            }, seq);
        }
        if (v.size() > n) {
            invalid_length(v.size(), d.exact_length ? struct_with_elements(d.name, n) : "fewer elements in array");
        }
        return out;
    }
    invalid_type(v, "struct " + std::string(d.name));
}

// Index of a variant name; fails with the unknown-variant text.
std::size_t variant_index(std::string_view given, std::span<const std::string_view> names);

// An enumeration value: a name, or a one-key object {name: null}.
std::size_t read_enum_index(const Json& v, std::span<const std::string_view> names);

}  // namespace detail

template <HasRecord T>
struct Reader<T> {
    static T read(const Json& v) {
        static constexpr auto decl = json_record(tag<T>{});
        return detail::read_record<T>(decl, v);
    }
};

template <HasEnum E>
struct Reader<E> {
    static E read(const Json& v) {
        static constexpr auto decl = json_enum(tag<E>{});
        return decl.values[detail::read_enum_index(v, decl.names)];
    }
};

// ---- tagged unions ------------------------------------------------------

// How the variant under the tag key may be written.
enum class TagForm : unsigned char {
    NameOrObject,  // a name or a one-key object {name: null}
    // As read from Python values: a name, a one-key object {name: anything}, or
    // a non-negative integer, the variant's index.
    FromPython,
};

namespace detail {

template <class Decl, std::size_t... I>
constexpr auto alt_names(const Decl& d, std::index_sequence<I...>) {
    return std::array<std::string_view, sizeof...(I)>{std::get<I>(d.alts).name...};
}

std::size_t read_tag(const Json& v, std::span<const std::string_view> names, TagForm form);

// How a union is written: its declared form, else {"<tag>": ..., "<content>": ...}.
template <class Decl>
std::string union_form(const Decl& d) {
    if (!d.form.empty()) return std::string(d.form);
    return "{\"" + std::string(d.tag_key) + "\": ..., \"" + std::string(d.content_key) + "\": ...}";
}
std::size_t read_variant_identifier(const Json& v, std::span<const std::string_view> names);

template <class T, class Decl>
T read_content(const Decl& d, std::size_t idx, const Json& v) {
    std::optional<T> out;
    visit_index(d.alts, idx, [&](const auto& a) {
        using C = typename std::remove_cvref_t<decltype(a)>::content_type;
        out.emplace(a.make(json::read<C>(v)));
    }, std::make_index_sequence<Decl::size>{});
    return std::move(*out);
}

template <class T, class Decl>
T read_union_value(const Decl& d, const Json& given, TagForm form) {
    Json expanded;
    const Json& v = array_form(given, expanded);
    static constexpr std::size_t n = Decl::size;
    const auto names = alt_names(d, std::make_index_sequence<n>{});
    if (v.is_object()) {
        const auto& obj = v.get_ref<const Json::object_t&>();
        auto it = obj.begin();
        // 0: none, 1: tag, 2: content
        auto next_relevant = [&]() -> int {
            for (; it != obj.end(); ++it) {
                if (it->first == d.tag_key) return 1;
                if (it->first == d.content_key) return 2;
            }
            return 0;
        };
        int k = next_relevant();
        if (k == 0) missing_field(d.tag_key);
        if (k == 1) {
            std::size_t idx = at_step(d.tag_key, [&] { return read_tag(it->second, names, form); });
            ++it;
            int k2 = next_relevant();
            if (k2 == 0) missing_field(d.content_key);
            if (k2 == 1) duplicate_field(d.tag_key);
            T out = at_step(d.content_key, [&] { return read_content<T>(d, idx, it->second); });
            ++it;
            int k3 = next_relevant();
            if (k3 == 1) duplicate_field(d.tag_key);
            if (k3 == 2) duplicate_field(d.content_key);
            return out;
        }
        const Json* content = &it->second;
        ++it;
        int k2 = next_relevant();
        if (k2 == 0) missing_field(d.tag_key);
        if (k2 == 2) duplicate_field(d.content_key);
        std::size_t idx = at_step(d.tag_key, [&] { return read_tag(it->second, names, form); });
        T out = at_step(d.content_key, [&] { return read_content<T>(d, idx, *content); });
        ++it;
        int k3 = next_relevant();
        if (k3 == 1) duplicate_field(d.tag_key);
        if (k3 == 2) duplicate_field(d.content_key);
        return out;
    }
    const std::string exp = "adjacently tagged enum " + std::string(d.name);
    if (v.is_array()) {
        if (v.empty()) invalid_length(0, exp);
        std::size_t idx = read_variant_identifier(v[0], names);
        if (v.size() < 2) invalid_length(1, exp);
        T out = at_step(std::size_t{1}, [&] { return read_content<T>(d, idx, v[1]); });
        if (v.size() > 2) invalid_length(v.size(), "fewer elements in array");
        return out;
    }
    invalid_type(v, exp);
}

// A failure of the union's own form (not of its content or tag value) notes
// how the union is written.
template <class T, class Decl>
T read_union(const Decl& d, const Json& given, TagForm form) {
    try {
        return read_union_value<T>(d, given, form);
    } catch (ReadFailure& f) {
        if (f.at_value()) f.note_form("expected " + union_form(d));
        throw;
    }
}

}  // namespace detail

template <HasUnion T>
struct Reader<T> {
    static T read(const Json& v) {
        static constexpr auto decl = json_union(tag<T>{});
        return detail::read_union<T>(decl, v, TagForm::NameOrObject);
    }
};

// ---- forms --------------------------------------------------------------

namespace detail {
template <class T>
struct form_traits {
    static std::string form() { return {}; }
};
template <class T>
struct form_traits<std::optional<T>> {
    static std::string form() {
        const std::string f = form_of<T>();
        return f.empty() ? f : f + ", or null";
    }
};
template <class T>
struct form_traits<std::vector<T>> {
    static std::string form() {
        const std::string f = form_of<T>();
        return f.empty() ? "a list" : "a list, each item " + f;
    }
};
template <class T, std::size_t N>
struct form_traits<std::array<T, N>> {
    static std::string form() { return "a list of " + std::to_string(N) + " items"; }
};
template <class A, class B>
struct form_traits<std::pair<A, B>> {
    static std::string form() { return "a list of 2 items"; }
};
template <class... T>
struct form_traits<std::tuple<T...>> {
    static std::string form() { return "a list of " + std::to_string(sizeof...(T)) + " items"; }
};
template <class T>
struct form_traits<std::unordered_map<std::string, T>> {
    static std::string form() { return "a map"; }
};
template <class T>
struct form_traits<std::map<std::string, T>> {
    static std::string form() { return "a map"; }
};
}  // namespace detail

template <class T>
std::string form_of() {
    if constexpr (requires { Reader<T>::form(); }) return std::string(Reader<T>::form());
    else if constexpr (std::is_same_v<T, bool>) return "a boolean";
    else if constexpr (std::is_same_v<T, std::string>) return "a string";
    else if constexpr (std::is_same_v<T, float>) return "a number (f32)";
    else if constexpr (std::is_same_v<T, double>) return "a number";
    else if constexpr (std::is_integral_v<T>) return "an integer (" + std::string(detail::int_name<T>()) + ")";
    else if constexpr (std::is_same_v<T, Json>) return {};
    else if constexpr (HasUnion<T>) {
        static constexpr auto decl = json_union(tag<T>{});
        return detail::union_form(decl);
    } else if constexpr (HasEnum<T>) {
        static constexpr auto decl = json_enum(tag<T>{});
        return expected_names(decl.names);
    } else if constexpr (HasRecord<T>) {
        static constexpr auto decl = json_record(tag<T>{});
        return "struct " + std::string(decl.name);
    } else {
        return detail::form_traits<T>::form();
    }
}

// Reads a union from the members of an object that holds its two keys among
// others (a union written into its enclosing record).
template <HasUnion T>
T read_union_in(const Json& object, TagForm form = TagForm::NameOrObject) {
    static constexpr auto decl = json_union(tag<T>{});
    return detail::read_union<T>(decl, object, form);
}

// The names of an enumeration or of a union's variants, in declaration order.
template <class T>
constexpr std::string_view name_of(T value)
    requires HasEnum<T>
{
    constexpr auto decl = json_enum(tag<T>{});
    for (std::size_t i = 0; i < decl.values.size(); ++i)
        if (decl.values[i] == value) return decl.names[i];
    return {};
}

}  // namespace zelto::json
