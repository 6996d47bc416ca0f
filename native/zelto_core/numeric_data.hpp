// Typed numeric arrays: every per-element attribute of a layer (coordinates,
// colour values and codes, sizes, opacities, emphasis values) is one.
//
// A NumericData holds one immutable list of elements of one of ten element
// types (the dtype) behind a shared handle: copies share the list.  It reads
// from JSON as {"dtype": "Float32", "values": [...]} (keys in either order) or
// as ["Float32", [...]], and uploads to the GPU as a one-channel data texture
// in which element i sits at texel (i mod W, i div W).
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include <webgpu.h>

#include "zelto_core/common.hpp"
#include "zelto_core/data_texture_format.hpp"
#include "zelto_core/gpu/handles.hpp"
#include "zelto_core/json_reader.hpp"

namespace zelto {

// The element type; the number is the variant index.
enum class Dtype : std::uint8_t {
    Uint8 = 0,
    Uint16 = 1,
    Uint32 = 2,
    Uint64 = 3,
    Int8 = 4,
    Int16 = 5,
    Int32 = 6,
    Int64 = 7,
    Float32 = 8,
    Float64 = 9,
};

// "Uint8" ... "Float64".
std::string_view dtype_name(Dtype d);

// f32 -> i64 rounding toward zero, saturating at the range; NaN and the
// infinities give 0 (a category code or object label that is not finite is
// code 0).  Inline: the criteria and colour loops call it once per element.
inline std::int64_t saturating_f32_to_i64(float v) {
    if (!std::isfinite(v)) return 0;
    // 2^63 is exactly representable as a float.
    constexpr float limit = 9223372036854775808.0f;
    if (v >= limit) return std::numeric_limits<std::int64_t>::max();
    if (v < -limit) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(v);
}

// An element as a shader reads it from the element's data texture, for the
// CPU twins of the kernels: the texel create_data_texture writes (64-bit
// integers by their low 32 bits, Float64 narrowed to f32), widened to f32
// (texel_f32, `f32(textureLoad(...).x)`) or taken as an i32 code (texel_i32,
// `texel_code_*(textureLoad(...).x)`: u32 texels by their bits, f32 texels
// rounded toward zero and clamped, NaN and the infinities 0).
template <class T>
float texel_f32(T v) {
    if constexpr (std::is_same_v<T, std::int64_t>)
        return static_cast<float>(static_cast<std::int32_t>(static_cast<std::uint32_t>(v)));
    else if constexpr (std::is_same_v<T, std::uint64_t>) return static_cast<float>(static_cast<std::uint32_t>(v));
    else if constexpr (std::is_same_v<T, double>) return json::to_f32(v);
    else return static_cast<float>(v);
}

template <class T>
std::int32_t texel_i32(T v) {
    if constexpr (std::is_floating_point_v<T>) {
        const float f = texel_f32(v);
        // Clamped to the f32 values within the i32 range, as the shader
        // compiler writes the conversion (the largest is 2^31 - 128); NaN
        // and the infinities give code 0, as the modules' texel_code_f32 and
        // the CPU do.
        if (!std::isfinite(f)) return 0;
        if (f <= -2147483648.0f) return std::numeric_limits<std::int32_t>::min();
        if (f >= 2147483520.0f) return 2147483520;
        return static_cast<std::int32_t>(f);
    } else {
        return static_cast<std::int32_t>(static_cast<std::uint32_t>(v));
    }
}

// The WebGPU texture format of a texel kind, its size in bytes and the sample
// type of its bind-group layout entry (unsigned / signed integer, or float
// that is not filterable).
WGPUTextureFormat wgpu_texture_format(DataTextureFormat f);
std::uint32_t bytes_per_texel(DataTextureFormat f);
WGPUTextureSampleType texture_sample_type(DataTextureFormat f);

// A data texture as the upload returns it: the view keeps its texture alive.
struct DataTexture {
    gpu::TextureView view;
    DataTextureFormat format = DataTextureFormat::R32Float;
};

// Where the elements of a list of n elements go in a texture whose sides are
// at most max_dim texels (see NumericData::create_data_texture).
struct DataTextureLayout {
    std::uint32_t width = 1;       // W = min(n, max_dim), at least 1
    std::uint32_t height = 1;      // H = full rows + 1 partial row, at least 1, at most max_dim
    std::uint64_t full_rows = 0;   // R = n div W (before the height is cut)
    std::uint32_t remainder = 0;   // r = n mod W
    bool truncated = false;        // the rows did not fit: only max_dim x max_dim elements are kept
};
DataTextureLayout data_texture_layout(std::uint64_t n, std::uint32_t max_dim);

// One list's elements and the vector that holds them (of either allocator),
// shared by every copy of a NumericData.
template <class T>
struct SharedElements {
    std::shared_ptr<const void> owner;
    std::span<const T> values;
    const std::vector<T>* vector = nullptr;  // the owner when it is a plain vector
};

class NumericData {
public:
    template <class T>
    using List = std::shared_ptr<const std::vector<T>>;
    template <class T>
    using Elements = SharedElements<T>;
    using Storage = std::variant<Elements<std::uint8_t>, Elements<std::uint16_t>, Elements<std::uint32_t>,
                                 Elements<std::uint64_t>, Elements<std::int8_t>, Elements<std::int16_t>,
                                 Elements<std::int32_t>, Elements<std::int64_t>, Elements<float>, Elements<double>>;

    // An empty Float32 list.
    NumericData();

    // Takes the elements; T is one of the ten element types.
    template <class T>
    explicit NumericData(std::vector<T> values)
        : NumericData(List<T>(std::make_shared<const std::vector<T>>(std::move(values)))) {}
    template <class T>
    explicit NumericData(List<T> values) {
        if (!values) values = std::make_shared<const std::vector<T>>();
        const std::vector<T>* v = values.get();
        storage_.template emplace<Elements<T>>(Elements<T>{std::move(values), std::span<const T>(*v), v});
    }
    // Takes elements that a reader wrote into uninitialised memory.
    template <class T>
    explicit NumericData(UninitVector<T> values) {
        auto owner = std::make_shared<const UninitVector<T>>(std::move(values));
        std::span<const T> span(*owner);
        storage_.template emplace<Elements<T>>(Elements<T>{std::move(owner), span, nullptr});
    }

    Dtype dtype() const { return static_cast<Dtype>(storage_.index()); }
    std::size_t len() const;
    bool empty() const { return len() == 0; }

    // Element i as f32 (the nearest value) and as f64.  i must be below len():
    // a larger index throws zelto::Error.
    float get_f32(std::size_t i) const;
    double get_f64(std::size_t i) const;

    // The whole list as f32, element by element as get_f32; a Float32 list
    // held in a plain vector is lent without a copy.
    std::shared_ptr<const std::vector<float>> as_f32() const;

    // Element i as pick results show it: integers in full decimal, floats in
    // the shortest text that reads back to the same value of the element's own
    // precision, without exponent ("1", "0.1", "-0", "NaN", "inf").
    std::string format_element(std::size_t i) const;

    // The text memo keys carry: the dtype and the elements, "Uint8([1, 2, 3])",
    // floats in their debug form ("Float32([1.0, 2.5])").  Two values give the
    // same text exactly when their dtypes and elements are equal.
    std::string key_text() const;

    // The elements when the dtype's element type is T, else absent.
    template <class T>
    std::optional<std::span<const T>> values_if() const {
        if (const auto* p = std::get_if<Elements<T>>(&storage_)) return p->values;
        return std::nullopt;
    }

    // Calls f with a std::span<const T> of the elements.
    template <class F>
    decltype(auto) visit(F&& f) const {
        return std::visit([&](const auto& p) -> decltype(auto) { return f(p.values); }, storage_);
    }

    // Same dtype and equal elements (NaN is not equal to itself).
    bool operator==(const NumericData& o) const;

    // The texel kind the list uploads as.
    DataTextureFormat texture_format() const;

    // Uploads the list as a one-channel 2-D texture labelled `label` (usage
    // texture binding and copy destination), element i at texel (i mod W,
    // i div W) with W the row width of data_texture_layout() for the device's
    // largest 2-D texture side.  64-bit integers keep their low 32 bits,
    // Float64 is narrowed to f32.  A list with more elements than the largest
    // texture holds writes an info log record and keeps the first max x max
    // elements.  Device errors are the device's.
    DataTexture create_data_texture(WGPUDevice device, WGPUQueue queue, std::string_view label) const;

private:
    Storage storage_;
};

// Bytes held by the elements (the memo caches' budget counts them).
inline std::size_t memo_size(const NumericData& d) {
    return d.visit([](auto values) -> std::size_t { return values.size_bytes(); });
}

namespace detail {
template <class T>
NumericData make_numeric_data(std::vector<T>&& v) {
    return NumericData(std::move(v));
}
}  // namespace detail

constexpr auto json_union(json::tag<NumericData>) {
    using N = NumericData;
    using namespace std;
    return json::tagged_union<N>(
        "NumericData", "dtype", "values",
        json::alt<N, vector<uint8_t>>("Uint8", &detail::make_numeric_data<uint8_t>),
        json::alt<N, vector<uint16_t>>("Uint16", &detail::make_numeric_data<uint16_t>),
        json::alt<N, vector<uint32_t>>("Uint32", &detail::make_numeric_data<uint32_t>),
        json::alt<N, vector<uint64_t>>("Uint64", &detail::make_numeric_data<uint64_t>),
        json::alt<N, vector<int8_t>>("Int8", &detail::make_numeric_data<int8_t>),
        json::alt<N, vector<int16_t>>("Int16", &detail::make_numeric_data<int16_t>),
        json::alt<N, vector<int32_t>>("Int32", &detail::make_numeric_data<int32_t>),
        json::alt<N, vector<int64_t>>("Int64", &detail::make_numeric_data<int64_t>),
        json::alt<N, vector<float>>("Float32", &detail::make_numeric_data<float>),
        json::alt<N, vector<double>>("Float64", &detail::make_numeric_data<double>))
        .with_form("a column {\"dtype\": ..., \"values\": [...]}");
}

}  // namespace zelto
