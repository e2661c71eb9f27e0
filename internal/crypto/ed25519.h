// Ed25519 keys for update signatures: key ids, PEM public keys, signing and verification. OpenSSL
// stays behind this header.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace tavrel {

inline constexpr size_t kEd25519KeySize = 32;
inline constexpr size_t kEd25519SignatureSize = 64;

struct PublicKey {
  std::string Raw;  // the 32-byte public key
  std::string ID;   // KeyID(Raw)
  bool operator==(const PublicKey&) const = default;
};

// The first 8 bytes of SHA-256 over the raw public key, as 16 lower-case hex digits.
std::string KeyID(std::string_view raw_public_key);

// A key from its raw 32 bytes; an error for any other length.
Result<PublicKey> PublicKeyFromRaw(std::string_view raw);

// Every PEM block of `pem` as an Ed25519 public key ("-----BEGIN PUBLIC KEY-----", as
// `openssl pkey -pubout` writes it); text between blocks is ignored. Errors name the block by its
// 1-based position and never quote the text: "no public key", "key N: a \"LABEL\" block, not a
// public key", "key N: unreadable public key", "key N: not an Ed25519 public key".
Result<std::vector<PublicKey>> ParsePublicKeys(std::string_view pem);

// The lines of `pem` that lie outside its PEM blocks and hold more than white space (comments, or
// a pasted key that lost its BEGIN line), each with its 1-based number, in order. A block runs from
// the line that holds "-----BEGIN " to the next that holds "-----END ".
struct PEMLine {
  int Number = 0;
  std::string_view Text;
};
std::vector<PEMLine> TextOutsidePEMBlocks(std::string_view pem);

// The SubjectPublicKeyInfo PEM of a key, as `openssl pkey -pubout` writes it.
std::string PublicKeyPEM(const PublicKey& key);

// Whether `signature` (64 bytes) is a valid Ed25519 signature of `message` by `raw_public_key`.
bool VerifyEd25519(std::string_view raw_public_key, std::string_view message, std::string_view signature);

// An Ed25519 private key. Its secret leaves the object only through PEM(); nothing here logs it or
// puts it into an error message. Movable, not copyable.
class PrivateKey {
 public:
  // A new random key.
  static Result<PrivateKey> Generate();
  // An unencrypted PKCS#8 PEM private key ("-----BEGIN PRIVATE KEY-----"). Errors: "not a PEM
  // private key (encrypted keys are not supported)", "not an Ed25519 private key".
  static Result<PrivateKey> FromPEM(std::string_view pem);
  // The key of a 32-byte RFC 8032 secret (seed).
  static Result<PrivateKey> FromSeed(std::string_view seed);

  PrivateKey(PrivateKey&&) noexcept;
  PrivateKey& operator=(PrivateKey&&) noexcept;
  ~PrivateKey();

  const PublicKey& Public() const { return public_; }
  // The unencrypted PKCS#8 PEM: a secret, for the key file only.
  Result<std::string> PEM() const;
  // The 64-byte Ed25519 signature of `message`.
  Result<std::string> Sign(std::string_view message) const;

 private:
  struct Impl;
  PrivateKey(std::unique_ptr<Impl> impl, PublicKey pub);
  static Result<PrivateKey> adopt(void* pkey);
  std::unique_ptr<Impl> impl_;
  PublicKey public_;
};

// Overwrites a secret's bytes (a private key's PEM) before the string is emptied.
void WipeSecret(std::string& s);

}  // namespace tavrel
