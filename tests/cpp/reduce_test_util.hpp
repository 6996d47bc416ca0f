// Helpers shared by the reduction tests.
#pragma once

#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>
#include <cmath>
#include <cstdint>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "zelto_core/async.hpp"
#include "zelto_core/compute/reduce.hpp"

namespace reduce_test {

using namespace zelto;
using namespace zelto::compute;

// Runs a task on the run time and waits for its result.
template <class T>
T run_reduce(Task<T> t) {
    auto strand = rt::make_strand();
    std::promise<T> p;
    auto f = p.get_future();
    // The handler refers to the promise on this stack frame, which stays alive because the
    // function waits below until a value or an exception is set. The T parameter carries no result
    // when the exception pointer is set.
    asio::co_spawn(strand, std::move(t), [&p](std::exception_ptr e, T v) {
        if (e)
            p.set_exception(e);
        else
            p.set_value(std::move(v));
    });
    // Blocks the calling thread and rethrows what the task threw, which is how tests see an Error
    // from a reduction.
    return f.get();
}

inline EmphasisCriteria quantitative(NumericData values, std::optional<float> min, std::optional<float> max,
                                     std::optional<bool> min_exclusive = std::nullopt,
                                     std::optional<bool> max_exclusive = std::nullopt) {
    return EmphasisCriteria{
        QuantitativeCriteriaParams{std::move(values), min, max, min_exclusive, max_exclusive}};
}

inline EmphasisCriteria categorical(NumericData codes, std::vector<std::int64_t> included) {
    return EmphasisCriteria{CategoricalCriteriaParams{std::move(codes), std::move(included)}};
}

// Equal, with NaN equal to NaN.
inline bool same(float a, float b) { return (std::isnan(a) && std::isnan(b)) || a == b; }
// Bounds are compared by value, so -0 equals +0 here; a test that must tell them apart compares
// bits.
inline bool same(const Extent& a, const Extent& b) { return same(a[0], b[0]) && same(a[1], b[1]); }

// std::to_string prints six decimals, so two different bounds can look the same in a message.
inline std::string str(const Extent& e) {
    return "[" + std::to_string(e[0]) + ", " + std::to_string(e[1]) + "]";
}

inline constexpr float kInf = std::numeric_limits<float>::infinity();
inline constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
inline constexpr float kFltMax = std::numeric_limits<float>::max();

}  // namespace reduce_test
