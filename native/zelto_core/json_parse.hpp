// Parsing JSON text read from outside (store documents) with a bound on the
// nesting of arrays and objects.
//
// Store documents are read as zarr-python writes and reads them (through
// Python's json module): the bare tokens NaN, Infinity and -Infinity are those
// floats, a number beyond the double range is an infinity (or a zero below
// it), and the document is the whole text: anything after it other than
// whitespace, a NUL byte included, makes the text invalid.
//
// The engine walks JSON values recursively: copies, comparisons, the typed
// readers, the JSON writer and the script emitters (destroying a value does
// not recurse: common.hpp).  Every value that enters from a store or a caller
// is kept within kMaxNesting levels, so these walks stay far inside the stack
// of any thread (the worker pool's, a host thread's and the sanitizer builds'
// alike); real documents nest a handful of levels.
#pragma once

#include <cstddef>
#include <string_view>
#include <variant>

#include "zelto_core/common.hpp"

namespace zelto::json {

// The deepest nesting of arrays and objects accepted in a value read from a
// store or a caller: `[]` nests one level, `{"a": [1]}` two.
inline constexpr std::size_t kMaxNesting = 512;

enum class ParseFailure {
    Invalid,  // not one well-formed JSON document
    TooDeep,  // arrays and objects nest more than kMaxNesting levels
};

// One JSON document from `text`.  Parsing does not recurse, and nothing
// nested beyond the bound is built: a document that nests too deeply fails
// with TooDeep however deep it goes.  Otherwise the text is read as strict
// JSON (well-formed UTF-8, escaped control characters, an optional leading
// byte order mark), except that a surrogate escape without its other half
// reads as U+FFFD, as zarr-python keeps such escapes; integers that fit 64 bits
// keep their integer kind, and a repeated key keeps its first place and takes
// its last value.
std::variant<Json, ParseFailure> parse_bounded(std::string_view text);

}  // namespace zelto::json
