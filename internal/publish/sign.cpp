#include "internal/publish/sign.h"

#include <fcntl.h>
#include <cerrno>
#include <unistd.h>

#include <iostream>
#include <iterator>

#include "internal/base/errorf.h"
#include "internal/base/file.h"
#include "internal/base/strings.h"
#include "internal/config/config.h"
#include "internal/crypto/ed25519.h"
#include "internal/publish/schema.h"
#include "internal/json/json.h"
#include "internal/supervise/slots.h"
#include "internal/update/checker.h"
#include "internal/update/trust.h"
#include "internal/update/updatestate.h"

namespace tavrel::ctl {

namespace {

// Creates `path` exclusively with `mode` and writes `data` to disk.
Error writeNew(const std::string& path, std::string_view data, mode_t mode) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return Error::Errno(errno, "create " + path);
  if (Error e = WriteAll(fd, data, path)) {
    ::close(fd);
    return e;
  }
  if (::fsync(fd) != 0) {
    const int err = errno;
    ::close(fd);
    return Error::Errno(err, "sync " + path);
  }
  if (::close(fd) != 0) return Error::Errno(errno, "close " + path);
  return {};
}

Result<std::string> readInput(const std::string& file) {
  if (file != "-") return ReadFile(file);
  std::string data;
  char buf[65536];
  while (data.size() <= kStateFileMaxBytes) {
    std::cin.read(buf, sizeof buf);
    data.append(buf, static_cast<size_t>(std::cin.gcount()));
    if (!std::cin) break;
  }
  if (std::cin.bad()) return Fail(Error::New("read standard input failed"));
  if (data.size() > kStateFileMaxBytes)
    return Fail(Errorf("standard input too large (more than {} bytes)", kStateFileMaxBytes));
  return data;
}

std::string orDefault(const std::string& s, const char* def) { return s.empty() ? std::string(def) : s; }

}  // namespace

Result<std::string> Keygen(const std::string& name) {
  auto key = PrivateKey::Generate();
  if (!key) return Fail(key.error());
  auto pem = key->PEM();
  if (!pem) return Fail(pem.error());
  const std::string key_path = name + ".key", pub_path = name + ".pub";
  Error e = writeNew(key_path, *pem, 0600);
  WipeSecret(*pem);
  if (e) return Fail(e);
  if (Error pe = writeNew(pub_path, PublicKeyPEM(key->Public()), 0644)) {
    ::unlink(key_path.c_str());
    return Fail(pe);
  }
  return key->Public().ID + "\n";
}

Result<std::string> Sign(const std::string& key_path, const std::string& file, bool append, bool raw_doc,
                         int64_t now_nanos) {
  auto pem = ReadFile(key_path, kSmallFileMaxBytes);
  if (!pem) return Fail(Error::Wrap(pem.error(), "read key"));
  auto key = PrivateKey::FromPEM(*pem);
  WipeSecret(*pem);
  if (!key) return Fail(Wrapf(key.error(), "key {}", key_path));
  auto raw = readInput(file);
  if (!raw) return Fail(Wrapf(raw.error(), "read {}", file));
  if (!raw_doc)
    if (Error e = CheckDocument(*raw, now_nanos)) return Fail(Wrapf(e, "{}", file));
  auto signed_doc = SignDocument(*raw, *key, append);
  if (!signed_doc) return Fail(Wrapf(signed_doc.error(), "{}", file));
  return *signed_doc + "\n";
}

Result<std::string> Verify(const std::string& keys_path, const std::optional<std::string>& signing_keys_path,
                           const std::string& file, int64_t now_nanos, bool raw_doc) {
  auto anchors = LoadTrustAnchors(keys_path);
  if (!anchors) return Fail(anchors.error());
  std::optional<std::string> signing_keys;
  if (signing_keys_path) {
    auto sk = ReadFile(*signing_keys_path, kSigningKeysMaxBytes);
    if (!sk) return Fail(Error::Wrap(sk.error(), "read signing keys"));
    signing_keys = std::move(*sk);
  }
  auto raw = readInput(file);
  if (!raw) return Fail(Wrapf(raw.error(), "read {}", file));
  auto id = VerifyOffline(*raw, *anchors, signing_keys, now_nanos);
  if (!id) return Fail(Wrapf(id.error(), "{}", file));
  if (!raw_doc)
    if (Error e = CheckDocument(*raw, now_nanos)) return Fail(Wrapf(e, "{}", file));
  return *id + "\n";
}

Result<std::string> UpdateCheck(const Context& ctx, const UpdateCheckOptions& opts, int64_t now_nanos) {
  auto cfg = config::LoadFrom(opts.ConfigPath.empty() ? config::Path() : opts.ConfigPath);
  if (!cfg) return Fail(Error::Wrap(cfg.error(), "config"));
  const std::string id_path = orDefault(opts.DeviceIDPath, kDeviceIDPath);
  auto id = ReadFile(id_path, kSmallFileMaxBytes);
  if (!id) return Fail(Error::Wrap(id.error(), "device_id"));
  const std::string device(TrimSpace(*id));
  if (device.empty()) return Fail(Errorf("device_id {}: empty", id_path));
  auto state = LoadUpdateState(orDefault(opts.UpdateStatePath, kUpdateStatePath));
  if (!state && (state.error().errnum() == EACCES || state.error().errnum() == EPERM)) {
    if (opts.Warn)
      opts.Warn("cannot read the update-state (" + state.error().message() +
                "): deciding as a device with no update-state would");
    state = UpdateState{};
  }
  if (!state) return Fail(Error::Wrap(state.error(), "load update-state"));

  SignedManifestVerifierOptions vopts;
  vopts.AnchorsPath = orDefault(opts.KeysPath, kUpdateKeysPath);
  vopts.KeptPath = orDefault(opts.SigningKeysPath, kSigningKeysPath);
  vopts.Keep = false;
  vopts.BaseURL = cfg->APIBase;
  vopts.Now = [now_nanos] { return now_nanos; };
  SignedManifestVerifier verifier(ctx, std::move(vopts));
  auto fetched = FetchManifest(ctx, nullptr, cfg->APIBase, verifier);
  if (!fetched) return Fail(fetched.error());
  // As the device would: while its running build has not proven itself it installs nothing. A
  // record that cannot be read leaves that to the device's own check.
  auto slots = LoadState(StatePath(orDefault(opts.Root, "/opt/tavrel")));
  const bool proven = !slots || slots->Proven(RunningSlot(orDefault(opts.Root, "/opt/tavrel"), *slots));
  const auto [next, decision] =
      Evaluate(fetched->Manifest, *state, now_nanos, cfg->UpdateChannel, device, kPlatform, proven);
  return DecisionJSON(fetched->Manifest, decision, cfg->UpdateChannel, device, verifier.LastKeyID()) + "\n";
}

std::string DecisionJSON(const Manifest& m, const Decision& d, std::string_view channel, std::string_view device_id,
                         std::string_view signed_by) {
  json::Writer w;
  w.beginObject();
  w.key("action").string(ActionName(d.Action));
  w.key("reason").string(d.Reason);
  w.key("alarm").string(d.Alarm);
  w.key("version").string(d.Version);
  w.key("artifact");
  if (d.Action == Action::Update) {
    w.beginObject();
    w.key("url").string(d.Artifact.URL);
    w.key("sha256").string(d.Artifact.SHA256);
    w.key("size").integer(d.Artifact.Size);
    w.endObject();
  } else {
    w.null();
  }
  w.key("manifest_seq").integer(m.Seq);
  w.key("signed_by").string(signed_by);
  if (auto ch = m.Channels.find(channel); ch != m.Channels.end() && !ch->second.Version.empty()) {
    w.key("rollout_percent").integer(ch->second.RolloutPercent);
    w.key("rollout_bucket").integer(RingBucket(device_id, ch->second.Version));
  }
  w.endObject();
  return w.str();
}

}  // namespace tavrel::ctl
