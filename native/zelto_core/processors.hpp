// How many processors the engine's defaults count.
#pragma once

#include <cstddef>

namespace zelto {

// The processors the process may run on: the CPU affinity of the calling
// thread (what `taskset`, a container's cpuset or `os.sched_setaffinity`
// leaves it), at least 1.  The machine's count where the affinity cannot be
// read.
std::size_t usable_processors();

}  // namespace zelto
