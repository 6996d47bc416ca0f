/*
 * Turns a typed numeric list into single values, text and GPU texels. The element readers work
 * through visit, which hands a span of the list's own element type to a generic lambda, so one
 * body serves the ten dtypes. For an upload, create_data_texture takes the shape from
 * data_texture_layout and the texel kind from texture_format, narrows 64-bit elements to 32 bits,
 * then writes the full rows and the partial row separately. format_of, bytes_per_texel and that
 * narrowing must agree, or the row strides no longer fit the bytes.
 */
#include "zelto_core/numeric_data.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "zelto_core/gpu/wgpu_api.hpp"
#include "zelto_core/log.hpp"
#include "zelto_core/text/format.hpp"

namespace zelto {

// The same spellings serve as the JSON tags in json_union and as the prefix of key_text, so a
// change here also changes the memo keys.
std::string_view dtype_name(Dtype d) {
    switch (d) {
        case Dtype::Uint8: return "Uint8";
        case Dtype::Uint16: return "Uint16";
        case Dtype::Uint32: return "Uint32";
        case Dtype::Uint64: return "Uint64";
        case Dtype::Int8: return "Int8";
        case Dtype::Int16: return "Int16";
        case Dtype::Int32: return "Int32";
        case Dtype::Int64: return "Int64";
        case Dtype::Float32: return "Float32";
        case Dtype::Float64: break;
    }
    return "Float64";
}

// Without a default label, compilers that check switches over enums can report a new enumerator;
// R32Float leaves the switch and shares the final return.
WGPUTextureFormat wgpu_texture_format(DataTextureFormat f) {
    switch (f) {
        case DataTextureFormat::R8Uint: return WGPUTextureFormat_R8Uint;
        case DataTextureFormat::R16Uint: return WGPUTextureFormat_R16Uint;
        case DataTextureFormat::R32Uint: return WGPUTextureFormat_R32Uint;
        case DataTextureFormat::R8Sint: return WGPUTextureFormat_R8Sint;
        case DataTextureFormat::R16Sint: return WGPUTextureFormat_R16Sint;
        case DataTextureFormat::R32Sint: return WGPUTextureFormat_R32Sint;
        case DataTextureFormat::R32Float: break;
    }
    return WGPUTextureFormat_R32Float;
}

// Must equal the size of one element as uploaded, since strides and byte offsets are multiplied
// from it. The default covers the three 32-bit formats, and would also give 4 for a format added
// later.
std::uint32_t bytes_per_texel(DataTextureFormat f) {
    switch (f) {
        case DataTextureFormat::R8Uint:
        case DataTextureFormat::R8Sint: return 1;
        case DataTextureFormat::R16Uint:
        case DataTextureFormat::R16Sint: return 2;
        default: return 4;
    }
}

WGPUTextureSampleType texture_sample_type(DataTextureFormat f) {
    switch (f) {
        case DataTextureFormat::R8Uint:
        case DataTextureFormat::R16Uint:
        case DataTextureFormat::R32Uint: return WGPUTextureSampleType_Uint;
        case DataTextureFormat::R8Sint:
        case DataTextureFormat::R16Sint:
        case DataTextureFormat::R32Sint: return WGPUTextureSampleType_Sint;
        case DataTextureFormat::R32Float: break;
    }
    return WGPUTextureSampleType_UnfilterableFloat;
}

// Fills rows of W texels from the top. With max_dim 4, n = 10 gives width 4, two full rows,
// remainder 2 and height 3; n = 18 needs five rows, so height is cut to 4 and truncated is set,
// while full_rows and remainder still describe the uncut list.
DataTextureLayout data_texture_layout(std::uint64_t n, std::uint32_t max_dim) {
    DataTextureLayout l;
    const std::uint64_t m = std::max<std::uint32_t>(max_dim, 1);
    // At least 1 even for an empty list, because the next steps divide by w and the texture needs
    // a nonzero side.
    const std::uint64_t w = std::max<std::uint64_t>(std::min<std::uint64_t>(n, m), 1);
    l.width = static_cast<std::uint32_t>(w);
    l.full_rows = n / w;
    l.remainder = static_cast<std::uint32_t>(n % w);
    std::uint64_t h = l.full_rows + (l.remainder > 0 ? 1 : 0);
    if (h == 0) h = 1;
    if (h > m) {
        l.truncated = true;
        h = m;
    }
    l.height = static_cast<std::uint32_t>(h);
    return l;
}

namespace {

// An index equal to the length is already out of range, so on an empty list every index ends here.
[[noreturn]] void index_out_of_range(std::size_t len, std::size_t i) {
    throw Error("index out of bounds: the len is " + std::to_string(len) + " but the index is " + std::to_string(i));
}

template <class T>
float numeric_to_f32(T v) {
    if constexpr (std::is_same_v<T, double>) return json::to_f32(v);
    else return static_cast<float>(v);
}

// std::to_string promotes the 8-bit types to int, so a Uint8 65 becomes "65" and not the character
// A.
template <class T>
std::string element_text(T v) {
    if constexpr (std::is_floating_point_v<T>) return text::display(v);
    else return std::to_string(v);
}

template <class T>
std::string element_debug(T v) {
    if constexpr (std::is_floating_point_v<T>) return text::debug(v);
    else return std::to_string(v);
}

// The 64-bit integers share the 32-bit formats and double falls through to R32Float;
// create_data_texture converts these same three types before it uploads.
template <class T>
constexpr DataTextureFormat format_of() {
    if constexpr (std::is_same_v<T, std::uint8_t>) return DataTextureFormat::R8Uint;
    else if constexpr (std::is_same_v<T, std::uint16_t>) return DataTextureFormat::R16Uint;
    else if constexpr (std::is_same_v<T, std::uint32_t> || std::is_same_v<T, std::uint64_t>)
        return DataTextureFormat::R32Uint;
    else if constexpr (std::is_same_v<T, std::int8_t>) return DataTextureFormat::R8Sint;
    else if constexpr (std::is_same_v<T, std::int16_t>) return DataTextureFormat::R16Sint;
    else if constexpr (std::is_same_v<T, std::int32_t> || std::is_same_v<T, std::int64_t>)
        return DataTextureFormat::R32Sint;
    else return DataTextureFormat::R32Float;
}

}  // namespace

// Passes a null list, which the List constructor replaces with an empty vector.
// Default-constructing the variant instead would select its first alternative, Uint8.
NumericData::NumericData() : NumericData(List<float>()) {}

std::size_t NumericData::len() const {
    return visit([](auto s) { return s.size(); });
}

float NumericData::get_f32(std::size_t i) const {
    return visit([&](auto s) {
        if (i >= s.size()) index_out_of_range(s.size(), i);
        return numeric_to_f32(s[i]);
    });
}

// Integers beyond 2^53 in magnitude may be rounded, as a double cannot hold all of them.
double NumericData::get_f64(std::size_t i) const {
    return visit([&](auto s) {
        if (i >= s.size()) index_out_of_range(s.size(), i);
        return static_cast<double>(s[i]);
    });
}

std::shared_ptr<const std::vector<float>> NumericData::as_f32() const {
    // A list held in a plain vector is lent; others are copied.
    if (const auto* p = std::get_if<Elements<float>>(&storage_); p && p->vector)
        return std::shared_ptr<const std::vector<float>>(p->owner, p->vector);
    // Float32 lists read into uninitialised memory also come here: their vector pointer is null,
    // so there is no std::vector<float> to lend.
    return visit([](auto s) {
        auto out = std::make_shared<std::vector<float>>();
        out->reserve(s.size());
        for (auto v : s) out->push_back(numeric_to_f32(v));
        return std::shared_ptr<const std::vector<float>>(std::move(out));
    });
}

std::string NumericData::format_element(std::size_t i) const {
    return visit([&](auto s) {
        if (i >= s.size()) index_out_of_range(s.size(), i);
        return element_text(s[i]);
    });
}

std::string NumericData::key_text() const {
    std::string out(dtype_name(dtype()));
    out += "([";
    visit([&](auto s) {
        for (std::size_t i = 0; i < s.size(); ++i) {
            if (i) out += ", ";
            out += element_debug(s[i]);
        }
    });
    out += "])";
    return out;
}

// Once the dtypes match, values_if finds the same alternative. The four-iterator std::equal
// compares lengths too, so a list never equals its own longer continuation.
bool NumericData::operator==(const NumericData& o) const {
    if (dtype() != o.dtype()) return false;
    return visit([&](auto s) {
        using T = typename decltype(s)::element_type;
        const auto other = o.values_if<std::remove_const_t<T>>();
        return other && std::equal(s.begin(), s.end(), other->begin(), other->end());
    });
}

DataTextureFormat NumericData::texture_format() const {
    return visit([](auto s) { return format_of<std::remove_const_t<typename decltype(s)::element_type>>(); });
}

DataTexture NumericData::create_data_texture(WGPUDevice device, WGPUQueue queue, std::string_view label) const {
    const gpu::Api& api = gpu::api();
    WGPULimits limits = WGPU_LIMITS_INIT;
    if (api.DeviceGetLimits(device, &limits) != WGPUStatus_Success)
        throw Error("Cannot read the GPU device's limits");
    const std::uint32_t max_dim = limits.maxTextureDimension2D;
    const std::size_t n = len();
    const DataTextureLayout layout = data_texture_layout(n, max_dim);
    // Too long a list is no error: the upload goes on with the elements that fit.
    if (layout.truncated) {
        python::log_info(std::string(label) + ": data (" + std::to_string(n) +
                         " texels) exceeds the maximum texture size (" + std::to_string(max_dim) + "x" +
                         std::to_string(max_dim) + "); it will be truncated. Consider tiling or downsampling.");
    }

    const DataTextureFormat format = texture_format();
    const std::uint32_t bpt = bytes_per_texel(format);
    const std::uint64_t capacity = static_cast<std::uint64_t>(layout.width) * layout.height;
    // Bounds the narrowing loops to what is uploaded: 10 elements in a 4x3 texture keep 10, and 18
    // in a 4x4 texture keep 16.
    const std::size_t kept = static_cast<std::size_t>(std::min<std::uint64_t>(n, capacity));

    // The bytes to upload: the list itself, or 32-bit values for the 64-bit
    // dtypes (low 32 bits of the integers, Float64 narrowed).
    std::vector<std::uint32_t> narrowed;
    // The result points into the list or into narrowed, which is declared outside the lambda so
    // that it outlives the visit and lasts through the writes below. The explicit return type
    // gives every alternative the same one, as std::visit requires.
    const void* data = visit([&](auto s) -> const void* {
        using T = std::remove_const_t<typename decltype(s)::element_type>;
        if constexpr (std::is_same_v<T, std::uint64_t> || std::is_same_v<T, std::int64_t>) {
            narrowed.resize(kept);
            // The cast wraps modulo 2^32: 2^32 + 5 becomes 5, and an Int64 -1 becomes 0xFFFFFFFF,
            // which R32Sint reads as -1 again.
            for (std::size_t i = 0; i < kept; ++i) narrowed[i] = static_cast<std::uint32_t>(s[i]);
            return narrowed.data();
        } else if constexpr (std::is_same_v<T, double>) {
            narrowed.resize(kept);
            for (std::size_t i = 0; i < kept; ++i) {
                const float f = json::to_f32(s[i]);
                // Copies the bit pattern; assigning f would convert its value, storing 1 for 1.0f
                // where the texel needs 0x3F800000.
                std::memcpy(&narrowed[i], &f, 4);
            }
            return narrowed.data();
        } else {
            return s.data();
        }
    });

    WGPUTextureDescriptor desc = WGPU_TEXTURE_DESCRIPTOR_INIT;
    desc.label = gpu::sv(label);
    desc.usage = WGPUTextureUsage_TextureBinding | WGPUTextureUsage_CopyDst;
    desc.dimension = WGPUTextureDimension_2D;
    desc.size = WGPUExtent3D{layout.width, layout.height, 1};
    desc.format = wgpu_texture_format(format);
    desc.mipLevelCount = 1;
    desc.sampleCount = 1;
    gpu::Texture texture(api.DeviceCreateTexture(device, &desc));
    if (!texture) throw Error("Failed to create the texture " + std::string(label));

    // An empty list still gets its 1x1 texture, but nothing is written; WebGPU zero-initialises
    // it, so the texel reads as 0.
    if (n > 0) {
        const auto* bytes = static_cast<const std::uint8_t*>(data);
        // full_rows is counted before the height is cut, so a truncated list has to be limited
        // here: 20 elements at width 4 make five rows, of which four are written.
        const std::uint32_t full = static_cast<std::uint32_t>(std::min<std::uint64_t>(layout.full_rows, layout.height));
        if (full > 0) {
            WGPUTexelCopyTextureInfo dst = WGPU_TEXEL_COPY_TEXTURE_INFO_INIT;
            dst.texture = texture.get();
            dst.origin = WGPUOrigin3D{0, 0, 0};
            WGPUTexelCopyBufferLayout src = WGPU_TEXEL_COPY_BUFFER_LAYOUT_INIT;
            src.offset = 0;
            // Rows are tightly packed. The 256-byte row alignment of buffer-to-texture copies does
            // not apply to queue writes.
            src.bytesPerRow = layout.width * bpt;
            src.rowsPerImage = full;
            const WGPUExtent3D extent{layout.width, full, 1};
            const std::size_t size = static_cast<std::size_t>(full) * layout.width * bpt;
            api.QueueWriteTexture(queue, &dst, bytes, size, &src, &extent);
        }
        // The partial row needs its own write, since one rectangle over all rows would read past
        // the end of the data: 10 elements at width 4 would need 12. The second condition drops
        // the remainder when the height was cut above it, as with 18 elements in a 4x4 texture.
        if (layout.remainder > 0 && layout.full_rows < layout.height) {
            const std::size_t start = static_cast<std::size_t>(layout.full_rows) * layout.width;
            WGPUTexelCopyTextureInfo dst = WGPU_TEXEL_COPY_TEXTURE_INFO_INIT;
            dst.texture = texture.get();
            dst.origin = WGPUOrigin3D{0, static_cast<std::uint32_t>(layout.full_rows), 0};
            WGPUTexelCopyBufferLayout src = WGPU_TEXEL_COPY_BUFFER_LAYOUT_INIT;
            src.offset = 0;
            src.bytesPerRow = layout.remainder * bpt;
            src.rowsPerImage = 1;
            const WGPUExtent3D extent{layout.remainder, 1, 1};
            // For 10 Uint16 elements at width 4, start is 8, so this reads 4 bytes from byte
            // offset 16 into the first two texels of row 2.
            api.QueueWriteTexture(queue, &dst, bytes + start * bpt, static_cast<std::size_t>(layout.remainder) * bpt,
                                  &src, &extent);
        }
    }

    gpu::TextureView view(api.TextureCreateView(texture.get(), nullptr));
    if (!view) throw Error("Failed to create a view of the texture " + std::string(label));
    return DataTexture{std::move(view), format};
}

}  // namespace zelto
