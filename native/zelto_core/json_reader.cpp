/*
 * Turns JSON values into C++ booleans, strings, numbers and enum positions, and words the error
 * when a value does not fit. A reader checks the kind and range of its value and, on a mismatch,
 * calls a helper that throws a ReadFailure knowing nothing of where the value sat. Steps are then
 * added to that failure innermost first, and located() turns them into a key path in front of the
 * message. Apart from this, a per-thread flag records whether a TakeValues scope is open.
 */
#include "zelto_core/json_reader.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>

#include "zelto_core/text/format.hpp"

namespace zelto::json {

namespace {
// The flag belongs to the thread that asks. It is reached through a real call at each use, so that
// its address is looked up for the thread running at that moment.
[[gnu::noinline]] bool& take_values_flag() {
    thread_local bool flag = false;
    return flag;
}
}  // namespace

// The old value is saved before the flag is set, so scopes may nest: the end of an inner one
// leaves the flag true for the outer one. Scopes must end in reverse order and on the thread that
// opened them, or the wrong value is put back.
TakeValues::TakeValues() : before_(take_values_flag()) { take_values_flag() = true; }
TakeValues::~TakeValues() { take_values_flag() = before_; }
bool TakeValues::active() { return take_values_flag(); }

// The location lives behind a shared pointer, so copies of the exception share one list of steps
// and one note: a step added through one copy shows in the others.
ReadFailure::ReadFailure(const std::string& text, std::string note)
    : Error(text), where_(std::make_shared<Where>()) {
    where_->note = std::move(note);
}

// Steps are appended while the failure travels outwards, so the vector runs from the innermost
// step to the outermost; path() reads it backwards.
void ReadFailure::add_member(std::string_view key) { where_->steps.push_back(member_step(key)); }
void ReadFailure::add_index(std::size_t i) { where_->steps.push_back("[" + std::to_string(i) + "]"); }
// The first note stays: one given where the value failed is closer to the cause than one offered
// further out.
void ReadFailure::note_form(std::string note) {
    if (where_->note.empty()) where_->note = std::move(note);
}

std::string ReadFailure::path(std::size_t outer) const {
    // A value nested hundreds of levels deep shows its outermost and
    // innermost steps.
    constexpr std::size_t kOutermost = 12, kInnermost = 3;
    const auto& steps = where_->steps;
    // `outer` drops that many steps from the outermost end, for a caller that names them itself.
    // Asking for more than there are leaves an empty path.
    const std::size_t n = steps.size() - std::min(outer, steps.size());  // steps[0, n), innermost first
    std::string out;
    for (std::size_t k = n; k-- > 0;) {
        // With n = 20, steps 19 to 8 are printed, then at k = 7 the dots, and k jumps to 2 so that
        // steps 2, 1 and 0 follow. The shortening starts at n = 17, since at 16 the dots would
        // stand for a single step.
        if (n > kOutermost + kInnermost + 1 && k == n - 1 - kOutermost) {
            out += "...";
            k = kInnermost - 1;
        }
        out += steps[k];
    }
    // A member step brings its own dot, which is wrong at the start of a path: ".a[0]" becomes
    // "a[0]".
    if (!out.empty() && out[0] == '.') out.erase(0, 1);
    return out;
}

const std::string& ReadFailure::note() const { return where_->note; }

std::string ReadFailure::located(std::string_view root, std::size_t outer) const {
    std::string where(root);
    const std::string below = path(outer);
    // path() has removed a leading dot, so it is put back between root and member: root "a" with
    // "b" gives "a.b", while root "a" with "[2].b" gives "a[2].b".
    if (!where.empty() && !below.empty() && below[0] != '[') where += '.';
    where += below;
    std::string out = where.empty() ? std::string() : "key `" + where + "`: ";
    out += message();
    if (!where_->note.empty()) out += " (" + where_->note + ")";
    return out;
}

// A key of ASCII letters, digits and underscores is written ".key"; others, the empty key
// included, go in brackets in debug form so that they stay readable. The key "0" becomes ".0" and
// cannot be mistaken for the array index "[0]".
std::string member_step(std::string_view key) {
    const bool plain = !key.empty() && std::all_of(key.begin(), key.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    });
    return plain ? "." + std::string(key) : "[" + text::debug_str(key) + "]";
}

// The inverse of add_index: "[12]" gives 12, while member steps, "[]" and brackets holding
// anything but digits give nothing.
std::optional<std::size_t> index_of_step(std::string_view step) {
    if (step.size() < 3 || step.front() != '[' || step.back() != ']') return std::nullopt;
    std::size_t i = 0;
    for (char c : step.substr(1, step.size() - 2)) {
        // Checked before multiplying, so that i * 10 + 9 cannot wrap around. The bound allows for
        // the largest digit, so a few indexes just below the maximum are refused too.
        if (c < '0' || c > '9' || i > (std::numeric_limits<std::size_t>::max() - 9) / 10) return std::nullopt;
        i = i * 10 + static_cast<std::size_t>(c - '0');
    }
    return i;
}

std::string unexpected_float(double v) {
    // NaN and infinities (items of lists from Python, numbers of store
    // documents) are shown as "NaN", "inf" and "-inf".
    if (!std::isfinite(v)) return "floating point `" + text::display(v) + "`";
    return "floating point `" + text::json_number(v) + "`";
}

// A big integer as messages show it: by its digits, or, for a long one, by
// the description its text holds ("an integer of 101 digits").
std::string unexpected_big_integer(const Json& v) {
    const std::string text = big_integer_text(v);
    if (text.starts_with("an integer")) return text;
    return "integer `" + text + "`";
}

std::string unexpected(const Json& v) {
    switch (v.type()) {
        case Json::value_t::null: return "null";
        case Json::value_t::boolean: return v.get<bool>() ? "boolean `true`" : "boolean `false`";
        case Json::value_t::number_unsigned: return "integer `" + std::to_string(v.get<std::uint64_t>()) + "`";
        case Json::value_t::number_integer: return "integer `" + std::to_string(v.get<std::int64_t>()) + "`";
        case Json::value_t::number_float: return unexpected_float(v.get<double>());
        case Json::value_t::string: return "string " + text::debug_str(v.get_ref<const std::string&>());
        case Json::value_t::array: return "sequence";
        case Json::value_t::object: return "map";
        // The binary kind carries three different things: a big integer, a flat list, which is
        // reported as a sequence just like an array, and plain bytes.
        case Json::value_t::binary:
            if (is_big_integer(v)) return unexpected_big_integer(v);
            return is_flat(v) ? "sequence" : "byte array";
        case Json::value_t::discarded: break;
    }
    return "null";
}

// The wording depends on the count: "`a`", "`a` or `b`", then "one of `a`, `b`, `c`".
std::string expected_names(std::span<const std::string_view> names) {
    auto q = [](std::string_view s) { return "`" + std::string(s) + "`"; };
    if (names.empty()) return "nothing";
    if (names.size() == 1) return q(names[0]);
    if (names.size() == 2) return q(names[0]) + " or " + q(names[1]);
    std::string out = "one of ";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i) out += ", ";
        out += q(names[i]);
    }
    return out;
}

// This and the helpers below do not return. Readers such as read_signed end in one of them with no
// return statement after it, so a helper that came back would leave them without a result.
void fail(std::string message) { throw ReadFailure(message); }

void invalid_type_text(std::string_view unexp, std::string_view expected) {
    fail("invalid type: " + std::string(unexp) + ", expected " + std::string(expected));
}
void invalid_type(const Json& v, std::string_view expected) { invalid_type_text(unexpected(v), expected); }
void invalid_value(std::string_view unexp, std::string_view expected) {
    fail("invalid value: " + std::string(unexp) + ", expected " + std::string(expected));
}
void invalid_length(std::size_t n, std::string_view expected) {
    fail("invalid length " + std::to_string(n) + ", expected " + std::string(expected));
}
// Throws directly instead of through fail(), which has no way to pass a note; located() shows the
// note in parentheses after the message.
void missing_field(std::string_view name, std::string note) {
    throw ReadFailure("missing field `" + std::string(name) + "`", std::move(note));
}
void duplicate_field(std::string_view name) { fail("duplicate field `" + std::string(name) + "`"); }
void unknown_variant(std::string_view name, std::span<const std::string_view> names) {
    if (names.empty()) fail("unknown variant `" + std::string(name) + "`, there are no variants");
    fail("unknown variant `" + std::string(name) + "`, expected " + expected_names(names));
}

std::string struct_with_elements(std::string_view name, std::size_t n) {
    return "struct " + std::string(name) + " with " + std::to_string(n) + (n == 1 ? " element" : " elements");
}

// Converting a double outside the range of float is undefined in C++, so those values are settled
// before the cast. 1e39 becomes infinity.
float to_f32(double v) {
    if (std::isnan(v)) return std::numeric_limits<float>::quiet_NaN();
    // Halfway between FLT_MAX and 2^128: from there on the nearest value is inf.
    constexpr double overflow = 0x1.ffffffp+127;
    if (v >= overflow) return std::numeric_limits<float>::infinity();
    if (v <= -overflow) return -std::numeric_limits<float>::infinity();
    // Between FLT_MAX and the halfway point the nearest float is still FLT_MAX: 3.4028235e38 lies
    // slightly above it and ends here.
    if (v > FLT_MAX) return FLT_MAX;
    if (v < -FLT_MAX) return -FLT_MAX;
    return static_cast<float>(v);
}

// Nothing is coerced: 0, 1 and the string "true" are all refused.
bool Reader<bool>::read(const Json& v) {
    if (!v.is_boolean()) invalid_type(v, "a boolean");
    return v.get<bool>();
}

std::string Reader<std::string>::read(const Json& v) {
    if (!v.is_string()) invalid_type(v, "a string");
    return v.get<std::string>();
}

namespace {
// A number beyond the 64-bit integers where a number goes: the float it is
// near is what was meant.
[[noreturn]] void beyond_64_bits(const Json& v) {
    throw ReadFailure("out of range integral type conversion attempted",
                      big_integer_text(v) + " is beyond the 64-bit integers; write it as a float");
}

double number(const Json& v, std::string_view expected) {
    // Big integers are held as the binary kind, so without this test first the switch would report
    // them as a wrong type instead of advising a float.
    if (is_big_integer(v)) beyond_64_bits(v);
    switch (v.type()) {
        case Json::value_t::number_unsigned: return static_cast<double>(v.get<std::uint64_t>());
        case Json::value_t::number_integer: return static_cast<double>(v.get<std::int64_t>());
        case Json::value_t::number_float: return v.get<double>();
        default: invalid_type(v, expected);
    }
}
}  // namespace

float Reader<float>::read(const Json& v) {
    // Integers go to f32 in one rounding: through f64 first, integers above
    // 2^53 would be rounded twice and could land on the wrong f32.
    switch (v.type()) {
        // For example, 2^60 + 2^36 + 1 rounds up to 2^60 + 2^37. As a double it would first lose
        // the 1, become an exact tie and then round down to 2^60.
        case Json::value_t::number_unsigned: return static_cast<float>(v.get<std::uint64_t>());
        case Json::value_t::number_integer: return static_cast<float>(v.get<std::int64_t>());
        // Doubles are narrowed here; big integers and values that are not numbers make number()
        // throw.
        default: return to_f32(number(v, "f32"));
    }
}
double Reader<double>::read(const Json& v) { return number(v, "f64"); }

namespace detail {

// Accepts integers in [lo, hi], where hi must not be negative. A float is refused even when its
// value is whole.
std::int64_t read_signed(const Json& v, std::int64_t lo, std::int64_t hi, std::string_view name) {
    if (v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0)) {
        const std::uint64_t u = v.is_number_unsigned() ? v.get<std::uint64_t>()
                                                       : static_cast<std::uint64_t>(v.get<std::int64_t>());
        // Compared as unsigned: a value above the signed 64-bit maximum would turn negative if
        // cast first and slip under hi. With hi = 127, 200 fails here.
        if (u > static_cast<std::uint64_t>(hi)) invalid_value("integer `" + std::to_string(u) + "`", name);
        return static_cast<std::int64_t>(u);
    }
    if (v.is_number_integer()) {
        const std::int64_t i = v.get<std::int64_t>();
        if (i < lo) invalid_value("integer `" + std::to_string(i) + "`", name);
        return i;
    }
    // A big integer is an integer of the wrong size, so it is reported as an invalid value and not
    // as an invalid type.
    if (is_big_integer(v)) invalid_value(unexpected_big_integer(v), name);
    invalid_type(v, name);
}

std::uint64_t read_unsigned(const Json& v, std::uint64_t hi, std::string_view name) {
    if (v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0)) {
        const std::uint64_t u = v.is_number_unsigned() ? v.get<std::uint64_t>()
                                                       : static_cast<std::uint64_t>(v.get<std::int64_t>());
        if (u > hi) invalid_value("integer `" + std::to_string(u) + "`", name);
        return u;
    }
    // Only negative integers get this far, the others having been handled above.
    if (v.is_number_integer()) invalid_value("integer `" + std::to_string(v.get<std::int64_t>()) + "`", name);
    if (is_big_integer(v)) invalid_value(unexpected_big_integer(v), name);
    invalid_type(v, name);
}

// The result is the position in `names`, so the order of that list must match what the caller does
// with the index.
std::size_t variant_index(std::string_view given, std::span<const std::string_view> names) {
    for (std::size_t i = 0; i < names.size(); ++i)
        if (names[i] == given) return i;
    unknown_variant(given, names);
}

// Both "a" and {"a": null} choose the variant a. The name is checked before the value beside it,
// so an unknown name is the error reported when both are wrong.
std::size_t read_enum_index(const Json& v, std::span<const std::string_view> names) {
    if (v.is_string()) return variant_index(v.get_ref<const std::string&>(), names);
    if (v.is_object()) {
        // This must come before begin() is dereferenced, as an empty map has no first member.
        if (v.size() != 1) invalid_value("map", "map with a single key");
        const auto& [key, value] = *v.get_ref<const Json::object_t&>().begin();
        const std::size_t i = variant_index(key, names);
        if (!value.is_null()) invalid_type(value, "unit");
        return i;
    }
    invalid_type(v, "string or map");
}

// The FromPython form also takes a variant's position as an integer: with three names, 0 to 2 are
// valid and 3 is refused. Other forms go straight to read_enum_index.
std::size_t read_tag(const Json& v, std::span<const std::string_view> names, TagForm form) {
    if (form == TagForm::FromPython && (v.is_number_unsigned() || v.is_number_integer())) {
        const bool negative = v.is_number_integer() && v.get<std::int64_t>() < 0;
        const std::uint64_t u = negative ? 0 : v.get<std::uint64_t>();
        if (negative || u >= names.size()) {
            const std::string unexp = negative ? "integer `" + std::to_string(v.get<std::int64_t>()) + "`"
                                               : "integer `" + std::to_string(u) + "`";
            invalid_value(unexp, "variant index 0 <= i < " + std::to_string(names.size()));
        }
        return static_cast<std::size_t>(u);
    }
    // Only the key counts here: the value beside it is not looked at, whereas read_enum_index
    // insists on null. Maps of any other size fall through and are refused there.
    if (form == TagForm::FromPython && v.is_object() && v.size() == 1)
        return variant_index(v.get_ref<const Json::object_t&>().begin()->first, names);
    return read_enum_index(v, names);
}

// Stricter than read_tag: only a string will do, neither a map nor a position.
std::size_t read_variant_identifier(const Json& v, std::span<const std::string_view> names) {
    if (!v.is_string()) invalid_type(v, "variant identifier");
    return variant_index(v.get_ref<const std::string&>(), names);
}

}  // namespace detail

}  // namespace zelto::json
