#include "internal/update/decision.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <optional>
#include <vector>

#include "internal/base/strings.h"
#include "internal/base/time.h"
#include "internal/crypto/digest.h"

namespace tavrel {

std::string_view ActionName(Action a) {
  switch (a) {
    case Action::Update: return "update";
    case Action::Skip: return "skip";
    case Action::Refuse: return "refuse";
  }
  return "";
}

namespace {

std::vector<std::string_view> splitDots(std::string_view s) {
  std::vector<std::string_view> parts;
  for (;;) {
    const size_t dot = s.find('.');
    parts.push_back(s.substr(0, dot));
    if (dot == std::string_view::npos) return parts;
    s.remove_prefix(dot + 1);
  }
}

// A decimal integer with an optional sign; anything else is 0; beyond 64 bits saturates.
int64_t partValue(std::string_view p) {
  std::string_view digits = p;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  if (digits.empty()) return 0;
  for (char c : digits)
    if (c < '0' || c > '9') return 0;
  const bool negative = p[0] == '-';
  if (p[0] == '+') p.remove_prefix(1);
  int64_t v = 0;
  auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), v);
  if (ec == std::errc::result_out_of_range)
    return negative ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  return v;
}

}  // namespace

int compareVersion(std::string_view a, std::string_view b) {
  const auto pa = splitDots(TrimSpace(a));
  const auto pb = splitDots(TrimSpace(b));
  for (size_t i = 0; i < std::max(pa.size(), pb.size()); ++i) {
    const int64_t x = i < pa.size() ? partValue(pa[i]) : 0;
    const int64_t y = i < pb.size() ? partValue(pb[i]) : 0;
    if (x < y) return -1;
    if (x > y) return 1;
  }
  return 0;
}

std::string maxVersion(std::string_view a, std::string_view b) {
  if (a.empty()) return std::string(b);
  if (b.empty()) return std::string(a);
  return std::string(compareVersion(a, b) == -1 ? b : a);
}

int RolloutBucket(std::string_view device_id, std::string_view version) {
  const auto mac = HmacSha256(device_id, version);
  // Without a MAC (out of memory) the device takes the last bucket: it waits for a full rollout
  // rather than joining early.
  if (!mac) return 99;
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | (*mac)[i];
  return static_cast<int>(v % 100);
}

bool InRollout(std::string_view device_id, std::string_view version, int64_t percent) {
  if (percent <= 0) return false;
  if (percent >= 100) return true;
  return RolloutBucket(device_id, version) < percent;
}

namespace {

constexpr int64_t kStaleAfterSec = 24 * 3600;

// Whether `expires` names an instant strictly before now minus 24 hours. Compared as seconds and
// nanoseconds so that far-off years cannot overflow.
bool expiredLongAgo(const UnixTime& expires, int64_t now_nanos) {
  UnixTime limit = UnixTimeFromNanos(now_nanos);
  limit.Sec -= kStaleAfterSec;
  return expires < limit;
}

Decision decide(Action action, std::string reason, std::string alarm = "", std::string version = "") {
  Decision d;
  d.Action = action;
  d.Version = std::move(version);
  d.Reason = std::move(reason);
  d.Alarm = std::move(alarm);
  return d;
}

}  // namespace

bool ValidVersion(std::string_view v) {
  if (v.size() > kMaxVersionBytes) return false;
  return std::none_of(v.begin(), v.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

namespace {

// The tests after the sequence number, for a manifest that may be acted on.
Decision judgeOffer(const Manifest& m, const UpdateState& st, int64_t now_nanos, std::string_view channel,
                    std::string_view device_id, std::string_view platform) {
  const auto expires = ParseRFC3339(m.Expires);
  if (!expires || expiredLongAgo(*expires, now_nanos)) return decide(Action::Refuse, "stale_manifest", "stale_manifest");
  const auto ch = m.Channels.find(channel);
  if (!ValidVersion(m.MinAgentVersion) || (ch != m.Channels.end() && !ValidVersion(ch->second.Version)))
    return decide(Action::Refuse, "bad_version");
  if (ch == m.Channels.end() || ch->second.Version.empty()) return decide(Action::Skip, "no_channel");
  const std::string& version = ch->second.Version;
  if (!st.MinAgentVersionSeen.empty() && compareVersion(version, st.MinAgentVersionSeen) == -1)
    return decide(Action::Refuse, "below_floor", "rollback_manifest", version);
  if (!InRollout(device_id, version, ch->second.RolloutPercent))
    return decide(Action::Skip, "not_in_rollout", "", version);
  const auto art = m.Artifacts.find(platform);
  if (art == m.Artifacts.end()) return decide(Action::Skip, "no_artifact", "", version);
  Decision d = decide(Action::Update, "ok", "", version);
  d.Artifact = art->second;
  return d;
}

// The manifest's issued time, when it gives a readable one.
std::optional<UnixTime> issuedAt(std::string_view issued) {
  if (issued.size() > kMaxIssuedBytes) return std::nullopt;
  return ParseRFC3339(issued);
}

// Whether `m` is an earlier manifest of the seq whose newest manifest was seen: the same seq with
// an older issued time, or with none once one with a time was seen. Such a manifest was superseded
// (a halt at 0 % is the same seq re-signed later) and can only come from a replay.
bool supersededAtSeq(const Manifest& m, const UpdateState& st) {
  if (!st.Seen || m.Seq != st.Seen->Seq) return false;
  const auto seen = issuedAt(st.Seen->Issued);
  if (!seen) return false;
  const auto issued = issuedAt(m.Issued);
  return !issued || *issued < *seen;
}

// Remembers `m` when it is the newest manifest of the highest seq seen: a higher seq always (its
// issued time only when it reads), the same seq when it was issued later than the one remembered.
void noteSeen(const Manifest& m, UpdateState& st) {
  const auto issued = issuedAt(m.Issued);
  if (!st.Seen || m.Seq > st.Seen->Seq) {
    st.Seen = SeenManifest{m.Seq, issued ? m.Issued : ""};
    return;
  }
  if (m.Seq < st.Seen->Seq || !issued) return;
  const auto seen = issuedAt(st.Seen->Issued);
  if (seen && *seen >= *issued) return;
  st.Seen = SeenManifest{m.Seq, m.Issued};
}

bool sameRelease(const OpenRelease& r, const Decision& d) {
  return d.Version == r.Version && AsciiLower(d.Artifact.SHA256) == AsciiLower(r.SHA256);
}

}  // namespace

namespace {

std::pair<UpdateState, Decision> evaluate(const Manifest& m, UpdateState st, int64_t now_nanos,
                                          std::string_view channel, std::string_view device_id,
                                          std::string_view platform, bool running_proven) {
  // An invalid minimum never becomes the floor (the decision refuses the manifest below).
  if (ValidVersion(m.MinAgentVersion)) st.MinAgentVersionSeen = maxVersion(st.MinAgentVersionSeen, m.MinAgentVersion);
  if (m.Seq < st.LastSeq) return {st, decide(Action::Refuse, "rollback_manifest", "rollback_manifest")};
  // Below the highest seq seen, or an earlier manifest of it: superseded, so only a replay brings it
  // back, whether or not the newer one led to an update here.
  if ((st.Seen && m.Seq < st.Seen->Seq) || supersededAtSeq(m, st))
    return {st, decide(Action::Refuse, "rollback_manifest", "rollback_manifest")};
  noteSeen(m, st);
  const bool retry = m.Seq == st.LastSeq && st.Open && st.Open->Seq == m.Seq;
  if (m.Seq == st.LastSeq && !retry) return {st, decide(Action::Skip, "seq_not_new")};
  // A newer seq supersedes the release left open, whatever it decides.
  if (!retry) st.Open.reset();
  Decision d = judgeOffer(m, st, now_nanos, channel, device_id, platform);
  if (d.Action != Action::Update) return {st, d};
  // The same seq may only bring back the very build that was chosen for it.
  if (retry && !sameRelease(*st.Open, d)) return {st, decide(Action::Skip, "seq_not_new")};
  st.LastSeq = m.Seq;
  st.LastVersion = d.Version;
  if (!retry) st.Open = OpenRelease{m.Seq, d.Version, d.Artifact.SHA256};
  // The only build known to work must not be overwritten while the running one is unproven; the
  // release stays open for the check after it commits or is reverted.
  if (!running_proven) return {st, decide(Action::Skip, "running_unproven", "", d.Version)};
  return {st, d};
}

}  // namespace

std::pair<UpdateState, Decision> Evaluate(const Manifest& m, UpdateState stored, int64_t now_nanos,
                                          std::string_view channel, std::string_view device_id,
                                          std::string_view platform, bool running_proven) {
  auto out = evaluate(m, std::move(stored), now_nanos, channel, device_id, platform, running_proven);
  // A seq without a time that is no higher than the last update's tells nothing last_seq does not.
  UpdateState& st = out.first;
  if (st.Seen && st.Seen->Issued.empty() && st.Seen->Seq <= st.LastSeq) st.Seen.reset();
  return out;
}

}  // namespace tavrel
