/*
 * Reads a one-array column of a store whole, either as typed NumericData or as 32-bit colour
 * codes, and compares the lengths of a layer's columns. Both loaders open through
 * open_column_array, so their open failures read alike, and both run check_layer_read before they
 * ask for elements. The memoized loader wraps the plain one under a key made from store and path.
 * The length comparison works apart from the loads: it opens the columns side by side for their
 * shapes, gives up quietly when one length cannot be had, and otherwise lets check_column_lengths
 * throw on a mismatch.
 */
#include "zelto_zarr/zarr_numeric_data.hpp"

#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "zelto_core/params.hpp"
#include "zelto_core/text/format.hpp"
#include "zelto_core/view_params.hpp"
#include "zelto_zarr/array.hpp"
#include "zelto_zarr/error.hpp"
#include "zelto_zarr/host_storage.hpp"
#include "zelto_zarr/load_outcome.hpp"

namespace zelto::zarr {

ZarrStoreRef ZarrStoreRef::of(const ViewParams& view, const std::string& store_name) {
    ZarrStoreRef ref;
    ref.pending = std::make_shared<PendingReads>();
    // The wrapper records into the same PendingReads object that ref keeps, so that object must
    // exist before this line; built in the other order, the wrapper would receive a null pointer.
    ref.storage = std::make_shared<PendingReadsStorage>(get_storage(view, store_name), ref.pending);
    // Assigns the StoreId base part alone; the storage and pending members set above keep their
    // values.
    static_cast<cache::StoreId&>(ref) = view.store_id(store_name);
    return ref;
}

Task<Array> open_column_array(std::shared_ptr<ReadableStorage> storage, std::string path) {
    std::optional<Array> array;
    std::optional<ArrayError> failed;
    try {
        // The storage pointer can be moved, but path is passed as it is because the error message
        // below still needs it.
        array.emplace(co_await Array::open(std::move(storage), path));
    } catch (const ArrayError& e) {
        failed.emplace(e);
    }
    if (failed) {
        // Rethrown with its own type, so that is_timed_out_zarr_error still works for the caller;
        // wrapped as Error, a store that is not ready would look like a lasting failure.
        if (is_timed_out_zarr_error(*failed)) throw *failed;
        throw Error("Failed to open Zarr array at " + text::debug_str(path) + ": " + failed->description);
    }
    co_return std::move(*array);
}

namespace {

template <class T>
Task<NumericData> read_whole(Array array) {
    ArraySubset whole = ArraySubset::whole(array.shape());
    // Must come before the read: it refuses a column too large to read before elements are
    // requested, and whole is moved away on the next line.
    check_layer_read(array, whole);
    UninitVector<T> values = co_await array.read_elements<T>(std::move(whole));
    co_return NumericData(std::move(values));
}

}  // namespace

Task<NumericData> load_arr_as_numeric_data(std::shared_ptr<ReadableStorage> storage, std::string path) {
    Array array = co_await open_column_array(std::move(storage), path);
    const std::string n = v3_type_name(array);
    // The stored type's name picks the element type of the read, so values are not converted: an
    // "int16" array arrives as int16_t. A name outside the ten, such as float16, falls through to
    // the throw before any element is read.
    if (n == "uint8") co_return co_await read_whole<std::uint8_t>(std::move(array));
    if (n == "uint16") co_return co_await read_whole<std::uint16_t>(std::move(array));
    if (n == "uint32") co_return co_await read_whole<std::uint32_t>(std::move(array));
    if (n == "uint64") co_return co_await read_whole<std::uint64_t>(std::move(array));
    if (n == "int8") co_return co_await read_whole<std::int8_t>(std::move(array));
    if (n == "int16") co_return co_await read_whole<std::int16_t>(std::move(array));
    if (n == "int32") co_return co_await read_whole<std::int32_t>(std::move(array));
    if (n == "int64") co_return co_await read_whole<std::int64_t>(std::move(array));
    if (n == "float32") co_return co_await read_whole<float>(std::move(array));
    if (n == "float64") co_return co_await read_whole<double>(std::move(array));
    throw Error("Unsupported zarr data type for point coordinates: " + n + " (the array \"" + array.path() +
                "\"; a column of any kind must be uint8, uint16, uint32, uint64, int8, int16, int32, int64, float32 "
                "or float64)");
}

Task<std::vector<std::int32_t>> load_color_codes(std::shared_ptr<ReadableStorage> storage, std::string path) {
    Array array = co_await open_column_array(std::move(storage), path);
    ArraySubset whole = ArraySubset::whole(array.shape());
    check_layer_read(array, whole);
    UninitVector<std::int64_t> codes = co_await array.read_elements<std::int64_t>(std::move(whole));
    std::vector<std::int32_t> out(codes.size());
    // The casts go through unsigned types so that the upper bits are dropped by modular
    // arithmetic: a code of 4294967297 becomes 1, 4294967295 becomes -1, and -1 stays -1.
    for (std::size_t i = 0; i < codes.size(); ++i)
        out[i] = static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(codes[i])));
    co_return out;
}

void missing_color_key(std::string_view layer_type, const std::string& layer_id) {
    throw Error("Color key: " + std::string(layer_type) + " \"" + layer_id +
                "\" needs `color_key`, the path of the int64 array that holds its colour codes, and none was given");
}

cache::MemoKey numeric_data_memo_key(const ZarrStoreRef& store, const std::string& path) {
    return cache::store_memo_key({"zarr_numeric_data_arr"}, store, {path});
}

Task<std::shared_ptr<const NumericData>> load_arr_as_numeric_data_memoized(ZarrStoreRef store, std::string path,
                                                                        bool cache_enabled) {
    cache::MemoKey key = numeric_data_memo_key(store, path);
    // bind stores its own copies of the storage pointer and the path, so the loader does not
    // depend on this coroutine's parameters.
    std::function<Task<NumericData>()> loader = std::bind(&load_arr_as_numeric_data, store.storage, path);
    co_return co_await cache::use_memo<NumericData>(std::move(key), cache_enabled, std::move(loader));
}

namespace {

Task<std::optional<std::uint64_t>> column_length(std::shared_ptr<ReadableStorage> storage, ColumnLenProbe column) {
    if (column.known) co_return column.known;
    if (!column.path) co_return std::nullopt;
    std::optional<std::uint64_t> len;
    try {
        Array array = co_await Array::open(std::move(storage), *column.path);
        const ArraySubset whole = ArraySubset::whole(array.shape());
        // Without this check an unreadable column would still supply a length, and the layer would
        // be blamed for a mismatch instead of for the column's own failure.
        check_layer_read(array, whole);
        len = whole.num_elements();
    } catch (...) {
        // Left to the column's load, which meets the same failure (a column
        // too large to read among them) before any comparison of lengths.
    }
    co_return len;
}

std::string column_text(const ColumnLenProbe& c, std::uint64_t len) {
    return c.param + (c.path ? " " + text::debug_str(*c.path) : std::string()) + " has " + std::to_string(len) +
           (len == 1 ? " element" : " elements");
}

}  // namespace

void check_column_lengths(const std::string& layer, const std::vector<ColumnLenProbe>& columns,
                          const std::vector<std::uint64_t>& lengths) {
    // Column 0 is the reference, so zero or one column passes. With lengths 5, 5, 4 the message
    // names column 2 with 4 elements against column 0 with 5.
    for (std::size_t i = 1; i < lengths.size() && i < columns.size(); ++i) {
        if (lengths[i] == lengths[0]) continue;
        throw Error(layer + ": " +
                    column_text(columns[i], lengths[i]) + " but " + column_text(columns[0], lengths[0]) +
                    "; every column of the layer must have the same number of elements");
    }
}

Task<void> compare_column_lengths(std::shared_ptr<ReadableStorage> storage, std::string layer,
                                  std::vector<ColumnLenProbe> columns) {
    std::vector<Task<std::optional<std::uint64_t>>> opens;
    opens.reserve(columns.size());
    for (const ColumnLenProbe& c : columns) opens.push_back(column_length(storage, c));
    const std::vector<std::optional<std::uint64_t>> got = co_await rt::join_all(std::move(opens));
    std::vector<std::uint64_t> lengths;
    lengths.reserve(got.size());
    for (const auto& len : got) {
        // One unknown length drops the whole comparison, even when the other columns already
        // disagree.
        if (!len) co_return;
        lengths.push_back(*len);
    }
    check_column_lengths(layer, columns, lengths);
}

Task<bool> compare_column_lengths(std::shared_ptr<ReadableStorage> storage, std::string layer,
                                  std::vector<ColumnLenProbe> columns, std::chrono::milliseconds limit) {
    // One limit covers the opens of the whole layer together, not each column by itself.
    Task<void> compare = compare_column_lengths(std::move(storage), std::move(layer), std::move(columns));
    co_return co_await within_limit(std::move(compare), limit);
}

}  // namespace zelto::zarr
