// Filtering and selection criteria whose codes or values are Zarr arrays of
// the layer's store, and their resolution into EmphasisCriteria.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <string>
#include <variant>
#include <vector>

#include "zelto_core/common.hpp"
#include "zelto_core/json_reader.hpp"
#include "zelto_core/params_encodings.hpp"
#include "zelto_zarr/zarr_numeric_data.hpp"

namespace zelto::zarr {

// An element passes when its code (the array at codes_key) is one of
// included_codes.
struct ZarrCategoricalCriteriaParams {
    std::string codes_key;
    std::vector<std::int64_t> included_codes;
};

// An element passes when its value (the array at values_key) lies within the
// bounds; an absent bound does not restrict, an absent flag is inclusive.
struct ZarrQuantitativeCriteriaParams {
    std::string values_key;
    std::optional<float> min;
    std::optional<float> max;
    std::optional<bool> min_exclusive;
    std::optional<bool> max_exclusive;
};

// 0 Categorical, 1 Quantitative.
struct ZarrEmphasisCriteria {
    using Value = std::variant<ZarrCategoricalCriteriaParams, ZarrQuantitativeCriteriaParams>;
    Value value;
};

constexpr auto json_record(json::tag<ZarrCategoricalCriteriaParams>) {
    using T = ZarrCategoricalCriteriaParams;
    return json::record<T>("ZarrCategoricalCriteriaParams", json::field("codes_key", &T::codes_key),
                           json::field("included_codes", &T::included_codes));
}

constexpr auto json_record(json::tag<ZarrQuantitativeCriteriaParams>) {
    using T = ZarrQuantitativeCriteriaParams;
    return json::record<T>("ZarrQuantitativeCriteriaParams", json::field("values_key", &T::values_key),
                           json::field("min", &T::min), json::field("max", &T::max),
                           json::field("min_exclusive", &T::min_exclusive),
                           json::field("max_exclusive", &T::max_exclusive));
}

constexpr auto json_union(json::tag<ZarrEmphasisCriteria>) {
    using V = ZarrEmphasisCriteria::Value;
    return json::tagged_union<ZarrEmphasisCriteria>(
        "ZarrEmphasisCriteria", "criteria_mode", "criteria_params",
        json::alt<ZarrEmphasisCriteria, ZarrCategoricalCriteriaParams>(
            "Categorical", [](ZarrCategoricalCriteriaParams&& c) { return ZarrEmphasisCriteria{V(std::move(c))}; }),
        json::alt<ZarrEmphasisCriteria, ZarrQuantitativeCriteriaParams>(
            "Quantitative",
            [](ZarrQuantitativeCriteriaParams&& c) { return ZarrEmphasisCriteria{V(std::move(c))}; }));
}

// The path of the array a criterion reads: its codes_key or its values_key.
const std::string& column_path(const ZarrEmphasisCriteria& c);
// Probes of the criteria's columns for compare_column_lengths, each named by
// the list's parameter (`list`), its place and its key
// ("filtering_criteria[0].values_key") and known when the memo holds it (with
// the cache on).
void add_criteria_probes(std::vector<ColumnLenProbe>& probes, const ZarrStoreRef& store, std::string_view list,
                         const std::vector<ZarrEmphasisCriteria>& criteria, bool cache_enabled);

// Loads the column of every criterion concurrently (memoised column loads)
// and builds one EmphasisCriteria per criterion, in list
// order.  When loads fail, the failure of the first failed criterion in list
// order is rethrown after all have finished.  Lengths are not checked here.
Task<std::vector<EmphasisCriteria>> resolve_zarr_emphasis_criteria(std::vector<ZarrEmphasisCriteria> criteria,
                                                                   ZarrStoreRef store, bool cache_enabled);

// Narrows `mask` (one byte per element, 1 for an element still included) to
// the elements that also pass every criterion of the list: the membership
// emphasis_mode::cpu_is_included gives (emphasis_mode::kernel_is_included
// with `kernel`), evaluated a column at a time.  The mask stands for the
// elements [first, first + mask.size()); every column must hold at least that
// many elements.
void narrow_by_criteria(std::span<const EmphasisCriteria> criteria, std::span<std::uint8_t> mask,
                        std::size_t first = 0, bool kernel = false);

// Compact JSON text of a list of criteria, for memo keys: members in
// declaration order, absent values as null, bounds in their shortest f32 text.
std::string criteria_json_text(const std::vector<ZarrEmphasisCriteria>& criteria);

}  // namespace zelto::zarr
