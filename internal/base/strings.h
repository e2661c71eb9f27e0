// Text helpers.
#pragma once

#include <string>
#include <string_view>

namespace tavrel {

// `s` without leading and trailing white space: ASCII white space and the other Unicode white-space
// characters (U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
std::string_view TrimSpace(std::string_view s);

// `s` with the ASCII letters A-Z lower-cased; every other byte as it is.
std::string AsciiLower(std::string_view s);

}  // namespace tavrel
