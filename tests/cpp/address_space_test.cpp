// The room left under the process's limits on its mappings, as the checks before
// driver work see it.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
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

namespace {

// What the process counts against each limit now (/proc/self/status).
std::uint64_t status_bytes(const char* field) {
    std::FILE* f = std::fopen("/proc/self/status", "re");
    if (!f) return 0;
    char line[256];
    unsigned long long kib = 0;
    const std::size_t n = std::strlen(field);
    while (std::fgets(line, sizeof line, f))
        if (std::strncmp(line, field, n) == 0 && line[n] == ':') kib = std::strtoull(line + n + 1, nullptr, 10);
    std::fclose(f);
    return kib << 10;
}

// Each limit that bounds the process's mappings bounds the room the checks
// see: the address space (RLIMIT_AS, against every mapping) and the private
// writable mappings (RLIMIT_DATA, systemd's LimitDATA=, against the data
// mappings alone).  Under either, 64 MiB above what it counts now leaves a
// little less than that, and work that needs more is refused.  Run in a child
// process: it changes the process's limits.
TEST(AddressSpaceDeathTest, EachLimitOnTheMappingsBoundsTheRoom) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const struct {
        int resource;
        const char* counted;
    } limits[] = {{RLIMIT_AS, "VmSize"}, {RLIMIT_DATA, "VmData"}};
    for (const auto& l : limits) {
        EXPECT_EXIT(
            {
                constexpr std::uint64_t kAbove = std::uint64_t{64} << 20;
                const bool unlimited = !rt::address_space_left().has_value();
                rlimit limit{};
                getrlimit(l.resource, &limit);
                limit.rlim_cur = status_bytes(l.counted) + kAbove;
                if (setrlimit(l.resource, &limit) != 0) std::exit(2);
                const std::optional<std::uint64_t> left = rt::address_space_left();
                bool refused = false;
                try {
                    rt::require_address_space(kAbove + 1, "the test's work");
                } catch (const rt::OutOfMemory&) {
                    refused = true;
                }
                rt::require_address_space(kAbove / 2, "the test's work");
                std::exit(unlimited && left && *left <= kAbove && *left > kAbove / 2 && refused ? 0 : 1);
            },
            ::testing::ExitedWithCode(0), "")
            << l.counted;
    }
}

}  // namespace
