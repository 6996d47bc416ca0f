// The process's host threads: one pool for every store, a bound per store,
// and no Python reference released under the pool's lock.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "embedded_python.hpp"
#include "zelto_bindings/host_pool.hpp"

using namespace zelto;
using namespace std::chrono_literals;

namespace {

// A job that waits for `go` without the interpreter (the pool runs its jobs
// with the interpreter attached).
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
    ASSERT_TRUE(within(5s, [&] { return started == static_cast<int>(python::kHostThreadsPerStore); }));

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
        reached = within(5s, [&] { return dying.load(); });
        counted = std::async(std::launch::async, [&] { (void)pool->counts(); });
        answered = counted.wait_for(2s) == std::future_status::ready;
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
    ASSERT_TRUE(within(5s, [&] { return started == static_cast<int>(python::kHostThreadsPerStore); }));

    std::promise<void> ran;
    auto other = std::make_shared<python::HostGate>();
    pool->submit(other, python::HostJob{[&] { ran.set_value(); }, nullptr});
    EXPECT_EQ(ran.get_future().wait_for(2s), std::future_status::ready);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(started.load(), static_cast<int>(python::kHostThreadsPerStore));
    EXPECT_EQ(pool->counts().threads, python::kHostThreadsPerStore + 1);

    release.set_value();
    EXPECT_TRUE(within(5s, [&] { return started == 10; }));
    EXPECT_TRUE(within(5s, [&] {
        auto c = pool->counts();
        return c.threads == c.idle && c.threads <= python::kHostIdleReserve;
    }));
    // The idle threads serve any store.
    std::promise<void> again;
    pool->submit(std::make_shared<python::HostGate>(), python::HostJob{[&] { again.set_value(); }, nullptr});
    EXPECT_EQ(again.get_future().wait_for(2s), std::future_status::ready);
    EXPECT_LE(pool->counts().threads, python::kHostIdleReserve);
}

// Registering one store object again, under any name, keeps one bound.
TEST(HostPool, OneStoreObjectHasOneGate) {
    int a = 0, b = 0;
    auto ga = python::gate_of_object(&a);
    EXPECT_EQ(python::gate_of_object(&a), ga);
    EXPECT_NE(python::gate_of_object(&b), ga);
    EXPECT_EQ(python::gate_of_name("n"), python::gate_of_name("n"));
}
