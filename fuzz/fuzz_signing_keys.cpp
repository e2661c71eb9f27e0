// The signing-keys document, fetched or kept: reading it, checking it against the anchors, and
// verifying a manifest through it offline.
#include <algorithm>
#include <vector>

#include "fuzz/fuzz.h"
#include "internal/update/trust.h"

using namespace tavrel;

namespace {

// A manifest that only the delegated key signed.
const std::string& delegatedManifest() {
  static const std::string m =
      SignDocument(R"({"schema":1,"seq":7,"expires":"2030-02-01T00:00:00Z"})", fuzz::DelegatedKey(), false).value();
  return m;
}

void checkKeys(const SigningKeys& k) {
  for (const PublicKey& key : k.Keys)
    fuzz::Require(key.Raw.size() == kEd25519KeySize && key.ID == KeyID(key.Raw), "keys are whole Ed25519 keys");
  (void)Expired(k, fuzz::kNowNanos);
}

bool isSignatureError(const Error& e) {
  const std::string& msg = e.message();
  return msg.starts_with("no signature") || msg.starts_with("bad signature") ||
         msg.starts_with("no trusted signature");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string raw(fuzz::Input(data, size));
  const std::vector<PublicKey> anchors{fuzz::AnchorKey().Public()};
  if (auto k = ReadSigningKeys(raw, anchors)) checkKeys(*k);
  (void)VerifyOffline(delegatedManifest(), anchors, raw, fuzz::kNowNanos);

  // Signed by the anchor, only its content can make the document fail.
  auto signed_doc = SignDocument(raw, fuzz::AnchorKey(), false);
  if (!signed_doc) return 0;
  auto k = ReadSigningKeys(*signed_doc, anchors);
  if (!k) {
    fuzz::Require(!isSignatureError(k.error()), "an anchor's signature is accepted");
    return 0;
  }
  checkKeys(*k);
  const PublicKey& delegated = fuzz::DelegatedKey().Public();
  const bool lists = std::find(k->Keys.begin(), k->Keys.end(), delegated) != k->Keys.end();
  auto v = VerifyOffline(delegatedManifest(), anchors, *signed_doc, fuzz::kNowNanos);
  fuzz::Require(v.has_value() == (lists && !Expired(*k, fuzz::kNowNanos)),
                "a delegated key verifies exactly while an unexpired document lists it");
  if (v) fuzz::Require(*v == delegated.ID, "the delegated key is named");
  return 0;
}
