// Fuzz target: the Zarr metadata readers.  The input's first byte picks the
// document's key (bit 0: "zarr.json" or ".zarray"; bit 1: a ".zattrs" of
// "{}" beside it); the rest is the document.  The array and the group at the
// root are opened from it, and an opened array's first elements are read
// (its chunks are missing, so they read as the fill value).
#include <cstddef>
#include <cstdint>

#include "fuzz_storage.hpp"

using namespace zelto_fuzz;

namespace {

Task<void> open_and_read(std::shared_ptr<ReadableStorage> storage) {
    Array array = co_await Array::open(storage, "/");
    (void)array.chunk_grid_shape();
    (void)array.chunk_key(Shape(array.shape().size(), 0));
    co_await read_some(std::move(array), 4);
}

Task<void> open_group(std::shared_ptr<ReadableStorage> storage) {
    Group group = co_await Group::open(storage, "/");
    (void)group.attributes();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    auto storage = std::make_shared<MemoryStorage>();
    const bool v2 = data[0] & 1;
    storage->put(v2 ? ".zarray" : "zarr.json", data + 1, size - 1);
    if (data[0] & 2) storage->put(".zattrs", reinterpret_cast<const std::uint8_t*>("{}"), 2);
    run_expecting_errors(open_and_read(storage));
    if (!v2) run_expecting_errors(open_group(storage));
    return 0;
}
