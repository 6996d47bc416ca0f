// Bounded concurrent loops of the Zarr layer's chunk reads.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "zelto_core/common.hpp"
#include "zelto_zarr/storage.hpp"

namespace zelto::rt {
class Event;
}

namespace zelto::zarr {

// Runs op(0) .. op(n - 1) on the current executor (a strand) with at most
// `limit` operations in flight, started in index order.  After every started
// operation has finished, rethrows the failure of the lowest index that
// failed; no new operation starts once one has failed.
Task<void> for_each_bounded(std::size_t n, std::size_t limit, std::function<Task<void>(std::size_t)> op);

// Runs `work` on a thread of the pool (not inline on the current one) and
// resumes on the current executor afterwards, rethrowing what `work` threw.
// `work` must touch nothing that the current strand guards.
Task<void> run_on_pool(std::function<void()> work);

// A bound on the reads in flight that several readers share: each read waits
// for one of `limit` slots and gives it back when it ends.  Waiters are served
// in arrival order; a waiter that is cancelled leaves the queue.
class ReadSlots : public std::enable_shared_from_this<ReadSlots> {  // create with make_shared
public:
    explicit ReadSlots(std::size_t limit) : free_(limit > 0 ? limit : 1) {}

    // One taken slot; given back when it goes.
    class Slot {
    public:
        Slot() = default;
        explicit Slot(std::shared_ptr<ReadSlots> owner) : owner_(std::move(owner)) {}
        Slot(Slot&&) noexcept = default;
        Slot& operator=(Slot&&) noexcept = default;
        ~Slot() {
            if (owner_) owner_->release();
        }

    private:
        std::shared_ptr<ReadSlots> owner_;
    };

    // Waits for a free slot on the current executor (a strand).
    Task<std::shared_ptr<Slot>> acquire();

private:
    void release();

    std::mutex mu_;
    std::size_t free_;
    std::deque<std::shared_ptr<rt::Event>> waiting_;
};

// A storage whose every read holds one slot of `slots` while it runs.
class BoundedReadStorage final : public ReadableStorage {
public:
    BoundedReadStorage(std::shared_ptr<ReadableStorage> inner, std::shared_ptr<ReadSlots> slots)
        : inner_(std::move(inner)), slots_(std::move(slots)) {}

    Task<std::optional<SharedBytes>> get(std::string key) override;
    Task<std::optional<std::vector<RangeResult>>> get_partial_many(std::string key,
                                                                 std::vector<ByteRange> ranges) override;
    Task<std::optional<SharedBytes>> get_partial(std::string key, ByteRange range) override;
    Task<std::optional<std::uint64_t>> size_key(std::string key) override;
    bool supports_get_partial() const override { return inner_->supports_get_partial(); }

private:
    std::shared_ptr<ReadableStorage> inner_;
    std::shared_ptr<ReadSlots> slots_;
};

}  // namespace zelto::zarr
