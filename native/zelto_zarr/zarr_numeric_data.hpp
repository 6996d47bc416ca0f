// Whole Zarr arrays (columns) of a named store read into NumericData, plainly
// or through the process's memo.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// A store as the column loaders see it: what memo keys carry of it (its
// name, location and generation: cache::store_memo_key) and the storage the
// Zarr reader reads through.
struct ZarrStoreRef : cache::StoreId {
    std::shared_ptr<ReadableStorage> storage;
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

// The colour codes of a Zarr point layer: the whole int64 array at `path`,
// each code's low 32 bits as i32.  Errors as load_arr_as_numeric_data; an
// array of another type fails its read (IncompatibleType).
Task<std::vector<std::int32_t>> load_color_codes(std::shared_ptr<ReadableStorage> storage, std::string path);

// Throws the failure of a Zarr point layer whose parameters give no
// `color_key`: "Color key", then what is missing and where.
[[noreturn]] void missing_color_key(std::string_view layer_type, const std::string& layer_id);

// The memo key of a column: "zarr_numeric_data_arr", the store's name,
// location and generation, array path.
cache::MemoKey numeric_data_memo_key(const ZarrStoreRef& store, const std::string& path);

// The same through the thread's NumericData memo when cache_enabled: a hit
// reads nothing; a successful load is stored; a failed one stores nothing.
Task<std::shared_ptr<const NumericData>> load_arr_as_numeric_data_memoized(ZarrStoreRef store, std::string path,
                                                                        bool cache_enabled);

// A column of a layer whose length is compared with its neighbours' before
// any chunk is read: the parameter that names it in messages ("x_key",
// "filtering_criteria[0].values_key"), its array path, and its length when
// the memo holds the column already (its array is not opened then).  No path:
// the column's load fails by itself.
struct ColumnLenProbe {
    std::string param;
    std::optional<std::string> path;
    std::optional<std::uint64_t> known;
};

// The probe of a column that the memo may hold under `key` as a T (a
// NumericData or a list of values).
template <class T>
ColumnLenProbe column_probe(std::string param, std::optional<std::string> path, const cache::MemoKey& key,
                            bool cache_enabled) {
    ColumnLenProbe probe{std::move(param), std::move(path), std::nullopt};
    if (!cache_enabled) return probe;
    if (std::shared_ptr<const T> hit = cache::memo().find<T>(key)) {
        if constexpr (requires { hit->len(); }) probe.known = hit->len();
        else probe.known = hit->size();
    }
    return probe;
}

// Fails the call unless every column holds as many elements as the first one
// (so that every pair of them does, whichever is the longer): the message
// begins with the layer as failures name it (`layer`, the layer's
// description), then names the first column that differs and the first
// column, each by its parameter and path, with their lengths.  `lengths`
// follow `columns`.
void check_column_lengths(const std::string& layer, const std::vector<ColumnLenProbe>& columns,
                          const std::vector<std::uint64_t>& lengths);

// The columns' counts (the product of each array's shape) from their arrays'
// metadata only, all opened side by side, and compared by
// check_column_lengths.  No comparison when a column's array cannot be opened
// or is too large to read: its load meets that failure itself, before any
// comparison of lengths.  A column whose metadata claims any length costs
// the reads of its metadata only.
Task<void> compare_column_lengths(std::shared_ptr<ReadableStorage> storage, std::string layer,
                                  std::vector<ColumnLenProbe> columns);

// The same under the time limit (within_limit): false when the time passed first.
Task<bool> compare_column_lengths(std::shared_ptr<ReadableStorage> storage, std::string layer,
                                  std::vector<ColumnLenProbe> columns, std::chrono::milliseconds limit);

}  // namespace zelto::zarr
