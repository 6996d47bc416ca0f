// The room left under the process's address-space limit, as the checks before
// driver work see it.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <string>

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
