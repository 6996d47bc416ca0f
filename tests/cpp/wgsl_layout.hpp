// Test helpers for uniform blocks: the memory layout of WGSL structs computed
// from shader source by WGSL's alignment and size rules, the check of a
// declared block against it, and reads of block members by name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zelto_core/uniform_block.hpp"

namespace zelto::wgsl_test {

struct WgslTypeLayout {
    std::size_t align = 0;
    std::size_t size = 0;  // 0 for a runtime-sized array
    bool runtime_sized = false;
};

struct WgslMemberLayout {
    std::string name;
    std::string type;  // canonical spelling: "vec2<f32>", "array<S>", "array<f32, 4>"
    std::size_t offset = 0;
    WgslTypeLayout layout;
};

struct WgslStructLayout {
    std::vector<WgslMemberLayout> members;
    std::size_t align = 0;
    std::size_t size = 0;  // for a struct ending in a runtime-sized array: that array's offset
    bool runtime_sized = false;
};

// The structs of a WGSL source, laid out on demand.  Throws std::runtime_error
// for a struct, type or member it cannot read.
class WgslLayouts {
public:
    explicit WgslLayouts(std::string_view source);

    bool has_struct(std::string_view name) const { return bodies_.count(std::string(name)) != 0; }
    WgslStructLayout struct_layout(std::string_view name) const;
    WgslTypeLayout type_layout(std::string_view type) const;
    const std::string& source() const { return source_; }

private:
    std::string source_;  // without comments
    std::map<std::string, std::string> bodies_;
};

// The canonical spelling of a WGSL type: no blanks, the predeclared aliases
// (vec3f, mat4x4f, ...) spelled out.
std::string canonical_wgsl_type(std::string_view type);

// The template `file` as embedded, with every placeholder that names an
// embedded WGSL file ("{{scale}}" for scale.wgsl) filled in, repeatedly.
std::string spliced_wgsl(std::string_view file);

// The differences between the declared block and the struct of the same name
// in `wgsl` (members, types, offsets, size; the element structs of runtime
// arrays likewise); empty when they agree.
std::vector<std::string> block_mismatches(const UniformBlock& block, const WgslLayouts& wgsl);

// The member `name` of the block; fails the test when there is none.
const UniformField& member(const UniformBlock& block, std::string_view name);

// Component k (a 4-byte word) of member `name` in bytes laid out as `block`.
float f32_member(std::span<const std::uint8_t> bytes, const UniformBlock& block, std::string_view name,
                 std::size_t k = 0);
std::uint32_t u32_member(std::span<const std::uint8_t> bytes, const UniformBlock& block, std::string_view name,
                         std::size_t k = 0);

// Whether every byte of the block that no member covers is zero.
bool padding_is_zero(std::span<const std::uint8_t> bytes, const UniformBlock& block);

}  // namespace zelto::wgsl_test
