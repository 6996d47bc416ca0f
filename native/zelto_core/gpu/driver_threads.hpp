// The software driver's own threads under a limit on the user's threads.
#pragma once

namespace zelto::gpu {

// Under a tight limit on the user's threads (RLIMIT_NPROC), has the software
// driver draw without threads of its own (see the definition, context.cpp).
// At import, before any driver is loaded and before the host's threads.
void bound_driver_threads() noexcept;

}  // namespace zelto::gpu
