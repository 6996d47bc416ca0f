// Helpers shared by the codecs and the array layer of the Zarr reading layer:
// texts of shapes, the errors of metadata and codecs, little-endian fields
// and the factories of the codecs that live in files of their own.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zelto_zarr/codecs.hpp"
#include "zelto_zarr/error.hpp"

namespace zelto::zarr {

// "[1, 2, 3]"
std::string shape_text(const Shape& s);
// A metadata error (ArrayError of kind Metadata).
ArrayError meta_error(const std::string& text);
// A codec error "<codec> codec: <text>".
ArrayError codec_error(const std::string& codec, const std::string& text);
// A list of non-negative integers of a metadata document.
Shape read_shape(const Json& v, const std::string& what);
// Row-major strides, in elements, of an array of shape `s`.
Shape strides_of(const Shape& s);
// The unsigned 32-bit little-endian number at p.
std::uint32_t le32(const std::uint8_t* p);

// Decoded sizes of the bytes-to-bytes codecs.
void check_result_size(const std::string& name, std::uint64_t got, std::optional<std::uint64_t> expected);
ArrayError too_big(const std::string& name, std::uint64_t limit);

// The codecs of their own files.
std::shared_ptr<const ArrayToArrayCodec> make_transpose_codec(std::vector<std::size_t> order);
std::shared_ptr<const ArrayToBytesCodec> make_vlen_codec(std::string name, bool utf8);
std::shared_ptr<const BytesToBytesCodec> make_zstd_codec();
std::shared_ptr<const BytesToBytesCodec> make_zlib_codec(std::string name, bool gzip);
std::shared_ptr<const BytesToBytesCodec> make_blosc_codec();
std::shared_ptr<const BytesToBytesCodec> make_lz4_codec();
std::shared_ptr<const BytesToBytesCodec> make_crc32c_codec();

}  // namespace zelto::zarr
