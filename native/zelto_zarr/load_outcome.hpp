// The outcome of one data load kept as a value, so that several loads can run
// side by side, each under its own time limit, and be looked at afterwards in
// a fixed order whatever order they finished in.
#pragma once

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <utility>

#include "zelto_core/async.hpp"
#include "zelto_core/common.hpp"
#include "zelto_zarr/error.hpp"

namespace zelto::zarr {

template <class T>
struct LoadOutcome {
    std::optional<T> value;    // set when the load succeeded
    std::exception_ptr error;  // set when it failed
};

// Runs the load and keeps its result or its failure; never throws.
template <class T>
Task<LoadOutcome<T>> capture_outcome(Task<T> op) {
    LoadOutcome<T> out;
    try {
        out.value.emplace(co_await std::move(op));
    } catch (...) {
        out.error = std::current_exception();
    }
    co_return out;
}

// The same under a time limit: absent when the time ran out first (the load
// is then dropped at its next suspension point).
template <class T>
Task<std::optional<LoadOutcome<T>>> timed_outcome(Task<T> op, std::chrono::milliseconds limit) {
    // The captured load cannot fail, so the race ends either with its outcome
    // or with the timer.
    Task<LoadOutcome<T>> captured = capture_outcome<T>(std::move(op));
    co_return co_await rt::with_timeout(std::move(captured), limit);
}

// True when the failure is a store read that was not ready (a timed-out read
// of the store, directly or inside an array error).
inline bool is_not_ready_failure(const std::exception_ptr& e) {
    try {
        std::rethrow_exception(e);
    } catch (const ArrayError& a) {
        return is_timed_out_zarr_error(a);
    } catch (...) {
    }
    return false;
}

// Runs a timed load into one slot of a preparation's shared state: the slot
// gets the outcome, or the state's `timed_out` is set when the time ran out.
// The state is shared so that it outlives loads that are dropped late.
template <class T, class State>
Task<void> timed_into(std::shared_ptr<State> st, std::optional<LoadOutcome<T>> State::*slot, Task<T> op,
                      std::chrono::milliseconds limit) {
    std::optional<LoadOutcome<T>> r = co_await timed_outcome(std::move(op), limit);
    if (!r) st->timed_out = true;
    else (*st).*slot = std::move(*r);
}

}  // namespace zelto::zarr
