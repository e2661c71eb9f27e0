#include "internal/update/manifest.h"

#include <optional>

#include "internal/base/clock.h"
#include "internal/base/errorf.h"
#include "internal/base/strings.h"
#include "internal/json/json.h"
#include "internal/net/http.h"
#include "internal/net/url.h"

namespace tavrel {

namespace {

using json::Value;

template <typename T>
using Reader = Error (*)(const Value&, T&);

Error readChannel(const Value& v, Channel& c) {
  json::Fields f(v, {"version", "rollout_percent"});
  if (Error e = f.readString("version", c.Version)) return e;
  return f.readInt("rollout_percent", c.RolloutPercent);
}

Error readArtifact(const Value& v, Artifact& a) {
  json::Fields f(v, {"url", "sha256", "size"});
  if (Error e = f.readString("url", a.URL)) return e;
  if (Error e = f.readString("sha256", a.SHA256)) return e;
  return f.readInt("size", a.Size);
}

// An object of named entries; a later duplicate name replaces the earlier entry whole.
template <typename T>
Error readEntries(const json::Fields& f, std::string_view field, Reader<T> read,
                  std::map<std::string, T, std::less<>>& out) {
  const Value* v = f.get(field);
  if (v == nullptr || v->kind() == Value::Kind::Null) return {};
  if (v->kind() != Value::Kind::Object) return Errorf("field {}: want an object, got {}", field, v->kindName());
  for (const auto& [name, entry] : v->members()) {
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

}  // namespace

Result<Manifest> DecodeManifest(std::string_view raw) {
  auto doc = json::Parse(raw);
  if (!doc) return Fail(doc.error());
  Manifest m;
  if (doc->kind() == Value::Kind::Null) return m;
  if (doc->kind() != Value::Kind::Object) return Fail(Errorf("want a JSON object, got {}", doc->kindName()));
  json::Fields f(*doc, {"schema", "seq", "issued", "expires", "min_agent_version", "channels", "artifacts",
                        "sig", "signing_keys_url"});
  if (Error e = f.readInt("schema", m.Schema)) return Fail(e);
  if (Error e = f.readInt("seq", m.Seq)) return Fail(e);
  if (Error e = f.readString("issued", m.Issued)) return Fail(e);
  if (Error e = f.readString("expires", m.Expires)) return Fail(e);
  if (Error e = f.readString("min_agent_version", m.MinAgentVersion)) return Fail(e);
  if (Error e = readEntries<Channel>(f, "channels", readChannel, m.Channels)) return Fail(e);
  if (Error e = readEntries<Artifact>(f, "artifacts", readArtifact, m.Artifacts)) return Fail(e);
  if (Error e = f.readString("sig", m.Sig)) return Fail(e);
  if (Error e = f.readString("signing_keys_url", m.SigningKeysURL)) return Fail(e);
  return m;
}

Result<Manifest> ParseManifest(std::string_view raw, Verifier& verifier) {
  if (Error e = verifier.Verify(raw)) return Fail(Error::Wrap(e, "manifest verify"));
  auto m = DecodeManifest(raw);
  if (!m) return Fail(Error::Wrap(m.error(), "parse manifest"));
  if (m->Schema != 1) return Fail(Errorf("unsupported manifest schema {}", m->Schema));
  return m;
}

Result<FetchedManifest> FetchManifest(const Context& ctx, const HttpClient* client, std::string_view api_base,
                                      Verifier& verifier) {
  std::string_view base = api_base;
  while (base.ends_with('/')) base.remove_suffix(1);
  const std::string url = std::string(base) + kManifestPath;
  if (auto parsed = ParseUrl(url); !parsed) return Fail(Error::Wrap(parsed.error(), "build manifest request"));

  std::optional<HttpClient> own;
  if (client == nullptr) client = &own.emplace(HttpClientOptions{.timeout_nanos = 30 * kSecond});
  auto resp = client->Get(ctx, url);
  if (!resp) return Fail(Error::Wrap(resp.error(), "get manifest"));
  if ((*resp)->status() != 200) return Fail(Errorf("get manifest: status {}", (*resp)->status()));
  auto body = ReadAtMost(**resp, kManifestMaxBytes);
  if (!body) return Fail(Error::Wrap(body.error(), "read manifest"));
  auto m = ParseManifest(*body, verifier);
  if (!m) return Fail(m.error());
  return FetchedManifest{std::move(*m), std::move(*body)};
}

}  // namespace tavrel
