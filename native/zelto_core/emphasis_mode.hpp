// Filtering and selection criteria on the GPU and on the CPU.
//
// GPU: prepare_emphasis_criteria turns a list of criteria into a WGSL module
// that defines the predicate `fn P(instance_index: u32) -> bool`, true when
// the element passes every criterion (always true for an empty list), and the
// data textures it reads, in binding order from the first binding given.
// Layers prepare their filtering_criteria with ("is_filtered_in",
// "filter_data") and their selection_criteria with ("is_selected_in",
// "select_data"), splice the texts in at "{{filtering_module}}" and
// "{{selection_module}}" and bind the textures with
// layers::Bindings::textures.  The module calls flat_texel_coord.
//
// CPU: cpu_is_included gives the same membership for one element.  The two
// agree for every element whose values reach the GPU unchanged (64-bit
// integers reach it by their low 32 bits, Float64 narrowed to f32).  On the
// GPU, included codes outside the i32 range are left out of the module's list
// (no i32 code can equal them), and bounds that are not finite are written as
// comparisons with the largest finite f32 that give the same answers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <webgpu.h>

#include "zelto_core/params_encodings.hpp"
#include "zelto_core/shader_modules.hpp"

namespace zelto {

struct PreparedEmphasisCriteria {
    std::vector<PreparedColorTexture> textures;  // in binding order
    std::string wgsl;                            // one function per criterion that needs one, then the predicate
};

namespace emphasis_mode {

// A column to upload and its label ("is_filtered_in_1 codes Texture").
struct CriteriaUpload {
    const NumericData* column;
    std::string label;
};

// The module text and the uploads of a preparation, without GPU objects.
struct EmphasisPlan {
    std::string wgsl;
    std::vector<CriteriaUpload> uploads;  // in binding order
};

EmphasisPlan plan_emphasis_criteria(std::span<const EmphasisCriteria> criteria, std::string_view predicate,
                                    std::string_view data_name, std::uint32_t first_binding);

PreparedEmphasisCriteria prepare_emphasis_criteria(WGPUDevice device, WGPUQueue queue,
                                                   std::span<const EmphasisCriteria> criteria,
                                                   std::string_view predicate, std::string_view data_name,
                                                   std::uint32_t first_binding);

// True when element i passes every criterion (an empty list passes every
// element).  Every column must hold element i; a shorter one throws
// zelto::Error.
bool cpu_is_included(std::span<const EmphasisCriteria> criteria, std::size_t i);

// The membership the GPU module gives element i, computed on the CPU: the
// columns read as their data textures hold them (texel_f32, texel_i32) and
// included codes outside the i32 range left out.  Every column must hold
// element i; a shorter one throws zelto::Error.
bool kernel_is_included(std::span<const EmphasisCriteria> criteria, std::size_t i);

// One style value of an element on the CPU: a background (not selected)
// element takes the layer's background value where the layer enables it and
// sets one; any other element takes its normal value.  `normal` is the value
// or a callable that gives it, called only when the element takes it.
template <class T, class Normal>
T style_value(bool background, bool enabled, const std::optional<T>& background_value, Normal&& normal) {
    if (background && enabled && background_value) return *background_value;
    if constexpr (std::is_invocable_v<Normal>) return std::forward<Normal>(normal)();
    else return std::forward<Normal>(normal);
}

// The same for a colour, whose background value is `unset` where the layer
// enables the background colour but sets none.
template <class T, class Normal>
T style_value(bool background, bool enabled, const std::optional<T>& background_value, const T& unset,
              Normal&& normal) {
    if (background && enabled) return background_value.value_or(unset);
    if constexpr (std::is_invocable_v<Normal>) return std::forward<Normal>(normal)();
    else return std::forward<Normal>(normal);
}

}  // namespace emphasis_mode
}  // namespace zelto
