// UTF-8 text as UTF-16 code units.
#pragma once

#include <string>
#include <string_view>

namespace zelto::text {

// Characters beyond the basic plane become surrogate pairs.  A byte sequence
// that is not valid UTF-8 becomes U+FFFD per maximal invalid subpart.
std::u16string utf8_to_utf16(std::string_view s);

}  // namespace zelto::text
