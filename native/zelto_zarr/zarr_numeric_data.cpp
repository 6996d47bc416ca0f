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

namespace zelto::zarr {

ZarrStoreRef ZarrStoreRef::of(const ViewParams& view, const std::string& store_name) {
    ZarrStoreRef ref;
    ref.pending = std::make_shared<PendingReads>();
    ref.storage = std::make_shared<PendingReadsStorage>(get_storage(view, store_name), ref.pending);
    ref.name = store_name;
    ref.generation = view.store_generation(store_name);
    ref.location = "null";
    if (view.stores) {
        auto it = view.stores->find(store_name);
        if (it != view.stores->end()) ref.location = write_store_info(it->second).dump();
    }
    return ref;
}

Task<Array> open_column_array(std::shared_ptr<ReadableStorage> storage, std::string path) {
    std::optional<Array> array;
    std::optional<ArrayError> failed;
    try {
        array.emplace(co_await Array::open(std::move(storage), path));
    } catch (const ArrayError& e) {
        failed.emplace(e);
    }
    if (failed) {
        if (is_timed_out_zarr_error(*failed)) throw *failed;
        throw Error("Failed to open Zarr array at " + text::debug_str(path) + ": " + failed->description);
    }
    co_return std::move(*array);
}

namespace {

template <class T>
Task<NumericData> read_whole(Array array) {
    ArraySubset whole = ArraySubset::whole(array.shape());
    check_layer_read(array, whole);
    UninitVector<T> values = co_await array.read_elements<T>(std::move(whole));
    co_return NumericData(std::move(values));
}

}  // namespace

Task<NumericData> load_arr_as_numeric_data(std::shared_ptr<ReadableStorage> storage, std::string path) {
    Array array = co_await open_column_array(std::move(storage), path);
    const std::optional<std::string> name = array.data_type_v3_name();
    if (!name) throw Error("Array data type must have a V3 name");
    const std::string& n = *name;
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
    throw Error("Unsupported zarr data type for point coordinates: " + n);
}

cache::MemoKey numeric_data_memo_key(const ZarrStoreRef& store, const std::string& path) {
    return cache::MemoKey{"zarr_numeric_data_arr", store.name, store.location, store.generation, path};
}

Task<std::shared_ptr<const NumericData>> load_arr_as_numeric_data_memoized(ZarrStoreRef store, std::string path,
                                                                        bool cache_enabled) {
    cache::MemoKey key = numeric_data_memo_key(store, path);
    std::function<Task<NumericData>()> loader = std::bind(&load_arr_as_numeric_data, store.storage, path);
    co_return co_await cache::use_memo<NumericData>(std::move(key), cache_enabled, std::move(loader));
}

}  // namespace zelto::zarr
