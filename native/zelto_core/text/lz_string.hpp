// LZ-String compression of UTF-16 text in its plain 16-bit form: every output
// unit carries 16 bits of the compressed bit stream (no UTF-16-safe, Base64 or
// URI encodings), ending with the end-of-stream marker and a final flush.
#pragma once

#include <string>
#include <string_view>

namespace zelto::text::lz_string {

std::u16string compress(std::u16string_view input);

}  // namespace zelto::text::lz_string
