#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>
#include <atomic>
#include <future>

#include <unistd.h>

#include "zelto_core/async.hpp"
#include "zelto_core/shares.hpp"

using namespace zelto;

namespace {
template <class T>
T async_run(Task<T> t) {
    auto strand = rt::make_strand();
    std::promise<T> p;
    auto f = p.get_future();
    asio::co_spawn(strand, std::move(t), [&p](std::exception_ptr e, T v) {
        if (e) p.set_exception(e); else p.set_value(std::move(v));
    });
    return f.get();
}

Task<int> delayed(int v, int ms) {
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(ms));
    co_await t.async_wait(asio::use_awaitable);
    co_return v;
}

Task<int> failing(int ms) {
    co_await delayed(0, ms);
    throw Error("boom");
}

Task<std::vector<int>> join_three() {
    std::vector<Task<int>> ops;
    ops.push_back(delayed(1, 30));
    ops.push_back(delayed(2, 1));
    ops.push_back(delayed(3, 10));
    co_return co_await rt::join_all(std::move(ops));
}

Task<int> join_with_error() {
    std::vector<Task<int>> ops;
    ops.push_back(delayed(1, 20));
    ops.push_back(failing(1));
    auto r = co_await rt::join_all(std::move(ops));
    co_return r[0];
}

Task<int> timed(int work_ms, int limit_ms) {
    auto r = co_await rt::with_timeout(delayed(7, work_ms), std::chrono::milliseconds(limit_ms));
    co_return r ? *r : -1;
}

Task<int> ready(int v) { co_return v; }

// A limit of zero lets an operation that never waits finish and stops one
// that is still waiting at the first turn after it started.  The wait is long
// so that a stalled thread cannot let it end before that turn; it is
// cancelled at once, so it costs nothing.
Task<std::vector<int>> zero_limits() {
    std::vector<int> out;
    for (int i = 0; i < 50; ++i) {
        auto now = co_await rt::with_timeout(ready(7), std::chrono::milliseconds(0));
        auto later = co_await rt::with_timeout(delayed(7, 10000), std::chrono::milliseconds(0));
        out.push_back(now ? *now : -1);
        out.push_back(later ? *later : -1);
    }
    co_return out;
}

Task<int> timed_failure() {
    auto r = co_await rt::with_timeout(failing(1), std::chrono::milliseconds(60000));
    co_return r ? *r : -1;
}

Task<std::vector<int>> join_empty() { co_return co_await rt::join_all(std::vector<Task<int>>{}); }
}  // namespace

TEST(Async, JoinKeepsListOrder) { EXPECT_EQ(async_run(join_three()), (std::vector<int>{1, 2, 3})); }
TEST(Async, JoinOfNothing) { EXPECT_TRUE(async_run(join_empty()).empty()); }
TEST(Async, JoinRethrowsAfterAll) { EXPECT_THROW(async_run(join_with_error()), Error); }
TEST(Async, TimeLimit) {
    EXPECT_EQ(async_run(timed(1, 1000)), 7);
    EXPECT_EQ(async_run(timed(1000, 5)), -1);
    std::vector<int> expected;
    for (int i = 0; i < 50; ++i) expected.insert(expected.end(), {7, -1});
    EXPECT_EQ(async_run(zero_limits()), expected);
}

TEST(Async, TimeLimitPassesFailuresOnAtOnce) {
    auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(async_run(timed_failure()), Error);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

TEST(Async, SharesCoverEveryItemOnceAndPassAFailureOn) {
    // Shares of 64 items, the last one of 40.
    std::vector<std::atomic<int>> seen(1000);
    rt::in_shares(seen.size(), 64, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) seen[i].fetch_add(1);
    });
    for (std::size_t i = 0; i < seen.size(); ++i) ASSERT_EQ(seen[i].load(), 1) << i;
    rt::in_shares(0, 64, [](std::size_t, std::size_t) { FAIL() << "no share of nothing"; });
    // A failing share is rethrown on the calling thread once the others ended.
    std::atomic<int> running{0};
    EXPECT_THROW(rt::in_shares(1000, 8,
                               [&](std::size_t begin, std::size_t) {
                                   running.fetch_add(1);
                                   if (begin == 64) throw Error("share 8 failed");
                                   running.fetch_sub(1);
                               }),
                 Error);
    EXPECT_EQ(running.load(), 1);
}

// A death test runs its statement in a child made by fork(): the parent's
// worker threads do not exist there.  The child draws on a run time of its
// own, and shutting that one down leaves the parent's as it was.
TEST(Async, ForkChildRunsItsOwnRunTimeAndShutsItDown) {
    ASSERT_EQ(async_run(join_three()), (std::vector<int>{1, 2, 3}));  // the parent's workers run
    GTEST_FLAG_SET(death_test_style, "fast");
    EXPECT_EXIT(
        {
            alarm(60);  // a hang ends the child, and fails the test
            if (async_run(join_three()) != std::vector<int>{1, 2, 3}) std::_Exit(2);
            // One call ends when it is cancelled, one never does.
            auto ends = std::make_shared<rt::AdmissionPtr>();
            *ends = rt::admit_call([ends] { asio::post(rt::pool(), [ends] { ends->reset(); }); });
            std::atomic<bool> asked{false};
            rt::AdmissionPtr stays = rt::admit_call([&asked] { asked = true; });
            if (!*ends || !stays) std::_Exit(3);
            if (rt::shut_down(std::chrono::milliseconds(200)) || !asked) std::_Exit(4);  // one still runs
            if (*ends || rt::admit_call([] {})) std::_Exit(5);  // the other ended; no new call
            stays.reset();
            std::_Exit(rt::shut_down(std::chrono::seconds(5)) ? 0 : 6);
        },
        ::testing::ExitedWithCode(0), "");
    EXPECT_TRUE(rt::admit_call([] {}));
    EXPECT_EQ(async_run(join_three()), (std::vector<int>{1, 2, 3}));
}
