// Standard base64 (RFC 4648 section 4, with padding).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tavrel {

std::string Base64Encode(std::string_view bytes);
// The decoded bytes, or nullopt unless `text` is canonical padded base64: a multiple of four
// characters from the standard alphabet, '=' only as the final padding, unused bits zero.
std::optional<std::string> Base64Decode(std::string_view text);

}  // namespace tavrel
