// Joins and time limits end every operation they started, cancelled or
// failed, before they return; long geometry loops stop on a cancelled call,
// on its time limit, and refuse rings too large to clip.
#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>
#include <atomic>
#include <future>

#include "zelto_core/async.hpp"
#include "zelto_core/curve_and_polygon_utils.hpp"

using namespace zelto;

namespace {

// How a watched operation ended: 0 running, 1 finished, 2 cancelled.
using Watch = std::shared_ptr<std::atomic<int>>;

Task<int> watched_sleep(Watch w, int ms) {
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(ms));
    try {
        co_await t.async_wait(asio::use_awaitable);
    } catch (...) {
        w->store(2);
        throw;
    }
    w->store(1);
    co_return 1;
}

Task<int> fails_soon() {
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(5));
    co_await t.async_wait(asio::use_awaitable);
    throw Error("boom");
}

// Runs the task on a strand; `cancel_after_ms` >= 0 cancels it then.
template <class T>
std::future<T> start(Task<T> t, int cancel_after_ms = -1) {
    auto strand = rt::make_strand();
    auto signal = std::make_shared<asio::cancellation_signal>();
    auto p = std::make_shared<std::promise<T>>();
    auto f = p->get_future();
    asio::co_spawn(strand, std::move(t), asio::bind_cancellation_slot(signal->slot(), [p, signal](std::exception_ptr e, T v) {
                       if (e) p->set_exception(e); else p->set_value(std::move(v));
                   }));
    if (cancel_after_ms >= 0) {
        auto timer = std::make_shared<asio::steady_timer>(strand, std::chrono::milliseconds(cancel_after_ms));
        timer->async_wait([timer, signal](asio::error_code) { signal->emit(asio::cancellation_type::all); });
    }
    return f;
}

Task<int> join_of(Watch a, Watch b, bool with_failure) {
    std::vector<Task<int>> ops;
    ops.push_back(watched_sleep(a, 60000));
    if (with_failure) ops.push_back(fails_soon());
    ops.push_back(watched_sleep(b, 60000));
    auto r = co_await rt::join_all(std::move(ops));
    co_return r[0];
}

Task<int> timed_join(Watch a, Watch b) {
    auto r = co_await rt::with_timeout(join_of(a, b, false), std::chrono::milliseconds(10));
    co_return r ? *r : -1;
}

bool is_aborted(std::future<int>& f) {
    try {
        f.get();
    } catch (const asio::system_error& e) {
        return e.code() == asio::error::operation_aborted;
    }
    return false;
}

}  // namespace

TEST(CallLifetime, AFailureCancelsTheOtherOperationsAndEndsThemFirst) {
    auto a = std::make_shared<std::atomic<int>>(0), b = std::make_shared<std::atomic<int>>(0);
    auto f = start(join_of(a, b, true));
    EXPECT_THROW(f.get(), Error);
    // Both slow operations were cancelled and had ended when the join returned.
    EXPECT_EQ(a->load(), 2);
    EXPECT_EQ(b->load(), 2);
}

TEST(CallLifetime, CancellationReachesEveryOperationOfAJoin) {
    auto a = std::make_shared<std::atomic<int>>(0), b = std::make_shared<std::atomic<int>>(0);
    auto f = start(join_of(a, b, false), 10);
    EXPECT_TRUE(is_aborted(f));
    EXPECT_EQ(a->load(), 2);
    EXPECT_EQ(b->load(), 2);
}

TEST(CallLifetime, ATimeLimitCancelsTheOperationsOfAJoinInside) {
    auto a = std::make_shared<std::atomic<int>>(0), b = std::make_shared<std::atomic<int>>(0);
    EXPECT_EQ(start(timed_join(a, b)).get(), -1);
    EXPECT_EQ(a->load(), 2);
    EXPECT_EQ(b->load(), 2);
}

namespace cpu = curve_and_polygon_utils;

namespace {
// A star of n points whose spikes turn around the centre `turns` times: it
// crosses itself when turns > 1.
Polyline star(std::size_t n, int turns) {
    Polyline ring;
    for (std::size_t i = 0; i < n; ++i) {
        const double a = 6.283185307179586 * turns * static_cast<double>(i) / static_cast<double>(n);
        const double r = i % 2 ? 1.5 : 1.0;
        ring.push_back({static_cast<float>(r * std::cos(a)), static_cast<float>(r * std::sin(a))});
    }
    return ring;
}
}  // namespace

TEST(CallLifetime, EarClippingStopsOnCancellationAndTimeLimit) {
    const Polyline ring = star(4000, 7);
    auto stop = std::make_shared<rt::CallStop>();
    stop->request();
    rt::StopCheck cancelled(stop, std::chrono::milliseconds(60000), "the triangulation");
    try {
        cpu::triangulate_ring(ring, &cancelled);
        ADD_FAILURE() << "not stopped";
    } catch (const asio::system_error& e) {
        EXPECT_EQ(e.code(), asio::error::operation_aborted);
    }
    rt::StopCheck late(nullptr, std::chrono::milliseconds(0), "the triangulation");
    try {
        cpu::triangulate_ring(ring, &late);
        ADD_FAILURE() << "not stopped";
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "the triangulation did not finish within the time limit of 0 ms");
    }
    // Without a stop the same ring is clipped.
    EXPECT_FALSE(cpu::triangulate_ring(star(400, 7)).empty());
}

TEST(CallLifetime, RingsTooLargeToClipAreRefused) {
    // A ring whose corners are nearly all not convex: refused before clipping.
    Polyline comb;
    const std::size_t teeth = 40000;
    for (std::size_t i = 0; i < teeth; ++i) {
        comb.push_back({static_cast<float>(i), 10.0f});
        comb.push_back({static_cast<float>(i) + 0.5f, 1.0f});
    }
    comb.push_back({static_cast<float>(teeth), 0.0f});
    comb.push_back({0.0f, 0.0f});
    try {
        cpu::triangulate_ring(comb);
        ADD_FAILURE() << "not refused";
    } catch (const Error& e) {
        EXPECT_NE(std::string(e.what()).find("a filled ring of 80002 points"), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find("too large to triangulate"), std::string::npos) << e.what();
    }
}
