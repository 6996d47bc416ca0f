// Reading Python objects (keyword mappings, dataclass instances, str, int,
// float, bool, None, lists, tuples, sets) into the plot description, the brush
// record and store entries, and converting Python values into JSON values.
// Every function runs with the interpreter attached and throws zelto::Error
// carrying the reader's text; the entry functions raise that text as the
// module's InternalError.
#pragma once

#include <span>
#include <string_view>

#include "zelto_core/common.hpp"
#include "zelto_core/params.hpp"
#include "zelto_bindings/py.hpp"

namespace zelto::bindings {

// A JSON value of a Python value: None, bool, int, float (NaN and infinities
// as such inside lists, as null elsewhere), str, bytes (array of byte
// values), list, tuple, set, any Mapping with str keys (in iteration order),
// or a dataclass instance (fields in order).  Anything else fails with
// "unsupported type {}"; an int beyond the 64-bit integers fails naming where
// it lies, under `key` (the keyword or entry the value was given for).
Json to_json_value(PyObject* o, std::string_view key = {});

// The plot description from a keyword mapping (or dataclass instance); the
// plot kind ("plot_type" and "plot_params") is required.  Every key that is
// neither a key of the description nor one of `own_keywords` (the keywords
// that the entry `function` reads itself) is ignored with a warning record
// naming it, once, before the plot kind is read.
RenderParams read_render_params(PyObject* mapping, std::string_view function,
                                std::span<const std::string_view> own_keywords = {});

// The plot description of a call: the defaults when `kwargs` is null or empty,
// otherwise read_render_params(kwargs, function, own_keywords).
RenderParams read_render_params_from_kwargs(PyObject* kwargs, std::string_view function,
                                            std::span<const std::string_view> own_keywords = {});

// The brush record from a mapping or dataclass instance.
BrushParams read_brush_params(PyObject* o);

// One store entry from a mapping or dataclass instance.
ZarrStoreInfo read_store_info(PyObject* o);

}  // namespace zelto::bindings
