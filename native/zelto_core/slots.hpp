// A bound on how many holders may have something at once (GPU devices alive,
// store reads in flight).  Holders beyond the bound wait for a place in the
// order they asked, suspended (holding no worker thread), and can be
// cancelled while they wait.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>

#include "zelto_core/common.hpp"

namespace zelto::rt {

class Slots;

// One taken place; given back when it goes.
class SlotPermit {
public:
    SlotPermit() = default;
    explicit SlotPermit(Slots* slots) : slots_(slots) {}
    SlotPermit(const SlotPermit&) = delete;
    SlotPermit& operator=(const SlotPermit&) = delete;
    SlotPermit(SlotPermit&& o) noexcept : slots_(std::exchange(o.slots_, nullptr)) {}
    SlotPermit& operator=(SlotPermit&& o) noexcept;
    ~SlotPermit() { reset(); }
    void reset();
    explicit operator bool() const { return slots_ != nullptr; }

private:
    Slots* slots_ = nullptr;  // outlives every permit it gave
};

class Slots {
public:
    explicit Slots(std::size_t limit);
    Slots(const Slots&) = delete;
    Slots& operator=(const Slots&) = delete;

    // A place, in the order of asking.  Waits suspended while every place is
    // taken.  Cancelling the waiting coroutine ends the wait with the run
    // time's "operation aborted" error and gives up its turn.  Run it on a
    // strand (each call's coroutine runs on its own).
    Task<SlotPermit> acquire();

    std::size_t limit() const { return limit_; }
    std::size_t in_use() const;
    std::size_t waiting() const;

    // For fork(): no place is taken or given back until resume() (the places
    // held are returned); the lock is held across the fork.
    std::size_t pause();
    void resume();

private:
    friend class SlotPermit;
    struct Waiter;
    // Gives a place back: to the first waiter if there is one.
    void release();
    // The wait of `w` ended without taking its place (cancelled or failed).
    void abandon(const std::shared_ptr<Waiter>& w);

    const std::size_t limit_;
    mutable std::mutex mu_;
    std::size_t in_use_ = 0;
    std::deque<std::shared_ptr<Waiter>> queue_;
};

}  // namespace zelto::rt
