/*
 * Lays a list of texts out as glyphs, draws them on the GPU or writes them as SVG text, and finds
 * the anchor nearest to a pointer. prepare() chooses a font face, builds the glyph instances and
 * their atlas or takes them from the memo cache, and leaves them in internal_data_. draw_gpu()
 * throws when that step has not run; the SVG road runs without it, but then cannot tell that the
 * default face replaced the requested family. The constructor checks the column lengths once, and
 * the later loops index by text number on the strength of that. placement_ is shared by drawing,
 * SVG and picking, so that the three agree on where an anchor lands.
 */
#include "zelto_core/layers/text_layer.hpp"

#include "zelto_core/layers/layer_common.hpp"
#include "zelto_core/layers/far_geometry.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <span>
#include <string_view>
#include <utility>

#include "zelto_core/async.hpp"
#include "zelto_core/cache.hpp"
#include "zelto_core/color_mode.hpp"
#include "zelto_core/emphasis_mode.hpp"
#include "zelto_core/gpu/context.hpp"
#include "zelto_core/gpu/handles.hpp"
#include "zelto_core/host.hpp"
#include "zelto_core/picking_geometry.hpp"
#include "zelto_core/positioning.hpp"
#include "zelto_core/registry.hpp"
#include "zelto_core/shader_builder.hpp"
#include "zelto_core/shader_modules.hpp"
#include "zelto_core/text/format.hpp"
#include "zelto_core/two/svg.hpp"

namespace zelto::layers {

// The list behind a default-constructed SharedTexts and one built from a null pointer. With it
// each constructor leaves texts_ pointing at a list, so get(), size() and operator[] dereference
// without a test. The static is initialised once even when several threads make the first call
// together.
std::shared_ptr<const std::vector<std::string>> SharedTexts::empty() {
    // Never destroyed: a call may outlive the process's exit handlers.
    static const auto& texts = *new const std::shared_ptr<const std::vector<std::string>>(
        std::make_shared<const std::vector<std::string>>());
    return texts;
}

namespace {

// The fallback for background_fill_color in both svg_group() and record_draw(); one constant keeps
// the grey of unselected texts the same in SVG and on the GPU.
constexpr std::array<std::uint8_t, 3> kDefaultBackground = {200, 200, 200};

// The glyph instances with each anchor (the first two floats, the f32
// values of the text's position) less `origin`, computed in f64.
std::vector<float> relative_anchors(const std::vector<float>& instances, const far_geometry::Point2& origin) {
    std::vector<float> out(instances);
    // Steps from record to record and touches only the anchor; the other floats of a glyph stay as
    // copied. An empty list, or a tail shorter than one record, is left alone.
    for (std::size_t k = 0; k + kGlyphInstanceFloats <= out.size(); k += kGlyphInstanceFloats) {
        // The difference is taken before rounding to f32. An anchor of 16777216 less an origin of
        // 16777215.5 gives 0.5; with the origin rounded to f32 first it would be 16777216 and the
        // difference 0.
        out[k] = json::to_f32(static_cast<double>(out[k]) - origin[0]);
        out[k + 1] = json::to_f32(static_cast<double>(out[k + 1]) - origin[1]);
    }
    return out;
}

// ---- font loading --------------------------------------------------------------

// What the build of the prepared data reads from the layer.
struct GlyphInputs {
    // Copying this struct shares the strings, so handing it to a coroutine does not duplicate the
    // text list.
    SharedTexts texts;
    NumericData position_x;
    NumericData position_y;
    float text_size = 12.0f;
    TextAlignMode align = TextAlignMode::Start;
    TextBaselineMode baseline = TextBaselineMode::Alphabetic;
};

// The one way to the glyph build for embedded, stored and default faces: the three differ only in
// the face bytes and in the key the parsed face is cached under.
CachedInternalTextLayerData build_with(std::span<const std::uint8_t> face, const std::string& font_key,
                                       const GlyphInputs& in) {
    return build_internal_text_layer_data(face, font_key, in.texts.get(), in.position_x, in.position_y, in.text_size,
                                          in.align, in.baseline);
}

// The arguments of the load, held by value so that the coroutine's frame keeps no reference to the
// layer's parameters while it is suspended.
struct CustomFontInputs {
    std::string family;
    FontWeight weight = FontWeight::Normal;
    FontStyle style = FontStyle::Normal;
    std::string font_key;
    std::chrono::milliseconds time_limit{0};
    host::CallContextPtr host;
    GlyphInputs glyphs;
};

// The prepared data in the layer's own family: an embedded face, else the
// face file of the fonts store.  Absent only while the store reports the file
// as not ready.  A file the store does not have, or whose read runs out of
// time, gives the default face.
Task<std::optional<CachedInternalTextLayerData>> load_custom_font_text_data(CustomFontInputs in) {
    // An embedded face wins over the store: the host is not asked, no time limit applies, and a
    // stored file of the same family, weight and style is not read.
    if (auto face = fonts::embedded_face(in.family, in.weight, in.style)) {
        co_return build_with(*face, in.font_key, in.glyphs);
    }
    const std::string store(fonts::kStoreName);
    const std::string key = fonts::store_key(in.family, in.weight, in.style);
    // Without a host there is no fonts store: the default face.
    const std::shared_ptr<host::FontSource> source = host::font_source();
    // The readiness answer and the read share the time limit: an answer
    // still to come when it passes counts as a read that ran out of time.
    const auto deadline = std::chrono::steady_clock::now() + in.time_limit;
    // Holds until an answer arrives, so that a missing host and a status query that ran out of
    // time both skip the read below and end at the default face.
    host::KeyStatus status = host::KeyStatus::Unavailable;
    if (source) {
        Task<host::KeyStatus> asked = source->status(in.host, store, key);
        Task<std::optional<host::KeyStatus>> limited = rt::with_timeout(std::move(asked), in.time_limit);
        const std::optional<host::KeyStatus> answer = co_await std::move(limited);
        if (answer) status = *answer;
    }
    // Pending is the one status without data. The empty result makes prepare() report Incomplete,
    // whereas an unavailable file counts as settled and gets the default face here.
    if (status == host::KeyStatus::Pending) co_return std::nullopt;

    SharedBytes bytes;
    if (status == host::KeyStatus::Ready) {
        // What the status query left of the limit: of 200 ms with 150 ms spent, the read gets 50.
        // The clamp turns a deadline that has already passed into 0 instead of a negative wait.
        const auto left = std::max(std::chrono::duration_cast<std::chrono::milliseconds>(
                                       deadline - std::chrono::steady_clock::now()),
                                   std::chrono::milliseconds(0));
        Task<std::optional<SharedBytes>> read = source->read(in.host, store, key);
        // Two optionals are nested: the outer one is empty when the time ran out, the inner one
        // when the store gave no file. bytes is set only when both are filled, so either case
        // falls through to the default face.
        Task<std::optional<std::optional<SharedBytes>>> limited = rt::with_timeout(std::move(read), left);
        std::optional<std::optional<SharedBytes>> got = co_await std::move(limited);
        if (got && *got) bytes = **got;
    }
    if (!bytes) {
        // The stand-in face is cached under its own key, so that a later
        // successful read of the family on this thread parses the real face.
        co_return build_with(fonts::default_face(), std::string(fonts::kDefaultFontKey), in.glyphs);
    }
    co_return build_with(std::span<const std::uint8_t>(bytes->data(), bytes->size()), in.font_key, in.glyphs);
}

}  // namespace

// ---- construction ----------------------------------------------------------------

TextLayer::TextLayer(ViewParams view, TextLayerParams params)
    : view_(std::move(view)),
      params_(std::move(params)),
      placement_(view_, params_.bounds, params_.data_unit_mode_x, params_.data_unit_mode_y, params_.model_matrix) {
    // From here on params_ has to be read, since params was moved from in the initialiser list.
    // placement_ is built from view_ and params_, so it must stay declared after both in the
    // class.
    const TextLayerParams& p = params_;
    // A text size in data units needs both axes in data units: x in Data with y in Pixels is
    // already refused.
    if (p.text_size_unit_mode == UnitsMode::Data &&
        (p.data_unit_mode_x != UnitsMode::Data || p.data_unit_mode_y != UnitsMode::Data))
        throw Error("text_size_unit_mode cannot be 'data' when data_unit_mode is 'pixels' or 'normalized'");
    // text_vec sets the count that the other columns must match. pick() counts by position_x and
    // then indexes text_vec, and svg_group() does the reverse, so both depend on these checks.
    const std::size_t n = p.text_vec.size();
    validate_per_element_lens(n, p.fill_color, p.selection_criteria, p.filtering_criteria);
    check_column_len("position_x", p.position_x, "text_vec", n);
    check_column_len("position_y", p.position_y, "text_vec", n);
}

// An Error from the constructor passes through to the caller, so no layer comes into being with
// mismatched columns. The layer takes its own copy of view, which need not outlive this call.
LayerBox make_text_layer(Json params, const ViewParams& view) {
    TextLayerParams p = json::read<TextLayerParams>(params);
    return std::make_unique<TextLayer>(view, std::move(p));
}

namespace {
// Being at namespace scope, this ties the name to the factory during static initialisation; the
// linker has to keep this object file for the layer to be found by name.
const RegisterLayer kTextRegistration{"TextLayer", &make_text_layer};
}  // namespace

// ---- preparation -------------------------------------------------------------------

cache::MemoKey TextLayer::memo_key_prefix() const {
    // The key has to hold everything the glyph build reads, which is each field of GlyphInputs; an
    // input added there but not here would bring back stale glyphs. Colour, rotation, matrices and
    // emphasis stay out because record_draw() applies them at draw time, so changing them reuses
    // the cached glyphs.
    const TextLayerParams& p = params_;
    // All texts go into a single key element, "[]" for an empty list, so the prefix has seven
    // elements however many texts there are.
    std::string texts = "[";
    for (std::size_t i = 0; i < p.text_vec.size(); ++i) {
        if (i > 0) texts += ", ";
        texts += text::debug_str(p.text_vec[i]);
    }
    texts += "]";
    return {
        p.layer_id,
        std::move(texts),
        p.position_x.key_text(),
        p.position_y.key_text(),
        text::display(p.text_size),
        std::string(text_align_mode_name(p.text_align_mode)),
        std::string(text_baseline_mode_name(p.text_baseline_mode)),
    };
}

// Sets internal_data_ on each road that returns: the family's data from the memo, the family's
// data just loaded, or the default face's data. Incomplete therefore still means drawable; it says
// only that the family's face was pending and another call may do better. The context goes unused,
// as the layout is CPU work and serves the SVG road too.
Task<PrepareResult> TextLayer::prepare(const gpu::GpuContext*) {
    using Data = CachedInternalTextLayerData;
    const TextLayerParams& p = params_;
    const bool use_cache = view_.cache_enabled;
    GlyphInputs glyphs{p.text_vec, p.position_x, p.position_y, p.text_size, p.text_align_mode,
                       p.text_baseline_mode};
    PrepareResult status = PrepareResult::Complete;

    if (p.font_family) {
        const std::string font_key = fonts::font_key(*p.font_family, p.font_weight, p.font_style);
        cache::MemoKey head = memo_key_prefix();
        head.push_back(font_key);
        // Faces registered again under the fonts store's name are new faces.
        const cache::MemoKey key =
            cache::store_memo_key(std::move(head), view_.store_id(std::string(fonts::kStoreName)));
        if (use_cache) {
            // A hit returns before the host is asked, so it costs no wait.
            if (auto hit = cache::memo().find<Data>(key)) {
                internal_data_ = std::move(hit);
                co_return PrepareResult::Complete;
            }
        }
        CustomFontInputs in;
        in.family = *p.font_family;
        in.weight = p.font_weight;
        in.style = p.font_style;
        in.font_key = font_key;
        in.time_limit = view_.load_time_limit();
        in.host = view_.host;
        // Copied rather than moved: if the face is still pending, the default build further down
        // needs the same inputs.
        in.glyphs = glyphs;
        Task<std::optional<Data>> load = load_custom_font_text_data(std::move(in));
        std::optional<Data> loaded = co_await std::move(load);
        // Also filled when the default face stood in for a missing or late file. svg_group() reads
        // the default_face flag of the data to name the face that was really used.
        if (loaded) {
            auto value = std::make_shared<const Data>(std::move(*loaded));
            // Stored under the family's key only here. A pending face leaves no entry under it, so
            // the next call asks the store again instead of finding the default face.
            if (use_cache) cache::memo().insert<Data>(key, value);
            internal_data_ = std::move(value);
            co_return PrepareResult::Complete;
        }
        // Not ready yet: drawn in the default face this time.
        status = PrepareResult::Incomplete;
    }

    // This key carries no store id, because the default face does not come from the fonts store. A
    // layer without a family and one still waiting for its own share the entry when the other
    // elements agree.
    cache::MemoKey key = memo_key_prefix();
    key.emplace_back(fonts::kDefaultFontKey);
    std::shared_ptr<const Data> data;
    // With the cache off data stays null, so the glyphs are built on each call and nothing is
    // inserted.
    if (use_cache) data = cache::memo().find<Data>(key);
    if (!data) {
        data = std::make_shared<const Data>(
            build_with(fonts::default_face(), std::string(fonts::kDefaultFontKey), glyphs));
        if (use_cache) cache::memo().insert<Data>(key, data);
    }
    internal_data_ = std::move(data);
    co_return status;
}

// ---- SVG -------------------------------------------------------------------------------

two::TwoElement TextLayer::svg_group() const {
    const TextLayerParams& p = params_;
    const LayerRect& rect = placement_.area();
    const LayerPlacement& placement = placement_.pixels();
    // Taken once for the whole column, so that each text is coloured against the same domain.
    const auto domain = color_mode::cpu_domain(p.fill_color);

    two::TwoGroup group;
    group.translate = std::pair<double, double>(rect.left, rect.top);
    // The clip starts at 0, 0 because the group is already translated to the rectangle's corner;
    // the children's coordinates are relative to that corner as well.
    group.clip_rect = two::TwoClipRect{0.0, 0.0, rect.width, rect.height};
    group.id = p.layer_id;

    // The SVG names the face the raster draws, so that a viewer draws the
    // same: without a family, or when the family's face could not be had (not
    // in the fonts store, not read in time, not ready yet: "courier" in lower
    // case, which CSS would take for Courier, is such a family), the default
    // face, Helvetica upright of normal weight; the symbol faces, which have
    // one weight and style, with the characters their glyphs show.
    const bool default_face = !p.font_family || (internal_data_ && internal_data_->default_face);
    const std::string family_name = default_face ? std::string("Helvetica") : *p.font_family;
    // Only the presence of a result counts here, not its content. The loop below dereferences the
    // result for each text on the strength of this flag, so presence has to depend on the family
    // alone.
    const bool symbol_face = !default_face && fonts::symbol_face_text(family_name, "").has_value();
    const bool own_weight_and_style = !default_face && !symbol_face;
    const std::string family = fonts::css_font_family(family_name);
    // A bold request is passed on only when the family's own face is drawn. With Bold asked for
    // and the default face standing in, this gives "normal", as the raster shows no bold glyphs
    // either.
    const char* weight = own_weight_and_style && p.font_weight == FontWeight::Bold ? "bold" : "normal";
    const char* style = !own_weight_and_style                 ? "normal"
                        : p.font_style == FontStyle::Italic    ? "italic"
                        : p.font_style == FontStyle::Oblique ? "oblique"
                                                             : "normal";
    two::TwoTextAnchor anchor = two::TwoTextAnchor::Start;
    if (p.text_align_mode == TextAlignMode::Middle) anchor = two::TwoTextAnchor::Middle;
    else if (p.text_align_mode == TextAlignMode::End) anchor = two::TwoTextAnchor::End;
    two::TwoTextBaseline baseline = two::TwoTextBaseline::Alphabetic;
    switch (p.text_baseline_mode) {
        case TextBaselineMode::Top: baseline = two::TwoTextBaseline::Top; break;
        case TextBaselineMode::Middle: baseline = two::TwoTextBaseline::Middle; break;
        case TextBaselineMode::Bottom: baseline = two::TwoTextBaseline::Bottom; break;
        case TextBaselineMode::Alphabetic: baseline = two::TwoTextBaseline::Alphabetic; break;
    }

    const std::size_t n = p.text_vec.size();
    for (std::size_t i = 0; i < n; ++i) {
        // The two kinds of criteria act differently: a text that fails the filter gets no element,
        // while one outside the selection stays and can only change colour.
        if (!emphasis_mode::cpu_is_included(p.filtering_criteria, i)) continue;
        const bool selected = emphasis_mode::cpu_is_included(p.selection_criteria, i);
        const auto [px, py] = placement.position(p.position_x.get_f32(i), p.position_y.get_f32(i));
        // A text far beyond the view is not written (nor drawn by the
        // raster): a turn keeps the text within its reach around its anchor.
        const double reach = text_reach(p.text_vec[i].size(), p.text_size);
        if (!far_geometry::svg_mark_near(rect, px, double(rect.height) - py, reach)) continue;
        // The text's own colour is wrapped in a lambda so that it need not be computed where the
        // background colour applies.
        const auto color = emphasis_mode::style_value(
            !selected, p.enable_background_fill_color, p.background_fill_color, kDefaultBackground, [&] {
                const Rgb c = color_mode::cpu_fill_color(p.fill_color, i, domain.first, domain.second);
                return std::array<std::uint8_t, 3>{c.r, c.g, c.b};
            });
        const two::TwoColor fill = two::TwoColor::rgb(color[0], color[1], color[2]);
        two::TwoText t;
        t.rotation = static_cast<double>(p.text_rotation.value_or(0.0f));
        t.text = symbol_face ? *fonts::symbol_face_text(family_name, p.text_vec[i]) : p.text_vec[i];
        t.font_family = family;
        t.font_weight = weight;
        t.font_style = style;
        t.x = px;
        // Placement counts y upwards from the bottom edge and SVG counts downwards from the top:
        // in a rectangle 100 high, py = 30 is written as y = 70. The nearness test above flips y
        // in the same way.
        t.y = rect.height - py;
        t.font_size = p.text_size;
        t.opacity = 1.0;
        t.fill = fill;
        t.anchor = anchor;
        t.baseline = baseline;
        group.children.emplace_back(std::move(t));
    }
    return two::TwoElement(std::move(group));
}

Task<void> TextLayer::draw_svg(two::svg::SvgContext& svg) {
    // A rectangle that does not show leaves the SVG untouched, without even an empty group.
    if (!svg_shows(placement_.area(), view_)) co_return;
    std::vector<two::TwoElement> elements;
    elements.push_back(svg_group());
    two::svg::update_svg(svg, elements);
    co_return;
}

// ---- picking ---------------------------------------------------------------------------

std::optional<LayerPickingResult> TextLayer::pick(float screen_x, float screen_y,
                                                  const std::optional<DataCoord>& data_coord) {
    // Picks by distance to the anchors, not by the glyphs' outlines, and this loop sets no limit
    // on the distance: the nearest text that passes the filter wins, however far it is.
    const TextLayerParams& p = params_;
    // Distances are compared in data units, so a layer with either axis in another unit cannot be
    // picked.
    if (p.data_unit_mode_x != UnitsMode::Data || p.data_unit_mode_y != UnitsMode::Data) return std::nullopt;
    const std::size_t n = p.position_x.len();
    if (n == 0) return std::nullopt;
    const auto q = placement_.pick(screen_x, screen_y, data_coord);
    if (!q) return std::nullopt;
    // qx and qy are in the space of the position columns: the loop compares them with the raw
    // column values and does not move the anchors to the screen.
    const auto [qx, qy] = *q;

    double best = std::numeric_limits<double>::infinity();
    std::optional<std::size_t> best_i;
    for (std::size_t i = 0; i < n; ++i) {
        if (!emphasis_mode::cpu_is_included(p.filtering_criteria, i)) continue;
        const double d = picking_geometry::dist_sq_to_point(p.position_x.get_f32(i), p.position_y.get_f32(i), qx, qy);
        // The comparison is strict, so a tie keeps the earlier text: with texts 2 and 5 both at a
        // squared distance of 4, index 2 is returned. A NaN distance compares false and is never
        // chosen.
        if (best > d) {
            best = d;
            best_i = i;
        }
    }
    // Empty when the filter drops every text or no distance is finite.
    if (!best_i) return std::nullopt;
    LayerPickingResult r;
    r.layer_id = p.layer_id;
    r.info.emplace("index", std::to_string(*best_i));
    r.info.emplace("text", p.text_vec[*best_i]);
    return r;
}

// ---- GPU ---------------------------------------------------------------------------------

void TextLayer::record_draw(const gpu::GpuContext& ctx, WGPURenderPassEncoder pass) const {
    if (!internal_data_) throw Error("Internal data was not prepared. Call prepare() first.");
    const CachedInternalTextLayerData& data = *internal_data_;
    const std::size_t glyphs = data.glyph_count();
    // An empty list ends here, before any GPU object is made, which keeps an empty atlas or buffer
    // from reaching the device.
    if (glyphs == 0) return;

    const TextLayerParams& p = params_;
    const LayerRect& rect = placement_.area();
    const WGPULimits limits = ctx.limits();
    const std::uint32_t max_dim = limits.maxTextureDimension2D;
    // A layer rectangle that leaves nothing on the target draws nothing; the
    // device never sees a viewport it would refuse.
    const auto area = draw_area(rect, view_.width, view_.height, max_dim);
    if (!area) return;
    // Data beyond the device's limits fails the call before it reaches the GPU.
    if (data.atlas_width > max_dim || data.atlas_height > max_dim)
        throw Error("Text Atlas of " + std::to_string(data.atlas_width) + "x" + std::to_string(data.atlas_height) +
                    " texels exceeds the maximum texture size (" + std::to_string(max_dim) + "x" +
                    std::to_string(max_dim) + ")");
    const std::uint64_t instance_bytes = static_cast<std::uint64_t>(data.instances.size()) * sizeof(float);
    // The first test guards the cast of the glyph count to 32 bits in the draw description below;
    // the second compares the byte size, computed in 64 bits, with the device's limit.
    if (glyphs > 0xFFFFFFFFu || instance_bytes > limits.maxBufferSize)
        throw Error("Text Instances of " + std::to_string(glyphs) + " glyphs exceed the maximum buffer size (" +
                    std::to_string(limits.maxBufferSize) + " bytes)");

    const auto& api = gpu::api();
    WGPUDevice device = ctx.device;
    WGPUQueue queue = ctx.queue;

    // The atlas.
    WGPUTextureDescriptor td = WGPU_TEXTURE_DESCRIPTOR_INIT;
    td.label = gpu::sv("Text Atlas");
    td.usage = WGPUTextureUsage_CopyDst | WGPUTextureUsage_TextureBinding;
    td.dimension = WGPUTextureDimension_2D;
    td.size = WGPUExtent3D{data.atlas_width, data.atlas_height, 1};
    td.format = WGPUTextureFormat_R8Unorm;
    td.mipLevelCount = 1;
    td.sampleCount = 1;
    gpu::Texture atlas(api.DeviceCreateTexture(device, &td));
    if (!atlas) throw Error("Failed to create the texture Text Atlas");
    {
        WGPUTexelCopyTextureInfo dst = WGPU_TEXEL_COPY_TEXTURE_INFO_INIT;
        dst.texture = atlas.get();
        dst.mipLevel = 0;
        dst.origin = WGPUOrigin3D{0, 0, 0};
        dst.aspect = WGPUTextureAspect_All;
        WGPUTexelCopyBufferLayout src = WGPU_TEXEL_COPY_BUFFER_LAYOUT_INIT;
        src.offset = 0;
        // An R8 texel is one byte, so the row length in bytes equals the width and the rows are
        // tightly packed. A queue write is free of the 256-byte row alignment that copies from a
        // buffer need.
        src.bytesPerRow = data.atlas_width;
        src.rowsPerImage = data.atlas_height;
        const WGPUExtent3D extent{data.atlas_width, data.atlas_height, 1};
        // A queue write takes effect before command buffers submitted after it, so the atlas is
        // filled by the time the pass being recorded runs.
        api.QueueWriteTexture(queue, &dst, data.atlas.data(), data.atlas.size(), &src, &extent);
    }
    gpu::TextureView atlas_view(api.TextureCreateView(atlas.get(), nullptr));

    WGPUSamplerDescriptor sd = WGPU_SAMPLER_DESCRIPTOR_INIT;
    sd.label = gpu::sv("Text Sampler");
    // Clamping stops linear filtering at the atlas border from blending in texels of the opposite
    // edge.
    sd.addressModeU = WGPUAddressMode_ClampToEdge;
    sd.addressModeV = WGPUAddressMode_ClampToEdge;
    sd.addressModeW = WGPUAddressMode_ClampToEdge;
    sd.magFilter = WGPUFilterMode_Linear;
    sd.minFilter = WGPUFilterMode_Linear;
    sd.mipmapFilter = WGPUMipmapFilterMode_Nearest;
    sd.lodMinClamp = 0.0f;
    sd.lodMaxClamp = 32.0f;
    sd.compare = WGPUCompareFunction_Undefined;
    sd.maxAnisotropy = 1;
    gpu::Sampler sampler(api.DeviceCreateSampler(device, &sd));

    // Anchors relative to the view where the camera needs it: a copy of the
    // cached instances (which keep the given anchors, whatever the view)
    // with each anchor less the view's origin, in f64, then f32.
    const far_geometry::GpuPlacement& placed = placement_.gpu();
    // Declared outside the condition because instance_data may point into it until the upload. The
    // copy has as many floats as the cached list, so instance_bytes holds for both.
    std::vector<float> relative;
    if (placed.origin) relative = relative_anchors(data.instances, *placed.origin);
    const float* instance_data = placed.origin ? relative.data() : data.instances.data();

    // Instances; the uniforms, the atlas and its sampler, then the attribute
    // modules (colour, filtering, selection) at consecutive bindings.
    const gpu::Buffer instances =
        upload_buffer(ctx, "Text Instances", WGPUBufferUsage_Vertex, instance_data, instance_bytes);
    constexpr WGPUShaderStage kFragment = WGPUShaderStage_Fragment;
    Bindings b;
    // The order of the calls on b decides the binding numbers, which have to match those in
    // text_layer.wgsl; a binding inserted in between shifts all that follow.
    const gpu::Buffer uniforms =
        uniform_block(ctx, b, "Text Uniforms", kTextLayerUniformsSize, WGPUShaderStage_Vertex | kFragment);
    // Linear filtering needs the filterable Float sample type here and the Filtering type for the
    // sampler; WebGPU refuses the pairing otherwise.
    b.texture(atlas_view.get(), WGPUTextureSampleType_Float, kFragment);
    b.sampler(sampler.get(), WGPUSamplerBindingType_Filtering, kFragment);
    // b.next() is read before the colour textures are added, as the module's WGSL must name the
    // same bindings that the textures then take.
    const PreparedColorMode fill = color_mode::prepare_color_mode(device, queue, p.fill_color, b.next());
    b.textures(fill.textures, kFragment);
    const PreparedEmphasis emphasis =
        PreparedEmphasis::prepare(device, queue, p.filtering_criteria, p.selection_criteria, b, kFragment);

    const auto background = p.background_fill_color.value_or(kDefaultBackground);
    // Zeroed first, so the gaps between fields hold defined bytes: the alignment mode ends at 104,
    // for instance, and model_matrix starts at 112.
    std::array<std::uint8_t, kTextLayerUniformsSize> bytes{};
    UniformWriter<kTextLayerUniforms> u(bytes);
    u.vec2("layer_size", rect.width, rect.height);
    // The matrices and the origin of placed belong together: where an origin is given, they expect
    // anchors from which it has been subtracted. Mixing them with the cached instances would shift
    // the texts.
    u.mat4("camera_view", placed.camera);
    // The enumerators' numeric values reach the shader unchanged, so renumbering an enum changes
    // which branch the shader takes.
    u.u32("data_unit_mode_x", static_cast<std::uint32_t>(p.data_unit_mode_x));
    u.u32("data_unit_mode_y", static_cast<std::uint32_t>(p.data_unit_mode_y));
    u.f32("text_size", p.text_size);
    u.u32("text_size_unit_mode", static_cast<std::uint32_t>(p.text_size_unit_mode));
    u.u32("aspect_ratio_mode", static_cast<std::uint32_t>(view_.aspect_ratio_mode));
    u.u32("aspect_ratio_alignment_mode", static_cast<std::uint32_t>(view_.aspect_ratio_alignment_mode));
    u.mat4("model_matrix", placed.model);
    u.f32("text_rotation", p.text_rotation.value_or(0.0f));
    u.u32("fill_color_mode", fill.shader_mode);
    u.vec4("fill_color", fill.color);
    u.u32("fill_color_reverse", fill.reverse);
    u.vec2("fill_color_domain", fill.domain[0], fill.domain[1]);
    // Bytes are scaled to the range 0 to 1, so the default 200 becomes about 0.784; alpha is fixed
    // at 1.
    u.vec4("background_fill_color", {background[0] / 255.0f, background[1] / 255.0f, background[2] / 255.0f, 1.0f});
    // Sent as a u32 because WGSL does not allow bool in a uniform buffer.
    u.u32("enable_background_fill_color", p.enable_background_fill_color ? 1u : 0u);

    write_buffer(ctx, uniforms, bytes.data(), kTextLayerUniformsSize);

    // The source depends on the colour mode and the criteria, whose WGSL is spliced in, so it can
    // be assembled only after both have been prepared.
    const std::string source = layer_shader("text_layer.wgsl")
                                   .define("rotate_z", shader_modules::embedded_template("text_rotate_z.wgsl"))
                                   .define("color_module", fill.wgsl)
                                   .define("filtering_module", emphasis.filtering.wgsl)
                                   .define("selection_module", emphasis.selection.wgsl)
                                   .into_string();

    // One instance per glyph.
    VertexInput glyph_input;
    // The offsets follow the float order of a glyph instance: two floats for the anchor at byte 0,
    // four at 8, four at 24 and one at 40, ending at byte 44. A change to the instance record has
    // to be made here and in the shader's locations as well.
    WGPUVertexAttribute attributes[4] = {
        WGPU_VERTEX_ATTRIBUTE_INIT, WGPU_VERTEX_ATTRIBUTE_INIT, WGPU_VERTEX_ATTRIBUTE_INIT, WGPU_VERTEX_ATTRIBUTE_INIT};
    attributes[0].format = WGPUVertexFormat_Float32x2;
    attributes[0].offset = 0;
    attributes[0].shaderLocation = 0;
    attributes[1].format = WGPUVertexFormat_Float32x4;
    attributes[1].offset = 8;
    attributes[1].shaderLocation = 1;
    attributes[2].format = WGPUVertexFormat_Float32x4;
    attributes[2].offset = 24;
    attributes[2].shaderLocation = 2;
    attributes[3].format = WGPUVertexFormat_Float32;
    attributes[3].offset = 40;
    attributes[3].shaderLocation = 3;
    glyph_input.layout.arrayStride = kGlyphInstanceFloats * sizeof(float);
    // The attributes advance once per instance; stepping per vertex would give the corners of one
    // glyph the data of different glyphs.
    glyph_input.layout.stepMode = WGPUVertexStepMode_Instance;
    glyph_input.layout.attributeCount = 4;
    // The layout only points at the local array, so the array must stay in scope until
    // draw_layer() has used it.
    glyph_input.layout.attributes = attributes;
    glyph_input.buffer = instances.get();
    glyph_input.size = instance_bytes;

    DrawDescription d{source, {"Text BGL", "Text BG", "text_layer.wgsl", "Render Pipeline Layout", "Text Pipeline"}};
    d.vertex_input = &glyph_input;
    d.instances = static_cast<std::uint32_t>(glyphs);
    // Draws into the area that draw_area() returned, while layer_size in the uniforms keeps the
    // full layer rectangle.
    draw_layer(ctx, pass, *area, b, d);
}

// Nothing is awaited here: the draw is recorded in one go, and an Error from record_draw() leaves
// through the task.
Task<void> TextLayer::draw_gpu(const gpu::GpuContext& gpu, WGPURenderPassEncoder pass) {
    record_draw(gpu, pass);
    co_return;
}

}  // namespace zelto::layers
