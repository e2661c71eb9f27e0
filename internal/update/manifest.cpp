/*
 * Brings a manifest from the service to a Manifest value, writes one back to JSON, and checks a
 * manifest document by stricter rules. FetchManifest downloads the text and hands it to
 * ParseManifest, which has the Verifier accept the raw bytes before DecodeManifest fills the
 * fields through one small reader per kind of entry. CheckManifest takes a separate path: it walks
 * the parsed JSON with StrictObject, fills no Manifest and looks at no signature. On both paths
 * the first error ends the work and names the field or step that failed. Nothing is kept between
 * calls here; the Verifier is passed in by the caller.
 */
#include "internal/update/manifest.h"

#include <algorithm>
#include <cctype>
#include <optional>

#include "internal/base/clock.h"
#include "internal/base/errorf.h"
#include "internal/base/strings.h"
#include "internal/json/json.h"
#include "internal/json/strict.h"
#include "internal/net/http.h"
#include "internal/net/url.h"
#include "internal/update/decision.h"

namespace tavrel {

namespace {

using json::Value;

// Fills a T from one JSON value. Callers test the kind first, so a reader is handed objects only;
// null and other kinds are dealt with before the call.
template <typename T>
using Reader = Error (*)(const Value&, T&);

Error readChannel(const Value& v, Channel& c) {
  json::Fields f(v, {"version", "rollout_percent"});
  if (Error e = f.readString("version", c.Version)) return e;
  return f.readInt("rollout_percent", c.RolloutPercent);
}

Error readForm(const Value& v, ArtifactForm& a) {
  json::Fields f(v, {"url", "sha256", "size"});
  if (Error e = f.readString("url", a.URL)) return e;
  if (Error e = f.readString("sha256", a.SHA256)) return e;
  return f.readInt("size", a.Size);
}

// Declared ahead of its definition because readArtifact uses it for the deltas, while
// DecodeManifest uses it with readArtifact for the artifacts one level up.
template <typename T>
Error readEntries(const json::Fields& f, std::string_view field, Reader<T> read,
                  std::map<std::string, T, std::less<>>& out);

// On an error the artifact may be left half filled. That does no harm because DecodeManifest then
// returns the error and drops the whole Manifest.
Error readArtifact(const Value& v, Artifact& a) {
  json::Fields f(v, {"url", "sha256", "size", "zstd", "deltas"});
  if (Error e = f.readString("url", a.URL)) return e;
  if (Error e = f.readString("sha256", a.SHA256)) return e;
  if (Error e = f.readInt("size", a.Size)) return e;
  // A null zstd counts as absent: Zstd stays without a value, so EncodeManifest writes no such
  // key.
  if (const Value* z = f.get("zstd"); z != nullptr && z->kind() != Value::Kind::Null) {
    if (z->kind() != Value::Kind::Object) return Errorf("field zstd: want an object, got {}", z->kindName());
    // The form is created in place and then read into, so Zstd has a value exactly when the
    // document held an object here.
    if (Error e = readForm(*z, a.Zstd.emplace())) return Wrapf(e, "field zstd");
  }
  return readEntries<ArtifactForm>(f, "deltas", readForm, a.Deltas);
}

// An object of named entries; a later duplicate name replaces the earlier entry whole.
template <typename T>
Error readEntries(const json::Fields& f, std::string_view field, Reader<T> read,
                  std::map<std::string, T, std::less<>>& out) {
  const Value* v = f.get(field);
  // An absent or null field leaves the map as it was, empty for a fresh Manifest, and is no error;
  // CheckManifest is the one that insists on channels and artifacts.
  if (v == nullptr || v->kind() == Value::Kind::Null) return {};
  if (v->kind() != Value::Kind::Object) return Errorf("field {}: want an object, got {}", field, v->kindName());
  for (const auto& [name, entry] : v->members()) {
    // A null entry keeps its name and gets this value-initialised T, so the name is still found by
    // a later lookup. For a channel that means an empty version, which judgeOffer skips as
    // no_channel.
    T t{};
    if (entry.kind() != Value::Kind::Null) {
      if (entry.kind() != Value::Kind::Object)
        return Errorf("field {}[{}]: want an object, got {}", field, Clip(name), entry.kindName());
      if (Error e = read(entry, t)) return Wrapf(e, "field {}[{}]", field, Clip(name));
    }
    out.insert_or_assign(name, std::move(t));
  }
  return {};
}

void writeForm(json::Writer& w, const ArtifactForm& a) {
  w.beginObject();
  w.key("url").string(a.URL);
  w.key("sha256").string(a.SHA256);
  w.key("size").integer(a.Size);
  w.endObject();
}

}  // namespace

// Reads the shape only: no signature, range or date is tested. A channel at 250 percent decodes as
// it stands, and InRollout later treats it like 100.
Result<Manifest> DecodeManifest(std::string_view raw) {
  auto doc = json::Parse(raw);
  if (!doc) return Fail(doc.error());
  Manifest m;
  // A document that is just null succeeds with a default Manifest, so success here does not mean
  // that any field was present.
  if (doc->kind() == Value::Kind::Null) return m;
  if (doc->kind() != Value::Kind::Object) return Fail(Errorf("want a JSON object, got {}", doc->kindName()));
  json::Fields f(*doc, {"schema", "seq", "issued", "expires", "min_agent_version", "channels", "artifacts",
                        "sig", "signing_keys_url", "report_url"});
  if (Error e = f.readInt("schema", m.Schema)) return Fail(e);
  if (Error e = f.readInt("seq", m.Seq)) return Fail(e);
  if (Error e = f.readString("issued", m.Issued)) return Fail(e);
  if (Error e = f.readString("expires", m.Expires)) return Fail(e);
  if (Error e = f.readString("min_agent_version", m.MinAgentVersion)) return Fail(e);
  if (Error e = readEntries<Channel>(f, "channels", readChannel, m.Channels)) return Fail(e);
  if (Error e = readEntries<Artifact>(f, "artifacts", readArtifact, m.Artifacts)) return Fail(e);
  if (Error e = f.readString("sig", m.Sig)) return Fail(e);
  if (Error e = f.readString("signing_keys_url", m.SigningKeysURL)) return Fail(e);
  if (Error e = f.readString("report_url", m.ReportURL)) return Fail(e);
  return m;
}

// Sig is not written, so a signed manifest that is decoded and encoded again comes back without
// its signature. Channels, artifacts and deltas come out in the byte order of their names, because
// they are held in maps; the same Manifest thus gives the same text.
std::string EncodeManifest(const Manifest& m) {
  json::Writer w;
  w.beginObject();
  w.key("schema").integer(m.Schema);
  w.key("seq").integer(m.Seq);
  w.key("issued").string(m.Issued);
  w.key("expires").string(m.Expires);
  // Left out when empty, as are the two URLs at the end, so an empty string and an absent field
  // both come back as absent.
  if (!m.MinAgentVersion.empty()) w.key("min_agent_version").string(m.MinAgentVersion);
  w.key("channels").beginObject();
  for (const auto& [name, ch] : m.Channels) {
    w.key(name).beginObject();
    w.key("version").string(ch.Version);
    w.key("rollout_percent").integer(ch.RolloutPercent);
    w.endObject();
  }
  w.endObject();
  w.key("artifacts").beginObject();
  for (const auto& [platform, a] : m.Artifacts) {
    w.key(platform).beginObject();
    w.key("url").string(a.URL);
    w.key("sha256").string(a.SHA256);
    w.key("size").integer(a.Size);
    if (a.Zstd) writeForm(w.key("zstd"), *a.Zstd);
    if (!a.Deltas.empty()) {
      w.key("deltas").beginObject();
      for (const auto& [base, d] : a.Deltas) writeForm(w.key(base), d);
      w.endObject();
    }
    w.endObject();
  }
  w.endObject();
  if (!m.SigningKeysURL.empty()) w.key("signing_keys_url").string(m.SigningKeysURL);
  if (!m.ReportURL.empty()) w.key("report_url").string(m.ReportURL);
  w.endObject();
  return w.str();
}

// Reads this one field from a document that is already parsed, without decoding the rest. No
// signature is checked here; that is the work of ParseManifest.
Result<std::string> ManifestSigningKeysURL(const json::Value& doc) {
  std::string url;
  json::Fields f(doc, {"signing_keys_url"});
  if (Error e = f.readString("signing_keys_url", url)) return Fail(e);
  return url;
}

// The order matters: the signature covers the raw text, so it is verified first and no field is
// acted on before that. The schema comes last because it has to be decoded to be compared.
Result<Manifest> ParseManifest(std::string_view raw, Verifier& verifier) {
  if (Error e = verifier.Verify(raw)) return Fail(Error::Wrap(e, "manifest verify"));
  auto m = DecodeManifest(raw);
  if (!m) return Fail(Error::Wrap(m.error(), "parse manifest"));
  if (m->Schema != 1) return Fail(Errorf("unsupported manifest schema {}", m->Schema));
  return m;
}

Result<FetchedManifest> FetchManifest(const Context& ctx, const HttpClient* client, std::string_view api_base,
                                      Verifier& verifier) {
  // Trailing slashes are dropped, so a base ending in none, one or several of them gives the same
  // URL.
  std::string_view base = api_base;
  while (base.ends_with('/')) base.remove_suffix(1);
  const std::string url = std::string(base) + kManifestPath;
  // Parsed only to report a malformed base as a request that could not be built, rather than as a
  // failed download; the parsed form is not used further.
  if (auto parsed = ParseUrl(url); !parsed) return Fail(Error::Wrap(parsed.error(), "build manifest request"));

  auto resp = BoundedClient(client, 30 * kSecond).Get(ctx, url);
  if (!resp) return Fail(Error::Wrap(resp.error(), "get manifest"));
  // Any status but 200 is an error, other 2xx ones included, since only a full body can be
  // verified.
  if ((*resp)->status() != 200) return Fail(Errorf("get manifest: status {}", (*resp)->status()));
  auto body = ReadAtMost(**resp, kManifestMaxBytes);
  if (!body) return Fail(Error::Wrap(body.error(), "read manifest"));
  auto m = ParseManifest(*body, verifier);
  // Passed on unwrapped: ParseManifest has already named the step that failed.
  if (!m) return Fail(m.error());
  // The body travels with the decoded manifest, so the caller holds the very bytes that were
  // verified; encoding the manifest again would not reproduce them.
  return FetchedManifest{std::move(*m), std::move(*body)};
}

namespace {

using json::StrictObject;
using Kind = json::Value::Kind;

// An absent field passes. Whether it must exist is decided by the known() call that the caller
// makes first.
Error checkNonEmpty(const StrictObject& m, std::string_view name) {
  auto v = m.typed(name, Kind::String);
  if (!v) return v.error();
  if (*v && (*v)->string().empty()) return Errorf("field {}: empty", m.at(name));
  return {};
}

// allow_empty is set for signing_keys_url and report_url, where empty means the same as absent to
// EncodeManifest, and not for the url of a file to download.
Error checkURL(const StrictObject& m, std::string_view name, bool allow_empty) {
  auto v = m.typed(name, Kind::String);
  if (!v) return v.error();
  if (!*v) return {};
  const std::string text = (*v)->string();
  if (text.empty() && allow_empty) return {};
  auto u = ParseUrl(text);
  // Parsing alone is not enough: a relative path such as "/builds/a" has no host to ask, and
  // another scheme, such as ftp, is refused even if it parses.
  if (!u || (u->scheme != "http" && u->scheme != "https") || u->host.empty())
    return Errorf("field {}: \"{}\" is not an absolute http or https URL (devices fetch it as it is)", m.at(name),
                  text);
  return {};
}

// Devices append their query to it and log it: a fragment would swallow the query, and a control
// character would end a log line.
Error checkReportURL(const StrictObject& m) {
  if (Error e = checkURL(m, "report_url", true)) return e;
  // checkURL has established by now that a value found here is a string, so it can be read without
  // a second test of its kind.
  const std::optional<json::Value> v = m.get("report_url");
  if (!v) return {};
  const std::string text = v->string();
  if (text.find('#') != std::string::npos)
    return Errorf("field report_url: \"{}\" has a fragment (devices append their query to the URL)", text);
  return {};
}

// The field must be present, since the value is used without a test for absence; both routes to
// checkFile run known() with sha256 required before it. Upper-case digits pass, which suits
// sameRelease, as it lowers both digests before comparing.
Error checkHex64(const StrictObject& m, std::string_view name) {
  auto v = m.typed(name, Kind::String);
  if (!v) return v.error();
  const std::string s = (*v)->string();
  // The cast is needed because isxdigit is undefined for a negative char, which a non-ASCII byte
  // can be.
  if (s.size() != 64 || !std::all_of(s.begin(), s.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); }))
    return Errorf("field {}: want 64 hexadecimal digits (a SHA-256 digest)", m.at(name));
  return {};
}

// The url, sha256 and size of a file a device downloads: an artifact's or one of its forms'.
Error checkFile(const StrictObject& f) {
  if (Error e = checkURL(f, "url", false)) return e;
  if (Error e = checkHex64(f, "sha256")) return e;
  return f.intInRange("size", 1, INT64_MAX);
}

Error checkForm(const StrictObject& f) {
  if (Error e = f.known({{"url", true}, {"sha256", true}, {"size", true}})) return e;
  return checkFile(f);
}

// Narrower than checkHex64 on purpose: this text is a lookup key, and a key in upper case would
// never equal a digest written in lower case.
bool isLowerHex64(std::string_view s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// An artifact's zstd form and deltas, each keyed by the digest a device compares with the SHA-256
// of its running build, which it writes in lower-case hex.
Error checkForms(const StrictObject& a) {
  auto z = a.typed("zstd", Kind::Object);
  if (!z) return z.error();
  if (*z)
    if (Error e = checkForm(StrictObject(**z, a.at("zstd")))) return e;
  auto d = a.typed("deltas", Kind::Object);
  if (!d) return d.error();
  if (!*d) return {};
  for (const auto& [base, entry] : (*d)->members()) {
    const std::string path = json::EntryPath(a.at("deltas"), base);
    if (!isLowerHex64(base))
      return Errorf("field {}: the key must be the SHA-256 of the base build in 64 lower-case hexadecimal digits",
                    path);
    if (entry.kind() != Kind::Object) return Errorf("field {}: want an object, got {}", path, entry.kindName());
    if (Error e = checkForm(StrictObject(entry, path))) return e;
  }
  return {};
}

// Calls `each` with every entry of the object `name`, which must exist and hold one at least.
template <typename F>
Error checkEntries(const StrictObject& top, std::string_view name, F each) {
  // As in checkHex64, the value is used without a test for absence, so CheckManifest must have run
  // known() with this name required.
  auto v = top.typed(name, Kind::Object);
  if (!v) return v.error();
  if ((*v)->members().empty()) return Errorf("field {}: empty", name);
  for (const auto& [key, entry] : (*v)->members()) {
    const std::string path = json::EntryPath(name, key);
    // Null is refused here, although readEntries would accept it and make a default entry.
    if (entry.kind() != Kind::Object) return Errorf("field {}: want an object, got {}", path, entry.kindName());
    if (Error e = each(key, StrictObject(entry, path))) return e;
  }
  return {};
}

// Every channel offers the same version: a manifest holds one build per platform.
Error checkOneVersion(const std::map<std::string, std::string>& versions) {
  // If no two neighbours differ, all are equal, so comparing adjacent entries is enough; one
  // channel alone passes. The texts are compared, not their order as versions: "1.2" and "1.2.0"
  // are reported as different, though compareVersion gives 0 for them.
  if (std::adjacent_find(versions.begin(), versions.end(),
                         [](const auto& a, const auto& b) { return a.second != b.second; }) == versions.end())
    return {};
  std::string list;
  for (const auto& [name, version] : versions) list += (list.empty() ? "" : ", ") + name + " " + version;
  return Errorf("field channels: the channels offer different versions ({}), but artifacts holds one build per "
                "platform, which devices of every channel would install",
                list);
}

}  // namespace

// Run known() before the rest: the later checks read required fields without testing for absence.
// Since sig may be missing and is only checked to be a string, a document can be checked before it
// is signed.
Error CheckManifest(const json::Value& doc, int64_t now_nanos) {
  StrictObject top(doc, "");
  if (Error e = top.known({{"schema", true},
                          {"seq", true},
                          {"issued", false},
                          {"expires", true},
                          {"min_agent_version", false},
                          {"channels", true},
                          {"artifacts", true},
                          {"sig", false},
                          {"signing_keys_url", false},
                          {"report_url", false}}))
    return e;
  if (Error e = top.intInRange("schema", 1, 1)) return e;
  if (Error e = top.intInRange("seq", 1, INT64_MAX)) return e;
  if (Error e = top.time("issued", std::nullopt)) return e;
  // Only expires is given the current time to be held against; issued, above, gets none.
  if (Error e = top.time("expires", now_nanos)) return e;
  if (Error e = top.string("min_agent_version")) return e;
  if (Error e = top.string("sig")) return e;
  if (Error e = checkURL(top, "signing_keys_url", true)) return e;
  if (Error e = checkReportURL(top)) return e;

  // Already known to be a string when present. Absent and empty both mean that there is no floor
  // to compare with.
  const std::optional<json::Value> min = top.get("min_agent_version");
  std::map<std::string, std::string> versions;  // channel name to version
  Error channels = checkEntries(top, "channels", [&](const std::string& name, const StrictObject& ch) -> Error {
    if (Error e = ch.known({{"version", true}, {"rollout_percent", true}})) return e;
    if (Error e = checkNonEmpty(ch, "version")) return e;
    if (Error e = ch.intInRange("rollout_percent", 0, 100)) return e;
    const std::string version = ch.get("version")->string();
    const std::string floor = min ? min->string() : std::string();
    // Evaluate raises the device's floor to this minimum before it judges the offer, so a lower
    // version would end as below_floor. Parts compare as numbers: version "1.9" with minimum
    // "1.10" fails, because 9 is less than 10.
    if (!floor.empty() && compareVersion(version, floor) < 0)
      return Errorf("field {}: {} is below min_agent_version {}: every device would refuse it", ch.at("version"),
                    version, floor);
    versions[name] = version;
    return {};
  });
  // Must come before the comparison of versions: after an error the map holds only the channels
  // read so far.
  if (channels) return channels;
  if (Error e = checkOneVersion(versions)) return e;
  // The platform name, the unnamed parameter, is not judged; a device finds its artifact by
  // looking up its own platform as exact text.
  return checkEntries(top, "artifacts", [&](const std::string&, const StrictObject& a) -> Error {
    if (Error e = a.known({{"url", true}, {"sha256", true}, {"size", true}, {"zstd", false}, {"deltas", false}}))
      return e;
    if (Error e = checkFile(a)) return e;
    return checkForms(a);
  });
}

// Stricter than ValidVersion, which allows 128 bytes and anything but control characters;
// CheckManifest does not call it. Suffixes are allowed but carry no order: in "1.4.2-rc1" the last
// part is not a plain integer, so compareVersion counts it as 0 and places the version below
// "1.4.1".
Error CheckVersionText(std::string_view version) {
  // Comes first because the tests below read the first and the last character.
  if (version.empty()) return Error::New("version \"\": empty");
  if (version.size() > 64) return Errorf("version \"{}\": longer than 64 characters", version);
  if (version[0] < '0' || version[0] > '9') return Errorf("version \"{}\": must start with a digit", version);
  for (char c : version) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' ||
                    c == '-' || c == '+' || c == '_';
    if (!ok) return Errorf("version \"{}\": only digits, letters and . - + _ are allowed", version);
  }
  // A leading dot was already refused by the digit test, so a double dot and a trailing one are
  // the only ways left to get an empty part, which compareVersion would count as 0.
  if (version.find("..") != std::string_view::npos || version.back() == '.')
    return Errorf("version \"{}\": empty dotted part", version);
  return {};
}

}  // namespace tavrel
