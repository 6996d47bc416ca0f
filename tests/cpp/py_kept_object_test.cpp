#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "embedded_python.hpp"
#include "zelto_bindings/py.hpp"

using namespace zelto;

// Threads that race to make a kept object all get the one stored first; the
// others' objects are released.  Each maker lets the interpreter go while it
// works, so that the threads overlap on any interpreter.
TEST(PyKeptObject, ThreadsRacingToMakeItShareOneObject) {
    ztest::ensure_python();
    static py::KeptObject kept;
    std::atomic<int> made{0};
    constexpr int kThreads = 8;
    std::vector<PyObject*> got(kThreads, nullptr);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            py::Attach gil;
            if (!gil) return;
            got[i] = kept.get([&] {
                made.fetch_add(1);
                {
                    py::Detach released;
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                }
                return PyList_New(0);
            });
        });
    }
    for (auto& t : threads) t.join();
    ASSERT_NE(kept.find(), nullptr);
    EXPECT_GT(made.load(), 1);
    for (PyObject* o : got) EXPECT_EQ(o, kept.find());
    py::Attach gil;
    EXPECT_EQ(Py_REFCNT(kept.find()), 1);
}
