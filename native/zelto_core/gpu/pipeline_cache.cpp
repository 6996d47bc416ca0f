/*
 * Builds render and compute pipelines on demand and hands out references to kept ones. A request
 * is flattened into a byte string, looked up under the lock, and on a miss built without the lock,
 * checked for device errors and then stored. The entries live in a list ordered by use, with a
 * hash index whose keys are views into the strings of that list, so both must change together.
 * Trimming is a separate step: lookups and builds never remove an entry, which keeps the
 * references handed out valid until then.
 */
#include "zelto_core/gpu/pipeline_cache.hpp"

#include <cstring>
#include <type_traits>
#include <utility>

#include "zelto_core/address_space.hpp"

namespace zelto::gpu {

// ---- the layered target ----------------------------------------------------------

const WGPUBlendState& layer_blend_state() {
    // Alpha takes the factor One because the target holds premultiplied colour. Red (1, 0, 0) with
    // alpha 0.5 over a transparent target gives red 0.5 and alpha 0.5; with SrcAlpha the alpha
    // would come out as 0.25.
    static const WGPUBlendState blend = {
        /*color=*/{WGPUBlendOperation_Add, WGPUBlendFactor_SrcAlpha, WGPUBlendFactor_OneMinusSrcAlpha},
        /*alpha=*/{WGPUBlendOperation_Add, WGPUBlendFactor_One, WGPUBlendFactor_OneMinusSrcAlpha},
    };
    return blend;
}

const WGPUColorTargetState& layer_color_target() {
    static const WGPUColorTargetState target = {
        /*nextInChain=*/nullptr,
        /*format=*/kRasterFormat,
        /*blend=*/&layer_blend_state(),
        /*writeMask=*/WGPUColorWriteMask_All,
    };
    return target;
}

// ---- keys ------------------------------------------------------------------------

namespace {

// The whole description of a pipeline as bytes: every value that reaches the
// implementation, field by field (never the padding of a structure), and
// every text with its length before it.
class Key {
public:
    // The kind comes first, so a render key ('r') can never equal a compute key ('c').
    explicit Key(char kind) { out_.push_back(kind); }

    template <class T>
    Key& value(T v) {
        // Keeps out structures, whose padding is indeterminate, and pointers, whose address says
        // nothing about the content.
        static_assert(std::is_arithmetic_v<T> || std::is_enum_v<T>);
        char bytes[sizeof(T)];
        std::memcpy(bytes, &v, sizeof(T));
        out_.append(bytes, sizeof(T));
        return *this;
    }
    Key& text(std::string_view s) {
        // Without the length, the texts "ab", "c" and "a", "bc" would give the same bytes.
        value(static_cast<std::uint64_t>(s.size()));
        out_.append(s);
        return *this;
    }
    Key& bindings(std::span<const WGPUBindGroupLayoutEntry> entries) {
        // The count marks where the entries end and the next field begins. Entries are written in
        // the order given, so the same bindings in another order make another key.
        value(static_cast<std::uint64_t>(entries.size()));
        for (const auto& e : entries) {
            value(e.binding).value(e.visibility).value(e.bindingArraySize);
            value(e.buffer.type).value(e.buffer.hasDynamicOffset).value(e.buffer.minBindingSize);
            value(e.sampler.type);
            value(e.texture.sampleType).value(e.texture.viewDimension).value(e.texture.multisampled);
            value(e.storageTexture.access).value(e.storageTexture.format).value(e.storageTexture.viewDimension);
        }
        return *this;
    }
    Key& vertex_layout(const WGPUVertexBufferLayout* layout) {
        // A null layout adds just this one byte, which keeps it apart from a layout without
        // attributes.
        value(layout != nullptr);
        if (!layout) return *this;
        value(layout->stepMode).value(layout->arrayStride).value(static_cast<std::uint64_t>(layout->attributeCount));
        for (std::size_t i = 0; i < layout->attributeCount; ++i) {
            const auto& a = layout->attributes[i];
            value(a.format).value(a.offset).value(a.shaderLocation);
        }
        return *this;
    }
    Key& color_target(const WGPUColorTargetState& t) {
        value(t.format).value(t.writeMask).value(t.blend != nullptr);
        if (t.blend) {
            for (const WGPUBlendComponent& c : {t.blend->color, t.blend->alpha})
                value(c.operation).value(c.srcFactor).value(c.dstFactor);
        }
        return *this;
    }

    // Moves the bytes out, so it has to be the last call of a chain.
    std::string take() { return std::move(out_); }

private:
    std::string out_;
};

BindGroupLayout make_bind_group_layout(const GpuContext& ctx, std::span<const WGPUBindGroupLayoutEntry> bindings,
                                       std::string_view label) {
    WGPUBindGroupLayoutDescriptor desc = WGPU_BIND_GROUP_LAYOUT_DESCRIPTOR_INIT;
    desc.label = sv(label);
    desc.entryCount = bindings.size();
    desc.entries = bindings.data();
    return BindGroupLayout(api().DeviceCreateBindGroupLayout(ctx.device, &desc));
}

ShaderModule make_module(const GpuContext& ctx, std::string_view source, std::string_view label) {
    WGPUShaderSourceWGSL wgsl = WGPU_SHADER_SOURCE_WGSL_INIT;
    wgsl.code = sv(source);
    WGPUShaderModuleDescriptor desc = WGPU_SHADER_MODULE_DESCRIPTOR_INIT;
    // The WGSL source travels as a chained structure; both structures are locals and need to live
    // until the create call returns.
    desc.nextInChain = &wgsl.chain;
    desc.label = sv(label);
    return ShaderModule(api().DeviceCreateShaderModule(ctx.device, &desc));
}

PipelineLayout make_pipeline_layout(const GpuContext& ctx, const BindGroupLayout& group, std::string_view label) {
    WGPUBindGroupLayout layouts[1] = {group.get()};
    WGPUPipelineLayoutDescriptor desc = WGPU_PIPELINE_LAYOUT_DESCRIPTOR_INIT;
    desc.label = sv(label);
    desc.bindGroupLayoutCount = 1;
    desc.bindGroupLayouts = layouts;
    return PipelineLayout(api().DeviceCreatePipelineLayout(ctx.device, &desc));
}

}  // namespace

// ---- the cache -------------------------------------------------------------------

const CachedPipeline* PipelineCache::find(const std::string& key) {
    std::lock_guard<std::mutex> lk(mu_);
    auto it = index_.find(key);
    if (it == index_.end()) return nullptr;
    // Splicing relinks the node without moving it, so the iterators in the index and references
    // already handed out stay valid.
    entries_.splice(entries_.begin(), entries_, it->second);
    return &it->second->second;
}

const CachedPipeline& PipelineCache::keep(std::string key, CachedPipeline pipeline) {
    std::lock_guard<std::mutex> lk(mu_);
    // Counts builds, not entries: two threads that build the same pipeline at once add 2 here but
    // leave one entry. The spare one is released with the parameter, after the lock is gone.
    ++created_;
    // Two parts of one call may have made the same pipeline at once: the
    // first kept serves both.
    if (auto it = index_.find(key); it != index_.end()) return it->second->second;
    // The entry goes in first because the index key must view the string stored in the list; the
    // parameter has been moved from by then.
    entries_.emplace_front(std::move(key), std::move(pipeline));
    index_.emplace(entries_.front().first, entries_.begin());
    return entries_.front().second;
}

const CachedPipeline& PipelineCache::render(const GpuContext& ctx, const RenderPipelineDescription& d) {
    // The default is resolved before the key is made, so a null target and an explicit one with
    // equal values share a pipeline.
    const WGPUColorTargetState& target = d.color_target ? *d.color_target : layer_color_target();
    std::string key = Key('r')
                          .text(d.source)
                          .bindings(d.bindings)
                          .text(d.bind_group_layout_label)
                          .text(d.shader_module_label)
                          .text(d.pipeline_layout_label)
                          .text(d.pipeline_label)
                          .value(d.topology)
                          .vertex_layout(d.vertex_layout)
                          .color_target(target)
                          .take();
    // The lock is not held from here until keep(), so a slow build does not block other lookups,
    // and two threads may both miss.
    if (const CachedPipeline* kept = find(key)) return *kept;

    // Owns each object as it is made: when the error check below throws, they are released on the
    // way out.
    CachedPipeline p;
    p.bind_group_layout = make_bind_group_layout(ctx, d.bindings, d.bind_group_layout_label);
    p.module = make_module(ctx, d.source, d.shader_module_label);
    p.pipeline_layout = make_pipeline_layout(ctx, p.bind_group_layout, d.pipeline_layout_label);

    WGPUFragmentState fragment = WGPU_FRAGMENT_STATE_INIT;
    fragment.module = p.module.get();
    fragment.entryPoint = sv("fs_main");
    fragment.targetCount = 1;
    fragment.targets = &target;
    WGPURenderPipelineDescriptor rpd = WGPU_RENDER_PIPELINE_DESCRIPTOR_INIT;
    rpd.label = sv(d.pipeline_label);
    rpd.layout = p.pipeline_layout.get();
    rpd.vertex.module = p.module.get();
    rpd.vertex.entryPoint = sv("vs_main");
    rpd.vertex.bufferCount = d.vertex_layout ? 1 : 0;
    rpd.vertex.buffers = d.vertex_layout;
    rpd.primitive.topology = d.topology;
    // Needed only for indexed strips; the entry point table has Draw but no indexed draw.
    rpd.primitive.stripIndexFormat = WGPUIndexFormat_Undefined;
    rpd.primitive.frontFace = WGPUFrontFace_CCW;
    rpd.primitive.cullMode = WGPUCullMode_None;
    rpd.depthStencil = nullptr;
    rpd.multisample.count = 1;
    rpd.multisample.mask = 0xFFFFFFFFu;
    rpd.multisample.alphaToCoverageEnabled = false;
    rpd.fragment = &fragment;
    {
        // The block ends the claim as soon as the create call returns, before errors are checked.
        const rt::AddressSpaceClaim room = rt::claim_driver_room(rt::kDriverWorkRoom, "building a GPU pipeline");
        p.render.reset(api().DeviceCreateRenderPipeline(ctx.device, &rpd));
    }
    ctx.check_errors();
    return keep(std::move(key), std::move(p));
}

const CachedPipeline& PipelineCache::compute(const GpuContext& ctx, const ComputePipelineDescription& d) {
    // The entry point is part of the key, so one source with two entry points gives two entries,
    // each with its own module.
    std::string key =
        Key('c').text(d.source).bindings(d.bindings).text(d.shader_module_label).text(d.entry_point).take();
    if (const CachedPipeline* kept = find(key)) return *kept;

    CachedPipeline p;
    p.module = make_module(ctx, d.source, d.shader_module_label);
    // Shader errors surface here, before a layout or pipeline is built on the module.
    ctx.check_errors();
    p.bind_group_layout = make_bind_group_layout(ctx, d.bindings, {});
    p.pipeline_layout = make_pipeline_layout(ctx, p.bind_group_layout, {});
    WGPUComputePipelineDescriptor desc = WGPU_COMPUTE_PIPELINE_DESCRIPTOR_INIT;
    desc.layout = p.pipeline_layout.get();
    desc.compute.module = p.module.get();
    desc.compute.entryPoint = sv(d.entry_point);
    {
        const rt::AddressSpaceClaim room = rt::claim_driver_room(rt::kDriverWorkRoom, "building a GPU pipeline");
        p.compute.reset(api().DeviceCreateComputePipeline(ctx.device, &desc));
    }
    ctx.check_errors();
    return keep(std::move(key), std::move(p));
}

void PipelineCache::trim() {
    // Declared outside the locked block so that it outlives the lock.
    std::list<Entry> dropped;
    {
        std::lock_guard<std::mutex> lk(mu_);
        while (entries_.size() > capacity_) {
            // The index goes first, while the string its key views is still in place. With a
            // capacity of 64 and 66 entries, the loop drops the two least recently used.
            index_.erase(entries_.back().first);
            dropped.splice(dropped.begin(), entries_, std::prev(entries_.end()));
        }
    }
    // The handles are released outside the lock.
}

std::size_t PipelineCache::size() const {
    std::lock_guard<std::mutex> lk(mu_);
    return entries_.size();
}

std::size_t PipelineCache::created() const {
    // Trimming never lowers this count, so an unchanged value across a call means nothing was
    // built and kept.
    std::lock_guard<std::mutex> lk(mu_);
    return created_;
}

}  // namespace zelto::gpu
