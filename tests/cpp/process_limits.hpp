// What the process counts against its limits now, and a limit on its address
// space set above what it maps (for tests that run out of room in a child).
#pragma once

#include <sys/resource.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace ztest {

// A field of /proc/self/status in bytes ("VmSize", "VmData"); 0 when unread.
inline std::uint64_t status_bytes(const char* field) {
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

// Sets the address-space limit to what the process maps now plus `extra`
// (the hard limit too when `hard`); false when it cannot.
inline bool limit_address_space_above_mapped(std::uint64_t extra, bool hard = false) {
    rlimit limit{};
    const std::uint64_t mapped = status_bytes("VmSize");
    if (mapped == 0 || getrlimit(RLIMIT_AS, &limit) != 0) return false;
    limit.rlim_cur = mapped + extra;
    if (hard) limit.rlim_max = limit.rlim_cur;
    return setrlimit(RLIMIT_AS, &limit) == 0;
}

}  // namespace ztest
