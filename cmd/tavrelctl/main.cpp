// tavrelctl: key generation, signing and checking of update documents, publishing builds into a tree
// for a static web server, rollout previews, a dry run of this device's update check, and the
// agent's side of the control socket for agents written in shell.
#include <signal.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>
#include <tavrel/version.h>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/device/agentcmd.h"
#include "internal/publish/sign.h"
#include "internal/device/init.h"
#include "internal/publish/keys.h"
#include "internal/publish/preview.h"
#include "internal/publish/release.h"
#include "internal/publish/tree.h"
#include "internal/device/status.h"
#include "internal/update/trust.h"

namespace {

int fail(const tavrel::Error& e) {
  std::fprintf(stderr, "tavrelctl: %s\n", e.message().c_str());
  return 1;
}

int finish(const tavrel::Result<std::string>& out) {
  if (!out) return fail(out.error());
  std::fwrite(out->data(), 1, out->size(), stdout);
  return std::fflush(stdout) == 0 ? 0 : 1;
}

int finish(const tavrel::Error& e) { return e ? fail(e) : 0; }

// An option that may be given more than once takes one value each time ("--key a --key b"), so
// that the names after it stay positional arguments ("--anchor root.key release.pub").
CLI::Option* addRepeated(CLI::App* cmd, const std::string& name, std::vector<std::string>& into,
                         const std::string& help) {
  return cmd->add_option(name, into, help + " (one per option; repeat for more)")->allow_extra_args(false);
}

// --expires-in: empty keeps the command's default (0).
tavrel::Result<int64_t> lifetime(const std::string& text) {
  if (text.empty()) return 0;
  return tavrel::ctl::ParseLifetime(text);
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  CLI::App app{"Keys, signatures, publishing and update checks for tavrel devices.", "tavrelctl"};
  app.set_version_flag("--version", std::string("tavrelctl ") + tavrel::kVersion);
  app.require_subcommand(1);
  const int64_t now = tavrel::WallNanos();

  std::string name;
  auto* keygen = app.add_subcommand(
      "keygen", "Make an Ed25519 key pair: NAME.key (private, PKCS#8 PEM, mode 0600) and NAME.pub; print the key id.");
  keygen->add_option("NAME", name, "Path and base name of the two files")->required();

  std::string key_id_file;
  auto* key_id = app.add_subcommand("key-id", "Print the key id of a key file (private, or PEM public keys: one id each).");
  key_id->add_option("FILE", key_id_file, "The key file")->required();

  std::string key, sign_file;
  bool append = false, sign_raw = false;
  auto* sign = app.add_subcommand(
      "sign", "Check and sign a manifest or signing-keys document; write the signed document to standard output.");
  sign->add_option("--key", key, "Private key file (NAME.key)")->required();
  sign->add_flag("--append", append, "Add an entry to the existing sig instead of replacing it");
  sign->add_flag("--raw", sign_raw, "Sign any JSON object, without checking its fields");
  sign->add_option("FILE", sign_file, "The document (- for standard input)")->required();

  std::string keys = tavrel::kUpdateKeysPath, verify_file, verify_tree;
  std::optional<std::string> signing_keys;
  bool verify_raw = false;
  auto* verify = app.add_subcommand(
      "verify", "Check a signed document offline: its signature, then its fields; print the verifying key id (exit 0) "
                "or the error (exit 1).");
  verify->add_option("--keys", keys, "Trust anchors: PEM Ed25519 public keys")->capture_default_str();
  auto* sk_opt = verify->add_option("--signing-keys", signing_keys, "A signing-keys document whose keys are trusted as well");
  verify->add_option("--tree", verify_tree,
                     "A publish tree: follow the manifest's signing_keys_url inside it (FILE defaults to its manifest)")
      ->excludes(sk_opt);
  verify->add_flag("--raw", verify_raw, "Check the signature only, not the fields");
  verify->add_option("FILE", verify_file, "The document (- for standard input)");

  tavrel::ctl::ReleaseOptions rel;
  std::string rel_life;
  auto* release = app.add_subcommand(
      "release", "Publish a build into a tree for a static web server: the artifact under a versioned path, then the "
                 "manifest (seq one above the tree's), signed.");
  release->add_option("--tree", rel.Tree, "The publish tree (served as the devices' api_base)")->required();
  release->add_option("--agent", rel.AgentPath, "The agent build to publish")->required();
  release->add_option("--version", rel.Version, "Its version")->required();
  release->add_option("--channel", rel.Channel, "The channel that offers it")->required();
  release->add_option("--percent", rel.Percent, "Share of the channel's devices that take it, 0 to 100")->required();
  addRepeated(release, "--key", rel.KeyPaths, "Signing key")->required();
  release->add_option("--base-url", rel.BaseURL,
                      "Where the tree is served (the devices' api_base); artifact URLs are absolute below it")
      ->required();
  addRepeated(release, "--trust", rel.TrustPaths, "Public keys that also vouch for the tree's current manifest");
  release->add_option("--seq", rel.Seq, "Sequence number (default: one above the tree's manifest, or 1)");
  release->add_option("--expires-in", rel_life, std::string("Lifetime of the manifest (default ") +
                                                    tavrel::ctl::kDefaultManifestLifetime + ")");
  release->add_option("--min-version", rel.MinAgentVersion, "min_agent_version (default: the tree's manifest's)");
  release->add_option("--signing-keys-url", rel.SigningKeysURL,
                      "signing_keys_url (default: the tree's manifest's, else the tree's signing-keys document)");
  addRepeated(release, "--drop-channel", rel.DropChannels,
              "Leave out this channel of the tree's manifest (it offers another version)");
  release->add_option("--platform", rel.Platform, "Platform key of the build")->capture_default_str();
  release->add_flag("--allow-undelegated-key", rel.AllowUndelegatedKey,
                    "Publish even when the tree's signing-keys document delegates none of the keys (a rotation step)");

  tavrel::ctl::RolloutOptions ro;
  std::string ro_tree, ro_life;
  auto* rollout = app.add_subcommand(
      "rollout", "Change the share of a channel's devices that take the version already published, keeping seq; "
                 "without --channel, only re-sign with a fresh expires.");
  rollout->add_option("--tree", ro.Tree, "The publish tree");
  addRepeated(rollout, "--key", ro.KeyPaths, "Signing key");
  addRepeated(rollout, "--trust", ro.TrustPaths, "Public keys that also vouch for the tree's current manifest");
  rollout->add_option("--channel", ro.Channel, "The channel (added at the manifest's version when missing)");
  rollout->add_option("--percent", ro.Percent, "The new share, 0 to 100");
  rollout->add_option("--version", ro.Version, "Refuse unless the channel offers this version");
  rollout->add_option("--expires-in", ro_life, std::string("Lifetime of the manifest (default ") +
                                                   tavrel::ctl::kDefaultManifestLifetime + ")");
  rollout->add_flag("--allow-undelegated-key", ro.AllowUndelegatedKey,
                    "Publish even when the tree's signing-keys document delegates none of the keys (a rotation step)");

  std::string pv_version, pv_file;
  std::optional<int64_t> pv_percent, pv_fleet;
  std::optional<uint64_t> pv_seed;
  auto* preview = rollout->add_subcommand(
      "preview", "Which devices a percentage admits to a version (device ids from FILE or standard input), or with "
                 "--fleet the admitted share per step for simulated devices and a uniformity check.");
  preview->add_option("--version", pv_version, "The version")->required();
  preview->add_option("--percent", pv_percent, "The percentage");
  preview->add_option("--fleet", pv_fleet, "Simulate this many random device ids");
  preview->add_option("--seed", pv_seed, "Seed of the simulated ids (default: random)");
  preview->add_option("FILE", pv_file, "Device ids, one per line (default: standard input)");

  tavrel::ctl::KeysOptions ko;
  std::string ko_life;
  auto* keys_cmd = app.add_subcommand(
      "keys", "Write the tree's signing-keys document: the public keys that anchors delegate to, version one above the "
              "tree's, signed by the anchors.");
  keys_cmd->add_option("--tree", ko.Tree, "The publish tree")->required();
  addRepeated(keys_cmd, "--anchor", ko.AnchorPaths, "Anchor private key")->required();
  addRepeated(keys_cmd, "--trust", ko.TrustPaths, "Public anchors that also vouch for the tree's current document");
  keys_cmd->add_option("--version", ko.Version, "Version (default: one above the tree's document, or 1)");
  keys_cmd->add_option("--expires-in", ko_life, std::string("Lifetime of the document (default ") +
                                                    tavrel::ctl::kDefaultSigningKeysLifetime + ")");
  keys_cmd->add_option("PUB", ko.PublicKeyPaths, "PEM public keys to delegate to")->required();

  tavrel::ctl::AgentOptions ao;
  int64_t ao_timeout = 5;
  std::string status_text;
  auto* agent = app.add_subcommand("agent", "The agent's side of the supervisor's control socket, for shell agents.");
  agent->require_subcommand(1);
  agent->add_option("--socket", ao.SocketPath, "Control socket (default: $TAVREL_SUPERVISOR_SOCK)");
  agent->add_option("--timeout", ao_timeout, "Seconds to wait for the reply")->check(CLI::Range(1, 3600))->capture_default_str();
  auto* commit = agent->add_subcommand("commit", "Confirm this build: exit 0 on the supervisor's ok, else 1.");
  auto* agent_status = agent->add_subcommand("status", "Report liveness (with an optional one-line TEXT): exit 0 on ok, else 1.");
  agent_status->add_option("TEXT", status_text, "One line of status text");

  tavrel::ctl::UpdateCheckOptions check_opts;
  auto* update = app.add_subcommand("update", "Update commands.");
  update->require_subcommand(1);
  auto* check = update->add_subcommand(
      "check", "Fetch, verify and evaluate the manifest as this device's supervisor would, and print the decision "
               "as JSON. Writes nothing.");
  check->add_option("--config", check_opts.ConfigPath, "Configuration file (default: $TAVREL_CONFIG or /etc/tavrel/agent.yaml)");
  check->add_option("--device-id", check_opts.DeviceIDPath, "Device identity file (default: /var/lib/tavrel/device_id)");
  check->add_option("--update-state", check_opts.UpdateStatePath,
                    "Update-state file (default: /var/lib/tavrel/update-state.json)");
  check->add_option("--keys", check_opts.KeysPath, "Trust anchors (default: /etc/tavrel/update-keys.pem)");
  check->add_option("--signing-keys", check_opts.SigningKeysPath,
                    "Kept signing-keys document (default: /var/lib/tavrel/signing-keys.json)");
  check->add_option("--root", check_opts.Root,
                    "Install root whose state.json says whether the running build has proven itself (default: /opt/tavrel)");

  tavrel::ctl::InitOptions init_opts;
  auto* init = app.add_subcommand(
      "init", "Lay out the install root for a first start: slots a and b with the agent build, current -> slots/a, "
              "state.json. Never overwrites; does nothing once state.json exists.");
  init->add_option("AGENT", init_opts.Agent, "The first agent build")->capture_default_str();
  init->add_option("--root", init_opts.Root, "Install root")->capture_default_str();
  init->add_option("--version", init_opts.Version, "The build's version, recorded in each slot that gets it");

  check_opts.Warn = [](std::string_view msg) {
    std::fprintf(stderr, "tavrelctl: %.*s\n", static_cast<int>(msg.size()), msg.data());
  };
  std::string now_status_path;
  auto* now_cmd = update->add_subcommand(
      "now", "Ask the running tavrel-supervisor for an update check now (SIGHUP to the pid in its status file, "
             "after checking that the process is that supervisor).");
  now_cmd->add_option("--status", now_status_path, "Status file (default: /run/tavrel/status.json)");

  tavrel::ctl::StatusOptions status_opts;
  bool status_json = false;
  auto* status = app.add_subcommand(
      "status", "What this device runs: slot, version, commit, boot count, bad versions, update checks.");
  status->add_flag("--json", status_json, "One JSON object for scripts");
  status->add_option("--status", status_opts.StatusPath, "Status file (default: /run/tavrel/status.json)");
  status->add_option("--root", status_opts.Root, "Install root (default: /opt/tavrel)");

  CLI11_PARSE(app, argc, argv);

  using namespace tavrel::ctl;
  if (*init) return finish(Init(init_opts));
  if (*status) return finish(Status(status_opts, status_json, now));
  if (*now_cmd) return finish(UpdateNow(now_status_path));
  if (*keygen) return finish(Keygen(name));
  if (*key_id) return finish(KeyIDs(key_id_file));
  if (*sign) return finish(Sign(key, sign_file, append, sign_raw, now));
  if (*verify) {
    if (!verify_tree.empty()) return finish(VerifyInTree(keys, verify_tree, verify_file, now, verify_raw));
    if (verify_file.empty()) return fail(tavrel::Error::New("verify: FILE or --tree is required"));
    return finish(Verify(keys, signing_keys, verify_file, now, verify_raw));
  }
  if (*release) {
    auto life = lifetime(rel_life);
    if (!life) return fail(life.error());
    rel.LifetimeNanos = *life;
    rel.NowNanos = now;
    return finish(Release(rel));
  }
  if (*preview) {
    if (pv_fleet) {
      if (*pv_fleet < 1) return fail(tavrel::Error::New("--fleet: want 1 or more devices"));
      if (pv_percent && (*pv_percent < 0 || *pv_percent > 100))
        return fail(tavrel::Error::New("--percent: want 0 to 100"));
      const uint64_t seed = pv_seed ? *pv_seed : std::random_device{}();
      const auto report = SimulateFleet(pv_version, *pv_fleet, seed, FleetSteps(pv_percent));
      return finish(FormatFleetReport(pv_version, report));
    }
    if (!pv_percent) return fail(tavrel::Error::New("rollout preview: --percent or --fleet is required"));
    if (pv_file.empty() || pv_file == "-") return finish(PreviewDevices(std::cin, pv_version, *pv_percent));
    std::ifstream in(pv_file);
    if (!in) return fail(tavrel::Error::Errno(errno, "open " + pv_file));
    return finish(PreviewDevices(in, pv_version, *pv_percent));
  }
  if (*rollout) {
    if (ro.Tree.empty() || ro.KeyPaths.empty()) return fail(tavrel::Error::New("rollout: --tree and --key are required"));
    auto life = lifetime(ro_life);
    if (!life) return fail(life.error());
    ro.LifetimeNanos = *life;
    ro.NowNanos = now;
    return finish(Rollout(ro));
  }
  if (*keys_cmd) {
    auto life = lifetime(ko_life);
    if (!life) return fail(life.error());
    ko.LifetimeNanos = *life;
    ko.NowNanos = now;
    return finish(Keys(ko));
  }
  if (*agent) {
    ao.TimeoutNanos = ao_timeout * tavrel::kSecond;
    if (*commit) return finish(AgentCommit(ao));
    return finish(AgentStatus(ao, status_text));
  }
  tavrel::Context ctx;
  return finish(UpdateCheck(ctx, check_opts, now));
}
