// Parsing JSON text read from outside (store documents) with a bound on the
// nesting of arrays and objects.
//
// The engine walks JSON values recursively: copies, comparisons, the typed
// readers, the JSON writer and the script emitters.  Every value that enters
// from a store or a caller is kept within kMaxNesting levels, so these walks
// stay far inside the stack of any thread (the worker pool's, a host thread's
// and the sanitizer builds' alike); real documents nest a handful of levels.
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
// with TooDeep however deep it goes.
std::variant<Json, ParseFailure> parse_bounded(std::string_view text);

}  // namespace zelto::json
