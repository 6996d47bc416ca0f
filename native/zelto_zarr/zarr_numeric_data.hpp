// Whole Zarr arrays (columns) of a named store read into NumericData, plainly
// or through the process's memo.
#pragma once

#include <memory>
#include <string>

#include "zelto_core/cache.hpp"
#include "zelto_core/common.hpp"
#include "zelto_core/numeric_data.hpp"
#include "zelto_zarr/array.hpp"
#include "zelto_zarr/pending_reads.hpp"
#include "zelto_zarr/storage.hpp"

namespace zelto {
struct ViewParams;
}

namespace zelto::zarr {

// A store as the column loaders see it: the storage the Zarr reader reads
// through, the store's name, and its location (the compact JSON form of its
// entry in the call's `stores` map, "null" when the call has no entry for
// it).  Memo keys carry name and location, so that two stores of one name
// at different locations never share a column.
struct ZarrStoreRef {
    std::shared_ptr<ReadableStorage> storage;
    std::string name;
    std::string location;
    // The generation of the store's name when the call began (memo keys
    // carry it with the location: ViewParams::store_generation).
    std::string generation;
    // The keys of the reads through `storage` that have not answered.
    std::shared_ptr<PendingReads> pending;

    // The call's store of that name, bound to the call's event loop, its
    // reads recorded in `pending`.
    static ZarrStoreRef of(const ViewParams& view, const std::string& store_name);
};

// Opens the array at `path` for a whole-column read.  A failure whose cause is
// a timed-out store read (the store's "not ready yet") throws that
// ArrayError; every other failure throws zelto::Error carrying the open
// error's description.
Task<Array> open_column_array(std::shared_ptr<ReadableStorage> storage, std::string path);

// Reads the whole array at `path` as NumericData of the array's element type
// (uint8 ... float64), elements in row-major order.
//
// Errors: a failed open as open_column_array; a data type without a
// format-3 name or outside the ten numeric types throws zelto::Error; a
// failed read of the data throws its ArrayError.  Callers tell "not ready" from other ArrayErrors with
// is_timed_out_zarr_error.
Task<NumericData> load_arr_as_numeric_data(std::shared_ptr<ReadableStorage> storage, std::string path);

// The memo key of a column: "zarr_numeric_data_arr", store name, store
// location, array path.
cache::MemoKey numeric_data_memo_key(const ZarrStoreRef& store, const std::string& path);

// The same through the thread's NumericData memo when cache_enabled: a hit
// reads nothing; a successful load is stored; a failed one stores nothing.
Task<std::shared_ptr<const NumericData>> load_arr_as_numeric_data_memoized(ZarrStoreRef store, std::string path,
                                                                        bool cache_enabled);

}  // namespace zelto::zarr
