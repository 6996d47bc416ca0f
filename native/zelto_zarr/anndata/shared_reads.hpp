// What the AnnData readers share across the matrix column reads of one call.
//
// A dot plot reads the columns of several genes at once; a CSR column scan
// walks the whole indices array, so every gene would read and decode the same
// windows again.  Handed the same SharedReads (zelto_zarr/shared_values.hpp),
// the column reads of one call share opened arrays, element encodings and
// decoded windows, and keep there the columns they announce and the scans
// that serve them.
#pragma once

#include <memory>
#include <string>

#include "zelto_core/common.hpp"
#include "zelto_zarr/anndata/adata_metadata.hpp"
#include "zelto_zarr/array.hpp"
#include "zelto_zarr/shared_values.hpp"
#include "zelto_zarr/storage.hpp"

namespace zelto::zarr::anndata {

using Storage = std::shared_ptr<ReadableStorage>;
using zarr::SharedReads;

// ---- what the AnnData readers share -------------------------------------------

// The text in double quotes, as messages name paths and data types.
inline std::string in_quotes(const std::string& s) { return "\"" + s + "\""; }

// The format-3 name of an array's data type; throws zelto::Error "Array data
// type must have a V3 name" when it has none.
std::string v3_name_of(const Array& a);

// The store and, when the caller shares reads across columns, the shared reads.
struct Reads {
    Storage store;
    std::shared_ptr<SharedReads> shared;
};

// The encoding of the element at `path` (read_encoding), shared when r.shared.
Task<std::shared_ptr<const AnnDataEncoding>> element_encoding(Reads r, std::string path);

// The array at `path`, opened; shared when r.shared.
Task<Array> open_array(Reads r, std::string path);

}  // namespace zelto::zarr::anndata
