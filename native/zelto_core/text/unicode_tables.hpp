// Unicode properties that the debug form of strings needs.
#pragma once

namespace zelto::text::unicode {

// False for controls, format characters, surrogates, private use, unassigned
// code points and separators other than the ASCII space.
bool is_printable(char32_t cp);

// Combining marks and the other characters that extend a grapheme cluster.
bool is_grapheme_extend(char32_t cp);

}  // namespace zelto::text::unicode
