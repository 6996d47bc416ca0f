// Work on a range of items split into shares that run side by side: the
// calling thread and idle workers of the process's pool.
#pragma once

#include <algorithm>
#include <cstddef>

#include "zelto_core/async.hpp"

namespace zelto::rt {

// Runs work(ctx, k) once for every share k in [0, shares): the calling thread
// takes shares until none is left, up to threads - 1 idle pool workers take
// shares too, and the call returns once every share has run.  Workers that
// start after the last share was taken return at once without touching
// `ctx`, so the caller never waits for a worker that has not started (and a
// caller that is itself a pool worker cannot wait for itself).  When a share
// throws, the shares not yet taken are skipped and the first failure is
// rethrown here after every share taken has ended.
void run_shares(std::size_t shares, std::size_t threads, void (*work)(void* ctx, std::size_t share), void* ctx);

// The number of shares of n items, share_items (at least 1) each.
inline std::size_t share_count(std::size_t n, std::size_t share_items) {
    return n / share_items + (n % share_items != 0 ? 1 : 0);
}

// Runs fn(begin, end) for the items [0, n) in consecutive shares of
// share_items (the last one shorter), on the calling thread and idle pool
// workers (see run_shares).  Shares run in no particular order and at the
// same time: fn must only write what belongs to its own share.
template <class F>
void in_shares(std::size_t n, std::size_t share_items, F&& fn) {
    share_items = std::max<std::size_t>(share_items, 1);
    const std::size_t shares = share_count(n, share_items);
    if (shares == 0) return;
    if (shares == 1) {
        fn(std::size_t{0}, n);
        return;
    }
    struct Context {
        F* fn;
        std::size_t n;
        std::size_t share_items;
    } context{&fn, n, share_items};
    run_shares(
        shares, worker_count(),
        [](void* ctx, std::size_t k) {
            const auto& c = *static_cast<Context*>(ctx);
            const std::size_t begin = k * c.share_items;
            (*c.fn)(begin, std::min(c.n, begin + c.share_items));
        },
        &context);
}

}  // namespace zelto::rt
