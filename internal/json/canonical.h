// Canonical JSON for signatures: RFC 8785 (JSON Canonicalization Scheme) restricted to integers, so
// that the signer and every verifier derive the same bytes from any spelling of a document.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/json/json.h"

namespace tavrel::json {

// The canonical form of `v`: object members sorted by key as UTF-16 code units, no white space,
// RFC 8785 string escaping, integers in plain decimal, arrays in order. Errors (the first found):
//   duplicate key "K"                               a key twice in one object, at any level
//   number N has a fraction or exponent              e.g. 1.0, 1e3 (floats have no canonical form here)
//   integer N is outside the signed 64-bit range
Result<std::string> Canonical(const Value& v);

// The canonical form of the object `object` with its members named `key` left out and, when `value`
// is given, a member `key` holding the string `value` in their place; Canonical's errors. Reads the
// document where it lies, so that no part of it is copied.
Result<std::string> CanonicalObject(const Value& object, std::string_view key, std::optional<std::string_view> value);

// Appends `s` quoted with RFC 8785's escaping: \" \\ \b \f \n \r \t, other characters below U+0020
// as \u00xx (lower-case hex), everything else as it is.
void AppendCanonicalString(std::string& out, std::string_view s);

// Whether `a` sorts before `b` when both (UTF-8) are compared as sequences of UTF-16 code units.
bool Utf16Less(std::string_view a, std::string_view b);

}  // namespace tavrel::json
