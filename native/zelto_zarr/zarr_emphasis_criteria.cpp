/*
 * Turns criteria that name Zarr columns into criteria that hold the loaded columns, and applies
 * such criteria to a byte mask. Resolving starts one load per criterion, waits for them together
 * and pairs each outcome with its criterion by position. Narrowing goes through the criteria one
 * after another, picks a loop for the column's element type and the kind of test, and ANDs each
 * result into the mask, so an element once excluded stays excluded. The same loops serve the CPU
 * and the GPU view of an element through a reading type given as a template parameter.
 */
#include "zelto_zarr/zarr_emphasis_criteria.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <memory>
#include <type_traits>
#include <utility>

#include "zelto_core/async.hpp"
#include "zelto_core/json_reader.hpp"
#include "zelto_core/text/format.hpp"
#include "zelto_zarr/load_outcome.hpp"

namespace zelto::zarr {

// The reference points into the criterion, so it is valid only while that criterion lives
// unchanged.
const std::string& column_path(const ZarrEmphasisCriteria& c) {
    if (const auto* p = std::get_if<ZarrCategoricalCriteriaParams>(&c.value)) return p->codes_key;
    return std::get<ZarrQuantitativeCriteriaParams>(c.value).values_key;
}

// Appends to the probes already there, so several lists can be gathered into one vector and told
// apart by their parameter names.
void add_criteria_probes(std::vector<ColumnLenProbe>& probes, const ZarrStoreRef& store, std::string_view list,
                         const std::vector<ZarrEmphasisCriteria>& criteria, bool cache_enabled) {
    for (std::size_t i = 0; i < criteria.size(); ++i) {
        const ZarrEmphasisCriteria& c = criteria[i];
        const bool codes = std::holds_alternative<ZarrCategoricalCriteriaParams>(c.value);
        std::string param = std::string(list) + "[" + std::to_string(i) + "]." + (codes ? "codes_key" : "values_key");
        probes.push_back(column_probe<NumericData>(std::move(param), column_path(c),
                                                   numeric_data_memo_key(store, column_path(c)), cache_enabled));
    }
}

namespace {

using ColumnOutcome = LoadOutcome<std::shared_ptr<const NumericData>>;

// Store and path are taken by value because the coroutine may run after the caller's arguments are
// gone. A failure travels in the outcome, so that one failed column does not hide how the others
// ended.
Task<ColumnOutcome> load_column(ZarrStoreRef store, std::string path, bool cache_enabled) {
    Task<std::shared_ptr<const NumericData>> load =
        load_arr_as_numeric_data_memoized(std::move(store), std::move(path), cache_enabled);
    co_return co_await capture_outcome(std::move(load));
}

// Absent bounds and flags are passed on as absent; their meaning is settled when the mask is
// narrowed.
EmphasisCriteria build(const ZarrEmphasisCriteria& c, const NumericData& column) {
    if (const auto* p = std::get_if<ZarrCategoricalCriteriaParams>(&c.value))
        return EmphasisCriteria{CategoricalCriteriaParams{column, p->included_codes}};
    const auto& q = std::get<ZarrQuantitativeCriteriaParams>(c.value);
    return EmphasisCriteria{QuantitativeCriteriaParams{column, q.min, q.max, q.min_exclusive, q.max_exclusive}};
}

std::string opt_bound(const std::optional<float>& v) { return v ? text::debug(*v) : std::string("null"); }
std::string opt_flag(const std::optional<bool>& v) {
    if (!v) return "null";
    return *v ? "true" : "false";
}

// ---- criteria a column at a time ------------------------------------------------

// An element as the criteria see it: on the CPU path its value
// (NumericData::get_f32) and its code the saturated integer of that f32; as
// the GPU module sees it, its texel.
struct CpuReading {
    template <class T>
    static float value(T v) {
        if constexpr (std::is_same_v<T, double>) return json::to_f32(v);
        else return static_cast<float>(v);
    }
    // Integer columns go through f32 too, so large codes can merge: 16777217 reads as 16777216 and
    // passes when 16777216 is included.
    template <class T>
    static std::int64_t code(T v) {
        return saturating_f32_to_i64(value(v));
    }
};
// Has the same static members as CpuReading, so the loops below take either one.
struct KernelReading {
    template <class T>
    static float value(T v) {
        return texel_f32(v);
    }
    template <class T>
    static std::int64_t code(T v) {
        return texel_i32(v);
    }
};

// One bound of a quantitative criterion: `x > b`, or `x >= b` when inclusive
// (for NaN on either side both are false, as `x > b || (x == b && inclusive)`).
template <bool Inclusive>
bool above(float x, float b) {
    if constexpr (Inclusive) return x >= b;
    else return x > b;
}
template <bool Inclusive>
bool below(float x, float b) {
    if constexpr (Inclusive) return x <= b;
    else return x < b;
}

// The loop of one quantitative criterion, one instance per kind of bounds.
template <class Reading, bool HasMin, bool MinInclusive, bool HasMax, bool MaxInclusive, class T>
void narrow_by_bounds(std::span<const T> values, float lo, float hi, std::uint8_t* mask, std::size_t n) {
    // The kinds of bounds are template parameters, so the loop does not test them per element.
    // With min 2 exclusive and max 5 inclusive, 2 fails, 5 passes and NaN fails.
    for (std::size_t i = 0; i < n; ++i) {
        const float x = Reading::value(values[i]);
        bool pass = true;
        if constexpr (HasMin) pass &= above<MinInclusive>(x, lo);
        if constexpr (HasMax) pass &= below<MaxInclusive>(x, hi);
        mask[i] &= static_cast<std::uint8_t>(pass);
    }
}

// Second step of choosing the loop: the kind of min is already fixed, and here the kind of max is
// added. An absent bound is passed as 0, which the chosen instance does not read.
template <class Reading, bool HasMin, bool MinInclusive, class T>
void narrow_by_max(std::span<const T> values, const QuantitativeCriteriaParams& q, std::uint8_t* mask,
                   std::size_t n) {
    const float lo = q.min.value_or(0.0f);
    if (!q.max) narrow_by_bounds<Reading, HasMin, MinInclusive, false, false>(values, lo, 0.0f, mask, n);
    else if (q.max_exclusive.value_or(false))
        narrow_by_bounds<Reading, HasMin, MinInclusive, true, false>(values, lo, *q.max, mask, n);
    else narrow_by_bounds<Reading, HasMin, MinInclusive, true, true>(values, lo, *q.max, mask, n);
}

// First step of choosing the loop. The bound is tested before its flag, so an exclusive flag
// without a bound has no effect.
template <class Reading, class T>
void narrow_quantitative(std::span<const T> values, const QuantitativeCriteriaParams& q, std::uint8_t* mask,
                         std::size_t n) {
    if (!q.min) narrow_by_max<Reading, false, false>(values, q, mask, n);
    else if (q.min_exclusive.value_or(false)) narrow_by_max<Reading, true, false>(values, q, mask, n);
    else narrow_by_max<Reading, true, true>(values, q, mask, n);
}

// The included codes of a categorical criterion, looked up by code.
class CodeSet {
public:
    // Sorts its own copy and drops duplicates. Codes 7, 5, 10, 7 become 5, 7, 10, and the table
    // from 5 on is 1, 0, 1, 0, 0, 1. An empty list gets no table and contains no code.
    explicit CodeSet(const std::vector<std::int64_t>& codes) : sorted_(codes) {
        std::sort(sorted_.begin(), sorted_.end());
        sorted_.erase(std::unique(sorted_.begin(), sorted_.end()), sorted_.end());
        // The span is taken in unsigned arithmetic, since the difference of two far-apart signed
        // codes could overflow. The limit keeps the table at 65536 bytes or fewer.
        if (!sorted_.empty() && static_cast<std::uint64_t>(sorted_.back()) - static_cast<std::uint64_t>(sorted_.front()) <
                                    kTableLimit) {
            first_ = sorted_.front();
            table_.assign(static_cast<std::size_t>(static_cast<std::uint64_t>(sorted_.back()) -
                                                   static_cast<std::uint64_t>(first_)) + 1,
                          0);
            for (std::int64_t c : sorted_) table_[offset(c)] = 1;
        }
    }

    bool contains(std::int64_t code) const {
        if (!table_.empty()) {
            // A code below the first wraps to a huge number, so one comparison covers both ends:
            // with first 5, code 4 gives 2^64 - 1 and is out of range.
            const std::uint64_t k = static_cast<std::uint64_t>(code) - static_cast<std::uint64_t>(first_);
            return k < table_.size() && table_[static_cast<std::size_t>(k)] != 0;
        }
        return std::binary_search(sorted_.begin(), sorted_.end(), code);
    }

    // The table of codes from the smallest included one on (1 for an
    // included code), when the codes lie close enough together.
    const std::vector<std::uint8_t>& table() const { return table_; }
    // Unsigned, so that callers can subtract it with the same wrap-around as contains.
    std::uint64_t first() const { return static_cast<std::uint64_t>(first_); }

private:
    static constexpr std::uint64_t kTableLimit = 1u << 16;
    std::size_t offset(std::int64_t c) const {
        return static_cast<std::size_t>(static_cast<std::uint64_t>(c) - static_cast<std::uint64_t>(first_));
    }
    std::vector<std::int64_t> sorted_;
    std::int64_t first_ = 0;
    std::vector<std::uint8_t> table_;
};

// Chooses the lookup by element type and by how the codes lie: a 256-entry array for one-byte
// types, else the set's table, else a binary search.
template <class Reading, class T>
void narrow_categorical(std::span<const T> codes, const CodeSet& included, std::uint8_t* mask, std::size_t n) {
    if constexpr (sizeof(T) == 1) {
        // Every value of the type looked up once.
        std::array<std::uint8_t, 256> pass{};
        // Goes over bit patterns, so signed types are covered too: for a signed byte, b = 255 is
        // the value -1, and its answer is stored at index 255, where the loop below looks for it.
        for (int b = 0; b < 256; ++b) {
            const T v = static_cast<T>(static_cast<std::uint8_t>(b));
            pass[static_cast<std::uint8_t>(v)] = included.contains(Reading::code(v)) ? 1 : 0;
        }
        for (std::size_t i = 0; i < n; ++i) mask[i] &= pass[static_cast<std::uint8_t>(codes[i])];
    } else if (!included.table().empty()) {
        const std::uint8_t* table = included.table().data();
        const std::uint64_t size = included.table().size();
        const std::uint64_t first = included.first();
        for (std::size_t i = 0; i < n; ++i) {
            // The range test of CodeSet::contains, written out here so that the choice between
            // table and search is made once and not per element.
            const std::uint64_t k = static_cast<std::uint64_t>(Reading::code(codes[i])) - first;
            mask[i] &= k < size ? table[k] : std::uint8_t{0};
        }
    } else {
        // Reached when the codes span too wide a range for a table, or when none are included; in
        // the latter case the whole mask becomes 0.
        for (std::size_t i = 0; i < n; ++i)
            mask[i] &= static_cast<std::uint8_t>(included.contains(Reading::code(codes[i])));
    }
}

// Criteria combine as a logical AND, and an empty list leaves the mask as it is. If a short column
// throws, the mask already carries the criteria before it.
template <class Reading>
void narrow_by(std::span<const EmphasisCriteria> criteria, std::span<std::uint8_t> mask, std::size_t first) {
    const std::size_t n = mask.size();
    for (const EmphasisCriteria& c : criteria) {
        if (const auto* q = std::get_if<QuantitativeCriteriaParams>(&c.value)) {
            // Without bounds even a NaN passes, whereas any bound would exclude it.
            if (!q->min && !q->max) continue;
            q->values.visit([&](auto values) {
                using T = std::remove_const_t<typename decltype(values)::element_type>;
                // The first test keeps the subtraction from wrapping when first lies past the end.
                // With 10 values and first 4, a mask of 6 fits and one of 7 throws.
                if (values.size() < first || values.size() - first < n)
                    throw Error("A criterion's column is shorter than the data");
                // The column is cut at first so that mask[0] meets element first.
                narrow_quantitative<Reading, T>(std::span<const T>(values).subspan(first), *q, mask.data(), n);
            });
        } else {
            const auto& k = std::get<CategoricalCriteriaParams>(c.value);
            // Built once per criterion, so the sorting is not repeated for each element.
            const CodeSet included(k.included_codes);
            k.codes.visit([&](auto codes) {
                using T = std::remove_const_t<typename decltype(codes)::element_type>;
                if (codes.size() < first || codes.size() - first < n)
                    throw Error("A criterion's column is shorter than the data");
                narrow_categorical<Reading, T>(std::span<const T>(codes).subspan(first), included, mask.data(), n);
            });
        }
    }
}

}  // namespace

void narrow_by_criteria(std::span<const EmphasisCriteria> criteria, std::span<std::uint8_t> mask, std::size_t first,
                        bool kernel) {
    if (kernel) narrow_by<KernelReading>(criteria, mask, first);
    else narrow_by<CpuReading>(criteria, mask, first);
}

// The criteria are taken by value, as they are read again after the wait to build the results.
Task<std::vector<EmphasisCriteria>> resolve_zarr_emphasis_criteria(std::vector<ZarrEmphasisCriteria> criteria,
                                                                   ZarrStoreRef store, bool cache_enabled) {
    if (criteria.empty()) co_return std::vector<EmphasisCriteria>{};
    std::vector<Task<ColumnOutcome>> loads;
    loads.reserve(criteria.size());
    for (const auto& c : criteria) loads.push_back(load_column(store, column_path(c), cache_enabled));
    std::vector<ColumnOutcome> outcomes = co_await rt::join_all(std::move(loads));
    // Must come before the building below, which dereferences the value of every outcome.
    for (const auto& o : outcomes)
        if (o.error) std::rethrow_exception(o.error);
    std::vector<EmphasisCriteria> out;
    out.reserve(criteria.size());
    // The columns are shared with the memo: NumericData copies share their list.
    for (std::size_t i = 0; i < criteria.size(); ++i) out.push_back(build(criteria[i], **outcomes[i].value));
    co_return out;
}

// The text follows the list as given, not its meaning: codes 1,2 and 2,1 give different texts, and
// so do an absent and a false exclusive flag, though they select the same elements.
std::string criteria_json_text(const std::vector<ZarrEmphasisCriteria>& criteria) {
    std::string out = "[";
    for (std::size_t i = 0; i < criteria.size(); ++i) {
        if (i > 0) out += ",";
        const auto& c = criteria[i];
        if (const auto* p = std::get_if<ZarrCategoricalCriteriaParams>(&c.value)) {
            out += R"({"criteria_mode":"Categorical","criteria_params":{"codes_key":)";
            out += text::json_string(p->codes_key);
            out += R"(,"included_codes":[)";
            for (std::size_t k = 0; k < p->included_codes.size(); ++k) {
                if (k > 0) out += ",";
                out += std::to_string(p->included_codes[k]);
            }
            out += "]}}";
        } else {
            const auto& q = std::get<ZarrQuantitativeCriteriaParams>(c.value);
            out += R"({"criteria_mode":"Quantitative","criteria_params":{"values_key":)";
            out += text::json_string(q.values_key);
            out += R"(,"min":)" + opt_bound(q.min);
            out += R"(,"max":)" + opt_bound(q.max);
            out += R"(,"min_exclusive":)" + opt_flag(q.min_exclusive);
            out += R"(,"max_exclusive":)" + opt_flag(q.max_exclusive);
            out += "}}";
        }
    }
    out += "]";
    return out;
}

}  // namespace zelto::zarr
