// The manifest as the update checker meets it: reading it as a signed document (canonical form,
// signature check), decoding it, and the decision taken on it.
#include <algorithm>
#include <vector>

#include "fuzz/fuzz.h"
#include "internal/base/time.h"
#include "internal/json/json.h"
#include "internal/update/decision.h"
#include "internal/update/manifest.h"
#include "internal/update/trust.h"

using namespace tavrel;

namespace {

void checkDecision(const Manifest& m) {
  // Both stored seqs are 5, so a manifest with seq 4 is a rollback, 5 is a tie settled by the
  // issue time, and 6 is new.
  const UpdateState stored{.LastSeq = 5,
                           .LastVersion = "1.2.0",
                           .MinAgentVersionSeen = "1.1.0",
                           .Open = std::nullopt,
                           .Seen = SeenManifest{5, "2024-05-01T12:00:00Z"}};
  auto [next, d] = Evaluate(m, stored, fuzz::kNowNanos, "stable", "device-1", kPlatform);
  fuzz::Require(compareVersion(next.MinAgentVersionSeen, stored.MinAgentVersionSeen) >= 0,
                "the version floor never falls");
  // Either record may hold the highest seq, so the larger counts, and a missing Seen counts as 0.
  // A manifest with seq 9 must leave 9 in one of them even when it is refused, unless the reason
  // is rollback_manifest.
  const int64_t highest = std::max(next.LastSeq, next.Seen ? next.Seen->Seq : 0);
  fuzz::Require(highest >= std::max(m.Seq, stored.Seen->Seq) || d.Reason == "rollback_manifest",
                "the highest seq seen is never forgotten");
  fuzz::Require(d.Reason == "rollback_manifest" || m.Seq >= stored.Seen->Seq,
                "a seq below the highest seen is refused");
  // On a tie, an Issued that is too long or does not parse leaves issued empty, so anything but a
  // refusal breaks the property. The same issue time as the stored one is accepted.
  if (m.Seq == stored.Seen->Seq && d.Action != Action::Refuse) {
    const auto issued = m.Issued.size() <= kMaxIssuedBytes ? ParseRFC3339(m.Issued) : std::nullopt;
    fuzz::Require(issued && *issued >= *ParseRFC3339(stored.Seen->Issued),
                  "a manifest of the seen seq issued earlier is refused");
  }
  // Seen and the version floor may still move without an update; LastSeq and LastVersion may not.
  if (d.Action != Action::Update) {
    fuzz::Require(next.LastSeq == stored.LastSeq && next.LastVersion == stored.LastVersion,
                  "only an update moves the last seq and version");
    return;
  }
  // Stricter than the tie rule above: seq 5 may escape refusal, but it can't be an update because
  // LastSeq is already 5.
  fuzz::Require(m.Seq > stored.LastSeq, "an update has a newer seq");
  fuzz::Require(next.LastSeq == m.Seq && next.LastVersion == d.Version, "an update is remembered");
  // Compared with the floor after the decision, which this manifest may itself have raised.
  fuzz::Require(compareVersion(d.Version, next.MinAgentVersionSeen) >= 0, "an update is not below the floor");
  auto art = m.Artifacts.find(kPlatform);
  fuzz::Require(art != m.Artifacts.end() && art->second == d.Artifact, "an update installs the platform's artifact");
}

// Whether some object holds two keys that differ but match ignoring case: decoders take the later
// of them, and the signature does not cover member order.
bool hasFoldedTwins(const json::Value& v) {
  const json::Members members = v.members();
  for (auto i = members.begin(); i != members.end(); ++i) {
    const json::Member a = *i;
    for (auto j = std::next(i); j != members.end(); ++j) {
      const std::string b = (*j).first;
      // Exact duplicates are not twins here; "seq" and "Seq" are.
      if (a.first != b && json::EqualFold(a.first, b)) return true;
    }
    if (hasFoldedTwins(a.second)) return true;
  }
  for (const json::Value item : v.items())
    if (hasFoldedTwins(item)) return true;
  return false;
}

// Works on its own copy, so the caller's manifest keeps its signatures. Signing changes Sig, which
// would otherwise make every comparison fail.
Manifest withoutSig(Manifest m) {
  m.Sig.clear();
  return m;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view raw = fuzz::Input(data, size);
  auto m = DecodeManifest(raw);
  // The decision is checked before any signature, so unsigned inputs reach it too.
  if (m) checkDecision(*m);

  auto doc = ReadSignedDocument(raw);
  if (!doc) return 0;
  const PublicKey& anchor = fuzz::AnchorKey().Public();
  const std::vector<PublicKey> trusted{anchor};
  // A failed verification is no broken property, since the input may carry any signature or none.
  if (auto by = VerifySignedDocument(*doc, trusted)) fuzz::Require(*by == anchor.ID, "only a trusted key verifies");

  auto again = ReadSignedDocument(doc->SignedBytes);
  fuzz::Require(again && again->SignedBytes == doc->SignedBytes, "the canonical form is its own canonical form");

  // Signed by the anchor, the document verifies, and nothing the signature leaves out (white space,
  // member order, escapes, number spelling) changes what it decodes to.
  auto resigned = SignDocument(raw, fuzz::AnchorKey(), true);
  fuzz::Require(resigned.has_value(), "a readable document can be signed");
  auto sdoc = ReadSignedDocument(*resigned);
  fuzz::Require(sdoc && sdoc->SignedBytes == doc->SignedBytes, "signing keeps the signed bytes");
  auto by = VerifySignedDocument(*sdoc, trusted);
  fuzz::Require(by && *by == anchor.ID, "a signed document verifies by its signer");
  // With {"Seq":9,"seq":4} the later key wins and gives 4; if signing writes the members in
  // another order, the result may be 9. Such documents are left out of the comparison below.
  if (hasFoldedTwins(doc->Doc)) return 0;
  auto m2 = DecodeManifest(*resigned);
  // Must come before the next check, which reads m2 whenever m has a value.
  fuzz::Require(m.has_value() == m2.has_value(), "signing does not change whether a manifest decodes");
  if (m) fuzz::Require(withoutSig(*m) == withoutSig(*m2), "signing does not change what a manifest says");
  return 0;
}
