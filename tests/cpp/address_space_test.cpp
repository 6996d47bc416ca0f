// The room left under the process's limits on its mappings, as the checks before
// driver work see it.
#include <gtest/gtest.h>

#include "process_limits.hpp"

#include <malloc.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "zelto_core/address_space.hpp"

using namespace zelto;

namespace {

// Under a finite limit whose use cannot be read (no file descriptor left for
// /proc), no room is known: every check fails and says why, where counting
// it as unlimited would let driver work end the process.  Run in a child
// process: it changes the process's limits.
TEST(AddressSpaceDeathTest, AnUnreadableUseUnderALimitLeavesNoRoom) {
#ifdef __SANITIZE_ADDRESS__
    // The sanitizers' runtime checks a dynamic type through a pipe: without
    // a file descriptor it reports every object's type as invalid.
    GTEST_SKIP() << "needs file descriptors for the sanitizers' own checks";
#endif
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            rlimit as{};
            getrlimit(RLIMIT_AS, &as);
            // A finite limit far above anything mapped (or the host's own).
            as.rlim_cur = as.rlim_max == RLIM_INFINITY ? RLIM_INFINITY - 1 : as.rlim_max;
            if (setrlimit(RLIMIT_AS, &as) != 0) std::exit(2);
            // Readable: the checks pass.
            rt::require_address_space(1, "the test's work");
            { const rt::AddressSpaceClaim held = rt::claim_address_space(1, "the test's work"); }
            const bool had_room = rt::address_space_left().value_or(0) > 0;
            rlimit files{};
            getrlimit(RLIMIT_NOFILE, &files);
            files.rlim_cur = 0;
            if (setrlimit(RLIMIT_NOFILE, &files) != 0) std::exit(3);
            int refused = 0;
            try {
                rt::require_address_space(1, "the test's work");
            } catch (const rt::OutOfMemory& e) {
                std::fprintf(stderr, "%s\n", e.what());
                ++refused;
            }
            try {
                const rt::AddressSpaceClaim claim = rt::claim_address_space(1, "the test's claim");
            } catch (const rt::OutOfMemory& e) {
                std::fprintf(stderr, "%s\n", e.what());
                ++refused;
            }
            const bool none_left = rt::address_space_left() == std::optional<std::uint64_t>(0);
            std::exit(had_room && none_left && refused == 2 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0),
        "out of memory: the test's work needs about 1 MiB of address space, and the room left under the "
        "process's limit is unknown: /proc/self/statm cannot be opened \\(Too many open files\\)\n"
        "out of memory: the test's claim needs about 65 MiB");
}

}  // namespace

namespace {

// Each limit that bounds the process's mappings bounds the room the checks
// see: the address space (RLIMIT_AS, against every mapping) and the private
// writable mappings (RLIMIT_DATA, systemd's LimitDATA=, against the data
// mappings alone).  Under either, 64 MiB above what it counts now leaves a
// little less than that, beside what the C library's heap holds free, and work
// that needs more is refused.  What a peak freed inside the heap is room:
// freed below a block still held, it stays mapped (the heap cannot shrink past
// the block) and counted by both limits, yet the next allocations take it.
// (Before, a process past such a peak refused every raster call for good.)
// Run in a child process: it changes the process's limits.
TEST(AddressSpaceDeathTest, EachLimitOnTheMappingsBoundsTheRoom) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const struct {
        int resource;
        const char* counted;
    } limits[] = {{RLIMIT_AS, "VmSize"}, {RLIMIT_DATA, "VmData"}};
    constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
#ifdef __SANITIZE_ADDRESS__
    // The sanitizer's allocator keeps what is freed in quarantine.
    const std::uint64_t peaks[] = {0};
#else
    const std::uint64_t peaks[] = {0, 256 * kMiB};
#endif
    for (const auto& l : limits)
        for (const std::uint64_t peak : peaks) {
            EXPECT_EXIT(
                {
                    constexpr std::uint64_t kAbove = 64 * kMiB;
                    // The little the test's own process holds free in its heap.
                    constexpr std::uint64_t kSlack = 16 * kMiB;
                    const bool unlimited = !rt::address_space_left().has_value();
                    if (peak > 0) {
                        // The peak from the heap itself (glibc maps blocks
                        // above its threshold apart, and unmaps them when freed).
                        ::mallopt(M_MMAP_THRESHOLD, 32 * kMiB);
                        std::vector<void*> blocks;
                        for (std::uint64_t at = 0; at < peak; at += 8 * kMiB) {
                            blocks.push_back(std::malloc(8 * kMiB));
                            if (!blocks.back()) std::exit(4);
                            std::memset(blocks.back(), 1, 8 * kMiB);
                        }
                        // Above the peak: no chunk below it is as large.
                        void* volatile held = std::malloc(kMiB);
                        for (void* b : blocks) std::free(b);
                        (void)held;
                    }
                    rlimit limit{};
                    getrlimit(l.resource, &limit);
                    limit.rlim_cur = ztest::status_bytes(l.counted) + kAbove;
                    if (setrlimit(l.resource, &limit) != 0) std::exit(2);
                    const std::optional<std::uint64_t> left = rt::address_space_left();
                    bool refused = false;
                    try {
                        rt::require_address_space(peak + kAbove + kSlack + 1, "the test's work");
                    } catch (const rt::OutOfMemory&) {
                        refused = true;
                    }
                    rt::require_address_space(peak + kAbove / 2, "the test's work");
                    // The driver's own mappings (its code, its threads'
                    // stacks) only the limit less what is mapped can give:
                    // the heap's free memory serves none of them.
                    bool mappings_refused = false;
                    try {
                        (void)rt::claim_driver_room(rt::RoomNeed{kAbove + 1, kAbove + 1}, "the test's driver");
                    } catch (const rt::OutOfMemory&) {
                        mappings_refused = true;
                    }
                    {
                        const rt::AddressSpaceClaim mapped =
                            rt::claim_driver_room(rt::RoomNeed{peak + kAbove / 2, kAbove / 2}, "the test's driver");
                    }
                    std::exit(unlimited && left && *left <= peak + kAbove + kSlack && *left > peak + kAbove / 2 &&
                                      refused && mappings_refused
                                  ? 0
                                  : 1);
                },
                ::testing::ExitedWithCode(0), "")
                << l.counted << " after a peak of " << (peak >> 20) << " MiB";
        }
}

rt::RoomNeed needing_mappings(std::uint64_t bytes) { return rt::RoomNeed{bytes, bytes}; }

// A claim of the driver's room ends wherever its holder goes: moved to
// another thread and ended there, it is waited for by a claim that needs its
// room, whichever thread made it (before, claims were counted per thread, and
// the thread that had made it never waited for it again).  Run in a child
// process: it sets a limit on the address space.
TEST(AddressSpaceDeathTest, AClaimEndedOnAnotherThreadIsWaitedForAndGivesItsRoomBack) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
            // The thread's stack and heap first, so that they are counted.
            std::thread([] {}).join();
            if (!ztest::limit_address_space_above_mapped(256 * kMiB)) std::exit(2);
            const rt::RoomNeed most = needing_mappings(160 * kMiB);
            rt::AddressSpaceClaim held = rt::claim_driver_room(most, "the first device");
            // The holder ends the claim a little later, on its own thread;
            // the second claim fits only once it has ended, and waits for it.
            std::thread holder([claim = std::move(held)]() mutable {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                claim = rt::AddressSpaceClaim();
            });
            bool fitted = true;
            try {
                const rt::AddressSpaceClaim second = rt::claim_driver_room(most, "the second device");
            } catch (const rt::OutOfMemory& e) {
                std::fprintf(stderr, "%s\n", e.what());
                fitted = false;
            }
            holder.join();
            const std::uint64_t left = rt::address_space_left().value_or(0);
            std::exit(fitted && left > 200 * kMiB ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
