// Flat numeric arrays inside JSON values.
//
// A long array of numbers read from Python (a list or tuple of floats or of
// ints, an array.array or memoryview of a numeric format) is held as one
// block of machine numbers instead of one JSON value per element: it costs a
// few bytes per element to build, reads into a typed column with one loop,
// and is released as one block.  It stands for exactly the ordinary JSON
// array it replaces, element for element:
//
//   F32, F64   a float element, NaN and infinities included
//   I64        an integer (non-negative ones as unsigned integers, as the
//              readers make them)
//   U64        an unsigned integer
//
// The block is a JSON binary value carrying a subtype of its own.  Readers of
// JSON values see it as a sequence: json_reader reads it directly into
// vectors of numbers and expands it into an ordinary array where a reader
// needs one (tuples, records and unions in array form); the JSON text writer
// writes it as that array.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "zelto_core/common.hpp"

namespace zelto::json {

enum class FlatKind : std::uint8_t { F32 = 0, F64 = 1, I64 = 2, U64 = 3 };

// Bytes per element of a kind.
constexpr std::size_t flat_element_size(FlatKind k) { return k == FlatKind::F32 ? 4 : 8; }

// Whether v is a flat array.
bool is_flat(const Json& v);

// The kind, element count and elements of a flat array (v must be one).
FlatKind flat_kind(const Json& v);
std::size_t flat_size(const Json& v);
const std::uint8_t* flat_bytes(const Json& v);

// The block of a flat array.  A new one is not zeroed: its maker writes every
// element.
using FlatBytes = Json::binary_t::container_type;

// A flat array of `kind` over `bytes` (flat_element_size(kind) bytes per element).
Json make_flat(FlatKind kind, FlatBytes bytes);

// Element i as the JSON value it stands for.
Json flat_element(const Json& v, std::size_t i);

// The ordinary array a flat array stands for.
Json expand_flat(const Json& v);

// v with every flat array inside it expanded (for writers of whole documents).
Json expand_flat_deep(const Json& v);

// An integer from Python beyond the 64-bit integers, which JSON numbers here
// cannot hold: a binary value of a subtype of its own carrying the integer's
// text for messages.  The readers of typed records refuse it with the text
// that a number of the key's type would get (as any other number where a
// text, enumeration or mapping goes); members a record ignores drop it.
Json make_big_integer(std::string text);
bool is_big_integer(const Json& v);
// The text of a big integer (v must be one).
std::string big_integer_text(const Json& v);

// v itself, or, when v is a flat array, the ordinary array it stands for
// (built into `holder`).
inline const Json& array_form(const Json& v, Json& holder) {
    if (!is_flat(v)) return v;
    holder = expand_flat(v);
    return holder;
}

}  // namespace zelto::json
