// The encoding of an AnnData element: the kind of element named by its
// "encoding-type" attribute, the layout version of its "encoding-version"
// attribute, and the further attributes that some kinds carry.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "zelto_core/common.hpp"

namespace zelto::zarr::anndata {

// Layout versions: a V0_1_0 exists only where "encoding-version" was exactly
// "0.1.0", a V0_2_0 only where it was exactly "0.2.0".
struct V0_1_0 {};
struct V0_2_0 {};

struct AnnDataEncoding {
    struct AnnData { V0_1_0 encoding_version; };
    struct Raw { V0_1_0 encoding_version; };
    struct Dict { V0_1_0 encoding_version; };
    struct NullableInteger { V0_1_0 encoding_version; };
    struct NullableBoolean { V0_1_0 encoding_version; };
    struct NullableStringArray {
        std::optional<std::string> na_value;  // "na-value"; absent when missing or null
        V0_1_0 encoding_version;
    };
    struct AwkwardArray {
        std::string form;      // "form"
        std::uint64_t length;  // "length"
        V0_1_0 encoding_version;
    };
    struct CsrMatrix {
        std::vector<std::uint64_t> shape;  // "shape": rows, columns
        V0_1_0 encoding_version;
    };
    struct CscMatrix {
        std::vector<std::uint64_t> shape;  // "shape": rows, columns
        V0_1_0 encoding_version;
    };
    struct Array { V0_2_0 encoding_version; };
    struct StringArray { V0_2_0 encoding_version; };
    struct String { V0_2_0 encoding_version; };
    struct NumericScalar { V0_2_0 encoding_version; };
    struct RecArray { V0_2_0 encoding_version; };
    struct Categorical {
        bool ordered;  // "ordered"
        V0_2_0 encoding_version;
    };
    struct DataFrame {
        std::vector<std::string> column_order;  // "column-order"
        std::string index;                      // "_index": the name of the index column
        V0_2_0 encoding_version;
    };

    // Alternatives in declaration order; the index is the variant's number.
    using Variant = std::variant<AnnData, Raw, Dict, NullableInteger, NullableBoolean, NullableStringArray,
                                 AwkwardArray, CsrMatrix, CscMatrix, Array, StringArray, String, NumericScalar,
                                 RecArray, Categorical, DataFrame>;
    Variant value;

    // Reads the encoding from an element's attributes object (entries in
    // stored order).  A reading error throws zelto::Error whose text is the
    // reader's message ("missing field `encoding-type`", "unknown variant
    // ...", "expected literal \"0.1.0\", got \"...\"", "invalid type: ...").
    static AnnDataEncoding from_attributes(const Json& attributes);

    // The "encoding-type" text of the variant ("csr_matrix", "dataframe").
    std::string_view type_name() const;

    // The descriptive text quoted by messages, e.g.
    // CsrMatrix { shape: [3, 4], encoding_version: V0_1_0 }.
    std::string describe() const;

    template <class V>
    const V* get_if() const { return std::get_if<V>(&value); }
    template <class V>
    bool is() const { return std::holds_alternative<V>(value); }
};

// The sixteen "encoding-type" texts in declaration order.
extern const std::array<std::string_view, 16> kAnnDataEncodingTypes;

}  // namespace zelto::zarr::anndata
