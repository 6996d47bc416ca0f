/*
 * Connects the Zarr reading layer and the text layer to the Python host store. install_host_stores
 * registers an opener that builds a BoundZarritaStore for a call, and a HostFontSource for fonts.
 * Both pass reads on to the python:: coroutines together with the task locals of the call, which
 * task_locals_of recovers from the general call context. The Zarr adapter keeps those locals for
 * its lifetime, while the font source derives them anew on each request.
 */
#include "zelto_bindings/store_adapter.hpp"

#include <asio/this_coro.hpp>

#include "zelto_bindings/host_store.hpp"
#include "zelto_zarr/concurrency.hpp"
#include "zelto_zarr/host_storage.hpp"

namespace zelto::zarr {

Task<std::optional<SharedBytes>> BoundZarritaStore::get(std::string key) {
    co_return co_await python::zarr_get(locals_, store_->store_name, std::move(key));
}

// Reads the ranges one after another, so result i belongs to ranges[i]. When the store does not
// wait for its gets, each range is peeked at first, and a pending one yields a storage error in
// its place: with the second of three pending, the result is bytes, error, bytes.
Task<std::optional<std::vector<RangeResult>>> BoundZarritaStore::get_partial_many(std::string key,
                                                                                std::vector<ByteRange> ranges) {
    std::vector<RangeResult> results;
    results.reserve(ranges.size());
    for (const ByteRange& r : ranges) {
        // Thrown when the loop reaches such a range; results read before it are discarded.
        if (r.kind == ByteRange::Kind::FromOffsetToEnd) throw Error("Unsupported ByteRange variant");
        const bool suffix = r.kind == ByteRange::Kind::Suffix;
        if (!store_->wait_for_store_gets) {
            // The host's status() runs on a host thread of the bridge's; this
            // strand waits for it as for a read, so the call's time limit
            // ends the wait on time and the late answer is dropped (a read
            // cancelled before its question is asked never asks it).
            auto cs = co_await asio::this_coro::cancellation_state;
            if (cs.cancelled() != asio::cancellation_type::none) rt::throw_cancelled();
            python::ZarrPeekResult peek = python::ZarrPeekResult::Ready;
            if (suffix)
                peek = co_await python::zarr_get_range_from_end_status(locals_, store_->store_name, key, r.length);
            else
                peek = co_await python::zarr_get_range_from_offset_status(locals_, store_->store_name, key, r.offset,
                                                                          r.length);
            // Any other answer goes on to the read itself, which decides whether the key exists.
            if (peek == python::ZarrPeekResult::Pending) {
                results.emplace_back(make_storage_error());
                continue;
            }
        }
        std::optional<SharedBytes> bytes;
        if (suffix)
            bytes = co_await python::zarr_get_range_from_end(locals_, store_->store_name, key, r.length);
        else
            bytes = co_await python::zarr_get_range_from_offset(locals_, store_->store_name, key, r.offset, r.length);
        // One absent answer makes the whole result absent, dropping the ranges already read.
        if (!bytes) co_return std::nullopt;  // the key does not exist
        results.emplace_back(std::move(*bytes));
    }
    co_return results;
}

// Reports no size for any key, without asking the host.
Task<std::optional<std::uint64_t>> BoundZarritaStore::size_key(std::string) { co_return std::nullopt; }

}  // namespace zelto::zarr

namespace zelto::bindings {

namespace {

// The fonts store of the host store module.
class HostFontSource final : public host::FontSource {
public:
    Task<host::KeyStatus> status(host::CallContextPtr call, std::string store, std::string key) override {
        const python::ZarrPeekResult peek =
            co_await python::zarr_get_status(task_locals_of(call), std::move(store), std::move(key));
        co_return static_cast<host::KeyStatus>(peek);
    }
    // Not a coroutine: task_locals_of runs, and may throw, during the call itself and not when the
    // task is awaited.
    Task<std::optional<SharedBytes>> read(host::CallContextPtr call, std::string store, std::string key) override {
        return python::zarr_get(task_locals_of(call), std::move(store), std::move(key));
    }
};

// HostFontSource::status casts between these enums by number, so a renumbered value must stop the
// build.
static_assert(static_cast<int>(python::ZarrPeekResult::Pending) == static_cast<int>(host::KeyStatus::Pending) &&
              static_cast<int>(python::ZarrPeekResult::Ready) == static_cast<int>(host::KeyStatus::Ready) &&
              static_cast<int>(python::ZarrPeekResult::Unavailable) ==
                  static_cast<int>(host::KeyStatus::Unavailable));

}  // namespace

TaskLocalsPtr task_locals_of(const host::CallContextPtr& context) {
    if (!context) return nullptr;
    // A null context passes through as null above, but one of another type is an error. The result
    // shares ownership with the context.
    auto locals = std::dynamic_pointer_cast<const TaskLocals>(context);
    if (!locals) throw Error("the call was not started from Python");
    return locals;
}

void install_host_stores() {
    zarr::set_host_storage_opener([](zarr::StoreHandle store, host::CallContextPtr call) {
        // The locals are resolved when the store is opened, so a foreign context throws here and
        // not at the first read.
        return std::make_shared<zarr::BoundZarritaStore>(std::move(store), task_locals_of(call));
    });
    // One object can serve every call, since it holds no state and receives the context with each
    // request.
    host::set_font_source(std::make_shared<HostFontSource>());
}

}  // namespace zelto::bindings
