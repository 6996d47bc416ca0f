/*
 * Turns shapes into text and strides, reads shapes out of metadata, and builds the errors of the
 * codecs. codec_error, meta_error and too_big return the error and leave the throw to the caller,
 * while read_shape and check_result_size throw themselves.
 */
#include "zelto_zarr/codec/common.hpp"

namespace zelto::zarr {

ArrayError codec_error(const std::string& codec, const std::string& text) {
    return ArrayError::codec(codec + " codec: " + text);
}

std::string shape_text(const Shape& s) {
    std::string r = "[";
    for (std::size_t i = 0; i < s.size(); ++i) r += (i ? ", " : "") + std::to_string(s[i]);
    return r + "]";
}

ArrayError meta_error(const std::string& text) { return ArrayError(ArrayError::Kind::Metadata, text); }

Shape read_shape(const Json& v, const std::string& what) {
    if (!v.is_array()) throw meta_error(what + " must be a list of integers");
    Shape s;
    for (auto& e : v) {
        // Refuses negative numbers before the unsigned conversion, and floating-point values such
        // as 2.0 as well.
        if (!e.is_number_integer() || (!e.is_number_unsigned() && e.get<std::int64_t>() < 0))
            throw meta_error(what + " must be a list of non-negative integers");
        s.push_back(e.get<std::uint64_t>());
    }
    return s;
}

Shape strides_of(const Shape& s) {
    Shape st(s.size(), 1);
    // Shape [2, 3, 4] gives [12, 4, 1]; ranks 0 and 1 never enter the loop.
    for (std::size_t i = s.size(); i-- > 1;) st[i - 1] = st[i] * s[i];
    return st;
}

std::uint32_t le32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

void check_result_size(const std::string& name, std::uint64_t got, std::optional<std::uint64_t> expected) {
    // Without an expected size, any result passes.
    if (expected && got != *expected)
        throw codec_error(name, "decoded " + std::to_string(got) + " bytes, expected " + std::to_string(*expected));
}

ArrayError too_big(const std::string& name, std::uint64_t limit) {
    return codec_error(name, "the decoded data exceeds the expected size of " + std::to_string(limit) + " bytes");
}

}  // namespace zelto::zarr
