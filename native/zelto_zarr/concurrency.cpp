#include "zelto_zarr/concurrency.hpp"

#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <vector>

#include "zelto_core/async.hpp"

namespace zelto::zarr {

namespace {
struct BoundedState {
    std::size_t next = 0;
    std::size_t n = 0;
    std::function<Task<void>(std::size_t)> op;
    std::size_t err_index = std::numeric_limits<std::size_t>::max();
    std::exception_ptr err;
    std::mutex mu;
};

Task<void> bounded_worker(std::shared_ptr<BoundedState> st) {
    for (;;) {
        std::size_t i = 0;
        {
            std::lock_guard<std::mutex> lk(st->mu);
            if (st->err || st->next >= st->n) break;
            i = st->next++;
        }
        std::exception_ptr e;
        try {
            co_await st->op(i);
        } catch (...) {
            e = std::current_exception();
        }
        if (e) {
            std::lock_guard<std::mutex> lk(st->mu);
            if (i < st->err_index) {
                st->err_index = i;
                st->err = e;
            }
        }
    }
}

// Runs on the pool's own executor.  Asio starts a spawned coroutine with
// dispatch, which stays on the spawning thread when that is a pool thread, so
// the work is posted first: it then starts wherever a pool thread is free.
// Work whose caller was cancelled while it waited for a thread is not done.
Task<void> pool_body(std::function<void()> work) {
    auto pool = co_await asio::this_coro::executor;
    co_await asio::post(pool, rt::use_task);
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) rt::throw_cancelled();
    work();
}
}  // namespace

Task<void> run_on_pool(std::function<void()> work) {
    // The caller resumes on its own executor when the spawned body ends (its
    // failure rethrown here).
    co_await rt::run_on(rt::pool().get_executor(), pool_body(std::move(work)));
}

Task<void> for_each_bounded(std::size_t n, std::size_t limit, std::function<Task<void>(std::size_t)> op) {
    if (n == 0) co_return;
    if (n == 1) {
        co_await op(0);
        co_return;
    }
    auto st = std::make_shared<BoundedState>();
    st->n = n;
    st->op = std::move(op);
    std::size_t workers = std::min(n, std::max<std::size_t>(limit, 1));
    std::vector<Task<void>> ops;
    ops.reserve(workers);
    for (std::size_t w = 0; w < workers; ++w) ops.push_back(bounded_worker(st));
    co_await rt::join_all(std::move(ops));
    if (st->err) std::rethrow_exception(st->err);
}

Task<rt::SlotPermit> BoundedReadStorage::before_read(const std::string&) { return slots_->acquire(); }

void BoundedReadStorage::after_read(const std::string&) {
    if (auto room = room_.lock()) room->answered();
}

void ClaimOnFirstAnswer::answered() {
    std::lock_guard<std::mutex> lk(mu_);
    if (claimed_) return;
    claim_ = rt::claim_address_space(bytes_, what_);
    claimed_ = true;
}

}  // namespace zelto::zarr
