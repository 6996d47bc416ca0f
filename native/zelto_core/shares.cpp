#include "zelto_core/shares.hpp"

#include <atomic>
#include <exception>
#include <memory>
#include <mutex>

#include <asio/post.hpp>

namespace zelto::rt {

namespace {

// The shares of one run, shared with the pool workers asked to help: a worker
// that comes after the last share was taken finds nothing to do and only
// drops its reference.
class Shares {
public:
    using Work = void (*)(void* ctx, std::size_t share);

    Shares(std::size_t shares, Work work, void* ctx) : shares_(shares), work_(work), ctx_(ctx) {}

    void take() {
        while (true) {
            const std::size_t k = next_.fetch_add(1, std::memory_order_relaxed);
            if (k >= shares_) return;
            if (!failed_.load(std::memory_order_relaxed)) {
                try {
                    work_(ctx_, k);
                } catch (...) {
                    std::lock_guard<std::mutex> lk(mu_);
                    if (!error_) error_ = std::current_exception();
                    failed_.store(true, std::memory_order_relaxed);
                }
            }
            if (done_.fetch_add(1, std::memory_order_acq_rel) + 1 == shares_) done_.notify_all();
        }
    }

    void wait_all() {
        std::size_t done = done_.load(std::memory_order_acquire);
        while (done < shares_) {
            done_.wait(done, std::memory_order_acquire);
            done = done_.load(std::memory_order_acquire);
        }
    }

    std::exception_ptr error() {
        std::lock_guard<std::mutex> lk(mu_);
        return error_;
    }

private:
    const std::size_t shares_;
    const Work work_;
    void* const ctx_;
    std::atomic<std::size_t> next_{0};
    std::atomic<std::size_t> done_{0};
    std::atomic<bool> failed_{false};
    std::mutex mu_;
    std::exception_ptr error_;
};

}  // namespace

void run_shares(std::size_t shares, std::size_t threads, void (*work)(void* ctx, std::size_t share), void* ctx) {
    auto state = std::make_shared<Shares>(shares, work, ctx);
    for (std::size_t t = 1; t < threads && t < shares; ++t) {
        try {
            asio::post(pool(), [state] { state->take(); });
        } catch (...) {
            break;  // the threads already asked for (and the caller) do the rest
        }
    }
    state->take();
    state->wait_all();
    if (std::exception_ptr e = state->error()) std::rethrow_exception(e);
}

}  // namespace zelto::rt
