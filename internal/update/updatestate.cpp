/*
 * Converts the update-state record to and from JSON and moves it between memory and disk. Loading
 * reads the file, parses it and decodes the two optional nested objects with their own helpers;
 * saving encodes the whole record and replaces the file in one step. The first error ends a load,
 * so a caller gets a complete record or none.
 */
#include "internal/update/updatestate.h"

#include "internal/base/errorf.h"
#include "internal/json/json.h"

namespace tavrel {

namespace {

// An empty result means that no release is open, while an error means the field is there but
// unusable. An empty object still counts as an open release, with Seq 0 and empty strings.
Result<std::optional<OpenRelease>> decodeOpen(const json::Fields& f) {
  const json::Value* v = f.get("open_release");
  if (v == nullptr || v->kind() == json::Value::Kind::Null) return std::nullopt;
  if (v->kind() != json::Value::Kind::Object)
    return Fail(Errorf("field open_release: want an object, got {}", v->kindName()));
  json::Fields o(*v, {"seq", "version", "sha256"});
  OpenRelease r;
  // An Error tests true when it holds a failure, so each later read runs only while none has
  // occurred and the first failure is the one reported.
  Error e = o.readInt("seq", r.Seq);
  if (!e) e = o.readString("version", r.Version);
  if (!e) e = o.readString("sha256", r.SHA256);
  if (e) return Fail(Error::Wrap(e, "field open_release"));
  return r;
}

Result<std::optional<SeenManifest>> decodeSeen(const json::Fields& f) {
  const json::Value* v = f.get("seen_manifest");
  if (v == nullptr || v->kind() == json::Value::Kind::Null) return std::nullopt;
  if (v->kind() != json::Value::Kind::Object)
    return Fail(Errorf("field seen_manifest: want an object, got {}", v->kindName()));
  json::Fields o(*v, {"seq", "issued"});
  SeenManifest m;
  Error e = o.readInt("seq", m.Seq);
  if (!e) e = o.readString("issued", m.Issued);
  if (e) return Fail(Error::Wrap(e, "field seen_manifest"));
  return m;
}

}  // namespace

Result<UpdateState> DecodeUpdateState(std::string_view bytes) {
  auto doc = json::Parse(bytes);
  if (!doc) return Fail(doc.error());
  UpdateState s;
  // A literal null decodes to the zero record, just as a missing file loads as one.
  if (doc->kind() == json::Value::Kind::Null) return s;
  if (doc->kind() != json::Value::Kind::Object)
    return Fail(Errorf("want a JSON object, got {}", doc->kindName()));
  json::Fields f(*doc, {"last_seq", "last_version", "min_agent_version_seen", "open_release", "seen_manifest"});
  if (Error e = f.readInt("last_seq", s.LastSeq)) return Fail(e);
  if (Error e = f.readString("last_version", s.LastVersion)) return Fail(e);
  if (Error e = f.readString("min_agent_version_seen", s.MinAgentVersionSeen)) return Fail(e);
  auto open = decodeOpen(f);
  // `open` holds a result around an optional: this tests for failure, not for whether a release is
  // open.
  if (!open) return Fail(open.error());
  s.Open = std::move(*open);
  auto seen = decodeSeen(f);
  if (!seen) return Fail(seen.error());
  s.Seen = std::move(*seen);
  return s;
}

std::string EncodeUpdateState(const UpdateState& s) {
  json::Writer w;
  w.beginObject();
  w.key("last_seq").integer(s.LastSeq);
  w.key("last_version").string(s.LastVersion);
  w.key("min_agent_version_seen").string(s.MinAgentVersionSeen);
  // Left out when none is open, so that the file reads as before for older readers.
  if (s.Open) {
    w.key("open_release").beginObject();
    w.key("seq").integer(s.Open->Seq).key("version").string(s.Open->Version).key("sha256").string(s.Open->SHA256);
    w.endObject();
  }
  if (s.Seen) {
    w.key("seen_manifest").beginObject();
    w.key("seq").integer(s.Seen->Seq).key("issued").string(s.Seen->Issued);
    w.endObject();
  }
  w.endObject();
  return w.str();
}

Result<UpdateState> LoadUpdateState(const std::string& path) {
  auto bytes = ReadFile(path, kStateFileMaxBytes);
  if (!bytes) {
    // Only a missing file counts as a fresh device. Treating other read failures the same way
    // would forget the remembered seq and version floor.
    if (Is(bytes.error(), kNotFound)) return UpdateState{};
    return Fail(bytes.error());
  }
  auto s = DecodeUpdateState(*bytes);
  if (!s) return Fail(Wrapf(s.error(), "parse {}", path));
  return s;
}

// Encoding cannot fail (invalid UTF-8 is written as U+FFFD), so "marshal update-state" never
// occurs.
Error SaveUpdateState(const std::string& path, const UpdateState& s, const FileOps& ops) {
  return WriteFileAtomic(path, EncodeUpdateState(s), ".update-state.json.*", ops);
}

}  // namespace tavrel
