// Running out of memory inside a call's asynchronous work: each of the first
// allocations of the work in turn finds no memory (this binary's operator new
// counts them), and the work must end with std::bad_alloc or its usual result;
// never abort the process, never leave its waiter waiting; and the same work
// runs normally afterwards.

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/defer.hpp>
#include <asio/dispatch.hpp>
#include <asio/post.hpp>
#include <asio/recycling_allocator.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <new>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "zelto_core/async.hpp"
#include "zelto_core/memory_reserve.hpp"
#include "zelto_core/params.hpp"
#include "zelto_core/png.hpp"
#include "zelto_core/shares.hpp"
#include "zelto_core/slots.hpp"
#include "zelto_zarr/array.hpp"

namespace {
// While positive, counts allocations down; the one that brings it to zero
// fails.  Zero: no allocation fails (one relaxed load per allocation).
std::atomic<long> g_fail_countdown{0};
// While set, every allocation finds no memory.
std::atomic<bool> g_fail_all{false};
// While positive, counts allocations down; the one that brings it to zero
// sets g_fail_all, so that it and every later one find no memory.
std::atomic<long> g_fail_from{0};

// While positive, counts this thread's allocations down; the one that brings
// it to zero fails.
thread_local long t_fail_countdown = 0;

// Allocations made by this thread, and blocks it freed.
thread_local long t_allocations = 0;
thread_local long t_frees = 0;

// The chosen allocation behaves as if malloc found no memory: the new handler
// (the memory reserve) decides whether it throws.
void* allocate(std::size_t n) {
    ++t_allocations;
    bool fail = g_fail_countdown.load(std::memory_order_relaxed) > 0 && g_fail_countdown.fetch_sub(1) == 1;
    if (t_fail_countdown > 0 && --t_fail_countdown == 0) fail = true;
    if (g_fail_from.load(std::memory_order_relaxed) > 0 && g_fail_from.fetch_sub(1) == 1) g_fail_all.store(true);
    for (;;) {
        if (void* p = fail || g_fail_all.load(std::memory_order_relaxed) ? nullptr : std::malloc(n == 0 ? 1 : n))
            return p;
        fail = false;
        std::new_handler h = std::get_new_handler();
        if (!h) throw std::bad_alloc();
        h();
    }
}
}  // namespace

void* operator new(std::size_t n) { return allocate(n); }
void* operator new[](std::size_t n) { return allocate(n); }
namespace {
void release(void* p) noexcept {
    if (p) ++t_frees;
    std::free(p);
}
}  // namespace
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }
// Every form that the deletes above may receive comes from malloc: a library
// that allocates with the nothrow form (the driver's code generator does) and
// frees with the plain delete must meet the same allocator.
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return std::malloc(n == 0 ? 1 : n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return std::malloc(n == 0 ? 1 : n); }
void operator delete(void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { release(p); }

using namespace zelto;
using namespace std::chrono_literals;

// The bound on a wait whose end is what a test asserts (a handler that runs
// in microseconds): it keeps a hang from holding the suite, with room for a
// machine ten times slower and busy besides.
constexpr auto kHangBound = 300s;

namespace {

Task<int> after(int v, std::chrono::milliseconds ms) {
    asio::steady_timer t(co_await asio::this_coro::executor, ms);
    co_await t.async_wait(rt::use_task);
    co_return v;
}

Task<int> joined() {
    std::vector<Task<int>> ops;
    ops.push_back(after(1, 2ms));
    ops.push_back(after(2, 0ms));
    ops.push_back(after(3, 1ms));
    auto r = co_await rt::join_all(std::move(ops));
    co_return r[0] * 100 + r[1] * 10 + r[2];
}

Task<int> in_time() {
    auto r = co_await rt::with_timeout(after(7, 1ms), std::chrono::milliseconds(60000));
    co_return r ? *r : -1;
}

Task<int> too_late() {
    auto r = co_await rt::with_timeout(after(7, 60000ms), std::chrono::milliseconds(1));
    co_return r ? *r : -1;
}

Task<void> count_on_pool(std::shared_ptr<std::atomic<int>> n) {
    co_await asio::post(co_await asio::this_coro::executor, rt::use_task);
    n->fetch_add(1);
}

// Work run on the pool's own executor; its end comes back to the strand.
Task<int> on_pool() {
    auto n = std::make_shared<std::atomic<int>>(0);
    co_await rt::run_on(rt::pool().get_executor(), count_on_pool(n));
    co_return n->load();
}

// An event set from another pool thread wakes the strand that waits for it.
Task<void> set_later(std::shared_ptr<rt::Event> e) {
    co_await asio::post(co_await asio::this_coro::executor, rt::use_task);
    e->set();
}

// The setter's coroutine still runs on its pool thread after it woke the
// work; a run ends only when no such tail is left, so that the next run's
// allocations (and its failing one) are its own.
std::atomic<int> g_tails{0};

Task<int> woken() {
    auto e = std::make_shared<rt::Event>(co_await asio::this_coro::executor);
    g_tails.fetch_add(1);
    try {
        asio::co_spawn(rt::pool().get_executor(), set_later(e), [](std::exception_ptr) { g_tails.fetch_sub(1); });
    } catch (...) {
        g_tails.fetch_sub(1);
        throw;
    }
    co_await e->wait();
    co_return 5;
}

// The second holder of a one-place bound waits for the first to let go.
Task<int> hold(std::shared_ptr<rt::Slots> slots, std::chrono::milliseconds ms) {
    auto permit = co_await slots->acquire();
    co_return co_await after(1, ms);
}

Task<int> bounded() {
    auto slots = std::make_shared<rt::Slots>(1);
    std::vector<Task<int>> ops;
    ops.push_back(hold(slots, 1ms));
    ops.push_back(hold(slots, 0ms));
    auto r = co_await rt::join_all(std::move(ops));
    co_return r[0] + r[1];
}

Task<int> shared_out() {
    std::vector<std::string> parts(64);
    rt::in_shares(parts.size(), 4, [&](std::size_t b, std::size_t e) {
        for (std::size_t i = b; i < e; ++i) parts[i] = std::string(100, 'x');
    });
    std::size_t n = 0;
    for (auto& p : parts) n += p.size();
    co_return static_cast<int>(n);
}

struct Outcome;
Task<void> deliver(Task<int> work, std::shared_ptr<std::promise<Outcome>> done);

struct Outcome {
    bool ended = false;
    bool out_of_memory = false;
    bool injected = false;  // the allocation chosen to fail came
    int value = 0;
    std::string other;  // any other failure
};

// Runs the work on a strand of the pool and waits for its end (a bounded
// time: longer means it was left waiting).
Outcome run(const std::function<Task<int>()>& work, long fail_at) {
    auto done = std::make_shared<std::promise<Outcome>>();
    auto ended = done->get_future();
    // (The strand is taken first, from the run time's table.)
    auto strand = rt::make_strand();
    rt::arm_memory_reserve();  // as every call does when it starts
    g_fail_countdown.store(fail_at);
    try {
        rt::start_detached(strand, deliver(work(), done));
    } catch (const std::bad_alloc&) {
        g_fail_countdown.store(0);
        Outcome o;
        o.ended = o.out_of_memory = o.injected = true;
        return o;
    }
    bool finished = ended.wait_for(kHangBound) == std::future_status::ready;
    for (int i = 0; finished && g_tails.load() > 0; ++i) {
        if (i == 20000) finished = false;  // 20 s
        std::this_thread::sleep_for(1ms);
    }
    const bool injected = fail_at > 0 && g_fail_countdown.exchange(0) <= 0;
    if (!finished) return Outcome{};
    Outcome o = ended.get();
    o.injected = injected;
    return o;
}

Task<void> deliver(Task<int> work, std::shared_ptr<std::promise<Outcome>> done) {
    Outcome o;
    o.ended = true;
    try {
        o.value = co_await std::move(work);
    } catch (const std::bad_alloc&) {
        o.out_of_memory = true;
    } catch (const std::exception& x) {
        o.other = x.what();
    }
    done->set_value(o);
}

struct Work {
    const char* name;
    std::function<Task<int>()> work;
    int value;
};

class OutOfMemory : public testing::TestWithParam<Work> {};

TEST_P(OutOfMemory, EachAllocationThatFailsFailsTheWorkAlone) {
    const Work& w = GetParam();
    ASSERT_EQ(run(w.work, 0).value, w.value);
    int injected = 0;
    // Among the first allocations of the work, where its joins, waits and
    // posts start (spread out: each failing run takes a while to unwind).
    for (long n : {1, 2, 3, 4, 5, 7, 9, 12, 16, 21, 27, 34, 43, 55, 70, 89}) {
        const Outcome o = run(w.work, n);
        ASSERT_TRUE(o.ended) << "left waiting when allocation " << n << " failed";
        ASSERT_TRUE(o.other.empty()) << "allocation " << n << ": " << o.other;
        if (!o.out_of_memory) {
            ASSERT_EQ(o.value, w.value) << "allocation " << n;
            if (!o.injected) break;  // the work made fewer allocations than n
            ++injected;  // the reserve carried it through
        } else {
            ++injected;
            // The next run of the same work is whole.
            ASSERT_EQ(run(w.work, 0).value, w.value) << "after allocation " << n << " failed";
        }
    }
    EXPECT_GT(injected, 3);
}

INSTANTIATE_TEST_SUITE_P(Work, OutOfMemory,
                         testing::Values(Work{"join", joined, 123}, Work{"in_time", in_time, 7},
                                         Work{"too_late", too_late, -1}, Work{"on_pool", on_pool, 1},
                                         Work{"event", woken, 5}, Work{"slots", bounded, 2},
                                         Work{"shares", shared_out, 6400}),
                         [](const testing::TestParamInfo<Work>& i) { return std::string(i.param.name); });

// A strand whose handlers were queued while it ran schedules itself again
// from a destructor inside Asio, which allocates; with no memory anywhere
// (the reserve spent too) that allocation comes from the blocks kept for
// Asio, and the handlers run.  Before, std::bad_alloc thrown there ended the
// process.
TEST(OutOfMemory, AStrandRunsItsQueuedHandlersWhenNoAllocationFindsMemory) {
    rt::arm_memory_reserve();
    auto strand = rt::make_strand();
    constexpr int kHandlers = 50;
    std::atomic<bool> go{false};
    std::atomic<int> ran{0};
    asio::post(strand, [&] {
        while (!go.load()) std::this_thread::yield();
        // Empties this worker's cache of Asio blocks (the allocation that
        // finds a cached block too small frees one), so that the strand's
        // next schedule needs new memory.
        asio::recycling_allocator<unsigned char> cache;
        unsigned char* held[2] = {cache.allocate(900), cache.allocate(900)};
        g_fail_all.store(true);
        (void)held;  // kept: taking them back would refill the cache
    });
    for (int i = 0; i < kHandlers; ++i) asio::post(strand, [&] { ran.fetch_add(1); });
    go.store(true);
    const auto deadline = std::chrono::steady_clock::now() + kHangBound;
    while (ran.load() < kHandlers && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    g_fail_all.store(false);
    EXPECT_EQ(ran.load(), kHandlers);
    EXPECT_EQ(run(joined, 0).value, 123);  // and the run time goes on
}

// Asio copies a coroutine's executor, preferring tracked work or another
// blocking or relationship property, inside noexcept steps: for every
// operation the coroutine awaits, and when a strand schedules itself again.
// A copy of a call's strand, under every property, takes no memory; a copy
// that did ended the process when it found none.
TEST(OutOfMemory, ACallsExecutorIsCopiedWithoutMemory) {
    namespace ex = asio::execution;
    const asio::any_io_executor strand = rt::make_strand();
    const long before = t_allocations;
    {
        asio::any_io_executor copies[] = {
            strand,
            asio::prefer(strand, ex::outstanding_work.tracked),
            asio::prefer(strand, ex::outstanding_work.untracked),
            asio::require(strand, ex::blocking.never),
            asio::prefer(strand, ex::blocking.possibly),
            asio::prefer(asio::require(strand, ex::blocking.never), ex::relationship.continuation),
            asio::prefer(strand, ex::relationship.fork),
        };
        for (const auto& c : copies) {
            asio::any_io_executor again = asio::prefer(c, ex::outstanding_work.tracked);
            EXPECT_TRUE(again.target<rt::Strand>() != nullptr);
        }
    }
    EXPECT_EQ(t_allocations, before);
    EXPECT_TRUE(asio::query(asio::require(strand, ex::blocking.never), ex::blocking) == ex::blocking.never);
    EXPECT_TRUE(asio::query(strand, ex::blocking) == ex::blocking.possibly);
    // And work posted on it in every form runs, in order.
    std::vector<int> order;
    std::promise<void> done;
    asio::post(strand, [&] { order.push_back(1); });
    asio::dispatch(strand, [&] { order.push_back(2); });
    asio::defer(strand, [&] { order.push_back(3); });
    asio::post(strand, [&] { done.set_value(); });
    ASSERT_EQ(done.get_future().wait_for(kHangBound), std::future_status::ready);
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

// Runs `step` once with every allocation from the n-th on finding no memory,
// for n = 1, 2, ... until the step ends before its n-th allocation; each run
// must end normally or with std::bad_alloc (any other failure fails the
// test).  Returns the runs in which an allocation found no memory.
int refused_from_each_allocation(const std::function<void()>& step, long most) {
    int refused = 0;
    for (long n = 1;; ++n) {
        if (n >= most) {
            ADD_FAILURE() << "more than " << most << " allocations";
            return refused;
        }
        rt::arm_memory_reserve();
        g_fail_from.store(n);
        try {
            step();
            const bool reached = g_fail_all.exchange(false);
            g_fail_from.store(0);
            if (!reached) return refused;  // done before the n-th allocation
            ++refused;  // the reserve carried it through
        } catch (const std::bad_alloc&) {
            g_fail_all.store(false);
            g_fail_from.store(0);
            ++refused;
        } catch (const std::exception& e) {
            g_fail_all.store(false);
            g_fail_from.store(0);
            ADD_FAILURE() << "allocation " << n << ": " << e.what();
            return refused;
        }
    }
}

// A call takes its strand from the run time's table: whatever memory is left,
// taking one allocates nothing (Asio's own strand creation ends the process
// when its second allocation finds no memory).  A free strand is lent to one
// call at a time; when every strand is lent, calls share them.
TEST(OutOfMemory, ACallsStrandIsTakenWithoutMemory) {
    (void)rt::make_strand();  // the pool and its strands exist
    std::vector<rt::StrandLease> leases;
    leases.reserve(rt::kStrands + 1);
    const long before = t_allocations;
    g_fail_all.store(true);
    for (std::size_t i = 0; i < rt::kStrands + 1; ++i) leases.push_back(rt::lend_strand());
    const rt::Strand loose = rt::make_strand();
    g_fail_all.store(false);
    EXPECT_EQ(t_allocations, before);
    for (std::size_t i = 0; i < rt::kStrands; ++i)
        for (std::size_t j = i + 1; j < rt::kStrands; ++j)
            ASSERT_TRUE(leases[i].strand() != leases[j].strand()) << i << " and " << j << " share a strand";
    // A strand given back is lent again before any lent one is shared.
    const rt::Strand given_back = leases[7].strand();
    leases[7] = rt::StrandLease();
    EXPECT_TRUE(rt::lend_strand().strand() == given_back);
    leases.clear();
    // A call whose start finds no memory from its n-th allocation on fails
    // with std::bad_alloc there (or starts, carried by the reserve, and ends).
    for (long n = 1;; ++n) {
        ASSERT_LT(n, 200);
        rt::arm_memory_reserve();
        auto done = std::make_shared<std::promise<Outcome>>();
        auto ended = done->get_future();
        g_fail_from.store(n);
        bool refused = false;
        try {
            const rt::StrandLease lease = rt::lend_strand();
            rt::start_detached(lease.strand(), deliver(joined(), done));
        } catch (const std::bad_alloc&) {
            refused = true;
        }
        const bool reached = g_fail_all.exchange(false);
        g_fail_from.store(0);
        if (!refused) {
            ASSERT_EQ(ended.wait_for(kHangBound), std::future_status::ready) << n;
            const Outcome o = ended.get();
            EXPECT_TRUE(o.out_of_memory || o.value == 123) << n << ": " << o.other;
        }
        while (g_tails.load() > 0) std::this_thread::sleep_for(1ms);
        if (!reached) break;  // started before the n-th allocation
    }
    EXPECT_EQ(run(joined, 0).value, 123);
}

// Builds the pool in a fork child of this process whose n-th allocation on
// the building thread finds no memory, for n = 1, 2, ... until the building
// makes fewer.  Each child must build it, or fail with std::bad_alloc and
// build it at its next attempt.  Exits 0 when all did.
[[noreturn]] void build_the_pool_failing_each_allocation() {
    alarm(300);
    for (long n = 1; n < 100000; ++n) {
        const pid_t pid = fork();
        if (pid < 0) std::_Exit(7);
        if (pid == 0) {
            alarm(60);
            t_fail_countdown = n;
            int code = 0;
            try {
                (void)rt::make_strand();  // builds this process's pool (per_process.hpp)
                code = t_fail_countdown > 0 ? 3 : 0;  // 3: built before its n-th allocation
            } catch (const std::bad_alloc&) {
                code = 1;
                try {
                    (void)rt::make_strand();
                } catch (...) {
                    code = 4;  // the next attempt failed too
                }
            } catch (...) {
                code = 2;
            }
            std::_Exit(code);
        }
        int status = 0;
        if (waitpid(pid, &status, 0) != pid) std::_Exit(7);
        const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        if (code == 3) std::_Exit(n > static_cast<long>(2 * rt::kStrands) ? 0 : 6);  // each strand's were reached
        if (code != 0 && code != 1) {
            std::fprintf(stderr, "allocation %ld: %s %d\n", n, WIFSIGNALED(status) ? "signal" : "exit code",
                         WIFSIGNALED(status) ? WTERMSIG(status) : code);
            std::_Exit(1);
        }
    }
    std::_Exit(8);
}

// A process's first call builds the pool with its table of strands, before
// any call has taken the memory reserve when the pool is built elsewhere
// first.  Whichever allocation of that building finds no memory, it ends with
// std::bad_alloc (MemoryError for the call) or whole, and a later call builds
// it.  Asio's strand creation ends the process (SIGSEGV) when the second or
// third allocation of a strand's state finds no memory.
TEST(OutOfMemoryDeathTest, ThePoolIsBuiltOrRefusedWhicheverAllocationFindsNoMemory) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process, whose reserve no call took
    EXPECT_EXIT(build_the_pool_failing_each_allocation(), ::testing::ExitedWithCode(0), "");
}

// The PNG encoder's memory comes from operator new: whichever of its
// allocations finds none, the encoding fails with std::bad_alloc (MemoryError
// for the call), never with an encoder error ("insufficient memory"), and the
// next one is whole.
TEST(OutOfMemory, APngEncodingWithoutMemoryFailsWithBadAlloc) {
    std::vector<std::uint8_t> raster(40 * 30 * 4);
    for (std::size_t i = 0; i < raster.size(); ++i) raster[i] = static_cast<std::uint8_t>(i * 7 % 251);
    const Bytes whole = png::encode_rgba8(raster, 40, 30);
    const int refused = refused_from_each_allocation(
        [&] { EXPECT_EQ(png::encode_rgba8(raster, 40, 30), whole); }, 500);
    EXPECT_GT(refused, 3);
    EXPECT_EQ(png::encode_rgba8(raster, 40, 30), whole);
}

// A call's work holds its plot description; the JSON library allocates while
// it destroys a non-empty array or object.
Task<void> drawing(RenderParams params) {
    co_await asio::post(co_await asio::this_coro::executor, rt::use_task);
    (void)params;
}

RenderParams nested_description() {
    RenderParams p;
    auto& layers = std::get<LayeredPlotRenderParams>(p.plot).layers;
    for (int i = 0; i < 3; ++i)
        layers.push_back(LayerParams{"PointLayer", Json::parse(R"({"layer_id": "p", "x": {"values": [1, [2, [3, {"a": []}]]]},
                                                                   "colors": [[0.1, 0.2], [0.3, 0.4]]})")});
    return p;
}

// A call that cannot start (no memory for its first step, the reserve spent
// too) fails with std::bad_alloc, and its work, which it destroys unstarted
// while nothing finds memory, lets its description go without allocating.
// Before, that destruction threw again and ended the process.
TEST(OutOfMemory, ACallThatCannotStartLetsItsDescriptionGoWithoutMemory) {
    auto strand = rt::make_strand();
    for (int round = 0; round < 2; ++round) {
        rt::arm_memory_reserve();
        Task<void> work = drawing(nested_description());
        bool refused = false;
        g_fail_all.store(true);
        try {
            rt::start_detached(strand, std::move(work));
        } catch (const std::bad_alloc&) {
            refused = true;
        }
        g_fail_all.store(false);
        EXPECT_TRUE(refused) << "round " << round;
    }
    // A description is emptied from the inside out, whatever its shape.
    RenderParams p = nested_description();
    g_fail_all.store(true);
    {
        RenderParams gone = std::move(p);
    }
    g_fail_all.store(false);
    EXPECT_EQ(run(joined, 0).value, 123);  // and the run time goes on
}

// A JSON value of random shape: scalars, strings long enough to be on the
// heap, binaries, and arrays and objects nested up to `depth` levels.
Json random_value(std::mt19937& rng, int depth) {
    const int kind = static_cast<int>(rng() % (depth > 0 ? 7 : 4));
    switch (kind) {
        case 0:
            return static_cast<std::int64_t>(rng());
        case 1:
            return std::string(20 + rng() % 40, 'x');
        case 2:
            return Json::binary(Json::binary_t::container_type(rng() % 64, 1), 7);
        case 3:
            return nullptr;
        case 4:
            return Json::array();
        case 5: {
            Json a = Json::array();
            for (unsigned i = 0, n = rng() % 6; i < n; ++i) a.push_back(random_value(rng, depth - 1));
            return a;
        }
        default: {
            Json o = Json::object();
            for (unsigned i = 0, n = rng() % 6; i < n; ++i)
                o["k" + std::to_string(i)] = random_value(rng, depth - 1);
            return o;
        }
    }
}

// Every JSON value goes without allocating, destroyed or replaced, whatever
// its shape.  The library's own destroy moves the elements of a non-empty
// array or object onto a stack on the heap, which threw inside the destructor
// and ended the process when no memory was left.
TEST(OutOfMemory, EveryJsonValueGoesWithoutMemory) {
    for (std::uint32_t seed = 1; seed <= 40; ++seed) {
        std::mt19937 rng(seed);
        std::vector<Json> values;
        for (int i = 0; i < 20; ++i) values.push_back(random_value(rng, 1 + static_cast<int>(rng() % 30)));
        Json replaced = values.front();
        const long before = t_allocations;
        g_fail_all.store(true);
        replaced = 5;  // the old value goes through the destroy
        values.clear();
        g_fail_all.store(false);
        EXPECT_EQ(t_allocations, before) << "seed " << seed;
        EXPECT_EQ(replaced, 5);
    }
}

// A value nested a million levels deep (far beyond what any reader of the
// engine builds, so made here directly) goes without a stack frame per level
// and without allocating, and every block it held is freed.  Arrays and objects alternate; now and then a level holds siblings
// beside the way down, before it and after it: a scalar, a string on the
// heap, an empty container and a shallow one.
TEST(OutOfMemory, AValueNestedAMillionDeepGoesWithoutMemoryOrRecursion) {
    constexpr int kDepth = 1000000;
    const auto nest = [](Json inner, int level) {
        const bool siblings = level % 1000 == 0;
        const bool inner_last = level % 3 != 0;
        Json outer = level % 2 ? Json::array() : Json::object();
        // (An object's members are copied when its storage grows.)
        if (outer.is_object()) outer.get_ref<Json::object_t&>().reserve(6);
        const auto add = [&](Json v) {
            if (outer.is_array()) {
                outer.push_back(std::move(v));
            } else {
                outer.emplace("k" + std::to_string(outer.size()), std::move(v));
            }
        };
        if (siblings && inner_last) {
            add(7);
            add(std::string(40, 'x'));
            add(Json::object());
            add(Json::array({1, "two", Json::array({3})}));
        }
        add(std::move(inner));
        if (siblings && !inner_last) {
            add(Json::array());
            add(std::string(40, 'y'));
        }
        return outer;
    };
    const long allocated = t_allocations;
    const long freed = t_frees;
    std::optional<Json> v(Json::array({std::string(40, 'z')}));
    for (int level = 1; level < kDepth; ++level) *v = nest(std::move(*v), level);
    const long held = (t_allocations - allocated) - (t_frees - freed);
    const long before = t_allocations;
    const long frees_before = t_frees;
    g_fail_all.store(true);
    v.reset();
    g_fail_all.store(false);
    EXPECT_EQ(t_allocations, before);
    EXPECT_EQ(t_frees - frees_before, held);
}

// Array metadata read while each of its allocations in turn finds no memory
// fails with std::bad_alloc, and reads whole once memory allows.  Comparing a
// JSON value with a string through the library makes a JSON string inside a
// noexcept operator: the metadata's "node_type", "order" and codec names
// ended the process there.
TEST(OutOfMemory, ArrayMetadataReadWithoutMemoryFailsWithBadAlloc) {
    const Json documents[] = {
        Json::parse(R"({"zarr_format": 3, "node_type": "array", "shape": [4, 6], "data_type": "float32",
            "chunk_grid": {"name": "regular", "configuration": {"chunk_shape": [2, 6]}},
            "chunk_key_encoding": {"name": "v2", "configuration": {"separator": "/"}}, "fill_value": "NaN",
            "codecs": [{"name": "sharding_indexed", "configuration": {"chunk_shape": [1, 3],
                "codecs": [{"name": "bytes", "configuration": {"endian": "big"}}],
                "index_codecs": [{"name": "bytes", "configuration": {"endian": "little"}}],
                "index_location": "start"}}], "attributes": {"a": [1, "b"]}})"),
        Json::parse(R"({"zarr_format": 2, "shape": [5], "chunks": [2], "dtype": "|O", "order": "F",
            "compressor": null, "fill_value": null, "dimension_separator": "/",
            "filters": [{"id": "vlen-utf8"}]})"),
    };
    for (const Json& doc : documents) {
        const Json whole = zarr::ArrayMetadata::from_json(doc).document;
        const int refused =
            refused_from_each_allocation([&] { const zarr::ArrayMetadata m = zarr::ArrayMetadata::from_json(doc); }, 5000);
        EXPECT_GT(refused, 20);
        EXPECT_EQ(zarr::ArrayMetadata::from_json(doc).document, whole);
    }
}

Task<void> wait_for_cancel(asio::steady_timer& timer, std::atomic<int>& outcome) {
    try {
        co_await timer.async_wait(rt::use_task);
        outcome.store(1);
    } catch (const asio::system_error& e) {
        outcome.store(e.code() == asio::error::operation_aborted ? 2 : 3);
    } catch (...) {
        outcome.store(4);
    }
}

// A wait cancelled while no allocation finds memory ends its coroutine with
// operation_aborted, and the run time goes on.  Asio's own completion handler
// made that failure (a system_error, whose message it allocates) inside the
// strand's queue, and std::bad_alloc thrown there left the worker's loop and
// ended the process.
TEST(OutOfMemory, AWaitCancelledWithoutMemoryEndsWithItsCancellation) {
    for (int round = 0; round < 3; ++round) {
        rt::arm_memory_reserve();
        auto strand = rt::make_strand();
        asio::steady_timer timer(strand, std::chrono::hours(1));
        std::atomic<int> outcome{0};
        rt::start_detached(strand, wait_for_cancel(timer, outcome));
        // Runs after the start on the strand, with the wait begun.
        asio::post(strand, [&] {
            g_fail_all.store(true);
            timer.cancel();
        });
        const auto deadline = std::chrono::steady_clock::now() + kHangBound;
        while (outcome.load() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
        g_fail_all.store(false);
        EXPECT_EQ(outcome.load(), 2) << "round " << round;
        std::promise<void> gone;  // the timer is destroyed on its strand, after the wait has ended
        asio::post(strand, [&] { gone.set_value(); });
        ASSERT_EQ(gone.get_future().wait_for(kHangBound), std::future_status::ready);
    }
    EXPECT_EQ(run(joined, 0).value, 123);
}

}  // namespace
