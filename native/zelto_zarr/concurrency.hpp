// Bounded concurrent loops of the Zarr layer's chunk reads.
#pragma once

#include <cstddef>
#include <functional>

#include "zelto_core/common.hpp"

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

}  // namespace zelto::zarr
