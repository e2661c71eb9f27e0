// tavrelctl: key generation, signing and checking of update documents, publishing builds into a tree
// for a static web server, rollout previews, a dry run of this device's update check, and the
// agent's side of the control socket for agents written in shell.
//
// Each command is a row of kCommands: its name and one-line help, which `--help` lists, and a
// function that adds its options to the parser and returns what runs it. The publisher's commands
// live in internal/publish, the device's in internal/device; this file only turns arguments into
// their options. All of the parsing stays in this one file, as CLI11 is slow to compile.
#include <signal.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <CLI/CLI.hpp>
#include <tavrel/version.h>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/device/agentcmd.h"
#include "internal/device/history.h"
#include "internal/device/init.h"
#include "internal/device/status.h"
#include "internal/device/updatecheck.h"
#include "internal/publish/fleet.h"
#include "internal/publish/keys.h"
#include "internal/publish/preview.h"
#include "internal/net/http.h"
#include "internal/publish/release.h"
#include "internal/publish/sign.h"
#include "internal/publish/tree.h"
#include "internal/update/trust.h"

namespace {

using tavrel::Error;

// Runs a command whose options have been parsed; returns the exit status.
using Run = std::function<int()>;

// A command: its name and one-line help, and what adds its options (and subcommands) to `cmd` and
// returns how to run it. The options live as long as the returned Run.
struct Command {
  const char* name;
  const char* help;
  // Main calls this for every row before parsing, so it runs even for commands that are not
  // chosen. It may only register options and build the Run: the bound variables still hold their
  // defaults here, and a file read or clock read belongs in the returned function. `cmd` stays
  // owned by the app in main, so a Run may keep pointers to its subcommands.
  Run (*define)(CLI::App& cmd);
};

// Gives the status as well as printing, so that a command can leave with `return fail(...)` from
// any depth of its checks. The message goes to standard error, which keeps standard output clean
// for a document or JSON that a script reads.
int fail(const Error& e) {
  std::fprintf(stderr, "tavrelctl: %s\n", e.message().c_str());
  return 1;
}

// The text is written byte for byte with no newline added, so whatever built it has to end it with
// one if it wants one.
int finish(const tavrel::Result<std::string>& out) {
  if (!out) return fail(out.error());
  std::fwrite(out->data(), 1, out->size(), stdout);
  // Standard output is buffered, so a write error such as a full disk or a closed pipe may show
  // only at the flush; its result therefore decides the exit status.
  return std::fflush(stdout) == 0 ? 0 : 1;
}

// For commands with nothing to print: an Error that tests true is a failure, and an empty one
// means success, giving status 0 with no output.
int finish(const Error& e) { return e ? fail(e) : 0; }

// A publishing command's summary; with --dry-run the manifest it would have written goes to
// standard output (for `tavrelctl verify -`) and the summary to standard error.
int finishDryRun(const tavrel::Result<std::string>& summary, bool dry_run, const std::string& manifest) {
  // One call covers two cases: a failed command prints its error and returns 1, and a real run
  // prints its summary on standard output. Only a successful dry run goes on, so the manifest text
  // is never printed after a failure.
  if (!summary || !dry_run) return finish(summary);
  std::fwrite(summary->data(), 1, summary->size(), stderr);
  return finish(manifest);
}

// An option that may be given more than once takes one value each time ("--key a --key b"), so
// that the names after it stay positional arguments ("--anchor root.key release.pub").
CLI::Option* addRepeated(CLI::App& cmd, const std::string& name, std::vector<std::string>& into,
                         const std::string& help) {
  // A CLI11 option bound to a vector otherwise takes all the values that follow it. Each
  // occurrence appends to `into`, so the order on the command line is kept. The option is returned
  // so that callers can chain `required()` or name it in another option's `needs()`.
  return cmd.add_option(name, into, help + " (one per option; repeat for more)")->allow_extra_args(false);
}

// --expires-in: empty keeps the command's default (0).
tavrel::Result<int64_t> lifetime(const std::string& text) {
  // An explicit `--expires-in ""` counts the same as leaving the option out. Callers must test the
  // result before using it, as any other text can fail to parse.
  if (text.empty()) return 0;
  return tavrel::publish::ParseLifetime(text);
}

// The publisher's commands.

Run defineKeygen(CLI::App& cmd) {
  // The parser keeps a reference to this string and fills it after this function has returned. The
  // lambda's copy of the shared_ptr keeps it alive until the command runs; a plain local would
  // dangle. The other define functions hold their options in the same way.
  auto name = std::make_shared<std::string>();
  cmd.add_option("NAME", *name, "Path and base name of the two files")->required();
  return [name] { return finish(tavrel::publish::Keygen(*name)); };
}

Run defineKeyID(CLI::App& cmd) {
  auto file = std::make_shared<std::string>();
  cmd.add_option("FILE", *file, "The key file")->required();
  return [file] { return finish(tavrel::publish::KeyIDs(*file)); };
}

Run defineSign(CLI::App& cmd) {
  struct Args {
    std::string key, file;
    bool append = false, raw = false;
  };
  auto a = std::make_shared<Args>();
  cmd.add_option("--key", a->key, "Private key file (NAME.key)")->required();
  cmd.add_flag("--append", a->append, "Add an entry to the existing sig instead of replacing it");
  cmd.add_flag("--raw", a->raw, "Sign any JSON object, without checking its fields");
  cmd.add_option("FILE", a->file, "The document (- for standard input)")->required();
  // The clock is read when the command runs, not when its options are defined, and is passed in as
  // a value. The other commands that depend on the time do likewise.
  return [a] { return finish(tavrel::publish::Sign(a->key, a->file, a->append, a->raw, tavrel::WallNanos())); };
}

Run defineVerify(CLI::App& cmd) {
  struct Args {
    std::string keys = tavrel::kUpdateKeysPath, file, tree;
    // Optional, so that the command can tell an option that was not given from one given with a
    // value.
    std::optional<std::string> signing_keys;
    std::vector<std::string> bases;
    bool raw = false;
  };
  auto a = std::make_shared<Args>();
  cmd.add_option("--keys", a->keys, "Trust anchors: PEM Ed25519 public keys")->capture_default_str();
  // The pointer is kept only so that --tree can exclude this option: the parser then refuses the
  // two together, and the lambda below need not handle that pair.
  auto* signing_keys =
      cmd.add_option("--signing-keys", a->signing_keys, "A signing-keys document whose keys are trusted as well");
  cmd.add_option("--tree", a->tree,
                 "A publish tree: follow the manifest's signing_keys_url inside it (FILE defaults to its manifest)")
      ->excludes(signing_keys);
  addRepeated(cmd, "--base", a->bases,
              "With --tree: an earlier build that a delta starts from, when the tree does not hold it");
  cmd.add_flag("--raw", a->raw, "Check the signature only, not the fields");
  cmd.add_option("FILE", a->file, "The document (- for standard input)");
  return [a] {
    const int64_t now = tavrel::WallNanos();
    // The tree case comes first because FILE may be empty there. Past this point there is no tree,
    // which is what the next two checks rely on.
    if (!a->tree.empty())
      return finish(tavrel::publish::VerifyInTree(a->keys, a->tree, a->file, now, a->raw, a->bases));
    // Without this check a --base given with a plain FILE would be dropped silently, since Verify
    // below takes no bases. For example, `verify --base old.bin m.json` ends here with status 1.
    if (!a->bases.empty()) return fail(Error::New("verify: --base goes with --tree"));
    // FILE cannot be marked required in the parser, because with --tree it may be left out. A FILE
    // of `-` is not empty and passes through as standard input.
    if (a->file.empty()) return fail(Error::New("verify: FILE or --tree is required"));
    return finish(tavrel::publish::Verify(a->keys, a->signing_keys, a->file, now, a->raw));
  };
}

Run defineRelease(CLI::App& cmd) {
  struct Args {
    tavrel::publish::ReleaseOptions opts;
    std::string life;
    bool dry_run = false;
  };
  auto a = std::make_shared<Args>();
  // A shorthand for binding only. The lambda captures `a`, not this reference, so the options stay
  // alive through the shared_ptr.
  auto& o = a->opts;
  cmd.add_option("--tree", o.Tree, "The publish tree (served as the devices' api_base)")->required();
  cmd.add_option("--agent", o.AgentPath, "The agent build to publish")->required();
  cmd.add_option("--version", o.Version, "Its version")->required();
  cmd.add_option("--channel", o.Channel, "The channel that offers it")->required();
  cmd.add_option("--percent", o.Percent, "Share of the channel's devices that take it, 0 to 100")->required();
  addRepeated(cmd, "--key", o.KeyPaths, "Signing key")->required();
  cmd.add_option("--base-url", o.BaseURL,
                 "Where the tree is served (the devices' api_base); artifact URLs are absolute below it")
      ->required();
  addRepeated(cmd, "--trust", o.TrustPaths, "Public keys that also vouch for the tree's current manifest");
  cmd.add_option("--seq", o.Seq, "Sequence number (default: one above the tree's manifest, or 1)");
  cmd.add_option("--expires-in", a->life, std::string("Lifetime of the manifest (default ") +
                                              tavrel::publish::kDefaultManifestLifetime + ")");
  cmd.add_option("--min-version", o.MinAgentVersion, "min_agent_version (default: the tree's manifest's)");
  cmd.add_option("--signing-keys-url", o.SigningKeysURL,
                 "signing_keys_url (default: the tree's manifest's, else the tree's signing-keys document)");
  cmd.add_option("--report-url", o.ReportURL,
                 "report_url: where devices report installs, commits, reverts, failures and refusals "
                 "(default: the tree's manifest's; \"\" turns reports off)");
  addRepeated(cmd, "--drop-channel", o.DropChannels,
              "Leave out this channel of the tree's manifest (it offers another version)");
  addRepeated(cmd, "--delta-from", o.DeltaFrom,
              "An earlier build that devices run: publish a delta from it (left out when not smaller than the "
              "zstd form)");
  cmd.add_option("--platform", o.Platform, "Platform key of the build")->capture_default_str();
  cmd.add_flag("--allow-undelegated-key", o.AllowUndelegatedKey,
               "Publish even when the tree's signing-keys document delegates none of the keys (a rotation step)");
  cmd.add_flag("--dry-run", a->dry_run,
               "Check and sign, write nothing: the manifest on standard output, what would change on standard error");
  return [a] {
    // The lifetime is bound as text and parsed here, so a bad value is reported as this command's
    // own error before Release is called and the tree is touched.
    auto life = lifetime(a->life);
    if (!life) return fail(life.error());
    a->opts.LifetimeNanos = *life;
    a->opts.NowNanos = tavrel::WallNanos();
    // Release writes through the DryRun pointer, so this string has to stay in scope until the
    // return statement is done. Without --dry-run the pointer is left as it was and the string
    // stays empty.
    std::string manifest;
    if (a->dry_run) a->opts.DryRun = &manifest;
    // finishDryRun takes the manifest by reference, so it sees what Release put there, whichever
    // argument is evaluated first. Taking it by value could copy the string while it was still
    // empty.
    return finishDryRun(tavrel::publish::Release(a->opts), a->dry_run, manifest);
  };
}

// `rollout preview`: which devices a percentage admits, for listed or simulated device ids.
Run definePreview(CLI::App& cmd) {
  struct Args {
    std::string version, file, tree;
    std::optional<std::string> channel;
    // Optional rather than 0 by default, because 0 is a real percentage (nobody is admitted) and
    // must differ from an option that was not given.
    std::optional<int64_t> percent, fleet;
    std::optional<uint64_t> seed;
  };
  auto a = std::make_shared<Args>();
  cmd.add_option("--version", a->version, "The version (default: the one the tree offers)");
  cmd.add_option("--tree", a->tree, "A publish tree: the version, and the percentage, its manifest offers");
  cmd.add_option("--channel", a->channel, "With --tree: the channel (default: all of the manifest's)");
  cmd.add_option("--percent", a->percent, "The percentage (default: the tree's channel's)");
  cmd.add_option("--fleet", a->fleet, "Simulate this many random device ids");
  cmd.add_option("--seed", a->seed, "Seed of the simulated ids (default: random)");
  cmd.add_option("FILE", a->file, "Device ids, one per line (default: standard input)");
  return [a] {
    using namespace tavrel::publish;
    if (!a->tree.empty()) {
      auto offer = ReadTreeOffer(a->tree, a->channel);
      if (!offer) return fail(Error::Wrap(offer.error(), "rollout preview"));
      // The command line wins over the tree: the offered version only fills the gap when --version
      // was left out.
      if (a->version.empty()) a->version = offer->Version;
      // The tree's percentage is taken only for a preview of listed devices. With `--tree t` alone
      // the offer's share is used, but with `--tree t --fleet 1000` the percentage stays unset, so
      // that FleetSteps picks the steps itself and is not narrowed to the tree's current share.
      if (!a->percent && !a->fleet) a->percent = offer->Percent;
    } else if (a->version.empty()) {
      return fail(Error::New("rollout preview: --version or --tree is required"));
    } else if (a->channel) {
      return fail(Error::New("rollout preview: --channel goes with --tree"));
    }
    // A simulation returns from inside this block, so with --fleet neither FILE nor standard input
    // is read.
    if (a->fleet) {
      if (*a->fleet < 1) return fail(Error::New("--fleet: want 1 or more devices"));
      // An unset percentage is allowed here and is passed on as such; a given one has to lie in 0
      // to 100, both ends included.
      if (a->percent && (*a->percent < 0 || *a->percent > 100)) return fail(Error::New("--percent: want 0 to 100"));
      // A given seed is used even when it is 0, which makes a run repeatable. Otherwise
      // random_device supplies one unsigned int, widened to 64 bits.
      const uint64_t seed = a->seed ? *a->seed : std::random_device{}();
      const auto report = SimulateFleet(a->version, *a->fleet, seed, FleetSteps(a->percent));
      return finish(FormatFleetReport(a->version, report));
    }
    // This can also happen with --tree: the offer carries no percentage when the manifest's
    // channels disagree, hence the two messages. It has to come before the dereferences of
    // `a->percent` below.
    if (!a->percent)
      return fail(Error::New(a->tree.empty() ? "rollout preview: --percent or --fleet is required"
                                             : "rollout preview: the tree's channels differ in percentage: give "
                                               "--channel or --percent"));
    if (a->file.empty() || a->file == "-") return finish(PreviewDevices(std::cin, a->version, *a->percent));
    std::ifstream in(a->file);
    // Reported here, because PreviewDevices gets only a stream and could not name the file that
    // failed to open.
    if (!in) return fail(Error::Errno(errno, "open " + a->file));
    return finish(PreviewDevices(in, a->version, *a->percent));
  };
}

Run defineRollout(CLI::App& cmd) {
  struct Args {
    tavrel::publish::RolloutOptions opts;
    std::string life;
    std::vector<std::string> health;
    // Kept as text so that the help shows `5%`; it is parsed only when --health is given.
    std::string max_reverted = "5%", since;
    int64_t min_committed = 0;
    bool dry_run = false;
  };
  auto a = std::make_shared<Args>();
  auto& o = a->opts;
  // --tree and --key are not marked required, unlike in release: the parser would then demand them
  // for `rollout preview` too. The lambda checks them once it knows that preview was not asked
  // for.
  cmd.add_option("--tree", o.Tree, "The publish tree");
  addRepeated(cmd, "--key", o.KeyPaths, "Signing key");
  addRepeated(cmd, "--trust", o.TrustPaths, "Public keys that also vouch for the tree's current manifest");
  cmd.add_option("--channel", o.Channel, "The channel (added at the manifest's version when missing; default with --percent: the manifest's only channel)");
  cmd.add_option("--percent", o.Percent, "The new share, 0 to 100");
  cmd.add_option("--version", o.Version, "Refuse unless the channel offers this version");
  cmd.add_option("--report-url", o.ReportURL,
                 "report_url: where devices report what they did (default: the manifest's; \"\" turns reports off)");
  cmd.add_option("--expires-in", a->life, std::string("Lifetime of the manifest (default ") +
                                              tavrel::publish::kDefaultManifestLifetime + ")");
  cmd.add_flag("--allow-undelegated-key", o.AllowUndelegatedKey,
               "Publish even when the tree's signing-keys document delegates none of the keys (a rotation step)");
  // Kept so that the three options below can name it in `needs()`. The parser then refuses
  // --max-reverted, --min-committed or --since without a log to judge. Their defaults do not count
  // as given, so a plain rollout passes.
  CLI::Option* health = addRepeated(cmd, "--health", a->health,
              "Access log with the devices' reports: refuse to raise the percentage when it shows the version unhealthy");
  cmd.add_option("--max-reverted", a->max_reverted,
                 "With --health: the largest share of the devices that installed the version that may have reverted it")
      ->capture_default_str()
      ->needs(health);
  cmd.add_option("--min-committed", a->min_committed,
                 "With --health: the fewest devices that must have committed the version")
      ->check(CLI::NonNegativeNumber)
      ->capture_default_str()
      ->needs(health);
  cmd.add_option("--since", a->since,
                 "With --health: only log lines stamped at or after this (RFC 3339, or a duration back: 24h, 7d)")
      ->needs(health);
  cmd.add_flag("--dry-run", a->dry_run,
               "Check and sign, write nothing: the manifest on standard output, what would change on standard error");
  CLI::App* preview = cmd.add_subcommand(
      "preview", "Which devices a percentage admits to a version (device ids from FILE or standard input), or with "
                 "--fleet the admitted share per step for simulated devices and a uniformity check.");
  // Preview gets its own Args, held by this Run. Options placed before the word `preview` are
  // bound to rollout's Args instead, and the preview does not read those.
  Run run_preview = definePreview(*preview);
  return [a, preview, run_preview] {
    // A CLI11 App tests true once it was named on the command line. This must come before the
    // check for --tree and --key, which a preview does not need in rollout's own options.
    if (*preview) return run_preview();
    if (a->opts.Tree.empty() || a->opts.KeyPaths.empty())
      return fail(Error::New("rollout: --tree and --key are required"));
    auto life = lifetime(a->life);
    if (!life) return fail(life.error());
    a->opts.LifetimeNanos = *life;
    a->opts.NowNanos = tavrel::WallNanos();
    // The gate is built only when a log was given; otherwise `opts.Health` is left untouched and
    // the share text is never parsed.
    if (!a->health.empty()) {
      tavrel::publish::HealthGate gate;
      gate.Logs = a->health;
      auto share = tavrel::publish::ParseShare(a->max_reverted);
      if (!share) return fail(share.error());
      gate.MaxRevertedPercent = *share;
      gate.MinCommitted = a->min_committed;
      if (!a->since.empty()) {
        // Uses the instant already stored for the manifest, so a duration such as 24h is counted
        // back from the same moment that Rollout gets as its time, with no second clock read.
        auto since = tavrel::publish::ParseSince(a->since, a->opts.NowNanos);
        if (!since) return fail(since.error());
        gate.SinceUnix = *since;
      }
      a->opts.Health = gate;
    }
    std::string manifest;
    if (a->dry_run) a->opts.DryRun = &manifest;
    return finishDryRun(tavrel::publish::Rollout(a->opts), a->dry_run, manifest);
  };
}

Run defineKeys(CLI::App& cmd) {
  struct Args {
    tavrel::publish::KeysOptions opts;
    std::string life;
  };
  auto a = std::make_shared<Args>();
  auto& o = a->opts;
  cmd.add_option("--tree", o.Tree, "The publish tree")->required();
  addRepeated(cmd, "--anchor", o.AnchorPaths, "Anchor private key")->required();
  addRepeated(cmd, "--trust", o.TrustPaths, "Public anchors that also vouch for the tree's current document");
  cmd.add_option("--version", o.Version, "Version (default: one above the tree's document, or 1)");
  cmd.add_option("--expires-in", a->life, std::string("Lifetime of the document (default ") +
                                              tavrel::publish::kDefaultSigningKeysLifetime + ")");
  // A positional list that takes the remaining names. In `--anchor root.key a.pub b.pub` the
  // anchor takes one value, and a.pub and b.pub both land here.
  cmd.add_option("PUB", o.PublicKeyPaths, "PEM public keys to delegate to")->required();
  return [a] {
    auto life = lifetime(a->life);
    if (!life) return fail(life.error());
    a->opts.LifetimeNanos = *life;
    a->opts.NowNanos = tavrel::WallNanos();
    return finish(tavrel::publish::Keys(a->opts));
  };
}

// `fleet`: what the devices reported, from the web server's access logs.
Run defineFleet(CLI::App& cmd) {
  struct Args {
    std::vector<std::string> logs;
    std::string since;
    bool json = false;
  };
  auto a = std::make_shared<Args>();
  cmd.add_flag("--json", a->json, "One JSON object for scripts");
  cmd.add_option("--since", a->since,
                 "Only log lines stamped at or after this: an RFC 3339 time, or a duration back from now (24h, 30m, "
                 "7d)");
  cmd.add_option("LOG", a->logs, "Access logs, combined or common format, plain or gzip (- for standard input)")
      ->required();
  return [a] {
    tavrel::publish::FleetOptions opts;
    opts.Logs = a->logs;
    // With no --since, SinceUnix keeps the value that FleetOptions starts with.
    if (!a->since.empty()) {
      auto since = tavrel::publish::ParseSince(a->since, tavrel::WallNanos());
      if (!since) return fail(since.error());
      opts.SinceUnix = *since;
    }
    auto report = tavrel::publish::ReadFleet(opts);
    if (!report) return fail(Error::Wrap(report.error(), "fleet"));
    // JSON returns before the note about skipped lines is made, so a script gets no text on
    // standard error after a successful read.
    if (a->json) return finish(tavrel::publish::FormatFleetJSON(*report));
    // The note goes to standard error, so that standard output holds just the report even when it
    // is piped on. An empty note means there is nothing to tell.
    const std::string note = tavrel::publish::FleetSkippedNote(*report);
    if (!note.empty()) std::fprintf(stderr, "tavrelctl: fleet: %s\n", note.c_str());
    return finish(tavrel::publish::FormatFleetText(*report));
  };
}

// The device's commands.

Run defineAgent(CLI::App& cmd) {
  struct Args {
    tavrel::device::AgentOptions opts;
    int64_t timeout_seconds = 5;
    std::string status_text;
  };
  auto a = std::make_shared<Args>();
  // Exactly one subcommand must be given, so the lambda tests only for `commit` and can treat
  // anything else as `status`.
  cmd.require_subcommand(1);
  cmd.add_option("--socket", a->opts.SocketPath, "Control socket (default: $TAVREL_SUPERVISOR_SOCK)");
  // The range includes both ends. It rules out a zero or negative wait and keeps the conversion to
  // nanoseconds far from overflow: 3600 seconds is 3.6e12, which fits easily in 64 bits.
  cmd.add_option("--timeout", a->timeout_seconds, "Seconds to wait for the reply")
      ->check(CLI::Range(1, 3600))
      ->capture_default_str();
  CLI::App* commit = cmd.add_subcommand("commit", "Confirm this build: exit 0 on the supervisor's ok, else 1.");
  CLI::App* status =
      cmd.add_subcommand("status", "Report liveness (with an optional one-line TEXT): exit 0 on ok, else 1.");
  // Optional: without TEXT the string stays empty, and the report is sent with that empty text.
  status->add_option("TEXT", a->status_text, "One line of status text");
  return [a, commit] {
    a->opts.TimeoutNanos = a->timeout_seconds * tavrel::kSecond;
    if (*commit) return finish(tavrel::device::AgentCommit(a->opts));
    return finish(tavrel::device::AgentReport(a->opts, a->status_text));
  };
}

Run defineUpdate(CLI::App& cmd) {
  struct Args {
    tavrel::device::UpdateCheckOptions check;
    std::string status_path;
  };
  auto a = std::make_shared<Args>();
  auto& o = a->check;
  cmd.require_subcommand(1);
  CLI::App* check = cmd.add_subcommand(
      "check", "Fetch, verify and evaluate the manifest as this device's supervisor would, and print the decision "
               "as JSON. Writes nothing.");
  // This option and the five after it spell their defaults by hand in the help, where init uses
  // capture_default_str. A change to one of those defaults has to be repeated here.
  check->add_option("--config", o.ConfigPath, "Configuration file (default: $TAVREL_CONFIG or /etc/tavrel/agent.yaml)");
  check->add_option("--device-id", o.DeviceIDPath, "Device identity file (default: /var/lib/tavrel/device_id)");
  check->add_option("--update-state", o.UpdateStatePath,
                    "Update-state file (default: /var/lib/tavrel/update-state.json)");
  check->add_option("--keys", o.KeysPath, "Trust anchors (default: /etc/tavrel/update-keys.pem)");
  check->add_option("--signing-keys", o.SigningKeysPath,
                    "Kept signing-keys document (default: /var/lib/tavrel/signing-keys.json)");
  check->add_option("--root", o.Root,
                    "Install root whose state.json says whether the running build has proven itself (default: /opt/tavrel)");
  // A string_view need not end in a null byte, so its length is passed as the precision. Warnings
  // go to standard error and leave the JSON decision alone on standard output.
  o.Warn = [](std::string_view msg) {
    std::fprintf(stderr, "tavrelctl: %.*s\n", static_cast<int>(msg.size()), msg.data());
  };
  CLI::App* now = cmd.add_subcommand(
      "now", "Ask the running tavrel-supervisor for an update check now (SIGHUP to the pid in its status file, "
             "after checking that the process is that supervisor).");
  now->add_option("--status", a->status_path, "Status file (default: /run/tavrel/status.json)");
  return [a, now] {
    // `now` uses only the status path. The options of `check` belong to that subcommand, so the
    // parser does not accept them after `now`.
    if (*now) return finish(tavrel::device::UpdateNow(a->status_path));
    // Nothing here cancels this context. SIGINT keeps its default action in this program, so
    // Ctrl-C during a fetch ends the process directly.
    tavrel::Context ctx;
    return finish(tavrel::device::UpdateCheck(ctx, a->check, tavrel::WallNanos()));
  };
}

Run defineInit(CLI::App& cmd) {
  // InitOptions is bound directly, with no Args wrapper, as there is nothing to convert.
  // capture_default_str copies the values it holds at this moment into the help, so its defaults
  // must be set before the options are added.
  auto o = std::make_shared<tavrel::device::InitOptions>();
  cmd.add_option("AGENT", o->Agent, "The first agent build")->capture_default_str();
  cmd.add_option("--root", o->Root, "Install root")->capture_default_str();
  cmd.add_option("--version", o->Version, "The build's version, recorded in each slot that gets it");
  return [o] { return finish(tavrel::device::Init(*o)); };
}

Run defineStatus(CLI::App& cmd) {
  struct Args {
    tavrel::device::StatusViewOptions opts;
    bool json = false;
  };
  auto a = std::make_shared<Args>();
  cmd.add_flag("--json", a->json, "One JSON object for scripts");
  cmd.add_option("--status", a->opts.StatusPath, "Status file (default: /run/tavrel/status.json)");
  cmd.add_option("--root", a->opts.Root, "Install root (default: /opt/tavrel)");
  // The current time goes in along with the options, so ShowStatus can relate the times it shows
  // to now.
  return [a] { return finish(tavrel::device::ShowStatus(a->opts, a->json, tavrel::WallNanos())); };
}

Run defineHistory(CLI::App& cmd) {
  struct Args {
    std::string path;
    bool json = false;
  };
  auto a = std::make_shared<Args>();
  cmd.add_flag("--json", a->json, "The events as the log holds them, one JSON array");
  cmd.add_option("--log", a->path, "Event log (default: /var/lib/tavrel/events.json)");
  // The path is passed on empty when --log is not given.
  return [a] { return finish(tavrel::device::ShowHistory(a->path, a->json)); };
}

// In the order `tavrelctl --help` lists them: the publisher's, then the device's.
const Command kCommands[] = {
    {"keygen",
     "Make an Ed25519 key pair: NAME.key (private, PKCS#8 PEM, mode 0600) and NAME.pub; print the key id.",
     defineKeygen},
    {"key-id", "Print the key id of a key file (private, or PEM public keys: one id each).", defineKeyID},
    {"sign", "Check and sign a manifest or signing-keys document; write the signed document to standard output.",
     defineSign},
    {"verify",
     "Check a signed document offline: its signature, then its fields (with --tree also every build and form its "
     "artifacts name); print the verifying key id (exit 0) or the error (exit 1).",
     defineVerify},
    {"release",
     "Publish a build into a tree for a static web server: the artifact under a versioned path with its zstd form "
     "and deltas, then the manifest (seq one above the tree's), signed.",
     defineRelease},
    {"rollout",
     "Change the share of a channel's devices that take the version already published, keeping seq; without "
     "--channel, only re-sign with a fresh expires.",
     defineRollout},
    {"fleet",
     "What the devices reported, from web-server access logs: per version the distinct devices that installed, "
     "committed, reverted, failed and refused it, the share reverted, and the reasons.",
     defineFleet},
    {"keys",
     "Write the tree's signing-keys document: the public keys that anchors delegate to, version one above the "
     "tree's, signed by the anchors.",
     defineKeys},
    {"agent", "The agent's side of the supervisor's control socket, for shell agents.", defineAgent},
    {"update", "Update commands.", defineUpdate},
    {"init",
     "Lay out the install root for a first start: slots a and b with the agent build, current -> slots/a, "
     "state.json. Never overwrites; does nothing once state.json exists.",
     defineInit},
    {"status",
     "What this device runs: slot, version, commit, boot count, bad versions, update checks, watchdog, last "
     "event.",
     defineStatus},
    {"history",
     "What this device's updates did, oldest first: installed, committed, reverted, failed and refused, with "
     "version, seq and reason.",
     defineHistory},
};

}  // namespace

int main(int argc, char** argv) {
  // A reader that closes early, as in `tavrelctl fleet access.log | head`, then causes a write
  // error, which finish can turn into status 1, instead of killing the process. The same holds for
  // a peer closing a connection.
  signal(SIGPIPE, SIG_IGN);
  // Set before any command runs, so that a request a command makes already carries this name.
  tavrel::SetDefaultUserAgent(std::string("tavrelctl/") + tavrel::kVersion);
  CLI::App app{"Keys, signatures, publishing and update checks for tavrel devices.", "tavrelctl"};
  app.set_version_flag("--version", std::string("tavrelctl ") + tavrel::kVersion);
  app.require_subcommand(1);
  // The App pointers belong to `app`, which has to outlive this list and the Runs in it, as some
  // of those hold pointers to their subcommands.
  std::vector<std::pair<CLI::App*, Run>> commands;
  for (const Command& c : kCommands) {
    CLI::App* cmd = app.add_subcommand(c.name, c.help);
    // Defining a command registers its options with the parser, so this loop must finish before
    // the parse below.
    commands.emplace_back(cmd, c.define(*cmd));
  }
  // The macro returns from main by itself when parsing throws. Help and version requests take that
  // path too, with status 0, while a usage error prints its message and gives a nonzero status.
  // Past this line the bound options are filled in.
  CLI11_PARSE(app, argc, argv);
  // The App that was named on the command line tests true, and only its Run is called. Nested
  // subcommands such as `rollout preview` are sorted out inside that Run, not here.
  for (const auto& [cmd, run] : commands)
    if (*cmd) return run();
  return 1;  // not reached: the parser demands exactly one command
}
