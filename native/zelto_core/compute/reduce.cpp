/*
 * Reduces a column of numbers to an extent or to histogram counts, once for the background
 * (elements passing the filter) and once for the foreground (those also passing the selection).
 * The public reductions choose a road: plain CPU code without a context, the kernel's answers
 * computed on the CPU when the context asks for that or no device can be had, or the compute
 * shader. On the device, the input is uploaded as a texture, dispatch_reduce records one pass per
 * chunk and reads the results back once, and the partial values are folded or reinterpreted here.
 * Lengths and limits are checked before the data is read, because the loops and the shader index
 * criteria columns by element.
 */
#include "zelto_core/compute/reduce.hpp"

#include <bit>
#include <cstring>
#include <string>

#include "zelto_core/embedded_wgsl.hpp"
#include "zelto_core/emphasis_mode.hpp"
#include "zelto_core/gpu/bindings.hpp"
#include "zelto_core/gpu/context.hpp"
#include "zelto_core/gpu/handles.hpp"
#include "zelto_core/gpu/pipeline_cache.hpp"
#include "zelto_core/gpu/submit.hpp"
#include "zelto_core/shader_builder.hpp"

namespace zelto::compute {

namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();

// ---------------------------------------------------------------------------
// Data and criteria

// Calls f with the elements of `data` as a span of their own type.
template <class F>
decltype(auto) visit_values(const NumericData& data, F&& f) {
    // The element type is stripped of const and put back on the span, so f sees the same span type
    // whether or not the stored values are const.
    return data.visit([&](auto values) -> decltype(auto) {
        using T = typename decltype(values)::element_type;
        return f(std::span<const std::remove_const_t<T>>(values));
    });
}

// The length of the per-element column of a criterion.
std::size_t column_len(const EmphasisCriteria& criterion) {
    if (const auto* c = std::get_if<CategoricalCriteriaParams>(&criterion.value)) return c->codes.len();
    // Relies on the variant holding one of the two criteria types; std::get throws for anything
    // else.
    return std::get<QuantitativeCriteriaParams>(criterion.value).values.len();
}

const char* column_name(const EmphasisCriteria& criterion) {
    return std::holds_alternative<CategoricalCriteriaParams>(criterion.value) ? "codes" : "values";
}

// ---------------------------------------------------------------------------
// CPU path and the kernel's answers on the CPU

bool cpu_included(std::span<const EmphasisCriteria> criteria, std::size_t i) {
    return emphasis_mode::cpu_is_included(criteria, i);
}

// Kept apart from cpu_included because the two roads use different inclusion rules: this one
// stands in for the shader's answer, the other belongs to the plain CPU road.
bool kernel_included(std::span<const EmphasisCriteria> criteria, std::size_t i) {
    return emphasis_mode::kernel_is_included(criteria, i);
}

// reduce(values, included) over the background (is_included by the filtering
// criteria) and the foreground (by the selection criteria as well).
template <class IsIncluded, class Reduce>
auto reduce_both(const NumericData& data, const std::vector<EmphasisCriteria>& filtering,
                 const std::vector<EmphasisCriteria>& selection, IsIncluded is_included, Reduce reduce) {
    // The reducer is called with the typed values and a predicate on the element index, and its
    // return type decides what the result pair holds.
    return visit_values(data, [&](auto values) {
        auto background = [&](std::size_t i) { return is_included(filtering, i); };
        ForegroundBackground<decltype(reduce(values, background))> out;
        out.background = reduce(values, background);
        // With no selection the foreground equals the background, so the copy saves a second pass
        // over the data.
        if (selection.empty()) {
            out.foreground = out.background;
        } else {
            out.foreground = reduce(values, [&](std::size_t i) {
                // The foreground is a subset of the background: an element that fails the filter
                // is not counted even when it is selected.
                return is_included(filtering, i) && is_included(selection, i);
            });
        }
        return out;
    });
}

// The road taken without a GPU context.
ForegroundBackground<Extent> cpu_extent(const NumericData& data, const std::vector<EmphasisCriteria>& filtering,
                                        const std::vector<EmphasisCriteria>& selection, ExtentOf of) {
    return reduce_both(data, filtering, selection, cpu_included,
                       [of](auto values, const auto& included) { return cpu_reduce_extent(values, included, of); });
}

ForegroundBackground<HistogramCounts> cpu_histogram(const NumericData& data,
                                                    const std::vector<EmphasisCriteria>& filtering,
                                                    const std::vector<EmphasisCriteria>& selection,
                                                    std::uint32_t num_bins, float data_min, float data_max) {
    return reduce_both(data, filtering, selection, cpu_included, [&](auto values, const auto& included) {
        return cpu_reduce_histogram(values, data_min, data_max, num_bins, included);
    });
}

// The extent as the kernel would answer it, used when a context is given but the work stays on the
// CPU. It differs from cpu_extent in both the inclusion rule and the reducer.
ForegroundBackground<Extent> kernel_extent(const NumericData& data, const std::vector<EmphasisCriteria>& filtering,
                                           const std::vector<EmphasisCriteria>& selection, ExtentOf of) {
    return reduce_both(data, filtering, selection, kernel_included, [of](auto values, const auto& included) {
        return kernel_reduce_extent_in_shares(values, included, of);
    });
}

// The histogram counterpart of kernel_extent.
ForegroundBackground<HistogramCounts> kernel_histogram(const NumericData& data,
                                                       const std::vector<EmphasisCriteria>& filtering,
                                                       const std::vector<EmphasisCriteria>& selection,
                                                       std::uint32_t num_bins, float data_min, float data_max) {
    return reduce_both(data, filtering, selection, kernel_included, [&](auto values, const auto& included) {
        return cpu_reduce_histogram_in_shares(values, data_min, data_max, num_bins, included, TexelF32{});
    });
}

// ---------------------------------------------------------------------------
// GPU path: folds of the partial results

HistogramCounts counts_of(const std::vector<float>& words) {
    // The counters are 32-bit integers that travelled in a float vector, so their bits are
    // reinterpreted, not converted. A count of 3 arrives as a float of about 4.2e-45; a numeric
    // conversion would turn it into 0.
    HistogramCounts out(words.size());
    for (std::size_t i = 0; i < words.size(); ++i) out[i] = std::bit_cast<std::uint32_t>(words[i]);
    return out;
}

// ---------------------------------------------------------------------------
// GPU path: the driver

bool is_histogram(const ReduceMode& mode) { return mode.kind == ReduceKind::Histogram; }

// Partial values each workgroup writes in a scalar mode.
std::uint64_t values_per_workgroup(const ReduceMode& mode) {
    // Four values are a background pair followed by a foreground pair; two are one value for each.
    // The unpacking at the end of dispatch_reduce splits by this same number, so a new mode must
    // fit one of the two layouts.
    return mode.kind == ReduceKind::Extent || mode.kind == ReduceKind::FiniteExtent || mode.kind == ReduceKind::Mean
               ? 4
               : 2;
}

gpu::Buffer make_buffer(const GpuContext& ctx, const char* label, std::uint64_t size, WGPUBufferUsage usage) {
    WGPUBufferDescriptor desc = WGPU_BUFFER_DESCRIPTOR_INIT;
    desc.label = gpu::sv(label);
    desc.size = size;
    desc.usage = usage;
    desc.mappedAtCreation = false;
    return gpu::Buffer(gpu::api().DeviceCreateBuffer(ctx.device, &desc));
}

gpu::CommandEncoder make_encoder(const GpuContext& ctx) {
    WGPUCommandEncoderDescriptor desc = WGPU_COMMAND_ENCODER_DESCRIPTOR_INIT;
    return gpu::CommandEncoder(gpu::api().DeviceCreateCommandEncoder(ctx.device, &desc));
}

// For a limit of 8192 the message names 67108864 elements (8192x8192).
std::string too_many_elements(std::uint64_t n, std::uint64_t max_dim) {
    return "Cannot reduce " + std::to_string(n) + " elements on the GPU: a data texture holds at most " +
           std::to_string(max_dim * max_dim) + " elements (" + std::to_string(max_dim) + "x" +
           std::to_string(max_dim) + ")";
}

}  // namespace

// ---------------------------------------------------------------------------

// Even positions hold minima, odd positions maxima; NaN partials are skipped.
Extent fold_extent(const std::vector<float>& partials) {
    // Starts from the identities of min and max, so no partials at all, or only NaN ones, give
    // [+inf, -inf], a lower end above the upper. The partials 3, 9, NaN, NaN, 1, 4 give [1, 9].
    Extent out{kInf, -kInf};
    for (std::size_t i = 0; i + 1 < partials.size(); i += 2) {
        // std::fmin and std::fmax return the other operand when one is NaN; std::min and std::max
        // would make the result depend on the argument order.
        out[0] = std::fmin(out[0], partials[i]);
        out[1] = std::fmax(out[1], partials[i + 1]);
    }
    return out;
}

void check_gpu_elements(const GpuContext& ctx, std::uint64_t n) {
    // Widened to 64 bits before squaring: a limit of 65536 squared is 2^32, which would wrap to 0
    // in 32 bits.
    const std::uint64_t max_dim = ctx.limits().maxTextureDimension2D;
    // The second bound holds because the element count and the offsets reach the shader as 32-bit
    // uniforms.
    if (n > max_dim * max_dim || n > 0xFFFFFFFFull) throw Error(too_many_elements(n, max_dim));
}

// Every column must have a value for every element of the data; a shorter
// one fails the call on both paths instead of reading past its end.
void check_criteria_lengths(const std::vector<EmphasisCriteria>& filtering,
                            const std::vector<EmphasisCriteria>& selection, std::size_t num_elements) {
    // The filtering list is checked before the selection list, and the first short column ends the
    // call.
    for (const auto* list : {&filtering, &selection})
        for (const auto& criterion : *list)
            check_criterion_len(column_name(criterion), column_len(criterion), num_elements);
}

void check_criterion_len(std::string_view column, std::size_t len, std::size_t num_elements) {
    // A longer column is accepted; its surplus values have no element to belong to.
    if (len < num_elements)
        throw Error("EmphasisCriteria " + std::string(column) + " has length " + std::to_string(len) +
                    " but the data has " + std::to_string(num_elements) + " elements");
}

// Zero bins fail on both roads; the upper limit depends on the road, so the caller must settle
// which one it takes before asking.
void check_num_bins(std::uint32_t num_bins, bool on_gpu) {
    if (num_bins == 0) throw Error("A histogram needs at least 1 bin (num_bins is 0)");
    const std::uint32_t max = on_gpu ? kMaxHistogramBins : kMaxCpuHistogramBins;
    if (num_bins > max)
        throw Error("A histogram " + std::string(on_gpu ? "on the GPU" : "on the CPU") + " has at most " +
                    std::to_string(max) + " bins (num_bins is " + std::to_string(num_bins) + ")");
}

std::array<std::uint8_t, ReduceUniforms::kEncodedSize> ReduceUniforms::encode() const {
    // Zeroed first, so that any byte no field covers has a fixed value.
    std::array<std::uint8_t, kEncodedSize> out{};
    // Fields are placed by name through the layout kReduceUniforms, so the names here must match
    // that layout.
    UniformWriter<kReduceUniforms> u(out);
    u.u32("mode", mode);
    u.u32("num_elements", num_elements);
    u.u32("num_bins", num_bins);
    u.f32("data_min", data_min);
    u.f32("data_max", data_max);
    u.u32("base_offset", base_offset);
    return out;
}

// The most elements one dispatch can cover when each workgroup takes kReduceWorkgroupSize of them.
// The result is never 0, even for a limit of 0, because dispatch_reduce refuses an empty chunk
// length.
std::uint64_t reduce_chunk_length(std::uint32_t max_workgroups_per_dimension) {
    const std::uint64_t m = max_workgroups_per_dimension;
    // From 2^26 workgroups on, the answer is the largest 32-bit number, which is also the largest
    // element count dispatch_reduce accepts.
    if (m >= (std::uint64_t{1} << 26)) return 0xFFFFFFFFull;
    return std::max<std::uint64_t>(kReduceWorkgroupSize, kReduceWorkgroupSize * m);
}

// Records one compute pass per chunk, reads the results back and returns them as (background,
// foreground). A scalar mode returns unfolded partials, one set per workgroup, which the caller
// must still combine; a histogram returns finished counters whose bits are stored in floats.
std::pair<std::vector<float>, std::vector<float>> dispatch_reduce(const GpuContext& ctx, WGPUTextureView input,
                                                                  DataTextureFormat format, std::uint64_t num_elements,
                                                                  const ReduceMode& mode,
                                                                  const std::vector<EmphasisCriteria>& filtering,
                                                                  const std::vector<EmphasisCriteria>& selection,
                                                                  std::uint64_t chunk_length) {
    const gpu::Api& api = gpu::api();
    const bool histogram = is_histogram(mode);
    if (histogram) check_num_bins(mode.num_bins, true);
    // A length of 0 would never advance the offset, and the chunk loop would not end.
    if (chunk_length == 0) throw Error("The reduction chunk length must be positive");
    if (num_elements > 0xFFFFFFFFull) throw Error("Cannot reduce " + std::to_string(num_elements) + " elements on the GPU");
    check_criteria_lengths(filtering, selection, static_cast<std::size_t>(num_elements));

    // Criteria: filtering textures from binding 4, selection textures after them.
    PreparedEmphasisCriteria filter_prepared =
        emphasis_mode::prepare_emphasis_criteria(ctx.device, ctx.queue, filtering, "is_filtered_in", "filter_data", 4);
    // Two filtering textures occupy bindings 4 and 5, so the selection starts at 6. The generated
    // WGSL contains these numbers, and the bindings added in the loop must follow the same order.
    const auto selection_binding = static_cast<std::uint32_t>(4 + filter_prepared.textures.size());
    PreparedEmphasisCriteria select_prepared =
        emphasis_mode::prepare_emphasis_criteria(ctx.device, ctx.queue, selection, "is_selected_in", "select_data", selection_binding);

    // Shader.
    const auto tmpl = embedded_wgsl("reduce.wgsl");
    const auto flat_texel_coord = embedded_wgsl("flat_texel_coord.wgsl");
    if (!tmpl || !flat_texel_coord) throw Error("The reduction shader is missing from this build");
    // The criteria become part of the shader source, so the text differs with the filtering and
    // selection in use.
    const std::string source = ShaderBuilder(*tmpl)
                                   .inject_dtype("input", format)
                                   .define("flat_texel_coord", *flat_texel_coord)
                                   .define("filtering_wgsl", filter_prepared.wgsl)
                                   .define("selection_wgsl", select_prepared.wgsl)
                                   .into_string();

    gpu::ComputePipelineDescription description;
    description.source = source;
    description.shader_module_label = "reduce.wgsl";
    // One shader source serves both kinds of reduction; the entry point decides which output
    // binding is used.
    description.entry_point = histogram ? "main_histogram" : "main_scalar";
    // Set on the first chunk and reused by the rest: the chunks differ in their buffers, not in
    // their layout.
    const gpu::CachedPipeline* kept = nullptr;

    // Histogram counters for the whole request, zeroed by creation.
    const std::uint64_t histogram_bytes = std::uint64_t{mode.num_bins} * 8;
    gpu::Buffer histogram_buffer;
    if (histogram)
        histogram_buffer = make_buffer(ctx, "reduce_histogram_output", histogram_bytes,
                                       WGPUBufferUsage_Storage | WGPUBufferUsage_CopySrc);

    // Every chunk's pass goes into one command buffer, followed by the copy
    // of the results into one read-back buffer: one submission and one
    // read-back (gpu::submit_and_read).
    struct Chunk {
        gpu::Buffer uniforms;
        gpu::Buffer output;  // the partial values of a scalar mode
        std::uint64_t output_bytes = 0;
    };
    // Keeps the buffers of each chunk alive until the commands that use them have been submitted
    // and read back.
    std::vector<Chunk> chunks;
    gpu::CommandEncoder encoder = make_encoder(ctx);
    // With no elements no pass is recorded: a histogram still reads back its zeroed counters, and
    // a scalar mode returns two empty vectors.
    for (std::uint64_t offset = 0; offset < num_elements;) {
        const std::uint64_t chunk_elements = std::min(num_elements - offset, chunk_length);
        // Rounded up, so a final partly filled workgroup is still dispatched; num_elements tells
        // the shader where the chunk ends.
        const std::uint64_t workgroups =
            chunk_elements / kReduceWorkgroupSize + (chunk_elements % kReduceWorkgroupSize ? 1 : 0);
        // The reference is valid only within this iteration, since the next emplace_back may move
        // the vector's contents.
        Chunk& chunk = chunks.emplace_back();

        ReduceUniforms uniforms;
        uniforms.mode = static_cast<std::uint32_t>(mode.kind);
        uniforms.num_elements = static_cast<std::uint32_t>(chunk_elements);
        uniforms.num_bins = histogram ? mode.num_bins : 0;
        uniforms.data_min = histogram ? mode.data_min : 0.0f;
        uniforms.data_max = histogram ? mode.data_max : 0.0f;
        // The index of the chunk's first element in the whole data. 2500 elements in chunks of
        // 1000 give offsets 0, 1000 and 2000 with 1000, 1000 and 500 elements.
        uniforms.base_offset = static_cast<std::uint32_t>(offset);
        const auto encoded = uniforms.encode();
        chunk.uniforms =
            make_buffer(ctx, "reduce_uniforms", encoded.size(), WGPUBufferUsage_Uniform | WGPUBufferUsage_CopyDst);
        // Queue writes take effect before the command buffer submitted later, so each chunk needs
        // a uniform buffer of its own. With a shared one, each pass would see the last chunk's
        // values.
        api.QueueWriteBuffer(ctx.queue, chunk.uniforms.get(), 0, encoded.data(), encoded.size());

        if (!histogram) {
            // Three workgroups of an extent need 3 * 4 * 4 = 48 bytes.
            chunk.output_bytes = workgroups * values_per_workgroup(mode) * sizeof(float);
            chunk.output = make_buffer(ctx, "reduce_output", chunk.output_bytes,
                                       WGPUBufferUsage_Storage | WGPUBufferUsage_CopySrc);
        }

        // Uniforms, input, the output of the entry point (binding 2 for the
        // partial values, 3 for the counters), criteria from binding 4.
        gpu::Bindings bindings;
        bindings.buffer(chunk.uniforms.get(), encoded.size(), WGPUBufferBindingType_Uniform, WGPUShaderStage_Compute);
        bindings.texture(input, texture_sample_type(format), WGPUShaderStage_Compute);
        if (histogram) {
            // Leaves binding 2 unused, so that the counters land on binding 3.
            bindings.skip();
            bindings.buffer(histogram_buffer.get(), histogram_bytes, WGPUBufferBindingType_Storage,
                            WGPUShaderStage_Compute);
        } else {
            bindings.buffer(chunk.output.get(), chunk.output_bytes, WGPUBufferBindingType_Storage,
                            WGPUShaderStage_Compute);
            // Leaves binding 3 unused; without this the criteria textures would start at 3 instead
            // of 4.
            bindings.skip();
        }
        // Filtering before selection, as selection_binding assumes.
        bindings.textures(filter_prepared.textures, WGPUShaderStage_Compute);
        bindings.textures(select_prepared.textures, WGPUShaderStage_Compute);
        if (!kept) {
            description.bindings = bindings.layout();
            // The cache returns a reference whose address is kept across the loop, so the entry
            // has to stay in place until the last chunk is recorded.
            kept = &ctx.pipelines->compute(ctx, description);
        }
        const gpu::BindGroup bind_group = bindings.bind_group(ctx, kept->bind_group_layout.get());
        {
            WGPUComputePassDescriptor pass_desc = WGPU_COMPUTE_PASS_DESCRIPTOR_INIT;
            gpu::ComputePassEncoder pass(api.CommandEncoderBeginComputePass(encoder.get(), &pass_desc));
            api.ComputePassEncoderSetPipeline(pass.get(), kept->compute.get());
            api.ComputePassEncoderSetBindGroup(pass.get(), 0, bind_group.get(), 0, nullptr);
            // The workgroup count must stay within the device's limit per dimension. The chunk
            // length ensures that when it comes from reduce_chunk_length; another caller has to
            // choose one that does.
            api.ComputePassEncoderDispatchWorkgroups(pass.get(), static_cast<std::uint32_t>(workgroups), 1, 1);
            // The pass must end before the encoder can begin the next one or record the copies
            // below.
            api.ComputePassEncoderEnd(pass.get());
        }
        offset += chunk_elements;
    }

    // The counters, or every chunk's partial values in chunk order.
    std::uint64_t download_bytes = histogram ? histogram_bytes : 0;
    // In histogram mode the chunks have no output of their own and add 0 here.
    for (const Chunk& chunk : chunks) download_bytes += chunk.output_bytes;
    std::vector<float> partials(static_cast<std::size_t>(download_bytes / sizeof(float)));
    // Zero bytes means a scalar mode without elements. Nothing is submitted then, and partials
    // stays empty.
    if (download_bytes > 0) {
        gpu::Buffer download =
            make_buffer(ctx, "reduce_download", download_bytes, WGPUBufferUsage_MapRead | WGPUBufferUsage_CopyDst);
        if (histogram) {
            api.CommandEncoderCopyBufferToBuffer(encoder.get(), histogram_buffer.get(), 0, download.get(), 0,
                                                 histogram_bytes);
        } else {
            std::uint64_t at = 0;
            for (const Chunk& chunk : chunks) {
                api.CommandEncoderCopyBufferToBuffer(encoder.get(), chunk.output.get(), 0, download.get(), at,
                                                     chunk.output_bytes);
                // Outputs are packed without gaps, so the unpacking below can treat them as one
                // run of workgroups.
                at += chunk.output_bytes;
            }
        }
        // The callback writes into partials, which is read right after this call, so the bytes
        // must have arrived by the time it returns.
        gpu::submit_and_read(ctx, std::move(encoder), std::move(download), "Failed to map buffer for reading",
                             [&](std::span<const std::uint8_t> bytes) {
                                 // A byte copy keeps the bits of integer counters intact.
                                 std::memcpy(partials.data(), bytes.data(), partials.size() * sizeof(float));
                             });
    }

    std::pair<std::vector<float>, std::vector<float>> out;
    if (histogram) {
        // The background counters come first, then the foreground: with 3 bins, words 0 to 2 and 3
        // to 5.
        const std::size_t n = mode.num_bins;
        out.first.assign(partials.begin(), partials.begin() + static_cast<std::ptrdiff_t>(n));
        out.second.assign(partials.begin() + static_cast<std::ptrdiff_t>(n), partials.end());
    } else if (values_per_workgroup(mode) == 4) {
        // Regroups the values by layer: 1, 9, 2, 5, 0, 7, 3, 4 become 1, 9, 0, 7 for the
        // background and 2, 5, 3, 4 for the foreground. Each result then alternates between the
        // two values of a pair, as fold_extent expects.
        for (std::size_t i = 0; i + 3 < partials.size(); i += 4) {
            out.first.push_back(partials[i]);
            out.first.push_back(partials[i + 1]);
            out.second.push_back(partials[i + 2]);
            out.second.push_back(partials[i + 3]);
        }
    } else {
        // Here the values alternate between background and foreground, one of each per workgroup.
        for (std::size_t i = 0; i + 1 < partials.size(); i += 2) {
            out.first.push_back(partials[i]);
            out.second.push_back(partials[i + 1]);
        }
    }
    return out;
}

// Uploads the data and runs the reduction on a context that must have a device. The arguments are
// taken by value because the coroutine suspends: its frame then owns them, and a caller's
// temporaries may be gone by the time it resumes.
Task<std::pair<std::vector<float>, std::vector<float>>> compute_reduce_fg_bg(GpuContext ctx, NumericData data,
                                                                             ReduceMode mode,
                                                                             std::vector<EmphasisCriteria> filtering,
                                                                             std::vector<EmphasisCriteria> selection) {
    // The checks come before GpuWork is created, so bad arguments fail without marking the device
    // as unfit.
    if (is_histogram(mode)) check_num_bins(mode.num_bins, true);
    const std::uint64_t n = data.len();
    check_criteria_lengths(filtering, selection, n);
    check_gpu_elements(ctx, n);
    const WGPULimits limits = ctx.limits();

    // Until the results are read back, a failure or cancellation leaves the
    // device unfit for another call.
    gpu::GpuWork work(ctx);
    DataTexture input = data.create_data_texture(ctx.device, ctx.queue, "reduce_input");
    // Checked before suspending, so that an error from the upload is reported before any pass is
    // built on the texture.
    ctx.check_errors();
    // The one suspension point of this coroutine; the texture lives in the frame across it.
    co_await gpu::next_step(ctx);
    auto out = dispatch_reduce(ctx, input.view.get(), input.format, n, mode, filtering, selection,
                               reduce_chunk_length(limits.maxComputeWorkgroupsPerDimension));
    // Reached only when the results are in host memory. An exception above skips it, and the
    // destructor of work then runs without it.
    work.done();
    co_return out;
}

namespace {
// The device a reduction on the device runs on: the context's own, or one
// its call's lender lends for this reduction alone (kept in `lent`, given
// back when the reduction ends).  False when the call goes on without one:
// the kernel's answers are then computed on the CPU.
Task<bool> device_for_reduction(const GpuContext& gpu, std::optional<gpu::GpuDevice>& lent) {
    // A device of the context's own takes precedence, and the lender is not asked.
    if (gpu.device) co_return true;
    if (gpu.lender) lent = co_await gpu.lender->lend();
    co_return lent.has_value();
}
}  // namespace

Task<ForegroundBackground<Extent>> reduce_extent(const GpuContext* gpu, NumericData data,
                                                 std::vector<EmphasisCriteria> filtering,
                                                 std::vector<EmphasisCriteria> selection, ExtentOf of) {
    // A null context selects the plain CPU road, which has no texture limit to respect, so only
    // the criteria lengths are checked.
    if (!gpu) {
        check_criteria_lengths(filtering, selection, data.len());
        co_return cpu_extent(data, filtering, selection, of);
    }
    if (gpu->reductions_on_cpu) {
        check_criteria_lengths(filtering, selection, data.len());
        // The device's element limit applies although the work is done on the CPU, so the same
        // data is accepted or refused whichever road a context leads to.
        check_gpu_elements(*gpu, data.len());
        co_return kernel_extent(data, filtering, selection, of);
    }
    const ReduceMode mode = ReduceMode::of(of == ExtentOf::Finite ? ReduceKind::FiniteExtent : ReduceKind::Extent);
    // Declared in this frame so that a borrowed device outlives the reduction awaited below; it is
    // given back when the frame lets go of it.
    std::optional<gpu::GpuDevice> lent;
    // Without a device the call still succeeds, with the same checks and the same reducer as the
    // reductions_on_cpu branch.
    if (!co_await device_for_reduction(*gpu, lent)) {
        check_criteria_lengths(filtering, selection, data.len());
        check_gpu_elements(*gpu, data.len());
        co_return kernel_extent(data, filtering, selection, of);
    }
    // The arguments are moved only here, after the branches that still need them. The pair's
    // order, background first, is the one dispatch_reduce returns.
    auto [background, foreground] = co_await compute_reduce_fg_bg(lent ? lent->context() : *gpu, std::move(data), mode,
                                                                  std::move(filtering), std::move(selection));
    // Folds the partials of the workgroups; when there are none, both extents come out as [+inf,
    // -inf].
    co_return ForegroundBackground<Extent>{fold_extent(background), fold_extent(foreground)};
}

Task<ForegroundBackground<Extent>> reduce_extent(const GpuContext* gpu, std::shared_ptr<const std::vector<float>> data,
                                                 std::vector<EmphasisCriteria> filtering,
                                                 std::vector<EmphasisCriteria> selection, ExtentOf of) {
    // Wraps the shared vector and forwards to the overload above. Awaiting it keeps this frame
    // alive until the result is there.
    co_return co_await reduce_extent(gpu, NumericData(std::move(data)), std::move(filtering),
                                     std::move(selection), of);
}

Task<ForegroundBackground<HistogramCounts>> reduce_histogram_with_known_extent(
    const GpuContext* gpu, NumericData data, std::vector<EmphasisCriteria> filtering,
    std::vector<EmphasisCriteria> selection, std::uint32_t num_bins, float data_min, float data_max) {
    // More bins than the kernel takes are counted on the CPU: the same counts
    // the vector road gets, instead of a failed raster call.
    if (num_bins > kMaxHistogramBins) gpu = nullptr;
    // Must follow the switch to the CPU above, so that a large bin count is held against the CPU's
    // limit and not the kernel's.
    check_num_bins(num_bins, gpu != nullptr);
    if (!gpu) {
        check_criteria_lengths(filtering, selection, data.len());
        co_return cpu_histogram(data, filtering, selection, num_bins, data_min, data_max);
    }
    if (gpu->reductions_on_cpu) {
        check_criteria_lengths(filtering, selection, data.len());
        // As in reduce_extent, the device's limit holds on this road too. It does not hold for
        // calls moved to the CPU by their bin count, which return earlier.
        check_gpu_elements(*gpu, data.len());
        co_return kernel_histogram(data, filtering, selection, num_bins, data_min, data_max);
    }
    // Has to stay alive until the awaited reduction has finished, because its context is used
    // there.
    std::optional<gpu::GpuDevice> lent;
    if (!co_await device_for_reduction(*gpu, lent)) {
        check_criteria_lengths(filtering, selection, data.len());
        check_gpu_elements(*gpu, data.len());
        co_return kernel_histogram(data, filtering, selection, num_bins, data_min, data_max);
    }
    auto [background, foreground] = co_await compute_reduce_fg_bg(
        lent ? lent->context() : *gpu, std::move(data), ReduceMode::histogram(num_bins, data_min, data_max),
        std::move(filtering), std::move(selection));
    // No fold is needed, since the chunks counted into one buffer; the words only have to be read
    // as integers again.
    co_return ForegroundBackground<HistogramCounts>{counts_of(background), counts_of(foreground)};
}

Task<ForegroundBackground<HistogramCounts>> reduce_histogram_with_known_extent(
    const GpuContext* gpu, std::shared_ptr<const std::vector<float>> data, std::vector<EmphasisCriteria> filtering,
    std::vector<EmphasisCriteria> selection, std::uint32_t num_bins, float data_min, float data_max) {
    // Forwards to the NumericData overload, which does the checks and chooses the road.
    co_return co_await reduce_histogram_with_known_extent(gpu, NumericData(std::move(data)),
                                                          std::move(filtering), std::move(selection), num_bins,
                                                          data_min, data_max);
}

}  // namespace zelto::compute
