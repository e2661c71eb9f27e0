/*
 * Makes one update decision from the device's own files and a freshly fetched manifest, and
 * returns it as JSON text. UpdateCheck reads config, device id and update-state first, so a local
 * problem ends the run before the manifest is fetched. It then fetches through a verifier that
 * shares its HTTP client, has Evaluate decide, and passes the result to DecisionJSON, which just
 * formats its arguments.
 */
#include "internal/device/updatecheck.h"

#include <cerrno>

#include "internal/base/errorf.h"
#include "internal/base/file.h"
#include "internal/base/strings.h"
#include "internal/config/config.h"
#include "internal/json/json.h"
#include "internal/net/http.h"
#include "internal/supervise/layout.h"
#include "internal/supervise/slots.h"
#include "internal/update/checker.h"
#include "internal/update/trust.h"
#include "internal/update/updatestate.h"

namespace tavrel::device {

Result<std::string> UpdateCheck(const Context& ctx, const UpdateCheckOptions& opts, int64_t now_nanos) {
  const std::string cfg_path = opts.ConfigPath.empty() ? config::Path() : opts.ConfigPath;
  auto cfg = config::LoadFrom(cfg_path);
  if (!cfg) return Fail(Error::Wrap(cfg.error(), "config"));
  if (cfg->APIBase.empty()) return Fail(Errorf("config: api_base not set in {}: the device makes no update checks", cfg_path));
  const std::string id_path = OrDefault(opts.DeviceIDPath, kDeviceIDPath);
  auto id = ReadFile(id_path, kSmallFileMaxBytes);
  if (!id) return Fail(Error::Wrap(id.error(), "device_id"));
  const std::string device(TrimSpace(*id));
  // Tested after trimming, so a file holding just a line feed is refused too.
  if (device.empty()) return Fail(Errorf("device_id {}: empty", id_path));
  auto state = LoadUpdateState(OrDefault(opts.UpdateStatePath, kUpdateStatePath));
  // Only refused access falls back to an empty state; any other error stays in place and ends the
  // check below.
  if (!state && (state.error().errnum() == EACCES || state.error().errnum() == EPERM)) {
    if (opts.Warn)
      opts.Warn("cannot read the update-state (" + state.error().message() +
                "): deciding as a device with no update-state would");
    state = UpdateState{};
  }
  if (!state) return Fail(Error::Wrap(state.error(), "load update-state"));

  SignedManifestVerifierOptions vopts;
  vopts.AnchorsPath = OrDefault(opts.KeysPath, kUpdateKeysPath);
  vopts.KeptPath = OrDefault(opts.SigningKeysPath, kSigningKeysPath);
  vopts.Keep = false;
  vopts.BaseURL = cfg->APIBase;
  // One fixed instant serves both the verifier and Evaluate, however long the fetch takes.
  vopts.Now = [now_nanos] { return now_nanos; };
  // The device's trust, as its checker has it.
  auto client = std::make_shared<const HttpClient>(
      HttpClientOptions{.timeout_nanos = 0, .max_redirects = 10, .LookupHost = nullptr, .ca_file = cfg->CAFile});
  vopts.Client = client;
  SignedManifestVerifier verifier(ctx, std::move(vopts));
  auto fetched = FetchManifest(ctx, client.get(), cfg->APIBase, verifier);
  if (!fetched) return Fail(fetched.error());
  // As the device would: while its running build has not proven itself it installs nothing. A
  // record that cannot be read leaves that to the device's own check.
  auto slots = LoadState(StatePath(OrDefault(opts.Root, kInstallRoot)));
  // With no readable record this is true, and the short-circuit keeps *slots from being used
  // without a value.
  const bool proven = !slots || slots->Proven(RunningSlot(OrDefault(opts.Root, kInstallRoot), *slots));
  // The returned next is not saved: storing it would make the dry run change the device's
  // update-state.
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
  // Both numbers follow the channel's manifest entry, not the decision, so they can appear with an
  // action other than update. Without an entry, or with an empty version in it, both keys are left
  // out.
  if (auto ch = m.Channels.find(channel); ch != m.Channels.end() && !ch->second.Version.empty()) {
    w.key("rollout_percent").integer(ch->second.RolloutPercent);
    w.key("rollout_bucket").integer(RolloutBucket(device_id, ch->second.Version));
  }
  w.endObject();
  return w.str();
}

}  // namespace tavrel::device
