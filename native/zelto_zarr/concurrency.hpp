// Bounded concurrent loops of the Zarr layer's chunk reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "zelto_core/address_space.hpp"
#include "zelto_core/common.hpp"
#include "zelto_core/slots.hpp"
#include "zelto_zarr/storage.hpp"

namespace zelto::zarr {

// Runs op(0) .. op(n - 1) on the current executor (a strand) with at most
// `limit` operations in flight, started in index order.  After every started
// operation has finished, rethrows the failure of the lowest index that
// failed; no new operation starts once one has failed.
Task<void> for_each_bounded(std::size_t n, std::size_t limit, std::function<Task<void>(std::size_t)> op);

// Runs `work` on a thread of the pool (not inline on the current one) and
// resumes on the current executor afterwards, rethrowing what `work` threw.
// `work` must touch nothing that the current strand guards.  A caller
// cancelled before a thread takes `work` up does not have it done.
Task<void> run_on_pool(std::function<void()> work);

// Room of the process (address_space.hpp) claimed for what a set of reads
// brings once the store has answered the first of them, and held while this
// object lives: reads that wait for a store that never answers hold none of
// the room that other calls may need.
class ClaimOnFirstAnswer {
public:
    ClaimOnFirstAnswer(std::uint64_t bytes, std::string what) : bytes_(bytes), what_(std::move(what)) {}
    // Claims the room at the first answer; throws rt::OutOfMemory when it is
    // not left.
    void answered();

private:
    std::mutex mu_;
    bool claimed_ = false;
    const std::uint64_t bytes_;
    const std::string what_;
    rt::AddressSpaceClaim claim_;
};

// A storage whose every read holds one place of `slots` while it runs, so
// that several readers share one bound on the reads in flight; each read
// that returns tells `room` (when it is still alive) that the store answered.
class BoundedReadStorage final : public WrappedStorage {
public:
    BoundedReadStorage(std::shared_ptr<ReadableStorage> inner, std::shared_ptr<rt::Slots> slots,
                       std::weak_ptr<ClaimOnFirstAnswer> room = {})
        : WrappedStorage(std::move(inner)), slots_(std::move(slots)), room_(std::move(room)) {}

private:
    Task<rt::SlotPermit> before_read(const std::string& key) override;
    void after_read(const std::string& key) override;

    std::shared_ptr<rt::Slots> slots_;
    std::weak_ptr<ClaimOnFirstAnswer> room_;
};

}  // namespace zelto::zarr
