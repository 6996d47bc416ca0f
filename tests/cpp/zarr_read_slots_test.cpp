// Reads that share one bound on the reads in flight: the bound holds across
// readers, every read ends, and a reader cancelled while it waits for its turn
// leaves no slot taken.
#include <gtest/gtest.h>

#include "process_limits.hpp"

#include <sys/resource.h>

#include <asio/steady_timer.hpp>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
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

// What the process maps now (VmSize).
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

// The room claimed for the reads' data is claimed at the store's first
// answer, not before: reads that wait for a store that never answers (a
// pending key here) hold none of the process's room, and the claim goes with
// its holder.  Run in a child process: it sets a limit on the address space.
TEST(ZarrReadSlotsDeathTest, RoomForTheReadsIsClaimedAtTheFirstAnswer) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            constexpr std::uint64_t kClaim = std::uint64_t{512} << 20;
            const std::optional<std::uint64_t> unlimited_left = rt::address_space_left();
            if (unlimited_left) std::exit(2);
            // Far above what the process maps and will map in this test (the
            // sanitizers' shadow included).
            if (!ztest::limit_address_space_above_mapped(std::uint64_t{8} << 30)) std::exit(3);
            auto inner = std::make_shared<MemoryStorage>();
            inner->put("k", Bytes{1});
            inner->pending.insert("never");
            auto room = std::make_shared<ClaimOnFirstAnswer>(kClaim, "the test's reads");
            auto s = std::make_shared<BoundedReadStorage>(inner, std::make_shared<rt::Slots>(1), room);
            const auto left = [] { return static_cast<double>(*rt::address_space_left()); };
            // The run time's threads (and their heaps) first, read from the
            // store itself.
            (void)run(inner->get("k"));
            const double before = left();
            bool failed = false;
            try {
                (void)run(s->get("never"));
            } catch (const std::exception&) {
                failed = true;
            }
            const double unanswered = left();
            (void)run(s->get("k"));
            const double answered = left();
            (void)run(s->get("k"));
            const double again = left();
            room.reset();
            const double gone = left();
            // The process's own use moves by a few MiB meanwhile.
            const double slack = 64.0 * (1 << 20);
            const bool ok = failed && before - unanswered < slack && before - answered > kClaim - slack &&
                            std::abs(again - answered) < slack && std::abs(gone - before) < slack;
            if (!ok) std::fprintf(stderr, "%d %.0f %.0f %.0f %.0f %.0f\n", failed, before, unanswered, answered, again, gone);
            std::exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}
