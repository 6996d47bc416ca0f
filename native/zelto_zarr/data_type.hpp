// Element types of Zarr arrays and their fill values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "zelto_core/common.hpp"

namespace zelto::zarr {

struct DataType {
    enum class Kind {
        Bool, Int8, Int16, Int32, Int64, UInt8, UInt16, UInt32, UInt64,
        Float16, Float32, Float64, Complex64, Complex128,
        String,  // variable-length UTF-8 text
        Bytes,   // variable-length byte strings
        Raw,     // a fixed-size format-2 type without a format-3 name
    };
    Kind kind = Kind::UInt8;
    std::size_t size = 1;    // bytes per element; 0 for the variable-length kinds
    std::string v2_name;     // the format-2 type text, when the array is of format 2

    bool is_variable_length() const { return kind == Kind::String || kind == Kind::Bytes; }
    // Bytes of one component for byte order swapping (half the size for complex types).
    std::size_t swap_unit() const;
    // The name in the format-3 vocabulary ("float32", "string"), absent for raw types.
    std::optional<std::string> v3_name() const;
    // A readable name for messages: the format-3 name, else the format-2 type text.
    std::string display_name() const;

    static std::optional<DataType> from_v3_name(const std::string& name);
};

bool operator==(const DataType& a, const DataType& b);

// A fill value in memory: `size` bytes in native byte order, or the text of a
// variable-length element.
struct FillValue {
    Bytes bytes;
    std::string text;
};

// Reads a fill value of a format-3 array (numbers, "NaN", "Infinity",
// "-Infinity", hex bit patterns "0x...", strings, [re, im] pairs).  Throws ArrayError.
FillValue parse_fill_value_v3(const Json& v, const DataType& t);
// Reads a fill value of a format-2 array; null means the type's zero.  Throws ArrayError.
FillValue parse_fill_value_v2(const Json& v, const DataType& t);

// Parses a format-2 type text ("<f4", "|u1", "|O" needs the object codec, given
// as the v3 kind it stands for).  Returns the type and whether it is big-endian.
// Throws ArrayError for unsupported texts.
struct V2Type {
    DataType type;
    bool big_endian = false;
};
V2Type parse_v2_dtype(const Json& dtype, const std::optional<DataType::Kind>& object_kind);

}  // namespace zelto::zarr
