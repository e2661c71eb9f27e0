/*
 * Produces a tree's next manifest: Release builds one around a new agent build under a higher seq,
 * and Rollout re-signs the current one under the same seq, with changed shares if asked. Both load
 * the keys, read the current manifest through readPrevious, fill in a Manifest and pass it to
 * signChecked. Only then do they write, or, on a dry run, hand back the signed document with a
 * list of changes. The manifest is the last file written, so it does not appear before the builds
 * it names.
 */
#include "internal/publish/release.h"

#include <unistd.h>

#include <algorithm>
#include <limits>

#include "internal/base/errorf.h"
#include "internal/base/file.h"
#include "internal/base/time.h"
#include "internal/crypto/digest.h"
#include "internal/publish/forms.h"
#include "internal/publish/keys.h"
#include "internal/publish/preview.h"
#include "internal/publish/sign.h"
#include "internal/publish/tree.h"
#include "internal/update/decision.h"

namespace tavrel::publish {

namespace {

// Zero and negative values both select the default lifetime.
Result<int64_t> lifetime(int64_t nanos) {
  if (nanos > 0) return nanos;
  return ParseLifetime(kDefaultManifestLifetime);
}

// The tree's manifest, verified and decoded as a device decodes it.
struct Previous {
  TreeDocument Doc;
  Manifest M;
};

// Has three outcomes: an error, an empty optional when the tree has no manifest document, or the
// verified manifest. Release starts at seq 1 on the empty one, while Rollout refuses it.
Result<std::optional<Previous>> readPrevious(const std::string& tree, const std::vector<PrivateKey>& keys,
                                             const std::vector<std::string>& trust_paths) {
  auto trusted = TreeTrust(tree, keys, trust_paths);
  if (!trusted) return Fail(trusted.error());
  const std::string path = JoinPath(tree, kTreeManifest);
  auto doc = ReadTreeDocument(path, *trusted);
  if (!doc) return Fail(doc.error());
  if (!*doc) return std::nullopt;
  auto m = DecodeManifest((*doc)->Raw);
  if (!m) return Fail(Wrapf(m.error(), "{}", path));
  // Release writes schema 1 and Rollout copies the field from here, so any other schema has to
  // stop at this point.
  if (m->Schema != 1) return Fail(Errorf("{}: unsupported manifest schema {}", path, m->Schema));
  return Previous{std::move(**doc), std::move(*m)};
}

// What signChecked hands to its callers; doc already ends in a line feed and is written out or
// returned by a dry run as it stands.
struct Signed {
  std::string doc;
  std::string notes;  // about the signing keys, for the summary
};

// The manifest signed by every key, checked as `sign` checks what it signs, and refused when
// devices would refuse every key.
Result<Signed> signChecked(const std::string& tree, const Manifest& m, const std::vector<PrivateKey>& keys,
                           int64_t now, bool allow_undelegated) {
  // The checks below run on the signed text, not on the Manifest, so an encoding that
  // CheckDocument rejects is caught before anything is written.
  auto signed_doc = SignWithAll(EncodeManifest(m), keys);
  if (!signed_doc) return Fail(signed_doc.error());
  if (Error e = CheckDocument(*signed_doc, now)) return Fail(Error::Wrap(e, "the new manifest"));
  // CheckDelegation compares public keys, so only the public halves are passed on.
  std::vector<PublicKey> signers;
  for (const PrivateKey& k : keys) signers.push_back(k.Public());
  auto notes = CheckDelegation(tree, m.SigningKeysURL, signers, now, allow_undelegated);
  if (!notes) return Fail(notes.error());
  return Signed{*signed_doc + "\n", std::move(*notes)};
}

std::string keyIDs(const std::vector<PrivateKey>& keys) {
  std::string ids;
  for (const PrivateKey& k : keys) ids += (ids.empty() ? "" : ", ") + k.Public().ID;
  return ids;
}

// The artifact in the tree: written when missing, left alone when it holds the same bytes, and
// never replaced: devices may be downloading it under the digest of a manifest already out. True
// when it must be written.
Result<bool> artifactMissing(const std::string& path, const std::string& bytes) {
  // The bound is the one the agent build itself is read under. A matching file returns false,
  // which lets a repeated release of the same bytes go through.
  auto existing = ReadFile(path, kAgentBuildMaxBytes);
  if (existing) {
    if (*existing == bytes) return false;
    return Fail(Errorf("{} exists with other content: a published build is never replaced; release it under a new "
                       "version",
                       path));
  }
  // Only "not found" counts as missing. Any other read error, such as a denied permission, must
  // not be taken for leave to write.
  if (!Is(existing.error(), kNotFound)) return Fail(existing.error());
  return true;
}

std::string percentOf(const Channel& c) { return fmt::format("{} at {}%", c.Version, c.RolloutPercent); }

template <typename T>
void changed(std::string& out, std::string_view field, const T& before, const T& after) {
  // Equal values print nothing; a seq going from 7 to 8 prints "  seq: 7 -> 8".
  if (before != after) out += fmt::format("  {}: {} -> {}\n", field, before, after);
}

// What a new manifest changes against the tree's, one line per field, for a dry run.
std::string manifestChanges(const Manifest* before, const Manifest& after) {
  if (!before) return "  a first manifest\n";
  std::string out;
  changed(out, "seq", before->Seq, after.Seq);
  // Walking the old channels finds removals and changes; additions show up only when walking the
  // new ones, hence the second loop. The artifacts are compared the same way.
  for (const auto& [name, ch] : before->Channels) {
    auto it = after.Channels.find(name);
    if (it == after.Channels.end()) {
      out += fmt::format("  channels.{}: removed (offered {})\n", name, percentOf(ch));
    } else if (it->second != ch) {
      out += fmt::format("  channels.{}: {} -> {}\n", name, percentOf(ch), percentOf(it->second));
    }
  }
  for (const auto& [name, ch] : after.Channels)
    if (!before->Channels.contains(name)) out += fmt::format("  channels.{}: added, {}\n", name, percentOf(ch));
  for (const auto& [platform, a] : before->Artifacts) {
    auto it = after.Artifacts.find(platform);
    if (it == after.Artifacts.end()) {
      out += fmt::format("  artifacts.{}: removed\n", platform);
    } else if (it->second != a) {
      out += fmt::format("  artifacts.{}: {} -> {} ({} bytes, sha256 {})\n", platform, a.URL, it->second.URL,
                         it->second.Size, it->second.SHA256);
    }
  }
  for (const auto& [platform, a] : after.Artifacts)
    if (!before->Artifacts.contains(platform))
      out += fmt::format("  artifacts.{}: added, {} ({} bytes, sha256 {})\n", platform, a.URL, a.Size, a.SHA256);
  // The issued time is not among the fields listed, so a dry run does not show it here.
  changed(out, "min_agent_version", before->MinAgentVersion, after.MinAgentVersion);
  changed(out, "signing_keys_url", before->SigningKeysURL, after.SigningKeysURL);
  changed(out, "report_url", before->ReportURL, after.ReportURL);
  changed(out, "expires", before->Expires, after.Expires);
  return out;
}

// `extra` carries Release's lines about build files. Rollout leaves it empty because the manifest
// is the only file it would write.
std::string dryRunHead(const std::string& tree, const Manifest* before, const Manifest& after,
                       const std::string& extra = "") {
  return fmt::format("dry run: nothing written; {} would change:\n{}{}", JoinPath(tree, kTreeManifest),
                     manifestChanges(before, after), extra);
}

// The issued time of a re-signed seq: now, unless that is not later than the previous issued time
// (to the second, as it is written), then one second after it. A device takes only the newest
// manifest of its seq, so a re-signed one must be strictly newer, even on a clock that stepped
// back.
Result<int64_t> issuedAfter(std::string_view previous, int64_t now) {
  // Whole seconds are compared: with a previous time of 12:00:05, a clock at 12:00:05.7 gives
  // 12:00:06, while 12:00:06.2 is returned as it is. A previous time that does not parse sets no
  // limit.
  const auto prev = ParseRFC3339(previous);
  if (!prev || UnixTimeFromNanos(now).Sec > prev->Sec) return now;
  // Keeps the multiplication below within 64-bit nanoseconds, which run out in the year 2262.
  if (prev->Sec >= std::numeric_limits<int64_t>::max() / kSecond - 1)
    return Fail(Errorf("the tree's manifest was issued {}, too far ahead to re-sign after it: publish a new seq "
                       "with tavrelctl release",
                       previous));
  return (prev->Sec + 1) * kSecond;
}

std::string sha256Hex(std::string_view bytes) {
  Sha256 h;
  h.update(bytes);
  return h.hexDigest();
}

}  // namespace

Result<std::string> Release(const ReleaseOptions& opts) {
  // The options are checked before any key, tree document or build is read, so a mistyped one
  // fails early.
  if (Error e = CheckVersionText(opts.Version)) return Fail(e);
  if (opts.Channel.empty()) return Fail(Error::New("channel: empty"));
  if (Error e = CheckPercent(opts.Percent)) return Fail(e);
  if (opts.KeyPaths.empty()) return Fail(Error::New("no signing key (--key)"));
  auto base = CheckBaseURL(opts.BaseURL);
  if (!base) return Fail(base.error());
  auto life = lifetime(opts.LifetimeNanos);
  if (!life) return Fail(life.error());
  auto keys = LoadPrivateKeys(opts.KeyPaths);
  if (!keys) return Fail(keys.error());
  // The signing keys are loaded first because they are part of what the current manifest is
  // verified against.
  auto prev = readPrevious(opts.Tree, *keys, opts.TrustPaths);
  if (!prev) return Fail(prev.error());

  Manifest m;
  m.Schema = 1;
  std::string notes;
  // A tree without a manifest counts as seq 0. After seq 7 the default is 8; an explicit 7 is
  // refused and an explicit 12 accepted.
  const int64_t prev_seq = *prev ? (*prev)->M.Seq : 0;
  if (opts.Seq) {
    if (*opts.Seq <= prev_seq || *opts.Seq < 1)
      return Fail(Errorf("seq {}: must be above the tree's seq {} (and 1 or more)", *opts.Seq, prev_seq));
    m.Seq = *opts.Seq;
  } else {
    // Adding one to the maximum would overflow a signed integer. The std::max below raises the
    // result to 1 if the old seq was negative.
    if (prev_seq == std::numeric_limits<int64_t>::max()) return Fail(Error::New("the tree's seq is at its maximum"));
    m.Seq = std::max<int64_t>(prev_seq + 1, 1);
  }

  // A name that the manifest lacks is an error, so a misspelt channel is reported instead of being
  // passed over. In a tree without a manifest every drop is refused.
  for (const std::string& drop : opts.DropChannels) {
    if (!*prev || !(*prev)->M.Channels.contains(drop))
      return Fail(Errorf("--drop-channel {}: the tree's manifest has no such channel", drop));
  }
  if (*prev) {
    const Manifest& pm = (*prev)->M;
    // Runs over all channels before any drop is considered, so dropping a channel does not make
    // its version releasable again. compareVersion decides, so two spellings that it ranks equal
    // count as one version.
    for (const auto& [name, ch] : pm.Channels) {
      if (!ch.Version.empty() && compareVersion(ch.Version, opts.Version) == 0)
        return Fail(Errorf("version {} is already published (channel {} offers {}, seq {}): change its rollout "
                           "with tavrelctl rollout, which keeps the seq; a new seq would make every device that "
                           "installed it install it again",
                           opts.Version, name, ch.Version, pm.Seq));
    }
    // After this loop every old channel is either the one being released or on the drop list; one
    // that is neither ends the release. Naming the released channel as a drop has no effect, since
    // it is skipped first.
    for (const auto& [name, ch] : pm.Channels) {
      if (name == opts.Channel) continue;
      if (std::find(opts.DropChannels.begin(), opts.DropChannels.end(), name) != opts.DropChannels.end()) {
        notes += fmt::format("  dropped channel {} (it offered {}; its devices keep what they run)\n", name,
                             ch.Version);
        continue;
      }
      return Fail(Errorf("channel {} offers {}: a manifest holds one build per platform, so it cannot keep "
                         "offering {} beside {} (its devices would install the {} build as {}); leave it out with "
                         "--drop-channel {} (its devices keep what they run), or serve it from a tree of its own",
                         name, ch.Version, ch.Version, opts.Version, opts.Version, ch.Version, name));
    }
    // The new manifest starts without artifacts and gains only this platform's, so builds for
    // other platforms are not carried over. The note tells the operator which ones go.
    for (const auto& [platform, a] : pm.Artifacts)
      if (platform != opts.Platform) notes += fmt::format("  dropped the {} build of the previous version\n", platform);
  }
  m.Channels[opts.Channel] = Channel{opts.Version, opts.Percent};

  // An option that is given wins even when empty, which clears the minimum; otherwise the old
  // manifest's value carries on. The check below therefore also covers an inherited minimum: with
  // 2.0.0 carried over, releasing 1.9.0 fails.
  m.MinAgentVersion = opts.MinAgentVersion ? *opts.MinAgentVersion : (*prev ? (*prev)->M.MinAgentVersion : "");
  if (!m.MinAgentVersion.empty() && compareVersion(opts.Version, m.MinAgentVersion) < 0)
    return Fail(Errorf("version {} is below min_agent_version {}: every device would refuse it", opts.Version,
                       m.MinAgentVersion));
  // The order is the option, then the old manifest's URL, then a URL under the base if the tree
  // holds a signing-keys document. An option given as empty leaves the field empty even when that
  // document exists.
  if (opts.SigningKeysURL) {
    m.SigningKeysURL = *opts.SigningKeysURL;
  } else if (*prev && !(*prev)->M.SigningKeysURL.empty()) {
    m.SigningKeysURL = (*prev)->M.SigningKeysURL;
  } else if (::access(JoinPath(opts.Tree, kTreeSigningKeys).c_str(), F_OK) == 0) {
    m.SigningKeysURL = *base + "/" + kTreeSigningKeys;
  }

  // Inherited like the minimum version. The note appears whenever a URL is set, so an inherited
  // one is not overlooked.
  m.ReportURL = opts.ReportURL ? *opts.ReportURL : (*prev ? (*prev)->M.ReportURL : "");
  if (!m.ReportURL.empty()) notes += fmt::format("  devices report to {}\n", m.ReportURL);

  // Agent builds are far larger than any document: read them under their own bound.
  auto agent = ReadFile(opts.AgentPath, kAgentBuildMaxBytes);
  if (!agent) return Fail(Wrapf(agent.error(), "read agent"));
  if (agent->empty()) return Fail(Errorf("agent {}: empty file", opts.AgentPath));
  const std::string rel = ArtifactTreePath(opts.Version, opts.Platform);
  // A reference into m, so what is filled in below is part of the manifest that gets signed; the
  // summary at the end reads it too.
  Artifact& a = m.Artifacts[opts.Platform];
  a.URL = *base + "/" + rel;
  a.SHA256 = sha256Hex(*agent);
  a.Size = static_cast<int64_t>(agent->size());
  // MakeForms returns both the manifest entries for the compressed and delta forms and the files
  // that hold them, so the two must be used together.
  auto forms = MakeForms(*agent, a.SHA256, opts.DeltaFrom, *base, rel);
  if (!forms) return Fail(forms.error());
  a.Zstd = forms->Zstd;
  a.Deltas = forms->Deltas;

  // The time is taken as it stands, without issuedAfter, because that rule is for a seq that is
  // kept and this one is new.
  m.Issued = FormatRFC3339(opts.NowNanos);
  m.Expires = FormatRFC3339(opts.NowNanos + *life);
  // Checked before anything lands, so a refused manifest leaves the tree as it was.
  auto signed_doc = signChecked(opts.Tree, m, *keys, opts.NowNanos, opts.AllowUndelegatedKey);
  if (!signed_doc) return Fail(signed_doc.error());
  // Every file is checked before any lands: a published one is never replaced.
  std::vector<std::pair<std::string, const std::string*>> files = {{JoinPath(opts.Tree, rel), &*agent}};
  // The list holds pointers to the bytes inside agent and forms, so both must stay alive and
  // unchanged until the files are written.
  for (const FormFile& f : forms->Files) files.emplace_back(JoinPath(opts.Tree, f.RelPath), &f.Bytes);
  // Runs parallel to `files`: entry i tells whether files[i] still has to be written.
  std::vector<bool> missing;
  for (const auto& [path, bytes] : files) {
    auto m_missing = artifactMissing(path, *bytes);
    if (!m_missing) return Fail(m_missing.error());
    missing.push_back(*m_missing);
  }
  std::string head;
  // A dry run branches off only here, after the signing and file checks, so it reports the same
  // refusals as a real release.
  if (opts.DryRun) {
    *opts.DryRun = signed_doc->doc;
    std::string writes;
    for (size_t i = 0; i < files.size(); ++i)
      writes += missing[i] ? fmt::format("  and {} would be written ({} bytes)\n", files[i].first, files[i].second->size())
                           : fmt::format("  ({} is there already, with the same bytes)\n", files[i].first);
    head = dryRunHead(opts.Tree, *prev ? &(*prev)->M : nullptr, m, writes);
  } else {
    // The build and its forms land before the manifest that names them.
    for (size_t i = 0; i < files.size(); ++i)
      if (missing[i])
        if (Error e = PublishFile(files[i].first, *files[i].second)) return Fail(e);
    // If an earlier write failed, the old manifest still stands and names none of the new files.
    // On a second run, files that already landed are skipped when their bytes match.
    if (Error e = PublishFile(JoinPath(opts.Tree, kTreeManifest), signed_doc->doc)) return Fail(e);
  }

  return head + fmt::format("{} {} on channel {} at {}%: seq {}, expires {} (re-sign with tavrelctl rollout "
                            "before then)\n  artifact {} ({} bytes, sha256 {})\n{}{}  signed by {}\n{}",
                            opts.DryRun ? "would release" : "released", opts.Version, opts.Channel, opts.Percent,
                            m.Seq, m.Expires, a.URL, a.Size, a.SHA256, forms->Notes, notes, keyIDs(*keys),
                            signed_doc->notes);
}

// Serves three requests: a plain re-sign with a fresh expiry, a new share for a channel, and
// offering the current version on one more channel. The seq and the artifacts stay as they are in
// each case.
Result<std::string> Rollout(const RolloutOptions& opts) {
  if (opts.KeyPaths.empty()) return Fail(Error::New("no signing key (--key)"));
  // The reverse, a share without a channel, is allowed and resolved further down, once the
  // manifest's channels are known.
  if (opts.Channel && !opts.Percent)
    return Fail(Error::New("--channel and --percent go together (neither: only re-sign with a fresh expires)"));
  // A re-sign changes no share, so there is nothing for the logs to judge; taking the logs and
  // judging nothing would read as a passed check.
  if (opts.Health && !opts.Percent)
    return Fail(Error::New("--health judges a raise of --percent: give the new share with --percent (without it, "
                           "rollout only re-signs, and a re-sign is never held back)"));
  if (opts.Percent)
    if (Error e = CheckPercent(*opts.Percent)) return Fail(e);
  auto life = lifetime(opts.LifetimeNanos);
  if (!life) return Fail(life.error());
  auto keys = LoadPrivateKeys(opts.KeyPaths);
  if (!keys) return Fail(keys.error());
  auto prev = readPrevious(opts.Tree, *keys, opts.TrustPaths);
  if (!prev) return Fail(prev.error());
  if (!*prev)
    return Fail(Errorf("no manifest at {}: publish a version with tavrelctl release first",
                       JoinPath(opts.Tree, kTreeManifest)));

  // A copy, because the old manifest is needed again for its issued time and for the dry run's
  // comparison.
  Manifest m = (*prev)->M;
  // --percent alone names the manifest's only channel.
  std::optional<std::string> channel = opts.Channel;
  if (opts.Percent && !channel) {
    // With no channel or several there is no single one to pick, so the operator has to name it.
    if (m.Channels.size() != 1) {
      std::string names;
      for (const auto& [name, ch] : m.Channels) names += (names.empty() ? "" : ", ") + name;
      return Fail(Errorf("--percent: name the channel with --channel (the manifest has {})",
                         names.empty() ? "none" : names));
    }
    channel = m.Channels.begin()->first;
  }
  std::string what = "re-signed";
  // Stays 0 for a channel that is being added, so any share above 0 counts as a raise for the
  // health check.
  int64_t was = 0;        // the channel's percentage before
  std::string offered;    // the version the channel offers
  if (channel) {
    auto ch = m.Channels.find(*channel);
    if (ch != m.Channels.end()) {
      // The version option is only a cross-check: it confirms which version the operator has in
      // mind and does not change the one offered.
      if (opts.Version && *opts.Version != ch->second.Version)
        return Fail(Errorf("channel {} offers {}, not {}: a new version goes through tavrelctl release",
                           *channel, ch->second.Version, *opts.Version));
      // The old share has to be saved, and the message built, before the new share is stored
      // below.
      was = ch->second.RolloutPercent;
      offered = ch->second.Version;
      what = fmt::format("channel {}: {} at {}% (was {}%)", ch->first, ch->second.Version, *opts.Percent,
                         ch->second.RolloutPercent);
      if (*opts.Percent < ch->second.RolloutPercent)
        what += "; devices not yet admitted wait, devices already on it keep it";
      ch->second.RolloutPercent = *opts.Percent;
    } else {
      // The manifest's one build, offered to one more channel: its devices never acted on this seq.
      std::string version;
      // Finds the version the channels share. Two different ones end the attempt, since the added
      // channel could not tell which to offer.
      for (const auto& [name, other] : m.Channels) {
        if (!version.empty() && other.Version != version)
          return Fail(Error::New("the manifest's channels offer different versions: publish with tavrelctl release"));
        version = other.Version;
      }
      if (version.empty())
        return Fail(Errorf("channel {}: the manifest offers no version to extend to it; use tavrelctl release",
                           *channel));
      if (opts.Version && *opts.Version != version)
        return Fail(Errorf("the manifest offers {}, not {}: a new version goes through tavrelctl release", version,
                           *opts.Version));
      m.Channels[*channel] = Channel{version, *opts.Percent};
      offered = version;
      what = fmt::format("channel {} added: {} at {}%", *channel, version, *opts.Percent);
    }
  }
  // Without the option the URL stays, and giving the same URL again adds nothing to the summary.
  // An empty value removes it.
  if (opts.ReportURL && *opts.ReportURL != m.ReportURL) {
    what += opts.ReportURL->empty() ? "; report_url removed (devices stop reporting)"
                                    : fmt::format("; devices report to {}", *opts.ReportURL);
    m.ReportURL = *opts.ReportURL;
  }
  // Only a raise is judged: lowering and halting must work however bad the figures, or unreadable
  // the logs.
  if (opts.Health && channel && *opts.Percent > std::max<int64_t>(was, 0)) {
    // Going from 10 to 25 is judged; 25 to 25 and 25 to 10 are not. A failed check returns before
    // anything is written, so the tree keeps the old share although m already holds the new one.
    auto health = CheckHealth(*opts.Health, offered);
    if (!health)
      return Fail(Errorf("{}; channel {} stays at {}% (lowering, and halting with --percent 0, is never held back)",
                         health.error().message(), *channel, was));
    what += "\n  " + *health;
  } else if (opts.Health && channel) {
    // Said, so that the logs given are not taken for a passed check.
    what += "\n  health: not judged (not a raise; lowering and halting are never held back)";
  }
  auto issued = issuedAfter((*prev)->M.Issued, opts.NowNanos);
  if (!issued) return Fail(issued.error());
  m.Issued = FormatRFC3339(*issued);
  // Counted from the clock, not from the issued time, so moving the issued time forward does not
  // lengthen the lifetime.
  m.Expires = FormatRFC3339(opts.NowNanos + *life);
  auto signed_doc = signChecked(opts.Tree, m, *keys, opts.NowNanos, opts.AllowUndelegatedKey);
  if (!signed_doc) return Fail(signed_doc.error());
  std::string head;
  if (opts.DryRun) {
    *opts.DryRun = signed_doc->doc;
    head = dryRunHead(opts.Tree, &(*prev)->M, m);
  } else if (Error e = PublishFile(JoinPath(opts.Tree, kTreeManifest), signed_doc->doc)) {
    // The only write in Rollout, reached after every check has passed, so a refusal leaves the old
    // manifest in place.
    return Fail(e);
  }
  // The two differ only when issuedAfter had to move the time past the old manifest's, which the
  // operator is told because the date is not the clock's.
  if (*issued != opts.NowNanos)
    what += fmt::format("\n  issued {}, one second after the tree's manifest (devices take only a later one)",
                        m.Issued);
  return head + fmt::format("{}\n  seq {} kept, expires {} (re-sign before then)\n  signed by {}\n{}", what, m.Seq,
                     m.Expires, keyIDs(*keys), signed_doc->notes);
}

}  // namespace tavrel::publish
