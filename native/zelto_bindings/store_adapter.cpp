#include "zelto_bindings/store_adapter.hpp"

#include <limits>

#include <asio/this_coro.hpp>

#include "zelto_bindings/host_store.hpp"
#include "zelto_zarr/concurrency.hpp"
#include "zelto_zarr/host_storage.hpp"

namespace zelto::zarr {

namespace {
std::uint32_t narrow_u32(std::uint64_t v, const char* what) {
    if (v > std::numeric_limits<std::uint32_t>::max())
        throw Error(std::string("byte range ") + what + " " + std::to_string(v) +
                    " does not fit in 32 bits and cannot be read from the host store");
    return static_cast<std::uint32_t>(v);
}
}  // namespace

Task<std::optional<SharedBytes>> BoundZarritaStore::get(std::string key) {
    co_return co_await python::zarr_get(locals_, store_->store_name, std::move(key));
}

Task<std::optional<std::vector<RangeResult>>> BoundZarritaStore::get_partial_many(std::string key,
                                                                                std::vector<ByteRange> ranges) {
    std::vector<RangeResult> results;
    results.reserve(ranges.size());
    for (const ByteRange& r : ranges) {
        if (r.kind == ByteRange::Kind::FromOffsetToEnd) throw Error("Unsupported ByteRange variant");
        const bool suffix = r.kind == ByteRange::Kind::Suffix;
        const std::uint32_t len = narrow_u32(r.length, suffix ? "suffix length" : "length");
        const std::uint32_t off = suffix ? 0 : narrow_u32(r.offset, "offset");
        if (!store_->wait_for_store_gets) {
            // The host answers on another pool thread, however long it takes:
            // meanwhile this strand stays free, so the call's time limit
            // cancels the read on time; the read then waits for the question in
            // progress and asks no other (a read cancelled before a question
            // starts never asks it).
            auto cs = co_await asio::this_coro::cancellation_state;
            if (cs.cancelled() != asio::cancellation_type::none) rt::throw_cancelled();
            python::ZarrPeekResult peek = python::ZarrPeekResult::Ready;
            const std::string& name = store_->store_name;
            co_await run_on_pool([&peek, &name, &key, suffix, off, len] {
                peek = suffix ? python::zarr_get_range_from_end_status(name, key, len)
                              : python::zarr_get_range_from_offset_status(name, key, off, len);
            });
            if (peek == python::ZarrPeekResult::Pending) {
                results.emplace_back(make_storage_error());
                continue;
            }
        }
        std::optional<SharedBytes> bytes;
        if (suffix)
            bytes = co_await python::zarr_get_range_from_end(locals_, store_->store_name, key, len);
        else
            bytes = co_await python::zarr_get_range_from_offset(locals_, store_->store_name, key, off, len);
        if (!bytes) co_return std::nullopt;  // the key does not exist
        results.emplace_back(std::move(*bytes));
    }
    co_return results;
}

Task<std::optional<std::uint64_t>> BoundZarritaStore::size_key(std::string) { co_return std::nullopt; }

}  // namespace zelto::zarr

namespace zelto::bindings {

namespace {

// The fonts store of the host store module.
class HostFontSource final : public host::FontSource {
public:
    host::KeyStatus status(const std::string& store, const std::string& key) override {
        return static_cast<host::KeyStatus>(python::zarr_get_status(store, key));
    }
    Task<std::optional<SharedBytes>> read(host::CallContextPtr call, std::string store, std::string key) override {
        return python::zarr_get(task_locals_of(call), std::move(store), std::move(key));
    }
};

static_assert(static_cast<int>(python::ZarrPeekResult::Pending) == static_cast<int>(host::KeyStatus::Pending) &&
              static_cast<int>(python::ZarrPeekResult::Ready) == static_cast<int>(host::KeyStatus::Ready) &&
              static_cast<int>(python::ZarrPeekResult::Unavailable) ==
                  static_cast<int>(host::KeyStatus::Unavailable));

}  // namespace

TaskLocalsPtr task_locals_of(const host::CallContextPtr& context) {
    if (!context) return nullptr;
    auto locals = std::dynamic_pointer_cast<const TaskLocals>(context);
    if (!locals) throw Error("the call was not started from Python");
    return locals;
}

void install_host_stores() {
    zarr::set_host_storage_opener([](zarr::StoreHandle store, host::CallContextPtr call) {
        return std::make_shared<zarr::BoundZarritaStore>(std::move(store), task_locals_of(call));
    });
    host::set_font_source(std::make_shared<HostFontSource>());
}

}  // namespace zelto::bindings
