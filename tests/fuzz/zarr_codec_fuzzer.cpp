// Fuzz target: the Zarr codec chains.  The input's first byte picks one of
// the array descriptions below (modulo their number); the rest is the stored
// value of the array's one chunk, which is read whole and then in part.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_storage.hpp"

using namespace zelto_fuzz;

namespace {

// Feeds arbitrary bytes to the decoder of a small array whose metadata is fixed and valid, so that
// the input reaches the codecs instead of failing in the metadata reader. The entry point puts the
// chosen description and the chunk bytes into a new in-memory storage under the two keys held
// here. read_chunk then opens the array at the root and reads from it, and run_expecting_errors
// waits for that to finish. Errors of the Zarr layer count as a normal outcome, while other
// exceptions leave the entry point.
struct Described {
    const char* key;       // the metadata document's key
    // Its form must agree with the metadata, or the reader would look under another key and miss
    // the input: c/0/0 for the version 3 entries with separator "/", 0.0 for the version 2 ones.
    const char* chunk;     // the key of the chunk at the origin
    std::string_view metadata;
};

// Keep in step with make_corpus.py, which writes a valid chunk of each.
constexpr std::array<Described, 11> kArrays = {{
    {"zarr.json", "c/0/0", R"({"zarr_format": 3, "node_type": "array", "shape": [4, 4], "data_type": "uint16",
      "chunk_grid": {"name": "regular", "configuration": {"chunk_shape": [4, 4]}},
      "chunk_key_encoding": {"name": "default", "configuration": {"separator": "/"}}, "fill_value": 7,
      "codecs": [{"name": "bytes", "configuration": {"endian": "little"}}]})"},
    {"zarr.json", "c/0/0", R"({"zarr_format": 3, "node_type": "array", "shape": [4, 4], "data_type": "float32",
      "chunk_grid": {"name": "regular", "configuration": {"chunk_shape": [4, 4]}},
      "chunk_key_encoding": {"name": "default", "configuration": {"separator": "/"}}, "fill_value": "NaN",
      "codecs": [{"name": "transpose", "configuration": {"order": [1, 0]}},
                 {"name": "bytes", "configuration": {"endian": "big"}},
                 {"name": "gzip", "configuration": {"level": 1}}]})"},
    {"zarr.json", "c/0/0", R"({"zarr_format": 3, "node_type": "array", "shape": [4, 4], "data_type": "int32",
      "chunk_grid": {"name": "regular", "configuration": {"chunk_shape": [4, 4]}},
      "chunk_key_encoding": {"name": "default", "configuration": {"separator": "/"}}, "fill_value": 0,
      "codecs": [{"name": "bytes", "configuration": {"endian": "little"}},
                 {"name": "zstd", "configuration": {"level": 1, "checksum": true}}]})"},
    {"zarr.json", "c/0/0", R"({"zarr_format": 3, "node_type": "array", "shape": [4, 4], "data_type": "uint8",
      "chunk_grid": {"name": "regular", "configuration": {"chunk_shape": [4, 4]}},
      "chunk_key_encoding": {"name": "default", "configuration": {"separator": "/"}}, "fill_value": 0,
      "codecs": [{"name": "bytes"}, {"name": "blosc", "configuration": {"cname": "lz4", "clevel": 5,
                 "shuffle": "shuffle", "typesize": 1, "blocksize": 0}}]})"},
    {"zarr.json", "c/0/0", R"({"zarr_format": 3, "node_type": "array", "shape": [4, 4], "data_type": "int64",
      "chunk_grid": {"name": "regular", "configuration": {"chunk_shape": [4, 4]}},
      "chunk_key_encoding": {"name": "default", "configuration": {"separator": "/"}}, "fill_value": 0,
      "codecs": [{"name": "bytes", "configuration": {"endian": "little"}}, {"name": "crc32c"}]})"},
    {"zarr.json", "c/0/0", R"({"zarr_format": 3, "node_type": "array", "shape": [4, 4], "data_type": "uint16",
      "chunk_grid": {"name": "regular", "configuration": {"chunk_shape": [4, 4]}},
      "chunk_key_encoding": {"name": "default", "configuration": {"separator": "/"}}, "fill_value": 0,
      "codecs": [{"name": "sharding_indexed", "configuration": {"chunk_shape": [2, 2],
        "codecs": [{"name": "bytes", "configuration": {"endian": "little"}}, {"name": "gzip", "configuration": {"level": 1}}],
        "index_codecs": [{"name": "bytes", "configuration": {"endian": "little"}}, {"name": "crc32c"}],
        "index_location": "end"}}]})"},
    {"zarr.json", "c/0/0", R"({"zarr_format": 3, "node_type": "array", "shape": [4, 4], "data_type": "string",
      "chunk_grid": {"name": "regular", "configuration": {"chunk_shape": [4, 4]}},
      "chunk_key_encoding": {"name": "default", "configuration": {"separator": "/"}}, "fill_value": "",
      "codecs": [{"name": "vlen-utf8"}]})"},
    {".zarray", "0.0", R"({"zarr_format": 2, "shape": [4, 4], "chunks": [4, 4], "dtype": "<u2", "fill_value": 0,
      "order": "C", "filters": null, "compressor": {"id": "zlib", "level": 1}})"},
    {".zarray", "0.0", R"({"zarr_format": 2, "shape": [4, 4], "chunks": [4, 4], "dtype": ">f8", "fill_value": 0,
      "order": "F", "filters": null, "compressor": {"id": "blosc", "cname": "zstd", "clevel": 3, "shuffle": 2,
      "blocksize": 0}})"},
    {".zarray", "0.0", R"({"zarr_format": 2, "shape": [4, 4], "chunks": [4, 4], "dtype": "<i4", "fill_value": 0,
      "order": "C", "filters": null, "compressor": {"id": "lz4", "acceleration": 1}})"},
    {".zarray", "0.0", R"({"zarr_format": 2, "shape": [4, 4], "chunks": [4, 4], "dtype": "|O", "fill_value": 0,
      "order": "C", "filters": [{"id": "vlen-utf8"}], "compressor": null})"},
}};

// Takes the shared pointer by value, so the coroutine holds the storage alive while it is
// suspended.
Task<void> read_chunk(std::shared_ptr<ReadableStorage> storage) {
    Array array = co_await Array::open(storage, "/");
    // The limit of 4 equals the length of both axes in each description, so the subset is the full
    // 4 by 4 chunk. The array is passed by copy because the next read needs it again.
    co_await read_some(array, 4);  // the whole chunk
    // Runs only if the whole read did not throw. In the sharded description the inner chunks are 2
    // by 2, so this element lies in the first of the four.
    co_await read_some(array, 1);  // one element: a partial read of a shard
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Without a first byte there is nothing to pick a description with.
    if (size < 1) return 0;
    // With 11 descriptions, a first byte of 5 or 16 picks the sharded one. Inserting or reordering
    // entries changes which description an existing corpus file selects.
    const Described& d = kArrays[data[0] % kArrays.size()];
    // A new storage for each input, so no chunk or metadata from an earlier input can affect this
    // one.
    auto storage = std::make_shared<MemoryStorage>();
    storage->put(d.key, reinterpret_cast<const std::uint8_t*>(d.metadata.data()), d.metadata.size());
    // An input of one byte stores an empty value here. The key still exists, so the storage
    // returns zero bytes, not the "no value" answer it gives for a missing chunk.
    storage->put(d.chunk, data + 1, size - 1);
    run_expecting_errors(read_chunk(storage));
    return 0;
}
