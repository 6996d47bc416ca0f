/*
 * Turns the JSON attributes of one stored element into a typed AnnDataEncoding, and turns that
 * value back into its tag or a readable description. Parsing takes two steps: the first finds the
 * "encoding-type" tag and sets the other entries aside, the second walks those entries with the
 * reader of the chosen variant. A single number links everything: the position of a tag in the
 * name tables, the case in the parser's switch and the index of the alternative held in `value`
 * must agree. Whatever does not fit ends the parse through one of the json:: error helpers, so no
 * partly filled encoding is returned.
 */
#include "zelto_zarr/anndata/adata_metadata.hpp"

#include <array>
#include <cstddef>
#include <limits>
#include <span>
#include <utility>

#include "zelto_core/json_reader.hpp"
#include "zelto_core/text/format.hpp"

namespace zelto::zarr::anndata {

// The stored tags, matched exactly. The order is binding: from_attributes switches on the position
// found here, and type_name looks the tag up again by the variant's index, so a new tag needs its
// place in both, in kVariantNames and on the right side of kFirstV020.
constexpr std::array<std::string_view, 16> kAnnDataEncodingTypes = {
    "anndata",     "raw",          "dict",   "nullable-integer", "nullable-boolean", "nullable-string-array",
    "awkward-array", "csr_matrix", "csc_matrix", "array",        "string-array",     "string",
    "numeric-scalar", "rec-array", "categorical", "dataframe",
};

namespace {

using E = AnnDataEncoding;

constexpr std::size_t kFirstV020 = 9;  // variants 0..8 are 0.1.0, 9..15 are 0.2.0

// Names printed by describe, in the same order as kAnnDataEncodingTypes; position 7 is
// "csr_matrix" there and "CsrMatrix" here.
constexpr std::array<std::string_view, 16> kVariantNames = {
    "AnnData",      "Raw",       "Dict",      "NullableInteger", "NullableBoolean", "NullableStringArray",
    "AwkwardArray", "CsrMatrix", "CscMatrix", "Array",           "StringArray",     "String",
    "NumericScalar", "RecArray", "Categorical", "DataFrame",
};

// ---- typed reads of attribute values (the JSON reader's texts) -----------

std::string read_string(const Json& v) {
    if (!v.is_string()) json::invalid_type(v, "a string");
    return v.get<std::string>();
}

bool read_bool(const Json& v) {
    if (!v.is_boolean()) json::invalid_type(v, "a boolean");
    return v.get<bool>();
}

// Accepts only integers from 0 upwards. A negative one such as -3 is reported by its value, while
// a fraction, a string or any other kind is reported as a wrong type. Nothing is returned after
// the error helpers, so they must not come back.
std::uint64_t read_u64(const Json& v) {
    if (v.is_number_unsigned()) return v.get<std::uint64_t>();
    if (v.is_number_integer()) {
        const std::int64_t i = v.get<std::int64_t>();
        if (i >= 0) return static_cast<std::uint64_t>(i);
        json::invalid_value("integer `" + std::to_string(i) + "`", "u64");
    }
    json::invalid_type(v, "u64");
}

// Converts element by element with `item`; the first element it rejects ends the whole read. An
// empty array gives an empty vector, which still counts as a present field for the callers.
template <class T, class F>
std::vector<T> read_seq(const Json& v, F&& item) {
    if (!v.is_array()) json::invalid_type(v, "a sequence");
    std::vector<T> out;
    out.reserve(v.size());
    for (const Json& x : v) out.push_back(item(x));
    return out;
}

// ---- the walk over the chosen variant's attributes ------------------------

// Further fields of each variant: attribute key and a reader into the value.
struct Walk {
    // Borrowed, as are the Json values it points to: the list and the attributes object must both
    // outlive the walk.
    const std::vector<std::pair<std::string, const Json*>>& rest;
    std::size_t variant;
    // Set only once a matching version has been read. The builders check it after run, since a
    // walk that meets no version entry ends without an error.
    bool version_seen = false;

    // Reads "encoding-version" and calls `on_field(key, value)` for every
    // other entry in stored order; the callback returns whether it used it.
    template <class F>
    void run(F&& on_field) {
        // The version follows from the variant alone: position 8 wants "0.1.0", position 9 wants
        // "0.2.0". The comparison is on the exact text, so "0.2" is refused.
        const char* want = variant < kFirstV020 ? "0.1.0" : "0.2.0";
        for (const auto& [key, value] : rest) {
            if (key == "encoding-version") {
                const std::string text = read_string(*value);
                if (text != want) json::fail(std::string("expected literal \"") + want + "\", got \"" + text + "\"");
                version_seen = true;
            } else {
                // The callback's result is not used, so a key it does not know is skipped and
                // extra attributes do no harm.
                on_field(key, *value);
            }
        }
    }
};

// Builds a variant that has no fields beyond its version: all other entries are ignored, but the
// version must be there.
template <class V>
E build_plain(Walk& w) {
    w.run([](const std::string&, const Json&) {});
    if (!w.version_seen) json::missing_field("encoding-version");
    return E{V{}};
}

}  // namespace

// Fields cannot be read while looking for the tag, because the tag may come after them and decides
// how they are read. They are therefore kept until the loop ends, and an unknown tag is reported
// before any problem in the other fields.
AnnDataEncoding AnnDataEncoding::from_attributes(const Json& attributes) {
    if (!attributes.is_object()) json::invalid_type(attributes, "a map");
    std::optional<std::size_t> variant;
    // Holds pointers into `attributes` rather than copies; they stay valid because the object is
    // not changed during the call.
    std::vector<std::pair<std::string, const Json*>> rest;
    for (auto it = attributes.begin(); it != attributes.end(); ++it) {
        if (it.key() == "encoding-type") {
            const Json& v = it.value();
            if (!v.is_string()) json::invalid_type(v, "variant identifier");
            const std::string& tag = v.get_ref<const std::string&>();
            for (std::size_t i = 0; i < kAnnDataEncodingTypes.size(); ++i) {
                if (kAnnDataEncodingTypes[i] == tag) variant = i;
            }
            if (!variant) json::unknown_variant(tag, std::span(kAnnDataEncodingTypes));
        } else {
            rest.emplace_back(it.key(), &it.value());
        }
    }
    if (!variant) json::missing_field("encoding-type");

    Walk w{rest, *variant};
    switch (*variant) {
        case 0: return build_plain<AnnData>(w);
        case 1: return build_plain<Raw>(w);
        case 2: return build_plain<Dict>(w);
        case 3: return build_plain<NullableInteger>(w);
        case 4: return build_plain<NullableBoolean>(w);
        case 5: {
            NullableStringArray v;
            w.run([&](const std::string& key, const Json& value) {
                // A null "na-value" is treated like an absent one: the member keeps its default
                // instead of failing as a non-string.
                if (key == "na-value" && !value.is_null()) v.na_value = read_string(value);
            });
            if (!w.version_seen) json::missing_field("encoding-version");
            return E{std::move(v)};
        }
        case 6: {
            std::optional<std::string> form;
            std::optional<std::uint64_t> length;
            w.run([&](const std::string& key, const Json& value) {
                if (key == "form") form = read_string(value);
                else if (key == "length") length = read_u64(value);
            });
            // Required fields are checked after the walk, in a fixed order with the version last,
            // so the first one missing here is the one named in the error. A bad value met during
            // the walk is reported before any missing field.
            if (!form) json::missing_field("form");
            if (!length) json::missing_field("length");
            if (!w.version_seen) json::missing_field("encoding-version");
            return E{AwkwardArray{std::move(*form), *length, {}}};
        }
        // Both sparse layouts carry the same attributes and share one reader; only the type built
        // at the end differs.
        case 7:
        case 8: {
            std::optional<std::vector<std::uint64_t>> shape;
            w.run([&](const std::string& key, const Json& value) {
                if (key == "shape") shape = read_seq<std::uint64_t>(value, read_u64);
            });
            if (!shape) json::missing_field("shape");
            if (!w.version_seen) json::missing_field("encoding-version");
            if (*variant == 7) return E{CsrMatrix{std::move(*shape), {}}};
            return E{CscMatrix{std::move(*shape), {}}};
        }
        case 9: return build_plain<Array>(w);
        case 10: return build_plain<StringArray>(w);
        case 11: return build_plain<String>(w);
        case 12: return build_plain<NumericScalar>(w);
        case 13: return build_plain<RecArray>(w);
        case 14: {
            std::optional<bool> ordered;
            w.run([&](const std::string& key, const Json& value) {
                if (key == "ordered") ordered = read_bool(value);
            });
            if (!ordered) json::missing_field("ordered");
            if (!w.version_seen) json::missing_field("encoding-version");
            return E{Categorical{*ordered, {}}};
        }
        // Only position 15, "dataframe", gets here, as the tag search yields nothing above it.
        // Both the column order and the index name are required.
        default: {
            std::optional<std::vector<std::string>> column_order;
            std::optional<std::string> index;
            w.run([&](const std::string& key, const Json& value) {
                if (key == "column-order") column_order = read_seq<std::string>(value, read_string);
                else if (key == "_index") index = read_string(value);
            });
            if (!column_order) json::missing_field("column-order");
            if (!index) json::missing_field("_index");
            if (!w.version_seen) json::missing_field("encoding-version");
            return E{DataFrame{std::move(*column_order), std::move(*index), {}}};
        }
    }
}

std::string_view AnnDataEncoding::type_name() const { return kAnnDataEncodingTypes[value.index()]; }

namespace {

std::string fmt(const std::string& s) { return text::debug_str(s); }
// A string literal passed to fmt would pick this overload, since a pointer converts to bool before
// it converts to std::string; pass a std::string.
std::string fmt(bool b) { return b ? "true" : "false"; }
std::string fmt(std::uint64_t v) { return std::to_string(v); }
std::string fmt(const std::optional<std::string>& s) { return s ? "Some(" + fmt(*s) + ")" : "None"; }
std::string fmt(V0_1_0) { return "V0_1_0"; }
std::string fmt(V0_2_0) { return "V0_2_0"; }
// Has to stay below the overloads for single values: for elements such as std::string or integers,
// the call inside finds only what is declared above it.
template <class T>
std::string fmt(const std::vector<T>& v) {
    std::string out = "[";
    for (std::size_t i = 0; i < v.size(); ++i) {
        if (i) out += ", ";
        out += fmt(v[i]);
    }
    return out + "]";
}

}  // namespace

// Collects name and text pairs first, then joins them. A CsrMatrix of shape 3 by 5 starts
// "CsrMatrix { shape: [3, 5], encoding_version: ".
std::string AnnDataEncoding::describe() const {
    std::vector<std::pair<const char*, std::string>> fields;
    std::visit(
        [&](const auto& v) {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, NullableStringArray>) {
                fields.emplace_back("na_value", fmt(v.na_value));
            } else if constexpr (std::is_same_v<V, AwkwardArray>) {
                fields.emplace_back("form", fmt(v.form));
                fields.emplace_back("length", fmt(v.length));
            } else if constexpr (std::is_same_v<V, CsrMatrix> || std::is_same_v<V, CscMatrix>) {
                fields.emplace_back("shape", fmt(v.shape));
            } else if constexpr (std::is_same_v<V, Categorical>) {
                fields.emplace_back("ordered", fmt(v.ordered));
            } else if constexpr (std::is_same_v<V, DataFrame>) {
                fields.emplace_back("column_order", fmt(v.column_order));
                fields.emplace_back("index", fmt(v.index));
            }
            // Runs for every alternative, so each needs an encoding_version member, and the list
            // joined below is never empty.
            fields.emplace_back("encoding_version", fmt(v.encoding_version));
        },
        value);
    std::string out(kVariantNames[value.index()]);
    out += " { ";
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (i) out += ", ";
        out += fields[i].first;
        out += ": ";
        out += fields[i].second;
    }
    return out + " }";
}

}  // namespace zelto::zarr::anndata
