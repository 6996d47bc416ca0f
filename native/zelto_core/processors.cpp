#include "zelto_core/processors.hpp"

#include <sched.h>

#include <cerrno>
#include <thread>

namespace zelto {

std::size_t usable_processors() {
    // The kernel refuses a set smaller than its own (EINVAL): grow it until
    // it fits, as machines of more than 1024 processors need.
    for (int n = 1024; n <= (1 << 20); n *= 2) {
        cpu_set_t* set = CPU_ALLOC(n);
        if (!set) break;
        const std::size_t size = CPU_ALLOC_SIZE(n);
        CPU_ZERO_S(size, set);
        const int got = sched_getaffinity(0, size, set);
        const int count = got == 0 ? CPU_COUNT_S(size, set) : 0;
        const int error = errno;
        CPU_FREE(set);
        if (got == 0) return count > 0 ? static_cast<std::size_t>(count) : 1;
        if (error != EINVAL) break;
    }
    const unsigned n = std::thread::hardware_concurrency();
    return n == 0 ? 1 : n;
}

}  // namespace zelto
