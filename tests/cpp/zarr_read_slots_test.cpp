// Reads that share one bound on the reads in flight: the bound holds across
// readers, every read ends, and a reader cancelled while it waits for its turn
// leaves no slot taken.
#include <gtest/gtest.h>

#include <asio/steady_timer.hpp>
#include <atomic>
#include <chrono>
#include <memory>
#include <vector>

#include "zarr_test_storage.hpp"

using namespace zarr_test;

namespace {

// Every read takes a few milliseconds and counts the reads running at once.
class CountingSlowStorage : public MemoryStorage {
public:
    std::atomic<int> running{0}, most{0};

    Task<std::optional<SharedBytes>> get(std::string key) override {
        const int now = ++running;
        int seen = most.load();
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(5));
        co_await timer.async_wait(asio::use_awaitable);
        --running;
        co_return std::make_shared<const Bytes>(Bytes{1});
    }
};

Task<bool> bounded_read_one(std::shared_ptr<ReadableStorage> s) {
    const std::optional<SharedBytes> v = co_await s->get("k");
    co_return v.has_value();
}

Task<std::vector<bool>> bounded_read_many(std::shared_ptr<ReadableStorage> s, int n) {
    std::vector<Task<bool>> reads;
    for (int i = 0; i < n; ++i) reads.push_back(bounded_read_one(s));
    co_return co_await rt::join_all(std::move(reads));
}

// Takes the only slot, then lets a second reader give up waiting for it.
Task<bool> slot_give_up_waiting(std::shared_ptr<rt::Slots> slots) {
    const rt::SlotPermit held = co_await slots->acquire();
    const std::optional<rt::SlotPermit> other =
        co_await rt::with_timeout(slots->acquire(), std::chrono::milliseconds(10));
    co_return other.has_value();
}

Task<bool> slot_acquire_once(std::shared_ptr<rt::Slots> slots) {
    const rt::SlotPermit slot = co_await slots->acquire();
    co_return static_cast<bool>(slot);
}

}  // namespace

TEST(ZarrReadSlots, ReadersSharingTheBoundNeverExceedIt) {
    for (const std::size_t limit : {1u, 3u, 64u}) {
        auto inner = std::make_shared<CountingSlowStorage>();
        auto slots = std::make_shared<rt::Slots>(limit);
        // Two readers (two storages) share the slots.
        auto a = std::make_shared<BoundedReadStorage>(inner, slots);
        auto b = std::make_shared<BoundedReadStorage>(inner, slots);
        const std::vector<bool> ra = run(bounded_read_many(a, 20));
        const std::vector<bool> rb = run(bounded_read_many(b, 20));
        EXPECT_EQ(std::count(ra.begin(), ra.end(), true), 20);
        EXPECT_EQ(std::count(rb.begin(), rb.end(), true), 20);
        EXPECT_LE(inner->most.load(), static_cast<int>(std::min<std::size_t>(limit, 20))) << limit;
        EXPECT_EQ(inner->running.load(), 0);
    }
}

TEST(ZarrReadSlots, AReaderThatGivesUpWaitingLeavesNoSlotTaken) {
    auto slots = std::make_shared<rt::Slots>(1);
    EXPECT_FALSE(run(slot_give_up_waiting(slots)));
    // The one slot is free again: a later reader gets it at once.
    EXPECT_TRUE(run(slot_acquire_once(slots)));
    EXPECT_TRUE(run(slot_acquire_once(slots)));
}
