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

// How much of an outside text (a number, key, URL or header from a peer or a file) an error quotes.
inline constexpr size_t kQuoteMaxBytes = 200;
// How much of an error text the update checker logs and publishes, whatever its parts quote.
inline constexpr size_t kErrorTextMaxBytes = 1000;

// `s` when it has at most `max` bytes; else its first `max` bytes (fewer when that would split a
// UTF-8 character) followed by "...(N more bytes)", N counting the bytes left out. So a peer that
// sends a megabyte where a number belongs cannot turn an error into a megabyte of log and status.
std::string Clip(std::string_view s, size_t max = kQuoteMaxBytes);

// `v`, or `def` when `v` is empty: an option left empty takes the built-in path.
inline std::string OrDefault(const std::string& v, const char* def) { return v.empty() ? std::string(def) : v; }

}  // namespace tavrel
