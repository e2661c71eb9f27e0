// Shared by the fuzz targets. A broken property aborts like a crash, so that libFuzzer reports it
// and keeps the input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/crypto/ed25519.h"

namespace tavrel::fuzz {

inline std::string_view Input(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

inline void Require(bool ok, const char* property) {
  if (ok) return;
  std::fprintf(stderr, "fuzz: property broken: %s\n", property);
  std::abort();
}

// A key that is the same in every run, so that signed seed inputs stay valid.
inline const PrivateKey& FixedKey(char seed_byte) {
  static PrivateKey keys[] = {PrivateKey::FromSeed(std::string(kEd25519KeySize, 'A')).value(),
                              PrivateKey::FromSeed(std::string(kEd25519KeySize, 'D')).value()};
  return seed_byte == 'A' ? keys[0] : keys[1];
}
// The trust anchor of the documents in the corpus, and a key that the anchor delegates to.
inline const PrivateKey& AnchorKey() { return FixedKey('A'); }
inline const PrivateKey& DelegatedKey() { return FixedKey('D'); }

// 2030-01-01T00:00:00Z, the "now" of every decision the targets take.
inline constexpr int64_t kNowNanos = 1893456000LL * 1'000'000'000;

}  // namespace tavrel::fuzz
