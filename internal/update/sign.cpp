/*
 * Turns a JSON document into the bytes a signature covers, then signs those bytes or checks
 * signatures over them. Signing and checking both start at ReadSignedDocument, so differences in
 * layout that the canonical form removes cannot break a signature. SignDocument goes straight from
 * that reading to a new document, while VerifySignedDocument takes a document already read and
 * tries its "sig" entries against a key list. Nothing is kept between calls.
 */
#include "internal/update/sign.h"

#include <algorithm>

#include "internal/base/errorf.h"
#include "internal/crypto/base64.h"
#include "internal/json/canonical.h"

namespace tavrel {

namespace {

constexpr std::string_view kSig = "sig";
constexpr std::string_view kEd25519 = "ed25519";

// The parser's message without the input it quotes ("; last read: '...'"): the bytes are
// unauthenticated and end up in log lines.
std::string withoutQuote(std::string msg) {
  const size_t at = msg.find("; last read: '");
  if (at == std::string::npos) return msg;
  // Searching from the end skips a look-alike inside the quoted input. "bad token; last read: 'x';
  // expected value" becomes "bad token; expected value".
  const size_t expected = msg.rfind("'; expected ");
  return msg.substr(0, at) + (expected != std::string::npos && expected > at ? msg.substr(expected + 1) : "");
}

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

// Exactly 16 lower-case hex digits. Upper case is refused because IDs are later compared byte for
// byte.
bool isKeyID(std::string_view id) {
  return id.size() == 16 &&
         std::all_of(id.begin(), id.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

Result<SignedDocument> ReadSignedDocument(std::string_view raw) {
  auto parsed = json::Parse(raw);
  if (!parsed) return Fail(Error::New("not JSON: " + withoutQuote(parsed.error().message())));
  if (parsed->kind != json::Value::Kind::Object) return Fail(Error::New("not a JSON object"));
  SignedDocument d;
  d.Doc = std::move(*parsed);
  // "sig" is left out of the canonical form, so its duplicates are caught here.
  if (std::count_if(d.Doc.members.begin(), d.Doc.members.end(), [](auto& m) { return m.first == kSig; }) > 1)
    return Fail(Error::New("duplicate key \"sig\""));
  // A copy of the top level without "sig"; a member of that name deeper in the document stays and
  // is covered by the signature.
  json::Value unsigned_part;
  unsigned_part.kind = json::Value::Kind::Object;
  for (const auto& [key, value] : d.Doc.members) {
    if (key != kSig) {
      unsigned_part.members.emplace_back(key, value);
    } else if (value.kind == json::Value::Kind::String) {
      d.Sig = value.string;
    } else {
      return Fail(Error::New("\"sig\" is not a string"));
    }
  }
  auto canonical = json::Canonical(unsigned_part);
  if (!canonical) return Fail(canonical.error());
  d.SignedBytes = std::move(*canonical);
  return d;
}

// Splits at commas, then each entry at its first two colons. "ed25519:k1:AA==, ,x" gives two
// entries; the second has Algorithm "x" and an empty KeyID and Signature.
std::vector<SigEntry> ParseSig(std::string_view sig) {
  std::vector<SigEntry> entries;
  for (;;) {
    const size_t comma = sig.find(',');
    const std::string_view entry = trimBlanks(sig.substr(0, comma));
    if (!entry.empty()) {
      const size_t a = entry.find(':');
      const size_t b = a == std::string_view::npos ? a : entry.find(':', a + 1);
      SigEntry e;
      e.Text = std::string(entry);
      e.Algorithm = std::string(entry.substr(0, a));
      if (b != std::string_view::npos) {
        e.KeyID = std::string(entry.substr(a + 1, b - a - 1));
        e.Signature = std::string(entry.substr(b + 1));
      }
      entries.push_back(std::move(e));
    }
    if (comma == std::string_view::npos) return entries;
    sig.remove_prefix(comma + 1);
  }
}

std::string FormatSigEntry(const PublicKey& key, std::string_view signature) {
  return std::string(kEd25519) + ":" + key.ID + ":" + Base64Encode(signature);
}

// The first entry that verifies decides the result, so a bad or unknown entry before it does no
// harm. Failures are collected and reported after the loop.
Result<std::string> VerifySignedDocument(const SignedDocument& doc, const std::vector<PublicKey>& trusted) {
  if (trimBlanks(doc.Sig).empty()) return Fail(Error::New("no signature"));
  std::vector<std::string> untrusted;
  std::string bad;
  for (const SigEntry& e : ParseSig(doc.Sig)) {
    // Foreign algorithms and malformed IDs are passed over rather than refused; if nothing else is
    // found, the last error below is returned.
    if (e.Algorithm != kEd25519 || !isKeyID(e.KeyID)) continue;
    auto key = std::find_if(trusted.begin(), trusted.end(), [&](const PublicKey& k) { return k.ID == e.KeyID; });
    if (key == trusted.end()) {
      if (std::find(untrusted.begin(), untrusted.end(), e.KeyID) == untrusted.end()) untrusted.push_back(e.KeyID);
      continue;
    }
    const auto signature = Base64Decode(e.Signature);
    // A signature that is not valid base64 counts as a bad one, the same as one that fails the
    // check.
    if (signature && VerifyEd25519(key->Raw, doc.SignedBytes, *signature)) return key->ID;
    if (bad.empty()) bad = key->ID;
  }
  if (!bad.empty()) return Fail(Errorf("bad signature by key {}", bad));
  if (untrusted.size() == 1) return Fail(Errorf("no trusted signature: key {} is not trusted", untrusted[0]));
  if (!untrusted.empty()) {
    std::string ids;
    for (const auto& id : untrusted) ids += (ids.empty() ? "" : ", ") + id;
    return Fail(Errorf("no trusted signature: keys {} are not trusted", ids));
  }
  return Fail(Error::New("no trusted signature: no ed25519 entry"));
}

// Without `append` the existing entries are discarded. With it they are carried over as text,
// including those of algorithms not handled here.
Result<std::string> SignDocument(std::string_view raw, const PrivateKey& key, bool append) {
  auto doc = ReadSignedDocument(raw);
  if (!doc) return Fail(doc.error());
  auto signature = key.Sign(doc->SignedBytes);
  if (!signature) return Fail(signature.error());
  std::string sig;
  if (append) {
    for (const SigEntry& e : ParseSig(doc->Sig)) {
      // Dropping this key's earlier entry keeps repeated signing from piling up entries.
      if (e.Algorithm == kEd25519 && e.KeyID == key.Public().ID) continue;
      sig += e.Text + ",";
    }
  }
  sig += FormatSigEntry(key.Public(), *signature);
  json::Value out;
  out.kind = json::Value::Kind::Object;
  for (const auto& m : doc->Doc.members)
    if (m.first != kSig) out.members.push_back(m);
  json::Value sig_value;
  sig_value.kind = json::Value::Kind::String;
  sig_value.string = std::move(sig);
  out.members.emplace_back(std::string(kSig), std::move(sig_value));
  return json::Canonical(out);
}

}  // namespace tavrel
