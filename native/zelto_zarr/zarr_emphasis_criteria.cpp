#include "zelto_zarr/zarr_emphasis_criteria.hpp"

#include <memory>
#include <utility>

#include "zelto_core/async.hpp"
#include "zelto_core/text/format.hpp"
#include "zelto_zarr/load_outcome.hpp"

namespace zelto::zarr {

namespace {

using ColumnOutcome = LoadOutcome<std::shared_ptr<const NumericData>>;

const std::string& column_path(const ZarrEmphasisCriteria& c) {
    if (const auto* p = std::get_if<ZarrCategoricalCriteriaParams>(&c.value)) return p->codes_key;
    return std::get<ZarrQuantitativeCriteriaParams>(c.value).values_key;
}

Task<ColumnOutcome> load_column(ZarrStoreRef store, std::string path, bool cache_enabled) {
    Task<std::shared_ptr<const NumericData>> load =
        load_arr_as_numeric_data_memoized(std::move(store), std::move(path), cache_enabled);
    co_return co_await capture_outcome(std::move(load));
}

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

}  // namespace

Task<std::vector<EmphasisCriteria>> resolve_zarr_emphasis_criteria(std::vector<ZarrEmphasisCriteria> criteria,
                                                                   ZarrStoreRef store, bool cache_enabled) {
    if (criteria.empty()) co_return std::vector<EmphasisCriteria>{};
    std::vector<Task<ColumnOutcome>> loads;
    loads.reserve(criteria.size());
    for (const auto& c : criteria) loads.push_back(load_column(store, column_path(c), cache_enabled));
    std::vector<ColumnOutcome> outcomes = co_await rt::join_all(std::move(loads));
    for (const auto& o : outcomes)
        if (o.error) std::rethrow_exception(o.error);
    std::vector<EmphasisCriteria> out;
    out.reserve(criteria.size());
    // The columns are shared with the memo: NumericData copies share their list.
    for (std::size_t i = 0; i < criteria.size(); ++i) out.push_back(build(criteria[i], **outcomes[i].value));
    co_return out;
}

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
