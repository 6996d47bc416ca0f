// Reading AnnData stored as Zarr: element encodings, expression matrix
// columns whatever their storage (dense here, the sparse matrices in
// sparse_matrix.hpp), dataframe indexes, string arrays, var names and
// categorical obs columns.
//
// Errors.  Every operation is a coroutine.  A failed array operation (a store
// read that failed or is not ready yet, an array that cannot be opened, a
// chunk that cannot be decoded) throws zarr::ArrayError; callers tell "not
// ready yet" from a broken store with zarr::is_timed_out_zarr_error.  Broken
// data and wrong encodings or element types throw zelto::Error, which stops
// the call with its message.  (ArrayError derives from zelto::Error: catch it
// first.)
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "zelto_core/cache.hpp"
#include "zelto_core/common.hpp"
#include "zelto_core/numeric_data.hpp"
#include "zelto_zarr/anndata/adata_metadata.hpp"
#include "zelto_zarr/anndata/shared_reads.hpp"
#include "zelto_zarr/anndata/sparse_matrix.hpp"
#include "zelto_zarr/storage.hpp"
#include "zelto_zarr/zarr_numeric_data.hpp"

namespace zelto::zarr::anndata {

using SharedStrings = std::shared_ptr<const std::vector<std::string>>;

// ---- element encodings ----------------------------------------------------

// Opens the element at `path` ("/X", "/var", "/obs/cell_type/codes"; used
// unchanged) as a group, else as an array, and reads its encoding attributes.
// Throws zelto::Error "Failed to open AnnData element at \"{path}\": {open
// failure}" when neither opens, and "Invalid AnnData encoding attributes at
// \"{path}\": {reading error}" when the attributes do not read.
Task<AnnDataEncoding> read_encoding(Storage store, std::string path);

// ---- expression matrix columns --------------------------------------------

// Column `column` (the gene's position in the var names) of the expression
// matrix at `path` ("/X", or "/layers/{name}"), whatever its storage
// (csr_matrix, csc_matrix, array), as one f32 per row (observation).  Any
// other encoding throws zelto::Error "Unsupported AnnData expression matrix
// encoding at \"{path}\": {encoding}".
Task<std::vector<float>> read_matrix_column_f32(Storage store, std::string path, std::uint64_t column);

// The same, sharing opened arrays, encodings and decoded index and value
// windows with the other column reads of the call that hold the same
// SharedReads.  The CSR columns of the reads made before they run are served
// by one scan of the matrix (each window's indices read and matched once for
// all of them, not once per column).  `shared` may be null.
Task<std::vector<float>> read_matrix_column_f32(Storage store, std::string path, std::uint64_t column,
                                                std::shared_ptr<SharedReads> shared);

// ---- strings, var names and obs categories --------------------------------

// The whole string array at `path`, in stored order.
Task<std::vector<std::string>> read_string_array(Storage store, std::string path);

// The index column of the dataframe at `path` ("/var"): the column named by
// its "_index" attribute, a string-array or nullable-string-array.
Task<std::vector<std::string>> read_dataframe_index(Storage store, std::string path);

// The var names: the strings of the column "/var/{gene_symbols}" when given
// (then "/var" itself is not read), else the var dataframe's index.
// Memoised in the process's memo when cache_enabled.
// The memo key of the var names: "dotplot_var_names", store name, store
// location, then "gene_symbols" and the column name, or "index".
cache::MemoKey var_names_memo_key(const ZarrStoreRef& store, const std::optional<std::string>& gene_symbols);

Task<SharedStrings> load_var_names(ZarrStoreRef store, std::optional<std::string> gene_symbols,
                                   bool cache_enabled);

// A categorical obs column "/obs/{groupby}": its category names and one code
// per observation (-1 for a missing value), codes in their stored type.
struct ObsCategorical {
    SharedStrings categories;
    std::shared_ptr<const NumericData> codes;
};

// Reads "/obs/{groupby}/categories" and "/obs/{groupby}/codes" side by side;
// the first failure (categories before codes when both have failed) ends the
// load and abandons the other read.  Memoised in the process's memo when
// cache_enabled.  Codes of a float type, or at or beyond the number of
// categories, and a category name stored twice (found from the first chunks
// that hold it, without reading the chunks after them) throw zelto::Error
// naming the column, and so does a column the store has nothing of ("AnnData
// obs column \"x\" (the layer's `groupby`) not found: ...").
Task<ObsCategorical> load_obs_categorical(ZarrStoreRef store, std::string groupby, bool cache_enabled);

// What the dot plot loads before its genes: the var names and the obs column.
struct VarNamesAndObs {
    SharedStrings var_names;
    ObsCategorical obs;
};

// load_var_names and load_obs_categorical side by side; the first failure
// (var names before obs when both have failed) ends the load and abandons the
// other one.  First, unless the memo holds all three loads and an agreement
// of their very lengths with the matrix at `matrix`, what the format ties
// together is compared from the metadata alone, in either Zarr format (the
// var names with the columns of the expression matrix at `matrix`, the obs
// codes with its rows, the categories with what the codes' type can name),
// and the comparison ends before any of these arrays is read: a length that
// the metadata claims fails the call with a message naming both sides, at
// the cost of the metadata reads only, whatever the timing.  The loads are
// then held to the matrix's shape that was compared, and an agreement is
// kept in the memo for this combination of var names, obs column and matrix.
Task<VarNamesAndObs> load_var_names_and_obs_categorical(ZarrStoreRef store, std::optional<std::string> gene_symbols,
                                                        std::string groupby, std::string matrix, bool cache_enabled);

}  // namespace zelto::zarr::anndata
