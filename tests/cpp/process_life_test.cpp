#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <new>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "zelto_core/async.hpp"
#include "zelto_core/per_process.hpp"
#include "zelto_core/process_life.hpp"

using namespace zelto;

namespace {
std::atomic<int> g_reliefs{0};
void count_relief() noexcept { g_reliefs.fetch_add(1); }
}  // namespace

// A step that finds no memory is tried kMemoryAttempts times in all; the
// relief, when given, replaces the first pause.
TEST(ProcessLife, RetryForMemoryTriesABoundedNumberOfTimes) {
    int tries = 0;
    EXPECT_THROW(rt::retry_for_memory([&] {
                     ++tries;
                     throw std::bad_alloc();
                 }),
                 std::bad_alloc);
    EXPECT_EQ(tries, rt::kMemoryAttempts);

    tries = 0;
    EXPECT_EQ(rt::retry_for_memory([&] {
                  if (++tries < 3) throw std::bad_alloc();
                  return tries;
              }),
              3);

    rt::MemoryRetry retry(&count_relief);
    EXPECT_TRUE(retry.again());
    EXPECT_EQ(g_reliefs.load(), 1);
    EXPECT_TRUE(retry.again());
    EXPECT_EQ(g_reliefs.load(), 1);
}

// The fork handler resets what the child inherited: a new generation, new
// per-process objects, no host thread inside; the parent keeps its own.
TEST(ProcessLife, ForkChildStartsAFreshProcessLife) {
    static rt::PerProcess<int> object;
    int& parents = object.get([] { return new int(1); });
    const rt::MadeInProcess made;
    ASSERT_TRUE(rt::enter_host());  // a thread of the parent, inside while it forks
    GTEST_FLAG_SET(death_test_style, "fast");
    EXPECT_EXIT(
        {
            alarm(60);
            if (made.here() || rt::fork_generation() == 0) std::_Exit(2);
            if (object.find() || object.get([] { return new int(2); }) != 2) std::_Exit(3);
            // The parent's thread inside is not waited for at exit here.
            std::vector<int> order;
            const auto start = std::chrono::steady_clock::now();
            rt::exit_sequence([&] {
                order.push_back(rt::exit_begun() ? 1 : 0);
                return 0;
            });
            if (order != std::vector<int>{1}) std::_Exit(4);
            if (std::chrono::steady_clock::now() - start > std::chrono::seconds(5)) std::_Exit(6);
            if (rt::enter_host() || rt::admit_call([] {})) std::_Exit(5);  // nothing enters or starts any more
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
    rt::leave_host();
    EXPECT_TRUE(made.here());
    EXPECT_EQ(object.find(), &parents);
    EXPECT_FALSE(rt::exit_begun());
}

// A lock of a process-wide object held by another thread of the parent when
// it forks: the child takes it all the same (the thread does not exist there,
// and would never let it go).  Walks every such lock of the program; those a
// call takes are among them.
TEST(ProcessLife, ForkChildTakesAProcessMutexAThreadOfTheParentHeld) {
    static rt::ProcessMutex own{"test lock"};
    std::set<std::string> names;
    rt::ProcessMutex::for_each([&](rt::ProcessMutex& m) { names.insert(m.name()); });
    for (const char* on_a_call : {"test lock", "GPU device limits", "GPU queue turn", "memory reserve",
                                  "handover reserve", "Asio blocks", "log sink", "font source",
                                  "WebGPU library locator", "WebGPU library load", "store opener"})
        EXPECT_TRUE(names.count(on_a_call)) << on_a_call;

    GTEST_FLAG_SET(death_test_style, "fast");
    rt::ProcessMutex::for_each([&](rt::ProcessMutex& mu) {
        std::atomic<bool> held{false}, release{false};
        std::thread holder([&] {
            std::lock_guard<rt::ProcessMutex> lk(mu);
            held = true;
            while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        });
        while (!held) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_EXIT(
            {
                alarm(60);  // a child that waits for the lock ends here
                if (!mu.try_lock()) std::_Exit(2);
                mu.unlock();
                std::_Exit(0);
            },
            ::testing::ExitedWithCode(0), "")
            << mu.name();
        release = true;
        holder.join();
    });
}
