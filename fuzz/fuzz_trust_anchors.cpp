// The PEM public keys of the trust anchors file (and of signing-keys documents).
#include "fuzz/fuzz.h"
#include "internal/crypto/ed25519.h"

using namespace tavrel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto keys = ParsePublicKeys(fuzz::Input(data, size));
  if (!keys) return 0;
  fuzz::Require(!keys->empty(), "success means at least one key");
  for (const PublicKey& k : *keys) {
    auto raw = PublicKeyFromRaw(k.Raw);
    fuzz::Require(raw && *raw == k, "a key is its raw bytes and their id");
    auto again = ParsePublicKeys(PublicKeyPEM(k));
    fuzz::Require(again && again->size() == 1 && again->front() == k, "a key survives its PEM");
  }
  return 0;
}
