/*
 * Turns the data type names and fill values of Zarr metadata into a DataType and a fill value held
 * as native-order bytes or as text. Format-3 names are looked up in a constant table; format-2
 * strings such as "<i4" go through a small parser that also reports the byte order. Both fill
 * value entry points lead to common_fill, which picks a converter by kind, but the format-2 one
 * first settles null, raw types and a zero for variable-length types. The type has to be resolved
 * before its fill value, because kind and size steer the conversion. Refused input ends in an
 * ArrayError, except an unknown format-3 name, which gives an empty optional.
 */
#include "zelto_zarr/data_type.hpp"

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include "zelto_zarr/error.hpp"

namespace zelto::zarr {

namespace {
struct NameEntry {
    DataType::Kind kind;
    const char* name;
    // Bytes per element; 0 marks a variable-length type.
    std::size_t size;
};
// Searched in both directions, by kind and by name, so a kind needs a single row to get a single
// name. Raw has no row: such types are known by their format-2 string alone.
constexpr NameEntry kNames[] = {
    {DataType::Kind::Bool, "bool", 1},          {DataType::Kind::Int8, "int8", 1},
    {DataType::Kind::Int16, "int16", 2},        {DataType::Kind::Int32, "int32", 4},
    {DataType::Kind::Int64, "int64", 8},        {DataType::Kind::UInt8, "uint8", 1},
    {DataType::Kind::UInt16, "uint16", 2},      {DataType::Kind::UInt32, "uint32", 4},
    {DataType::Kind::UInt64, "uint64", 8},      {DataType::Kind::Float16, "float16", 2},
    {DataType::Kind::Float32, "float32", 4},    {DataType::Kind::Float64, "float64", 8},
    {DataType::Kind::Complex64, "complex64", 8}, {DataType::Kind::Complex128, "complex128", 16},
    {DataType::Kind::String, "string", 0},      {DataType::Kind::Bytes, "variable_length_bytes", 0},
};

// A fill value as the document spells it: NaN and the infinities by their
// tokens, where the JSON text of the value would show null.
std::string fill_text(const Json& v) {
    if (v.is_number_float() && !std::isfinite(v.get<double>()))
        return std::isnan(v.get<double>()) ? "NaN" : v.get<double>() > 0 ? "Infinity" : "-Infinity";
    return v.dump();
}

// Builds the error without throwing it, so that call sites read `throw bad_fill(...)` and the
// compiler sees that the path ends there.
ArrayError bad_fill(const Json& v, const DataType& t) {
    return ArrayError(ArrayError::Kind::Metadata,
                      "invalid fill value " + fill_text(v) + " for data type " + t.display_name());
}

bool is_int(DataType::Kind k) {
    using K = DataType::Kind;
    return k == K::Int8 || k == K::Int16 || k == K::Int32 || k == K::Int64 || k == K::UInt8 || k == K::UInt16 ||
           k == K::UInt32 || k == K::UInt64;
}
// Tells signed from unsigned only for kinds that already passed is_int; a float kind gives false
// here too.
bool is_signed(DataType::Kind k) {
    using K = DataType::Kind;
    return k == K::Int8 || k == K::Int16 || k == K::Int32 || k == K::Int64;
}

// The length of the result is sizeof(T), so callers must cast to the exact element type first: an
// int8 fill passed as int64 would yield 8 bytes instead of 1. The bytes are in native order, as
// decoded chunks hold them.
template <class T>
Bytes raw_of(T v) {
    Bytes b(sizeof(T));
    std::memcpy(b.data(), &v, sizeof(T));
    return b;
}

// IEEE half from a double, round to nearest even (used only for fill values).
std::uint16_t half_from_double(double d) {
    float f = static_cast<float>(d);
    // Every NaN collapses to one quiet pattern, without its sign or payload. A particular NaN can
    // be given as a hex string, which does not pass through here.
    if (std::isnan(d)) return 0x7e00;
    std::uint32_t x = std::bit_cast<std::uint32_t>(f);
    std::uint16_t sign = static_cast<std::uint16_t>((x >> 16) & 0x8000u);
    std::uint32_t mag = x & 0x7fffffffu;
    if (mag >= 0x47800000u) return sign | 0x7c00;  // overflow or infinity
    if (mag < 0x38800000u) {                        // subnormal or zero
        if (mag < 0x33000000u) return sign;
        std::uint32_t m = (mag & 0x7fffff) | 0x800000;
        int shift = 126 - static_cast<int>(mag >> 23) + 14;  // 14..24
        std::uint32_t r = m >> shift;
        std::uint32_t rem = m & ((1u << shift) - 1), half = 1u << (shift - 1);
        if (rem > half || (rem == half && (r & 1))) ++r;
        return static_cast<std::uint16_t>(sign | r);
    }
    // Moves the exponent from bias 127 to bias 15 by subtracting 112 << 23, then drops the 13
    // mantissa bits a half lacks. For 1.0: 0x3f800000 - 0x38000000 = 0x07800000, and shifted right
    // by 13 that is 0x3c00.
    std::uint32_t r = ((mag - 0x38000000u) >> 13);
    std::uint32_t rem = mag & 0x1fff;
    // A carry out of the mantissa runs into the exponent, which is the wanted result. 65520 gives
    // r = 0x7bff with a remainder of exactly 0x1000; r is odd, so it becomes 0x7c00, infinity.
    if (rem > 0x1000 || (rem == 0x1000 && (r & 1))) ++r;
    return static_cast<std::uint16_t>(sign | r);
}

// A float component: number, special text or hex bit pattern.  `bits` is 2, 4 or 8 bytes.
Bytes float_component(const Json& v, std::size_t bits, const DataType& t, const Json& whole) {
    // `whole` is the complete fill value, used only in errors, so a bad half of a complex number
    // is reported with the pair it came from.
    double d = 0;
    if (v.is_number()) {
        d = v.get<double>();
    } else if (v.is_string()) {
        const std::string s = v.get<std::string>();
        if (s == "NaN") d = std::numeric_limits<double>::quiet_NaN();
        else if (s == "Infinity") d = std::numeric_limits<double>::infinity();
        else if (s == "-Infinity") d = -std::numeric_limits<double>::infinity();
        else if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X') && s.size() - 2 == bits * 2) {
            // The hex digits are the value's bit pattern, most significant first, and must fill
            // the width exactly: a 4-byte float takes 8 digits, as in "0x7fc00000". They are
            // stored without passing through a double, which keeps NaN payloads intact.
            std::uint64_t u = 0;
            for (std::size_t i = 2; i < s.size(); ++i) {
                char c = s[i];
                int h = (c >= '0' && c <= '9') ? c - '0'
                        : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                        : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
                if (h < 0) throw bad_fill(whole, t);
                u = (u << 4) | static_cast<std::uint64_t>(h);
            }
            if (bits == 2) return raw_of(static_cast<std::uint16_t>(u));
            if (bits == 4) return raw_of(static_cast<std::uint32_t>(u));
            return raw_of(u);
        } else {
            throw bad_fill(whole, t);
        }
    } else {
        throw bad_fill(whole, t);
    }
    if (bits == 2) return raw_of(half_from_double(d));
    if (bits == 4) {
        // A finite number beyond the float range is refused rather than turned into infinity; an
        // infinity asked for by its token passes, as isfinite is false for it.
        if (std::isfinite(d) && std::fabs(d) > static_cast<double>(std::numeric_limits<float>::max()))
            throw bad_fill(whole, t);
        return raw_of(static_cast<float>(d));
    }
    return raw_of(d);
}

Bytes int_fill(const Json& v, const DataType& t) {
    if (!v.is_number_integer()) {
        // Integral floats such as 0.0 are accepted.
        if (v.is_number_float()) {
            double d = v.get<double>();
            // The bound lies just below 2^63 (about 9.223e18), so the cast to int64 is always
            // defined. It also means that a uint64 fill above it must be written as an integer,
            // not as a float. The recursion is one level deep, since the new value is an integer:
            // 3.0 comes back as 3 and then gets the range check of its type.
            if (!(std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 9.2e18)) throw bad_fill(v, t);
            return int_fill(Json(static_cast<std::int64_t>(d)), t);
        }
        throw bad_fill(v, t);
    }
    using K = DataType::Kind;
    if (is_signed(t.kind)) {
        // The JSON library keeps large positive integers as unsigned; without this test, 2^63
        // would wrap to a negative int64 and pass the checks below.
        if (v.is_number_unsigned() && v.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) throw bad_fill(v, t);
        std::int64_t x = v.get<std::int64_t>();
        switch (t.kind) {
            case K::Int8: if (x < INT8_MIN || x > INT8_MAX) throw bad_fill(v, t); return raw_of(static_cast<std::int8_t>(x));
            case K::Int16: if (x < INT16_MIN || x > INT16_MAX) throw bad_fill(v, t); return raw_of(static_cast<std::int16_t>(x));
            case K::Int32: if (x < INT32_MIN || x > INT32_MAX) throw bad_fill(v, t); return raw_of(static_cast<std::int32_t>(x));
            default: return raw_of(x);
        }
    }
    // A value stored as signed may still be non-negative, as one that came from a float is.
    // Negative ones must be stopped before the conversion to uint64, where -1 would become 2^64 -
    // 1 and be accepted for uint64.
    if (!v.is_number_unsigned()) {
        if (v.get<std::int64_t>() < 0) throw bad_fill(v, t);
    }
    std::uint64_t x = v.get<std::uint64_t>();
    switch (t.kind) {
        case K::UInt8: if (x > UINT8_MAX) throw bad_fill(v, t); return raw_of(static_cast<std::uint8_t>(x));
        case K::UInt16: if (x > UINT16_MAX) throw bad_fill(v, t); return raw_of(static_cast<std::uint16_t>(x));
        case K::UInt32: if (x > UINT32_MAX) throw bad_fill(v, t); return raw_of(static_cast<std::uint32_t>(x));
        default: return raw_of(x);
    }
}

// Fills `bytes` for fixed-size kinds and `text` for variable-length ones. Null matches no branch's
// accepted forms and is refused, as is any value for a Raw type.
FillValue common_fill(const Json& v, const DataType& t) {
    using K = DataType::Kind;
    FillValue f;
    if (is_int(t.kind)) {
        f.bytes = int_fill(v, t);
    } else if (t.kind == K::Bool) {
        if (v.is_boolean()) f.bytes = Bytes{static_cast<std::uint8_t>(v.get<bool>() ? 1 : 0)};
        else if (v.is_number_integer() && (v.get<std::int64_t>() == 0 || v.get<std::int64_t>() == 1))
            f.bytes = Bytes{static_cast<std::uint8_t>(v.get<std::int64_t>())};
        else throw bad_fill(v, t);
    } else if (t.kind == K::Float16 || t.kind == K::Float32 || t.kind == K::Float64) {
        f.bytes = float_component(v, t.size, t, v);
    } else if (t.kind == K::Complex64 || t.kind == K::Complex128) {
        if (!v.is_array() || v.size() != 2) throw bad_fill(v, t);
        f.bytes = float_component(v[0], t.size / 2, t, v);
        Bytes im = float_component(v[1], t.size / 2, t, v);
        // Real part first, then imaginary: complex64 gets 4 + 4 bytes.
        f.bytes.insert(f.bytes.end(), im.begin(), im.end());
    } else if (t.kind == K::String) {
        if (!v.is_string()) throw bad_fill(v, t);
        f.text = v.get<std::string>();
    } else if (t.kind == K::Bytes) {
        if (v.is_array()) {
            for (auto& b : v) {
                // Unsigned values from 2^63 up read as negative through int64, so the first
                // comparison catches them too.
                if (!b.is_number_integer() || b.get<std::int64_t>() < 0 || b.get<std::int64_t>() > 255)
                    throw bad_fill(v, t);
                f.text.push_back(static_cast<char>(b.get<std::int64_t>()));
            }
        } else if (v.is_string()) {
            f.text = v.get<std::string>();
        } else {
            throw bad_fill(v, t);
        }
    } else {
        throw bad_fill(v, t);
    }
    return f;
}
}  // namespace

// Length of the pieces whose bytes are reversed to change byte order, which can be shorter than
// the element: complex128 swaps two units of 8. For raw types the type code at v2_name[1] decides,
// so "<U5", 20 bytes long, has units of 4. Variable-length types give 0.
std::size_t DataType::swap_unit() const {
    if (kind == Kind::Complex64 || kind == Kind::Complex128) return size / 2;
    if (kind == Kind::Raw) {
        if (v2_name.size() > 1 && v2_name[1] == 'U') return 4;
        if (v2_name.size() > 1 && (v2_name[1] == 'M' || v2_name[1] == 'm')) return 8;
        return 1;
    }
    return size;
}

std::optional<std::string> DataType::v3_name() const {
    for (auto& e : kNames)
        if (e.kind == kind) return std::string(e.name);
    return std::nullopt;
}

std::string DataType::display_name() const {
    if (auto n = v3_name()) return *n;
    return v2_name;
}

std::optional<DataType> DataType::from_v3_name(const std::string& name) {
    for (auto& e : kNames)
        if (name == e.name) return DataType{e.kind, e.size, {}};
    // Accepted on input only; v3_name reports this kind under its table name.
    if (name == "bytes") return DataType{Kind::Bytes, 0, {}};
    return std::nullopt;
}

bool operator==(const DataType& a, const DataType& b) {
    // Format-2 names count only between raw types, where equal sizes can hide different contents
    // ("|S8" and "|V8"). For other kinds they are ignored, so an int32 from "<i4" equals one from
    // a format-3 name.
    return a.kind == b.kind && a.size == b.size && (a.kind != DataType::Kind::Raw || a.v2_name == b.v2_name);
}

FillValue parse_fill_value_v3(const Json& v, const DataType& t) { return common_fill(v, t); }

FillValue parse_fill_value_v2(const Json& v, const DataType& t) {
    using K = DataType::Kind;
    if (v.is_null()) {
        FillValue f;
        // For variable-length types the size is 0, which leaves the bytes empty.
        f.bytes.assign(t.size, 0);
        return f;
    }
    if (t.kind == K::Raw) {
        // Zero and the empty string both stand for an all-zero element; other fills of raw types
        // are reported as unsupported, not as invalid metadata.
        if ((v.is_number() && v.get<double>() == 0) || (v.is_string() && v.get<std::string>().empty())) {
            FillValue f;
            f.bytes.assign(t.size, 0);
            return f;
        }
        throw ArrayError(ArrayError::Kind::Unsupported,
                         "unsupported fill value " + v.dump() + " for data type " + t.display_name());
    }
    if ((t.kind == K::String || t.kind == K::Bytes) && v.is_number() && v.get<double>() == 0) return FillValue{};
    return common_fill(v, t);
}

// Reads a byte order character, a type code and a decimal size. `object_kind` is consulted only
// for "O", whose string does not say what the elements are.
V2Type parse_v2_dtype(const Json& dtype, const std::optional<DataType::Kind>& object_kind) {
    if (!dtype.is_string())
        throw ArrayError(ArrayError::Kind::Unsupported, "unsupported data type " + dtype.dump());
    const std::string s = dtype.get<std::string>();
    auto unsupported = [&]() {
        return ArrayError(ArrayError::Kind::Unsupported, "unsupported data type \"" + s + "\"");
    };
    if (s.size() < 2) throw unsupported();
    char order = s[0];
    if (order != '<' && order != '>' && order != '|' && order != '=') throw unsupported();
    char code = s[1];
    std::string rest = s.substr(2);
    V2Type r;
    r.big_endian = order == '>';
    r.type.v2_name = s;
    if (code == 'O' && rest.empty()) {
        if (!object_kind)
            throw ArrayError(ArrayError::Kind::Unsupported,
                             "unsupported data type \"|O\" without a vlen-utf8 or vlen-bytes filter");
        r.type.kind = *object_kind;
        r.type.size = 0;
        return r;
    }
    std::size_t n = 0;
    // At most six characters go on to the digit loop, which keeps n below a million. A short
    // datetime such as "<M8[ns]" passes through that loop; only longer units, as in "<M8[100ns]",
    // return here. The unit is not interpreted, but stays in v2_name.
    if (rest.empty() || rest.size() > 6) {
        // Datetime types carry a unit: "<M8[ns]".
        if ((code == 'M' || code == 'm') && rest.size() > 1 && rest[0] == '8' && rest[1] == '[') {
            r.type.kind = DataType::Kind::Raw;
            r.type.size = 8;
            return r;
        }
        throw unsupported();
    }
    for (char c : rest) {
        // The size ends where the unit begins, leaving n = 8 for "8[ns]".
        if (c == '[' && (code == 'M' || code == 'm')) break;
        if (c < '0' || c > '9') throw unsupported();
        n = n * 10 + static_cast<std::size_t>(c - '0');
    }
    using K = DataType::Kind;
    // Checks the size as well as storing it, so the last `else` of each case below also rejects
    // odd sizes: "<i3" falls through to Int64, where 3 != 8 throws.
    auto set = [&](K k, std::size_t sz) {
        if (n != sz) throw unsupported();
        r.type.kind = k;
        r.type.size = sz;
    };
    switch (code) {
        case 'b': set(K::Bool, 1); break;
        case 'i':
            if (n == 1) set(K::Int8, 1); else if (n == 2) set(K::Int16, 2); else if (n == 4) set(K::Int32, 4); else set(K::Int64, 8);
            break;
        case 'u':
            if (n == 1) set(K::UInt8, 1); else if (n == 2) set(K::UInt16, 2); else if (n == 4) set(K::UInt32, 4); else set(K::UInt64, 8);
            break;
        case 'f':
            if (n == 2) set(K::Float16, 2); else if (n == 4) set(K::Float32, 4); else set(K::Float64, 8);
            break;
        case 'c':
            if (n == 8) set(K::Complex64, 8); else set(K::Complex128, 16);
            break;
        case 'S': case 'V':
            // A size of 0 would mark the type as variable-length.
            if (n == 0) throw unsupported();
            r.type.kind = K::Raw; r.type.size = n; r.big_endian = false;
            break;
        case 'U':
            if (n == 0) throw unsupported();
            // The number counts characters of 4 bytes each, so "<U5" makes 20-byte elements.
            r.type.kind = K::Raw; r.type.size = n * 4;
            break;
        case 'M': case 'm':
            if (n != 8) throw unsupported();
            r.type.kind = K::Raw; r.type.size = 8;
            break;
        default: throw unsupported();
    }
    // Single-byte and raw types have no byte order.
    if (r.type.kind == K::Raw && code != 'M' && code != 'm') r.big_endian = false;
    return r;
}

}  // namespace zelto::zarr
