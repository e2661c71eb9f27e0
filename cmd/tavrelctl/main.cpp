// tavrelctl: key generation, signing and checking of update documents, and a dry run of this
// device's update check.
#include <signal.h>

#include <cstdio>
#include <optional>
#include <string>

#include <CLI/CLI.hpp>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/ctl/commands.h"
#include "internal/ctl/init.h"
#include "internal/update/trust.h"

namespace {

int finish(const tavrel::Result<std::string>& out) {
  if (!out) {
    std::fprintf(stderr, "tavrelctl: %s\n", out.error().message().c_str());
    return 1;
  }
  std::fwrite(out->data(), 1, out->size(), stdout);
  return std::fflush(stdout) == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  CLI::App app{"Keys, signatures and update checks for tavrel devices.", "tavrelctl"};
  app.require_subcommand(1);

  std::string name;
  auto* keygen = app.add_subcommand(
      "keygen", "Make an Ed25519 key pair: NAME.key (private, PKCS#8 PEM, mode 0600) and NAME.pub; print the key id.");
  keygen->add_option("NAME", name, "Path and base name of the two files")->required();

  std::string key, sign_file;
  bool append = false;
  auto* sign = app.add_subcommand(
      "sign", "Sign a manifest or signing-keys document; write the signed document to standard output.");
  sign->add_option("--key", key, "Private key file (NAME.key)")->required();
  sign->add_flag("--append", append, "Add an entry to the existing sig instead of replacing it");
  sign->add_option("FILE", sign_file, "The document (- for standard input)")->required();

  std::string keys = tavrel::kUpdateKeysPath, verify_file;
  std::optional<std::string> signing_keys;
  auto* verify = app.add_subcommand(
      "verify", "Check a signed document offline; print the verifying key id (exit 0) or the error (exit 1).");
  verify->add_option("--keys", keys, "Trust anchors: PEM Ed25519 public keys")->capture_default_str();
  verify->add_option("--signing-keys", signing_keys, "A signing-keys document whose keys are trusted as well");
  verify->add_option("FILE", verify_file, "The document (- for standard input)")->required();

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

  tavrel::ctl::InitOptions init_opts;
  auto* init = app.add_subcommand(
      "init", "Lay out the install root for a first start: slots a and b with the agent build, current -> slots/a, "
              "state.json. Never overwrites; does nothing once state.json exists.");
  init->add_option("AGENT", init_opts.Agent, "The first agent build")->capture_default_str();
  init->add_option("--root", init_opts.Root, "Install root")->capture_default_str();

  CLI11_PARSE(app, argc, argv);

  if (*init) return finish(tavrel::ctl::Init(init_opts));
  if (*keygen) return finish(tavrel::ctl::Keygen(name));
  if (*sign) return finish(tavrel::ctl::Sign(key, sign_file, append));
  if (*verify) return finish(tavrel::ctl::Verify(keys, signing_keys, verify_file, tavrel::WallNanos()));
  tavrel::Context ctx;
  return finish(tavrel::ctl::UpdateCheck(ctx, check_opts, tavrel::WallNanos()));
}
