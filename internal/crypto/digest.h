// SHA-256 computed incrementally (for streaming downloads), and HMAC-SHA-256.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tavrel {

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::string_view data);
  // The digest of everything passed to update(), as 64 lower-case hex digits. Call once.
  std::string hexDigest();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// HMAC-SHA-256 of `message` under `key`; nullopt only when OpenSSL fails (allocation failure).
std::optional<std::array<uint8_t, 32>> HmacSha256(std::string_view key, std::string_view message);

// Lower-case hex of `bytes`.
std::string HexLower(std::string_view bytes);

}  // namespace tavrel
