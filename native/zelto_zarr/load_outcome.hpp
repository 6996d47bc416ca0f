// The outcome of one data load kept as a value, so that several loads can run
// side by side, each under its own time limit, and be looked at afterwards in
// a fixed order whatever order they finished in.
#pragma once

#include <algorithm>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <utility>

#include "zelto_core/async.hpp"
#include "zelto_core/common.hpp"
#include "zelto_zarr/error.hpp"
#include "zelto_zarr/storage.hpp"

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

// True when the failure is a store read that was not ready (a timed-out read
// of the store, directly or inside an array error).
inline bool is_not_ready_failure(const std::exception_ptr& e) {
    if (!e) return false;
    try {
        std::rethrow_exception(e);
    } catch (const ArrayError& a) {
        return is_timed_out_zarr_error(a);
    } catch (...) {
    }
    return false;
}

// True when a read of a call whose time limit is zero was refused, or when the
// failure is a store read that was not ready: under a zero limit, both mean
// that the limit passed before the load could finish.
inline bool is_past_zero_limit(const std::exception_ptr& e) {
    if (!e) return false;
    try {
        std::rethrow_exception(e);
    } catch (const TimeLimitPassed&) {
        return true;
    } catch (...) {
    }
    return is_not_ready_failure(e);
}

// Runs a load under the call's time limit: absent when the time ran out first
// (the load is then dropped at its next suspension point).  A limit of zero
// has passed before any store could answer: the stores of such a call refuse
// every read at once (`get_storage`, `TimeLimitPassed`), so the load runs to its end
// without a timer, completes when it needed no read (everything in the memo),
// and counts as timed out when a read was refused.
template <class T>
Task<std::optional<T>> within_limit(Task<T> op, std::chrono::milliseconds limit) {
    if (limit.count() > 0) co_return co_await rt::with_timeout(std::move(op), limit);
    std::exception_ptr failed;
    try {
        T value = co_await std::move(op);
        co_return std::optional<T>(std::move(value));
    } catch (...) {
        failed = std::current_exception();
    }
    if (is_past_zero_limit(failed)) co_return std::nullopt;
    std::rethrow_exception(failed);
}

// What is left of a time limit that began at `started`, for the loads that
// follow a first step under the same limit.  Never zero for a limit that is
// not (a limit of zero means more than a time: see within_limit).
inline std::chrono::milliseconds time_left(std::chrono::milliseconds limit,
                                           std::chrono::steady_clock::time_point started) {
    if (limit.count() <= 0) return limit;
    const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    return std::max(limit - spent, std::chrono::milliseconds(1));
}

// For loads without a result: true when it finished in time.
inline Task<bool> within_limit(Task<void> op, std::chrono::milliseconds limit) {
    auto finished = [](Task<void> load) -> Task<bool> {
        co_await std::move(load);
        co_return true;
    };
    co_return (co_await within_limit(finished(std::move(op)), limit)).has_value();
}

// The same kept as a value: absent when the time ran out first.
template <class T>
Task<std::optional<LoadOutcome<T>>> timed_outcome(Task<T> op, std::chrono::milliseconds limit) {
    // The captured load cannot fail, so the race ends either with its outcome
    // or with the timer.
    Task<LoadOutcome<T>> captured = capture_outcome<T>(std::move(op));
    std::optional<LoadOutcome<T>> r = co_await within_limit(std::move(captured), limit);
    if (r && limit.count() <= 0 && is_past_zero_limit(r->error)) r.reset();
    co_return r;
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
