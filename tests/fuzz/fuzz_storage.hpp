// What the Zarr fuzz targets share: an in-memory storage and a way to run a
// read to its end on the asynchronous run time.
#pragma once

#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>
#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <string>

#include "zelto_core/async.hpp"
#include "zelto_zarr/array.hpp"
#include "zelto_zarr/storage.hpp"

namespace zelto_fuzz {

using namespace zelto;
using namespace zelto::zarr;

class MemoryStorage : public ReadableStorage {
public:
    std::map<std::string, Bytes> values;

    void put(const std::string& key, const std::uint8_t* data, std::size_t size) {
        values[key] = Bytes(data, data + size);
    }

    Task<std::optional<SharedBytes>> get(std::string key) override {
        auto it = values.find(key);
        if (it == values.end()) co_return std::nullopt;
        co_return std::make_shared<const Bytes>(it->second);
    }

    Task<std::optional<std::vector<RangeResult>>> get_partial_many(std::string key,
                                                                  std::vector<ByteRange> ranges) override {
        auto it = values.find(key);
        if (it == values.end()) co_return std::nullopt;
        const Bytes& b = it->second;
        std::vector<RangeResult> out;
        for (const ByteRange& r : ranges) {
            std::uint64_t size = b.size(), off = 0, len = 0;
            switch (r.kind) {
                case ByteRange::Kind::FromOffset:
                    off = std::min(r.offset, size);
                    len = std::min(r.length, size - off);
                    break;
                case ByteRange::Kind::FromOffsetToEnd:
                    off = std::min(r.offset, size);
                    len = size - off;
                    break;
                case ByteRange::Kind::Suffix:
                    len = std::min(r.length, size);
                    off = size - len;
                    break;
            }
            out.emplace_back(std::make_shared<const Bytes>(b.begin() + static_cast<std::ptrdiff_t>(off),
                                                           b.begin() + static_cast<std::ptrdiff_t>(off + len)));
        }
        co_return out;
    }
};

// Runs `task` on a strand of the run time and waits for it.  Errors of the
// Zarr layer (zelto::Error and its kinds) are the expected answer to bad
// input and are swallowed; anything else escapes and fails the run.
inline void run_expecting_errors(Task<void> task) {
    auto strand = asio::make_strand(rt::pool());
    std::promise<void> done;
    auto finished = done.get_future();
    asio::co_spawn(strand, std::move(task), [&done](std::exception_ptr e) {
        if (e) done.set_exception(e);
        else done.set_value();
    });
    try {
        finished.get();
    } catch (const Error&) {
    } catch (const std::bad_alloc&) {
        // A size that the reader let through to an allocation is a fault.
        throw;
    }
}

// The first elements of an array, at most `per_dimension` along each axis.
inline ArraySubset leading_subset(const Array& array, std::uint64_t per_dimension) {
    Shape start(array.shape().size(), 0), shape;
    for (std::uint64_t n : array.shape()) shape.push_back(std::min(n, per_dimension));
    return ArraySubset::from_start_shape(start, shape);
}

// Reads a subset the way the layers do: numbers as bytes, strings as texts.
inline Task<void> read_some(Array array, std::uint64_t per_dimension) {
    const ArraySubset subset = leading_subset(array, per_dimension);
    if (array.data_type().is_variable_length()) {
        co_await array.read_strings(subset);
    } else {
        co_await array.read(subset);
    }
}

}  // namespace zelto_fuzz
