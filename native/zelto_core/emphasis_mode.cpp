/*
 * Turns a list of criteria into one WGSL predicate that holds when each of them holds, and answers
 * the same kind of question for a single element on the CPU. Planning writes the shader text and
 * lists the columns it reads; preparing then creates one texture per listed column, in the same
 * order, so that textures and binding numbers line up. The two CPU checks share one membership
 * loop and differ only in how they read a column: one through its f32 accessor, the other through
 * the texel conversions.
 */
#include "zelto_core/emphasis_mode.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "zelto_core/shader_builder.hpp"
#include "zelto_core/text/format.hpp"

namespace zelto::emphasis_mode {

namespace {

// The largest finite f32 in its shortest text: comparisons with it stand in
// for comparisons with the infinities, which WGSL cannot write.
constexpr std::string_view kMaxF32 = "3.4028235e38";

// An exclusive flag that is absent counts as inclusive.
std::string lower_op(const QuantitativeCriteriaParams& q) { return q.min_exclusive.value_or(false) ? ">" : ">="; }
std::string upper_op(const QuantitativeCriteriaParams& q) { return q.max_exclusive.value_or(false) ? "<" : "<="; }

// `value OP bound` for a bound that is not finite, as an expression that
// gives the same answer for every f32 value (NaN values fail every bound).
std::string non_finite_lower(float bound, bool exclusive) {
    // Comparisons with NaN are false, so a NaN bound admits nothing.
    if (std::isnan(bound)) return "false";
    // No f32 lies between -infinity and the lowest finite value, so "> -inf" equals ">= -max". The
    // inclusive form must also admit -infinity itself, which the "value < 0.0" half does while NaN
    // still fails both halves. The parentheses matter because the caller may append "&&", and WGSL
    // does not accept && and || mixed without them.
    if (bound < 0.0f)  // -inf
        return exclusive ? "value >= -" + std::string(kMaxF32)
                         : "(value >= -" + std::string(kMaxF32) + " || value < 0.0)";
    // Only +infinity lies above the largest finite value, so it alone satisfies ">= +inf", and
    // nothing satisfies "> +inf".
    return exclusive ? "false" : "value > " + std::string(kMaxF32);  // +inf
}
// Mirror image of the lower bound: signs and directions are swapped, and the parentheses are there
// for the same reason.
std::string non_finite_upper(float bound, bool exclusive) {
    if (std::isnan(bound)) return "false";
    if (bound > 0.0f)  // +inf
        return exclusive ? "value <= " + std::string(kMaxF32)
                         : "(value <= " + std::string(kMaxF32) + " || value > 0.0)";
    return exclusive ? "false" : "value < -" + std::string(kMaxF32);  // -inf
}

// Needs at least one bound: with neither set, the one-bound branch would read an empty max. The
// caller skips such criteria beforehand.
std::string quantitative_piece(const QuantitativeCriteriaParams& q, const std::string& fn_name,
                               const std::string& data_var, std::uint32_t binding) {
    const DataTextureFormat format = q.values.texture_format();
    // An absent bound counts as finite here, so one infinite or NaN bound is enough to select the
    // free-form condition template, even when the other bound is an ordinary number.
    const bool finite = (!q.min || std::isfinite(*q.min)) && (!q.max || std::isfinite(*q.max));
    std::optional<ShaderBuilder> b;
    if (!finite) {
        std::string condition;
        if (q.min) {
            condition = std::isfinite(*q.min) ? "value " + lower_op(q) + " " + text::lower_exp(*q.min)
                                              : non_finite_lower(*q.min, q.min_exclusive.value_or(false));
        }
        if (q.max) {
            if (!condition.empty()) condition += " && ";
            condition += std::isfinite(*q.max) ? "value " + upper_op(q) + " " + text::lower_exp(*q.max)
                                               : non_finite_upper(*q.max, q.max_exclusive.value_or(false));
        }
        b.emplace(ShaderBuilder(shader_modules::embedded_template("encoding_criteria_quantitative_condition.wgsl"))
                      .define("criteria_condition", condition));
    } else if (q.min && q.max) {
        b.emplace(ShaderBuilder(shader_modules::embedded_template("encoding_criteria_quantitative_two_bounds.wgsl"))
                      .define("criteria_min_op", lower_op(q))
                      .define("criteria_min_value", text::lower_exp(*q.min))
                      .define("criteria_max_op", upper_op(q))
                      .define("criteria_max_value", text::lower_exp(*q.max)));
    } else {
        // Exactly one bound is set at this point, so a missing min means that max is the one to
        // use.
        const bool lower = q.min.has_value();
        b.emplace(ShaderBuilder(shader_modules::embedded_template("encoding_criteria_quantitative_one_bound.wgsl"))
                      .define("criteria_op", lower ? lower_op(q) : upper_op(q))
                      .define("criteria_value", text::lower_exp(lower ? *q.min : *q.max)));
    }
    return std::move(*b)
        .define("criteria_fn_name", fn_name)
        .define("criteria_data_var", data_var)
        .define_bidx("criteria_data", binding)
        .inject_dtype("criteria_data", format)
        .into_string();
}

// Takes no data variable and no binding, because the piece reads no column; the caller must not
// record an upload for it.
std::string empty_categorical_piece(const std::string& fn_name) {
    return ShaderBuilder(shader_modules::embedded_template("encoding_criteria_categorical_empty.wgsl"))
        .define("criteria_fn_name", fn_name)
        .into_string();
}

}  // namespace

// The returned uploads point at columns inside the criteria, so the criteria must outlive the
// plan.
EmphasisPlan plan_emphasis_criteria(std::span<const EmphasisCriteria> criteria, std::string_view predicate,
                                    std::string_view data_name, std::uint32_t first_binding) {
    EmphasisPlan plan;
    std::vector<std::string> pieces;
    std::vector<std::string> terms;
    for (std::size_t i = 0; i < criteria.size(); ++i) {
        const std::string term = std::string(predicate) + "_" + std::to_string(i);
        const std::string data_var = std::string(data_name) + "_" + std::to_string(i);
        // Bindings count uploads, while function and variable names count criteria. With
        // first_binding 4 and a categorical criterion, an unbounded range and a range with a min,
        // the bindings are 4 and 5 but the name suffixes are _0 and _2.
        const auto binding = static_cast<std::uint32_t>(first_binding + plan.uploads.size());
        if (const auto* c = std::get_if<CategoricalCriteriaParams>(&criteria[i].value)) {
            // Codes reach the shader as i32: an included code outside that
            // range matches no element there, so it is left out of the list.
            std::string codes;
            // Counts the codes actually written, so the declared length matches the list even when
            // some are skipped. Repeated codes are kept and counted.
            std::uint32_t count = 0;
            for (const std::int64_t code : c->included_codes) {
                if (code < std::numeric_limits<std::int32_t>::min() || code > std::numeric_limits<std::int32_t>::max())
                    continue;
                if (count) codes += ", ";
                codes += std::to_string(code);
                ++count;
            }
            // The term still joins the predicate: dropping it would let elements through that the
            // CPU checks reject, since they find no code in an empty list.
            if (count == 0) {
                pieces.push_back(empty_categorical_piece(term));
            } else {
                pieces.push_back(
                    ShaderBuilder(shader_modules::embedded_template("encoding_criteria_categorical.wgsl"))
                        .define("criteria_fn_name", term)
                        .define("criteria_data_var", data_var)
                        .define_bidx("criteria_data", binding)
                        .inject_dtype("criteria_data", c->codes.texture_format())
                        .define_u32("criteria_included_len", count)
                        .define("criteria_included_codes", codes)
                        .into_string());
                plan.uploads.push_back({&c->codes, term + " codes Texture"});
            }
            terms.push_back(term);
        } else {
            const auto& q = std::get<QuantitativeCriteriaParams>(criteria[i].value);
            if (!q.min && !q.max) continue;  // passes every element: nothing to add
            pieces.push_back(quantitative_piece(q, term, data_var, binding));
            plan.uploads.push_back({&q.values, term + " values Texture"});
            terms.push_back(term);
        }
    }

    std::string body;
    for (const auto& t : terms) {
        if (!body.empty()) body += " && ";
        body += t + "(instance_index)";
    }
    // With no terms left the predicate still has to exist and return a value, so it accepts every
    // element.
    if (body.empty()) body = "true";
    pieces.push_back("fn " + std::string(predicate) + "(instance_index: u32) -> bool {\n    return " + body +
                     ";\n}\n");

    for (std::size_t k = 0; k < pieces.size(); ++k) {
        if (k) plan.wgsl += '\n';
        plan.wgsl += pieces[k];
    }
    return plan;
}

PreparedEmphasisCriteria prepare_emphasis_criteria(WGPUDevice device, WGPUQueue queue,
                                                   std::span<const EmphasisCriteria> criteria,
                                                   std::string_view predicate, std::string_view data_name,
                                                   std::uint32_t first_binding) {
    EmphasisPlan plan = plan_emphasis_criteria(criteria, predicate, data_name, first_binding);
    PreparedEmphasisCriteria out;
    // Texture k belongs to binding first_binding + k, so this order must stay that of the plan.
    for (const CriteriaUpload& u : plan.uploads) {
        DataTexture t = u.column->create_data_texture(device, queue, u.label);
        out.textures.push_back(PreparedColorTexture{std::move(t.view), texture_sample_type(t.format)});
    }
    out.wgsl = std::move(plan.wgsl);
    return out;
}

namespace {

// The membership of element i, each quantitative column read by value(column,
// i) and each categorical one by code(column, i).
template <class Value, class Code>
bool is_included(std::span<const EmphasisCriteria> criteria, std::size_t i, Value&& value, Code&& code) {
    // The first criterion that fails decides the answer, and an empty list includes every element.
    for (const EmphasisCriteria& c : criteria) {
        if (const auto* q = std::get_if<QuantitativeCriteriaParams>(&c.value)) {
            // Matches the skip made when planning the shader: without bounds even a NaN value
            // passes, and the column is not read.
            if (!q->min && !q->max) continue;
            const float v = value(q->values, i);
            // Written as a negated acceptance so that a NaN value or bound is rejected; testing "v
            // < min" instead would let NaN through. With min 5, a value of 5 passes when inclusive
            // and fails when exclusive.
            if (q->min && !(v > *q->min || (v == *q->min && !q->min_exclusive.value_or(false)))) return false;
            if (q->max && !(v < *q->max || (v == *q->max && !q->max_exclusive.value_or(false)))) return false;
        } else {
            const auto& k = std::get<CategoricalCriteriaParams>(c.value);
            const std::int64_t element_code = code(k.codes, i);
            if (std::find(k.included_codes.begin(), k.included_codes.end(), element_code) == k.included_codes.end())
                return false;
        }
    }
    return true;
}

template <class F>
auto texel_of(const NumericData& column, std::size_t i, F&& read) {
    return column.visit([&](auto s) {
        // Checked before indexing, so a short column raises an error instead of reading past its
        // end.
        if (i >= s.size()) throw Error("A criterion's column is shorter than the data");
        return read(s[i]);
    });
}

}  // namespace

// Codes pass through f32 on their way to i64, and f32 represents every whole number exactly only
// up to 2^24 in magnitude.
bool cpu_is_included(std::span<const EmphasisCriteria> criteria, std::size_t i) {
    return is_included(
        criteria, i, [](const NumericData& column, std::size_t k) { return column.get_f32(k); },
        [](const NumericData& column, std::size_t k) { return saturating_f32_to_i64(column.get_f32(k)); });
}

bool kernel_is_included(std::span<const EmphasisCriteria> criteria, std::size_t i) {
    // An included code beyond the i32 range equals no i32 code, as on the GPU.
    return is_included(
        criteria, i,
        [](const NumericData& column, std::size_t k) {
            // The conversion is chosen by the column's element type, since visit hands over a
            // typed view.
            return texel_of(column, k, [](auto v) { return texel_f32(v); });
        },
        [](const NumericData& column, std::size_t k) {
            // Widened to i64 so that it is compared with the included codes without narrowing
            // them; narrowing could make a large code equal to an unrelated small one.
            return std::int64_t{texel_of(column, k, [](auto v) { return texel_i32(v); })};
        });
}

}  // namespace zelto::emphasis_mode
