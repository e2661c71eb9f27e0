#include "internal/update/decision.h"

#include <algorithm>
#include <charconv>
#include <limits>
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

int RingBucket(std::string_view device_id, std::string_view version) {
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
  return RingBucket(device_id, version) < percent;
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

std::pair<UpdateState, Decision> Evaluate(const Manifest& m, UpdateState st, int64_t now_nanos,
                                          std::string_view channel, std::string_view device_id,
                                          std::string_view platform) {
  st.MinAgentVersionSeen = maxVersion(st.MinAgentVersionSeen, m.MinAgentVersion);
  if (m.Seq < st.LastSeq) return {st, decide(Action::Refuse, "rollback_manifest", "rollback_manifest")};
  if (m.Seq == st.LastSeq) return {st, decide(Action::Skip, "seq_not_new")};
  const auto expires = ParseRFC3339(m.Expires);
  if (!expires || expiredLongAgo(*expires, now_nanos))
    return {st, decide(Action::Refuse, "stale_manifest", "stale_manifest")};
  const auto ch = m.Channels.find(channel);
  if (ch == m.Channels.end() || ch->second.Version.empty()) return {st, decide(Action::Skip, "no_channel")};
  const std::string& version = ch->second.Version;
  if (!st.MinAgentVersionSeen.empty() && compareVersion(version, st.MinAgentVersionSeen) == -1)
    return {st, decide(Action::Refuse, "below_floor", "rollback_manifest", version)};
  if (!InRollout(device_id, version, ch->second.RolloutPercent))
    return {st, decide(Action::Skip, "not_in_rollout", "", version)};
  const auto art = m.Artifacts.find(platform);
  if (art == m.Artifacts.end()) return {st, decide(Action::Skip, "no_artifact", "", version)};
  Decision d = decide(Action::Update, "ok", "", version);
  d.Artifact = art->second;
  st.LastSeq = m.Seq;
  st.LastVersion = version;
  return {st, d};
}

}  // namespace tavrel
