// Reading AnnData sparse matrices (csr_matrix, csc_matrix) stored as Zarr:
// their shapes, windows of their integer offsets and indices, and single
// columns, alone or several from one scan of a CSR matrix's indices.
//
// Errors as in adata_io.hpp: a failed array operation throws
// zarr::ArrayError, broken data and wrong element types throw zelto::Error.
// A sparse matrix whose arrays contradict its encoding and shape is broken
// data: offsets not one per row (CSR) or column (CSC) plus one, not starting
// at 0 or not ending at the number of values, negative or decreasing, indices
// and values of different lengths, an index beyond the column (CSR) or row
// (CSC) count.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "zelto_core/common.hpp"
#include "zelto_core/numeric_data.hpp"
#include "zelto_zarr/anndata/shared_reads.hpp"

namespace zelto::zarr::anndata {

// ---- integer index arrays and sparse shapes -------------------------------

// A list of integers kept in the width and signedness in which they are stored.
struct IntArray {
    using Values = std::variant<UninitVector<std::uint8_t>, UninitVector<std::uint16_t>,
                                UninitVector<std::uint32_t>, UninitVector<std::uint64_t>, UninitVector<std::int8_t>,
                                UninitVector<std::int16_t>, UninitVector<std::int32_t>, UninitVector<std::int64_t>>;
    Values values;

    std::size_t size() const;
    // Element i widened to u64 (i below size()); a negative element throws
    // zelto::Error "Sparse matrix offsets (indptr) must be non-negative",
    // followed by " in \"{path}\" (found {element})" when the offsets'
    // array path is given.
    std::uint64_t offset_at(std::size_t i, const std::string& path = {}) const;
};

// The "shape" attribute of the csr_matrix or csc_matrix element at `path`.
Task<std::vector<std::uint64_t>> read_sparse_matrix_shape(Storage store, std::string path);

// ---- sparse matrix columns ------------------------------------------------
//
// A row of a column holds its stored entry, 0 where it has none, and the sum
// of its entries where it has several (added in storage order in the values'
// own type, integers wrapping around), as scipy and anndata read it.

// The default row block and entry window of the CSR column scan.
inline constexpr std::uint64_t kCsrScanWindow = 4'718'592;

// Column `column` of the CSC matrix at `path`, one element per row, in the
// data array's own element type (rows without an entry hold 0).
Task<NumericData> read_csc_column_numeric(Storage store, std::string path, std::uint64_t column);

// Column `column` of the CSR matrix at `path`, one element per row, in the
// data array's own element type, scanned in row blocks and entry windows of
// at most `window` elements (window >= 1).
Task<NumericData> read_csr_column_numeric(Storage store, std::string path, std::uint64_t column,
                                          std::uint64_t window = kCsrScanWindow);

// Several columns of the CSR matrix at `path` from one scan of its indices:
// one result per entry of `columns` (in that order, repeated columns
// included), each equal to what read_csr_column_numeric reads for it.
Task<std::vector<NumericData>> read_csr_columns_numeric(Storage store, std::string path,
                                                        std::vector<std::uint64_t> columns,
                                                        std::uint64_t window = kCsrScanWindow);

// ---- for the expression matrix reads of adata_io ---------------------------

// Column `column` of the csr_matrix (csc false) or csc_matrix (csc true) at
// `path`, through the call's shared reads when r.shared is set: then the CSR
// columns announced before the read runs are served by one scan.
Task<NumericData> read_sparse_column(Reads r, std::string path, bool csc, std::uint64_t column);

// Announces a read of column `column` of the CSR matrix at `path` that is
// about to be made with `shared`.
void announce_csr_column(SharedReads& shared, const std::string& path, std::uint64_t column);

}  // namespace zelto::zarr::anndata
