/*
 * Manages and applies the trust between anchor keys, the keys they delegate to, and the manifest
 * in a publish tree. Trust runs one way: anchors sign the signing-keys document, and the keys
 * listed there may sign manifests. Keys writes the next version of that document, CheckDelegation
 * judges a manifest's signers against it, and VerifyInTree verifies a signed document, going
 * through the delegation only when no anchor signature fits. These functions share no state in
 * memory; what links them is the document in the tree, found at kTreeSigningKeys or through the
 * manifest's signing_keys_url. KeyIDs stands apart and only lists the IDs in a key file.
 */
#include "internal/publish/keys.h"

#include <sys/stat.h>

#include <algorithm>

#include <fmt/ranges.h>

#include "internal/base/errorf.h"
#include "internal/base/file.h"
#include "internal/crypto/ed25519.h"
#include "internal/json/json.h"
#include "internal/net/url.h"
#include "internal/publish/forms.h"
#include "internal/publish/sign.h"
#include "internal/publish/tree.h"
#include "internal/update/manifest.h"
#include "internal/update/trust.h"

namespace tavrel::publish {

namespace {

bool isFile(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The signing-keys document that devices consult for a manifest, as the tree holds it.
struct Delegation {
  std::string path;
  bool named = false;  // the manifest's signing_keys_url names it, so devices fetch it
  // Both results start as failures. `keys` is filled only when `doc` was read, so judge has to
  // look at `doc` first to report the real cause.
  Result<SignedDocument> doc = Fail(Error());
  Result<SigningKeys> keys = Fail(Error());
};

// Why devices would not take a manifest signed by `key` through `d`, or nothing when they would.
struct Verdict {
  std::string reason;
  std::string remedy;
};

// The order of the tests decides the outcome. An unreadable document refuses every key; a key that
// signed the document passes before delegation or expiry is considered; for other keys the first
// failed condition gives the reason. A delegated key in an expired document that the manifest does
// not name is thus reported for the missing signing_keys_url, not for the expiry.
std::optional<Verdict> judge(const Delegation& d, const PublicKey& key, int64_t now) {
  if (!d.doc) return Verdict{fmt::format("signing-keys document {}: {}", d.path, d.doc.error().message()),
                             "rewrite it with tavrelctl keys"};
  if (VerifySignedDocument(*d.doc, {key})) return std::nullopt;  // it signed the document: an anchor
  if (!d.keys) return Verdict{fmt::format("signing-keys document {}: {}", d.path, d.keys.error().message()),
                              "rewrite it with tavrelctl keys"};
  const auto& delegated = d.keys->Keys;
  if (std::find(delegated.begin(), delegated.end(), key) == delegated.end())
    return Verdict{fmt::format("key {} is not delegated by signing-keys document version {} ({})", key.ID,
                               d.keys->Version, d.path),
                   "sign with a key it delegates (tavrelctl keys adds one)"};
  if (!d.named)
    return Verdict{fmt::format("key {} is delegated by signing-keys document version {} ({}), but the manifest names "
                               "no signing_keys_url, so devices never fetch it",
                               key.ID, d.keys->Version, d.path),
                   "publish the next version with tavrelctl release, which names it"};
  if (Expired(*d.keys, now))
    return Verdict{fmt::format("signing-keys document version {} ({}), which delegates key {}, expired at {}",
                               d.keys->Version, d.path, key.ID, d.keys->Expires),
                   "renew it with tavrelctl keys"};
  return std::nullopt;
}

}  // namespace

Result<std::string> CheckDelegation(const std::string& tree, const std::string& url,
                                    const std::vector<PublicKey>& signers, int64_t now_nanos, bool allow_undelegated) {
  Delegation d;
  // With a URL, the file it maps to in the tree is judged, and a URL that maps to none gives a
  // note instead of a verdict. Without one, the tree's own document is looked for, and if there is
  // none the result is empty notes.
  d.named = !url.empty();
  if (d.named) {
    auto file = TreeFileOf(tree, url);
    if (!file)
      return fmt::format("  signing_keys_url {} names no file in {}: whether devices take the signing keys was not "
                         "checked\n",
                         url, tree);
    d.path = *file;
  } else {
    d.path = JoinPath(tree, kTreeSigningKeys);
    if (!isFile(d.path)) return std::string();  // nothing delegated: the keys are anchors
  }
  auto raw = ReadFile(d.path, kSigningKeysMaxBytes);
  // A read or decode failure is stored rather than returned, so that judge turns it into a
  // refusal, which allow_undelegated can still let through.
  if (raw)
    d.doc = ReadSignedDocument(*raw);
  else
    d.doc = Fail(raw.error());
  if (d.doc) d.keys = DecodeSigningKeys(*d.doc);

  std::vector<Verdict> refused;
  for (const PublicKey& key : signers)
    if (auto v = judge(d, key, now_nanos)) refused.push_back(std::move(*v));
  std::string notes;
  // One accepted signature is enough. With two signers and one refused, 1 < 2 gives only a note;
  // with both refused, 2 < 2 is false and the refusal below follows. The empty() test is needed
  // for an empty signer list, where 0 < 0 would wrongly lead there.
  if (refused.empty() || refused.size() < signers.size()) {
    for (const Verdict& v : refused) notes += fmt::format("  {} (devices go by another signature)\n", v.reason);
    return notes;
  }
  std::string reasons;
  for (const Verdict& v : refused) reasons += fmt::format("{}{}", reasons.empty() ? "" : "; ", v.reason);
  if (allow_undelegated)
    return fmt::format("  {}: published anyway (--allow-undelegated-key): only devices that hold the key as an anchor "
                       "take it\n",
                       reasons);
  // All reasons are listed, but only the first key's remedy. front() is valid because an empty
  // `refused` has already returned above.
  return Fail(Errorf("{}: devices would refuse this manifest; {}, or pass --allow-undelegated-key for a rotation step",
                     reasons, refused.front().remedy));
}

// Builds, signs and checks the new document in memory and publishes it as the last fallible step,
// so an earlier error leaves the tree's document in place.
Result<std::string> Keys(const KeysOptions& opts) {
  if (opts.AnchorPaths.empty()) return Fail(Error::New("no anchor key (--anchor)"));
  if (opts.PublicKeyPaths.empty()) return Fail(Error::New("no public key to delegate to"));
  auto life = ParseLifetime(kDefaultSigningKeysLifetime);
  // Only a positive lifetime replaces the default; zero or a negative value keeps it.
  if (opts.LifetimeNanos > 0) life = opts.LifetimeNanos;
  if (!life) return Fail(life.error());
  auto anchors = LoadPrivateKeys(opts.AnchorPaths);
  if (!anchors) return Fail(anchors.error());
  auto delegated = LoadPublicKeys(opts.PublicKeyPaths);
  if (!delegated) return Fail(delegated.error());

  // Only an anchor may vouch for a signing-keys document, never a delegated key.
  auto trusted = LoadPublicKeys(opts.TrustPaths);
  if (!trusted) return Fail(trusted.error());
  // The anchors signing now count as trusted along with those from TrustPaths. If the tree's
  // document was signed by a different anchor, that key has to come from TrustPaths.
  for (const PrivateKey& a : *anchors) trusted->push_back(a.Public());
  const std::string path = JoinPath(opts.Tree, kTreeSigningKeys);
  auto prev = ReadTreeDocument(path, *trusted);
  if (!prev) return Fail(prev.error());
  // Stays 0 when the tree has no document yet, which makes the first one version 1.
  int64_t prev_version = 0;
  if (*prev) {
    json::Fields f((*prev)->Doc.Doc, {"version"});
    if (Error e = f.readInt("version", prev_version)) return Fail(Wrapf(e, "{}", path));
  }
  int64_t version = prev_version + 1;
  if (opts.Version) {
    // A version may skip ahead but not repeat or go back: with version 4 in the tree, the default
    // is 5, a requested 7 is accepted and a requested 4 is refused.
    if (*opts.Version <= prev_version || *opts.Version < 1)
      return Fail(Errorf("version {}: must be above the tree's version {} (and 1 or more)", *opts.Version,
                         prev_version));
    version = *opts.Version;
  }

  json::Writer w;
  w.beginObject();
  w.key("schema").integer(1);
  w.key("version").integer(version);
  w.key("expires").string(FormatRFC3339(opts.NowNanos + *life));
  w.key("keys").beginArray();
  std::vector<std::string> ids;
  for (const PublicKey& k : *delegated) {
    // A key given more than once, even through different files, is written once, at its first
    // place in the order.
    if (std::find(ids.begin(), ids.end(), k.ID) != ids.end()) continue;
    ids.push_back(k.ID);
    w.string(PublicKeyPEM(k));
  }
  w.endArray();
  w.endObject();
  auto signed_doc = SignWithAll(w.str(), *anchors);
  if (!signed_doc) return Fail(signed_doc.error());
  // The signed text goes through the same check that VerifyInTree applies, so a document it would
  // reject never replaces the one in the tree.
  if (Error e = CheckDocument(*signed_doc, opts.NowNanos)) return Fail(Error::Wrap(e, "the new document"));
  if (Error e = PublishFile(path, *signed_doc + "\n")) return Fail(e);

  std::string out = fmt::format("signing keys version {}: {}; expires {}\n", version, fmt::join(ids, ", "),
                                FormatRFC3339(opts.NowNanos + *life));
  std::vector<std::string> anchor_ids;
  for (const PrivateKey& a : *anchors) anchor_ids.push_back(a.Public().ID);
  out += fmt::format("  signed by {}\n", fmt::join(anchor_ids, ", "));
  // This is advice only. The document is already published, so a manifest that is absent,
  // unreadable or undecodable is passed over without an error.
  if (auto manifest = ReadFile(JoinPath(opts.Tree, kTreeManifest))) {
    if (auto m = DecodeManifest(*manifest); m && m->SigningKeysURL.empty())
      out += "  the tree's manifest names no signing_keys_url yet: the next release sets it\n";
  }
  return out;
}

Result<std::string> KeyIDs(const std::string& file) {
  auto pem = ReadFile(file);
  if (!pem) return Fail(Wrapf(pem.error(), "read {}", file));
  std::string out;
  // The marker decides how the file is read: a private key file gives the one ID of its public
  // half, other files one line for each public key.
  if (pem->find("PRIVATE KEY-----") != std::string::npos) {
    auto key = PrivateKey::FromPEM(*pem);
    // The PEM text is wiped before the parse result is tested, so the failing path clears it as
    // well.
    WipeSecret(*pem);
    if (!key) return Fail(Wrapf(key.error(), "{}", file));
    return key->Public().ID + "\n";
  }
  auto keys = ParsePublicKeys(*pem);
  if (!keys) return Fail(Wrapf(keys.error(), "{}", file));
  for (const PublicKey& k : *keys) out += k.ID + "\n";
  return out;
}

Result<std::string> VerifyInTree(const std::string& keys_path, const std::string& tree, const std::string& file,
                                 int64_t now_nanos, bool raw, const std::vector<std::string>& base_paths) {
  auto anchors = LoadTrustAnchors(keys_path);
  if (!anchors) return Fail(anchors.error());
  const std::string path = file.empty() ? JoinPath(tree, kTreeManifest) : file;
  auto bytes = ReadFile(path);
  if (!bytes) return Fail(Wrapf(bytes.error(), "read {}", path));
  auto doc = ReadSignedDocument(*bytes);
  if (!doc) return Fail(Wrapf(doc.error(), "{}", path));

  // Anchors are tried first; when one of them signed the document, the signing-keys document is
  // not read at all.
  auto id = VerifySignedDocument(*doc, *anchors);
  if (!id) {
    // As a device does: the signing-keys document helps only when the manifest names one.
    auto url = ManifestSigningKeysURL(doc->Doc);
    if (!url) return Fail(Wrapf(url.error(), "{}", path));
    // With an empty URL, `id` keeps the failure against the anchors, and that is the error
    // reported below.
    if (!url->empty()) {
      auto keys_file = TreeFileOf(tree, *url);
      if (!keys_file) return Fail(Errorf("{}: signing_keys_url {}: {}", path, *url, keys_file.error().message()));
      auto keys_doc = ReadFile(*keys_file);
      if (!keys_doc) return Fail(Wrapf(keys_doc.error(), "read {}", *keys_file));
      // This replaces the anchor failure, so from here on either a delegated key's ID or the
      // reason the delegation failed is what the caller sees.
      id = VerifyOffline(*bytes, *anchors, *keys_doc, now_nanos);
    }
  }
  if (!id) return Fail(Wrapf(id.error(), "{}", path));
  // With `raw` the signature is the whole answer: CheckDocument and the check of the tree's files
  // are skipped.
  if (raw) return *id + "\n";
  if (Error e = CheckDocument(*bytes, now_nanos)) return Fail(Wrapf(e, "{}", path));
  // What devices download on its word: every file its artifacts name.
  auto m = DecodeManifest(*bytes);
  if (!m) return Fail(Wrapf(m.error(), "{}", path));
  if (Error e = CheckTreeFiles(tree, *m, base_paths)) return Fail(Wrapf(e, "{}", path));
  return *id + "\n";
}

}  // namespace tavrel::publish
