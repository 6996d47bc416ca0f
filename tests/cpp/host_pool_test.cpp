// The process's host threads: one pool for every store, a bound per store,
// and no Python reference released under the pool's lock.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <chrono>
#include <cstdlib>
#include <future>
#include <new>
#include <thread>
#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "embedded_python.hpp"
#include "process_limits.hpp"
#include "zelto_bindings/host_pool.hpp"
#include "zelto_bindings/py_reader.hpp"
#include "zelto_core/address_space.hpp"

using namespace zelto;
using namespace std::chrono_literals;

namespace {

// A job that waits for `go` without the interpreter (the pool runs its jobs
// with the interpreter attached).
// A job that notes its name in `order`, in the order the jobs run.
python::HostJob noting_job(std::mutex& mu, std::vector<std::string>& order, std::string what) {
    return python::HostJob{[&mu, &order, what = std::move(what)] {
                               std::lock_guard<std::mutex> lk(mu);
                               order.push_back(what);
                           },
                           nullptr};
}

python::HostJob waiting_job(std::shared_future<void> go, std::atomic<int>* started = nullptr) {
    return python::HostJob{[go, started] {
                               if (started) ++*started;
                               py::Detach unlocked;
                               go.wait();
                           },
                           nullptr};
}

bool within(std::chrono::milliseconds limit, const std::function<bool()>& done) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// The last reference to a Python object, which tells when it begins to die.
struct Dying {
    Dying(std::atomic<bool>* d, py::Ref o) : dying(d), object(std::move(o)) {}
    ~Dying() { dying->store(true); }  // `object` dies after this, asking for the interpreter
    std::atomic<bool>* dying;
    bindings::SharedPyRef object;
};

// Tells, when it dies, whether the pool's lock was free then: another thread
// asks the pool for its counts, which takes the lock.  (Were the lock held
// by the dying thread, that thread waits until it is let go.)
struct LockProbe {
    LockProbe(python::HostPool* p, std::atomic<int>* r) : pool(p), result(r) {}
    ~LockProbe() {
        auto answered = std::make_shared<std::promise<void>>();
        std::future<void> f = answered->get_future();
        std::thread([p = pool, answered] {
            (void)p->counts();
            answered->set_value();
        }).detach();
        *result = f.wait_for(30s) == std::future_status::ready ? 1 : 2;
    }
    python::HostPool* pool;
    std::atomic<int>* result;
};

python::HostJob probing_job(python::HostPool* pool, std::atomic<int>* result,
                            std::shared_ptr<std::atomic<bool>> dropped) {
    auto probe = std::make_shared<LockProbe>(pool, result);
    return python::HostJob{[probe] {}, std::move(dropped)};
}

}  // namespace

// A thread holding the interpreter takes the pool's lock (a host thread
// between two jobs does).  A job dropped while it waited, holding the last
// reference to a Python object, leaves the queue when the next job of its
// store comes; were it destroyed under the lock, its release would wait for
// the interpreter there, and the two threads would stop each other and, with
// them, every Python thread of the process.
TEST(HostPool, AJobsPythonReferencesDieOutsideThePoolsLock) {
    ztest::ensure_python();
    auto* pool = new python::HostPool(50ms);  // left to the process: its threads outlive the test
    auto gate = std::make_shared<python::HostGate>();
    std::promise<void> release;
    std::shared_future<void> go = release.get_future().share();
    std::atomic<int> started{0};
    for (std::size_t i = 0; i < python::kHostThreadsPerStore; ++i) pool->submit(gate, waiting_job(go, &started));
    ASSERT_TRUE(within(60s, [&] { return started == static_cast<int>(python::kHostThreadsPerStore); }));

    std::atomic<bool> dying{false};
    {
        py::Attach gil;
        auto holder = std::make_shared<Dying>(&dying, py::Ref::steal(PyList_New(0)));
        auto dropped = std::make_shared<std::atomic<bool>>(false);
        pool->submit(gate, python::HostJob{[holder] {}, dropped});  // waits: the store is at its bound
        dropped->store(true);
    }

    std::future<void> counted;
    bool reached = false, answered = false;
    std::thread next;
    {
        py::Attach gil;
        next = std::thread([&] { pool->submit(gate, python::HostJob{[] {}, nullptr}); });
        reached = within(60s, [&] { return dying.load(); });
        counted = std::async(std::launch::async, [&] { (void)pool->counts(); });
        answered = counted.wait_for(30s) == std::future_status::ready;
    }
    next.join();
    counted.wait();
    release.set_value();
    EXPECT_TRUE(reached);
    EXPECT_TRUE(answered) << "the pool's lock was held by a thread waiting for the interpreter";
}

// A store whose jobs never end holds its bound of threads; another store's
// job runs at once; threads beyond the idle reserve end when the work ends.
TEST(HostPool, AStoreHoldsAtMostItsBoundAndNeverDelaysAnother) {
    ztest::ensure_python();
    auto* pool = new python::HostPool(50ms);
    auto stuck = std::make_shared<python::HostGate>();
    std::promise<void> release;
    std::shared_future<void> go = release.get_future().share();
    std::atomic<int> started{0};
    for (int i = 0; i < 10; ++i) pool->submit(stuck, waiting_job(go, &started));
    ASSERT_TRUE(within(60s, [&] { return started == static_cast<int>(python::kHostThreadsPerStore); }));

    std::promise<void> ran;
    auto other = std::make_shared<python::HostGate>();
    pool->submit(other, python::HostJob{[&] { ran.set_value(); }, nullptr});
    EXPECT_EQ(ran.get_future().wait_for(60s), std::future_status::ready);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(started.load(), static_cast<int>(python::kHostThreadsPerStore));
    EXPECT_EQ(pool->counts().threads, python::kHostThreadsPerStore + 1);

    release.set_value();
    EXPECT_TRUE(within(60s, [&] { return started == 10; }));
    EXPECT_TRUE(within(60s, [&] {
        auto c = pool->counts();
        return c.threads == c.idle && c.threads <= python::kHostIdleReserve;
    }));
    // The idle threads serve any store.
    std::promise<void> again;
    pool->submit(std::make_shared<python::HostGate>(), python::HostJob{[&] { again.set_value(); }, nullptr});
    EXPECT_EQ(again.get_future().wait_for(60s), std::future_status::ready);
    EXPECT_LE(pool->counts().threads, python::kHostIdleReserve);
}

// However many stores have work, the threads stay within the pool's one
// bound: jobs that may block hold at most the bound less the quick reserve,
// the rest wait in their gates (they do not fail), a quick job runs beside
// them, and every job runs once the blocked ones end.
TEST(HostPool, TheThreadsHaveOneBoundWhateverTheNumberOfStores) {
    ztest::ensure_python();
    const std::size_t bound = 8;
    auto* pool = new python::HostPool(50ms, bound);
    std::promise<void> release;
    std::shared_future<void> go = release.get_future().share();
    std::atomic<int> started{0};
    const int stores = 40;
    for (int i = 0; i < stores; ++i) {
        auto gate = std::make_shared<python::HostGate>();
        for (int j = 0; j < 2; ++j) pool->submit(gate, waiting_job(go, &started));
    }
    const int blocking = static_cast<int>(bound - python::kHostQuickReserve);
    ASSERT_TRUE(within(60s, [&] { return started == blocking; })) << started;
    std::promise<void> quick;
    pool->submit_quick(python::HostJob{[&] { quick.set_value(); }, nullptr});
    EXPECT_EQ(quick.get_future().wait_for(60s), std::future_status::ready);
    EXPECT_EQ(started.load(), blocking) << "a job that may block took the quick jobs' threads";
    release.set_value();
    EXPECT_TRUE(within(60s, [&] { return started == 2 * stores; })) << started;
    EXPECT_LE(pool->counts().peak, bound);
}

// Gates with waiting jobs take turns: with one thread free for jobs that may
// block, a store with many jobs queued lets a store queued after it run its
// job after one of its own.
TEST(HostPool, QueuedStoresAreServedInTurn) {
    ztest::ensure_python();
    auto* pool = new python::HostPool(50ms, python::kHostThreadsPerStore + python::kHostQuickReserve);
    std::promise<void> release;
    std::shared_future<void> go = release.get_future().share();
    std::atomic<int> started{0};
    auto held = std::make_shared<python::HostGate>();
    for (std::size_t i = 0; i + 1 < python::kHostThreadsPerStore; ++i) pool->submit(held, waiting_job(go, &started));
    auto many = std::make_shared<python::HostGate>();
    std::promise<void> first_release;
    pool->submit(many, waiting_job(first_release.get_future().share(), &started));
    ASSERT_TRUE(within(60s, [&] { return started == static_cast<int>(python::kHostThreadsPerStore); }));
    std::mutex mu;
    std::vector<std::string> order;
    const auto note = [&](std::string what) { return noting_job(mu, order, std::move(what)); };
    for (int i = 0; i < 10; ++i) pool->submit(many, note("many"));
    pool->submit(std::make_shared<python::HostGate>(), note("one"));
    first_release.set_value();
    ASSERT_TRUE(within(60s, [&] {
        std::lock_guard<std::mutex> lk(mu);
        return order.size() == 11;
    }));
    EXPECT_EQ(std::find(order.begin(), order.end(), "one") - order.begin(), 1);
    release.set_value();
}

// A store at its bound takes its turn again behind the stores that waited
// meanwhile: when one of its jobs ends, the stores queued while it was full
// run first, in the order they came.
TEST(HostPool, AStoreAtItsBoundWaitsBehindTheStoresQueuedMeanwhile) {
    ztest::ensure_python();
    const std::size_t k = python::kHostThreadsPerStore;
    auto* pool = new python::HostPool(50ms, 2 * k + python::kHostQuickReserve);
    std::promise<void> release;
    std::shared_future<void> go = release.get_future().share();
    std::atomic<int> started{0};
    std::mutex mu;
    std::vector<std::string> order;
    const auto note = [&](std::string what) { return noting_job(mu, order, std::move(what)); };
    auto full = std::make_shared<python::HostGate>();
    std::promise<void> first_release;
    pool->submit(full, waiting_job(first_release.get_future().share(), &started));
    for (std::size_t i = 1; i < k; ++i) pool->submit(full, waiting_job(go, &started));
    auto other = std::make_shared<python::HostGate>();
    for (std::size_t i = 0; i < k; ++i) pool->submit(other, waiting_job(go, &started));
    ASSERT_TRUE(within(60s, [&] { return started == static_cast<int>(2 * k); }));
    for (int i = 0; i < 3; ++i) pool->submit(full, note("full"));
    pool->submit(std::make_shared<python::HostGate>(), note("c"));
    pool->submit(std::make_shared<python::HostGate>(), note("d"));
    first_release.set_value();
    ASSERT_TRUE(within(60s, [&] {
        std::lock_guard<std::mutex> lk(mu);
        return order.size() == 5;
    }));
    EXPECT_EQ(order, (std::vector<std::string>{"c", "d", "full", "full", "full"}));
    release.set_value();
}

// Registering one store object again, under any name, keeps one bound.
TEST(HostPool, OneStoreObjectHasOneGate) {
    int a = 0, b = 0;
    auto ga = python::gate_of_object(&a);
    EXPECT_EQ(python::gate_of_object(&a), ga);
    EXPECT_NE(python::gate_of_object(&b), ga);
    EXPECT_EQ(python::gate_of_name("n"), python::gate_of_name("n"));
}

// Each step of the pool that takes a dropped job out of a gate's queue (a
// new job's submit, the timer that spreads a gate's jobs, a thread that ends
// a job and looks for the next) destroys it after the lock is let go.
TEST(HostPool, EveryStepDestroysTheJobsItTakesOutAfterItsLock) {
    ztest::ensure_python();
    for (const char* step : {"submit", "spread", "serve"}) {
        SCOPED_TRACE(step);
        auto* pool = new python::HostPool(50ms);
        auto gate = std::make_shared<python::HostGate>();
        std::promise<void> release;
        std::shared_future<void> go = release.get_future().share();
        std::atomic<int> started{0};
        // spread: one job at work leaves the gate room to spread into; the
        // other steps fill its bound, so that no timer takes the job first.
        const std::size_t running = std::string(step) == "spread" ? 1 : python::kHostThreadsPerStore;
        std::vector<std::promise<void>> releases(running);
        for (std::size_t i = 0; i < running; ++i)
            pool->submit(gate, waiting_job(releases[i].get_future().share(), &started));
        ASSERT_TRUE(within(60s, [&] { return started == static_cast<int>(running); }));
        std::atomic<int> result{0};
        auto dropped = std::make_shared<std::atomic<bool>>(false);
        pool->submit(gate, probing_job(pool, &result, dropped));
        dropped->store(true);
        if (std::string(step) == "submit") pool->submit(gate, waiting_job(go));
        if (std::string(step) == "serve") releases[0].set_value();
        EXPECT_TRUE(within(60s, [&] { return result != 0; }));
        EXPECT_EQ(result.load(), 1) << "the job died under the pool's lock";
        for (std::size_t i = std::string(step) == "serve" ? 1 : 0; i < running; ++i) releases[i].set_value();
        release.set_value();
    }
}

#if !defined(__SANITIZE_ADDRESS__)
// A thread that ends a job takes the gate's next one, runs it and waits idle
// for more, and an idle thread takes a new job, all while no memory can be
// had: none of these steps allocates, and none ends the process.  The gate's
// bound is full, so no timer spreads its queued job to another thread
// (whatever the machine's load, the thread that ends its job takes it).
TEST(HostPool, ItsStepsNeedNoMemory) {
    ztest::ensure_python();
    auto* pool = new python::HostPool(50ms);
    auto gate = std::make_shared<python::HostGate>();
    auto other = std::make_shared<python::HostGate>();
    std::vector<std::promise<void>> releases(python::kHostThreadsPerStore);
    std::atomic<int> started{0};
    for (auto& r : releases) pool->submit(gate, waiting_job(r.get_future().share(), &started));
    ASSERT_TRUE(within(60s, [&] { return started == static_cast<int>(python::kHostThreadsPerStore); }));
    std::atomic<int> ran{0};
    pool->submit(gate, python::HostJob{[&] { ++ran; }, nullptr});
    python::HostJob last_job{[&] { ++ran; }, nullptr};
    const std::function<bool()> one_ran_one_idle = [&] { return ran == 1 && pool->counts().idle == 1; };
    const std::function<bool()> both_ran = [&] { return ran == 2 && pool->counts().idle == 1; };

    ztest::refuse_new(0);
    releases[0].set_value();
    const bool took = within(60s, one_ran_one_idle);
    // The idle thread takes a job of another gate: only the job's own queue
    // node (made before anything changes) is granted.
    ztest::refuse_new(1);
    bool submitted = true;
    try {
        pool->submit(other, std::move(last_job));
    } catch (...) {
        submitted = false;
    }
    const bool idle_took = submitted && within(60s, both_ran);
    ztest::grant_new();

    EXPECT_TRUE(took) << "ran " << ran << ", idle " << pool->counts().idle;
    EXPECT_TRUE(submitted);
    EXPECT_TRUE(idle_took) << "ran " << ran << ", idle " << pool->counts().idle;
    EXPECT_EQ(pool->counts().threads, python::kHostThreadsPerStore) << "a thread was made for the job";
    for (std::size_t i = 1; i < releases.size(); ++i) releases[i].set_value();
}

// A description whose reading finds no memory at any of its allocations lets
// what it had read go without allocating, and the reading fails with
// std::bad_alloc.  Before, a half-read list or mapping was destroyed by the
// JSON library through a stack on the heap, which threw again inside the
// destructor and ended the process.
TEST(ReadingWithoutMemory, AHalfReadDescriptionGoesWithoutAllocating) {
    ztest::ensure_python();
    py::Attach gil;
    py::Ref globals = py::Ref::steal(PyDict_New());
    PyDict_SetItemString(globals.get(), "__builtins__", PyEval_GetBuiltins());
    py::Ref kwargs = py::Ref::steal(PyRun_String(
        "{'plot_type': 'LayeredPlot', 'extra': [[1, 2], {'a': [3]}], 'plot_params': {'layers': [{"
        "'layer_type': 'PointLayer', 'layer_params': {'n': {'m': [[4.5, 'x'], (6, 7)]}, 's': {8, 9},"
        " 'b': b'ab', 'l': [[i, [i]] for i in range(40)], 'd': {'k%d' % i: [i] for i in range(40)}}}]}}",
        Py_eval_input, globals.get(), globals.get()));
    ASSERT_TRUE(kwargs) << py::fetch_error_text();
    int refused = 0;
    bool read = false;
    for (int allowed = 0; allowed < 5000 && !read; ++allowed) {
        ztest::refuse_new(allowed);
        try {
            RenderParams p = bindings::read_render_params(kwargs.get(), "render_py");
            ztest::grant_new();
            read = true;
        } catch (const std::bad_alloc&) {
            ztest::grant_new();
            ++refused;
        }
    }
    EXPECT_TRUE(read);
    EXPECT_GT(refused, 100);  // every step of the reading has met a refusal
}

#endif

// A job for which no thread can be made fails with the engine's
// out-of-memory error (MemoryError in Python): here the address space left
// holds no thread's stack.  Exits 0 when it does.
[[noreturn]] void submit_without_room_for_a_thread() {
    alarm(60);
    auto* pool = new python::HostPool(50ms);
    auto gate = std::make_shared<python::HostGate>();
    if (!ztest::limit_address_space_above_mapped(1 << 20, true)) std::_Exit(3);
    try {
        pool->submit(gate, python::HostJob{[] {}, nullptr});
    } catch (const rt::OutOfMemory& e) {
        std::_Exit(std::string(e.what()).find("no host thread could be started") == 0 ? 0 : 4);
    } catch (...) {
        std::_Exit(5);
    }
    std::_Exit(6);
}

TEST(HostPool, AJobWithoutAThreadFailsForMemory) {
    ztest::ensure_python();
    // A fresh process: one forked from this one would reuse the stacks of
    // threads that ended here, which need no new address space.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(submit_without_room_for_a_thread(), ::testing::ExitedWithCode(0), "");
}

// A job for which no thread can be made while a thread exists waits for that
// thread, and runs once its job ends.  Exits 0 when it does.
[[noreturn]] void wait_for_the_thread_there() {
    alarm(60);
    auto* pool = new python::HostPool(50ms);
    std::promise<void> release;
    std::promise<void> started;
    auto held = std::make_shared<python::HostGate>();
    pool->submit(held, python::HostJob{[&] {
                                           started.set_value();
                                           py::Detach unlocked;
                                           release.get_future().wait();
                                       },
                                       nullptr});
    started.get_future().wait();
    if (!ztest::limit_address_space_above_mapped(1 << 20)) std::_Exit(3);
    std::promise<void> ran;
    try {
        pool->submit(std::make_shared<python::HostGate>(), python::HostJob{[&] { ran.set_value(); }, nullptr});
    } catch (...) {
        std::_Exit(4);
    }
    // Long enough for the pool to have tried, and failed, to make a thread.
    std::this_thread::sleep_for(200ms);
    if (pool->counts().threads != 1) std::_Exit(5);
    release.set_value();
    std::_Exit(ran.get_future().wait_for(30s) == std::future_status::ready ? 0 : 6);
}

TEST(HostPool, AJobWithoutANewThreadWaitsForTheThreadThere) {
    ztest::ensure_python();
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(wait_for_the_thread_there(), ::testing::ExitedWithCode(0), "");
}
