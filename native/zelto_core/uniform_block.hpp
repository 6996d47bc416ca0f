// Uniform (and storage) blocks as the shaders declare them, and the one writer
// of their bytes.
//
// Each block is declared once, next to its writer, as a table of the WGSL
// struct's members (name, type, byte offset) and the struct's size:
//
//   inline constexpr UniformField kFooFields[] = {
//       {"layer_size", WgslType::vec2f, 0},
//       {"camera_view", WgslType::mat4x4f, 16},
//   };
//   inline constexpr UniformBlock kFooUniforms{"FooUniforms", kFooFields, 80};
//
// A writer bound to the block writes by member name; the name and the type
// are looked up while compiling, so a misspelt member or a value of the wrong
// type does not build:
//
//   UniformWriter<kFooUniforms> u(bytes);
//   u.vec2("layer_size", w, h);
//
// The tests check every table against the struct in the WGSL source.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

#include "zelto_core/common.hpp"

namespace zelto {

// The WGSL types of block members.  `runtime_array` is a trailing
// runtime-sized array of a struct (array<S>).
enum class WgslType : std::uint8_t { f32, i32, u32, vec2f, vec3f, vec4f, mat4x4f, runtime_array };

// The bytes a member of the type takes (0 for a runtime-sized array).
constexpr std::size_t wgsl_type_size(WgslType t) {
    switch (t) {
        case WgslType::f32:
        case WgslType::i32:
        case WgslType::u32:
            return 4;
        case WgslType::vec2f:
            return 8;
        case WgslType::vec3f:
            return 12;
        case WgslType::vec4f:
            return 16;
        case WgslType::mat4x4f:
            return 64;
        case WgslType::runtime_array:
            break;
    }
    return 0;
}

struct UniformBlock;

// One member of a block.  `element` is the struct of a runtime-sized array.
struct UniformField {
    std::string_view name;
    WgslType type;
    std::size_t offset;
    const UniformBlock* element = nullptr;
};

// A WGSL struct as a table of its members in declaration order.  `size` is
// the struct's size; for a struct ending in a runtime-sized array, the bytes
// before that array.
struct UniformBlock {
    std::string_view struct_name;
    std::span<const UniformField> fields;
    std::size_t size;

    // The member `name` of type `type`; not a constant expression (so a
    // build failure where a writer names it) when there is none.
    constexpr const UniformField& field(std::string_view name, WgslType type) const {
        for (const UniformField& f : fields)
            if (f.name == name) {
                if (f.type != type) throw "the uniform member has another WGSL type";
                return f;
            }
        throw "no uniform member of this name";
    }

    // The bytes of the block with n elements in its runtime-sized array (at
    // least one, as a binding may not be empty).
    constexpr std::uint64_t size_with_elements(std::uint64_t n) const {
        const UniformBlock* element = nullptr;
        for (const UniformField& f : fields)
            if (f.type == WgslType::runtime_array) element = f.element;
        return element ? size + element->size * (n == 0 ? 1 : n) : size;
    }
};

// Fails the call: `length` bytes at `at` do not fit a buffer of `capacity`.
[[noreturn]] void throw_uniform_out_of_bounds(std::string_view block, std::string_view field, std::size_t at,
                                              std::size_t length, std::size_t capacity);

// A member of block B of type T, named by a string literal and looked up
// while compiling.
template <const UniformBlock& B, WgslType T>
struct UniformMember {
    std::string_view name;
    std::size_t offset;
    consteval UniformMember(const char* n) : name(n), offset(B.field(n, T).offset) {}
};

// A runtime-sized array member of block B whose elements are blocks E.
template <const UniformBlock& B, const UniformBlock& E>
struct UniformArrayMember {
    std::string_view name;
    std::size_t offset;
    consteval UniformArrayMember(const char* n) : name(n), offset(check(n)) {}

private:
    static consteval std::size_t check(const char* n) {
        const UniformField& f = B.field(n, WgslType::runtime_array);
        if (f.element != &E) throw "the array holds another struct";
        return f.offset;
    }
};

// Writes little-endian values (the host's order) into the bytes of block B
// that start at `base` in a buffer the caller owns.  Every write is checked
// against the buffer's end and fails with zelto::Error past it.
template <const UniformBlock& B>
class UniformWriter {
public:
    explicit UniformWriter(std::span<std::uint8_t> bytes, std::size_t base = 0) : bytes_(bytes), base_(base) {}

    void f32(UniformMember<B, WgslType::f32> m, float v) { put(m.name, m.offset, &v, 4); }
    void u32(UniformMember<B, WgslType::u32> m, std::uint32_t v) { put(m.name, m.offset, &v, 4); }
    void vec2(UniformMember<B, WgslType::vec2f> m, float a, float b) {
        const float v[2] = {a, b};
        put(m.name, m.offset, v, 8);
    }
    void vec3(UniformMember<B, WgslType::vec3f> m, const std::array<float, 3>& v) {
        put(m.name, m.offset, v.data(), 12);
    }
    void vec4(UniformMember<B, WgslType::vec4f> m, const std::array<float, 4>& v) {
        put(m.name, m.offset, v.data(), 16);
    }
    void mat4(UniformMember<B, WgslType::mat4x4f> m, const std::array<float, 16>& v) {
        put(m.name, m.offset, v.data(), 64);
    }

    // The writer of element i of a runtime-sized array member.
    template <const UniformBlock& E>
    UniformWriter<E> element(UniformArrayMember<B, E> m, std::size_t i) const {
        return UniformWriter<E>(bytes_, base_ + m.offset + E.size * i);
    }

private:
    void put(std::string_view name, std::size_t offset, const void* v, std::size_t length);

    std::span<std::uint8_t> bytes_;
    std::size_t base_;
};

template <const UniformBlock& B>
void UniformWriter<B>::put(std::string_view name, std::size_t offset, const void* v, std::size_t length) {
    const std::size_t at = base_ + offset;
    if (at < base_ || at > bytes_.size() || bytes_.size() - at < length)
        throw_uniform_out_of_bounds(B.struct_name, name, at, length, bytes_.size());
    std::memcpy(bytes_.data() + at, v, length);
}

}  // namespace zelto
