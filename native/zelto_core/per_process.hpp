// Process-wide objects that a child made by fork() does not share with its
// parent.
//
// After fork() only the forking thread exists in the child: the parent's
// worker threads and the GPU driver's threads are gone, and a lock another
// thread held stays held for ever.  An object the parent made (the thread pool, the device bound
// with its waiters, idle devices, the GPU instance) would hang or crash the
// child at its first use, and destroying it would join threads or release
// driver state that do not exist there.  So the child abandons it: it is never
// used or destroyed there, and the child's first use makes its own.  The
// process's fork handler (process_life.hpp) abandons every one of them.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <new>

#include "zelto_core/process_life.hpp"

namespace zelto::rt {

namespace detail {
// The objects a fork child abandons, linked once when each is made (which
// installs the fork handler).
struct PerProcessLink {
    PerProcessLink(void (*abandon)(void*) noexcept, void* owner);
    void (*const abandon)(void*) noexcept;
    void* const owner;
    PerProcessLink* next = nullptr;
};
}  // namespace detail

// One object per process, made on first use and never destroyed.  Keep it at
// namespace scope: it is trivially destructible, so the process's exit
// handlers never tear it down under a call that still runs.
template <class T>
class PerProcess {
public:
    PerProcess() : link_(&PerProcess::abandon, this) {}
    PerProcess(const PerProcess&) = delete;
    PerProcess& operator=(const PerProcess&) = delete;

    // The object of this process; `make()` returns a new T* on first use.
    // An exception of `make` leaves nothing made.
    template <class Make>
    T& get(Make&& make) {
        if (T* v = value_.load(std::memory_order_acquire)) return *v;
        std::lock_guard<std::mutex> lk(mu_);
        if (T* v = value_.load(std::memory_order_relaxed)) return *v;
        T* v = make();
        value_.store(v, std::memory_order_release);
        return *v;
    }

    // The object of this process when it was made, else null.
    T* find() const noexcept { return value_.load(std::memory_order_acquire); }

private:
    // In the fork child, before anything else runs there.
    static void abandon(void* owner) noexcept {
        auto* self = static_cast<PerProcess*>(owner);
        self->value_.store(nullptr, std::memory_order_relaxed);
        // A thread of the parent may have held the lock; it does not exist here.
        new (&self->mu_) std::mutex();
    }

    detail::PerProcessLink link_;
    std::atomic<T*> value_{nullptr};
    std::mutex mu_;
};

// A mutex of a process-wide object that is not itself per process (the log
// sink, the font source, the WebGPU library's locator, the device limits, the
// GPU queue's turn, the memory reserves): a fork child starts with it
// unlocked, since the thread of the parent that may have held it at fork()
// does not exist there.  What it guards is the parent's as it was.  Every
// process-wide lock a call may take is one of these or belongs to a
// PerProcess object.  Keep it at namespace scope: it is never destroyed.
class ProcessMutex {
public:
    // `name` says what it guards (a literal: it is kept).
    explicit ProcessMutex(const char* name) : link_(&ProcessMutex::renew, this), name_(name) {
        next_ = all().load(std::memory_order_relaxed);
        while (!all().compare_exchange_weak(next_, this, std::memory_order_release, std::memory_order_relaxed)) {
        }
    }
    ProcessMutex(const ProcessMutex&) = delete;
    ProcessMutex& operator=(const ProcessMutex&) = delete;
    void lock() { mu_.lock(); }
    void unlock() { mu_.unlock(); }
    bool try_lock() { return mu_.try_lock(); }
    const char* name() const noexcept { return name_; }

    // Every one made so far in this program (the newest first).
    template <class F>
    static void for_each(F&& f) {
        for (ProcessMutex* m = all().load(std::memory_order_acquire); m; m = m->next_) f(*m);
    }

private:
    static void renew(void* owner) noexcept { new (&static_cast<ProcessMutex*>(owner)->mu_) std::mutex(); }
    static std::atomic<ProcessMutex*>& all() noexcept {
        static constinit std::atomic<ProcessMutex*> head{nullptr};
        return head;
    }

    detail::PerProcessLink link_;
    const char* const name_;
    ProcessMutex* next_ = nullptr;
    std::mutex mu_;
};

}  // namespace zelto::rt
