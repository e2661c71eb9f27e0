#include "internal/update/manifest.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <optional>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/errorf.h"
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
  if (v == nullptr || v->kind == Value::Kind::Null) return {};
  if (v->kind != Value::Kind::Object) return Errorf("field {}: want an object, got {}", field, v->kindName());
  for (const auto& [name, entry] : v->members) {
    T t{};
    if (entry.kind != Value::Kind::Null) {
      if (entry.kind != Value::Kind::Object)
        return Errorf("field {}[{}]: want an object, got {}", field, name, entry.kindName());
      if (Error e = read(entry, t)) return Wrapf(e, "field {}[{}]", field, name);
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
  if (doc->kind == Value::Kind::Null) return m;
  if (doc->kind != Value::Kind::Object) return Fail(Errorf("want a JSON object, got {}", doc->kindName()));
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

std::string_view ActionName(Action a) {
  switch (a) {
    case Action::Update: return "update";
    case Action::Skip: return "skip";
    case Action::Refuse: return "refuse";
  }
  return "";
}

// ---- Versions ----

namespace {

// Length of a Unicode White_Space character (UTF-8) at the start of `s`, or 0.
size_t spaceLen(std::string_view s) {
  if (s.empty()) return 0;
  const unsigned char c = static_cast<unsigned char>(s[0]);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  static constexpr std::string_view kWide[] = {
      "\u0085", "\u00A0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005", "\u2006",
      "\u2007", "\u2008", "\u2009", "\u200A", "\u2028", "\u2029", "\u202F", "\u205F", "\u3000"};
  for (std::string_view w : kWide)
    if (s.starts_with(w)) return w.size();
  return 0;
}

size_t spaceLenBack(std::string_view s) {
  for (size_t n = 1; n <= 3 && n <= s.size(); ++n)
    if (spaceLen(s.substr(s.size() - n)) == n) return n;
  return 0;
}

std::string_view trimSpace(std::string_view s) {
  while (size_t n = spaceLen(s)) s.remove_prefix(n);
  while (size_t n = spaceLenBack(s)) s.remove_suffix(n);
  return s;
}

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
  const auto pa = splitDots(trimSpace(a));
  const auto pb = splitDots(trimSpace(b));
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

// ---- Rollout ----

std::optional<std::array<uint8_t, 32>> HmacSha256(std::string_view key, std::string_view message) {
  // OpenSSL wants non-null pointers even for empty input.
  static const unsigned char kEmpty = 0;
  const auto* k = key.empty() ? &kEmpty : reinterpret_cast<const unsigned char*>(key.data());
  const auto* d = message.empty() ? &kEmpty : reinterpret_cast<const unsigned char*>(message.data());
  std::array<uint8_t, 32> out{};
  unsigned int len = 0;
  if (::HMAC(EVP_sha256(), k, static_cast<int>(key.size()), d, message.size(), out.data(), &len) == nullptr ||
      len != out.size())
    return std::nullopt;
  return out;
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

// ---- Time ----

namespace {

bool digitsAt(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

bool isLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int daysIn(int y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && isLeap(y) ? 29 : kDays[m - 1];
}

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's days_from_civil).
int64_t daysFromCivil(int64_t y, int m, int d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

}  // namespace

std::optional<UnixTime> ParseRFC3339(std::string_view s) {
  int y, mo, d, h, mi, sec;
  if (!digitsAt(s, 0, 4, y) || s.size() < 19 || s[4] != '-' || !digitsAt(s, 5, 2, mo) || s[7] != '-' ||
      !digitsAt(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't') || !digitsAt(s, 11, 2, h) || s[13] != ':' ||
      !digitsAt(s, 14, 2, mi) || s[16] != ':' || !digitsAt(s, 17, 2, sec))
    return std::nullopt;
  // Second 60 is a leap second; it counts as the first second of the next minute.
  if (mo < 1 || mo > 12 || d < 1 || d > daysIn(y, mo) || h > 23 || mi > 59 || sec > 60) return std::nullopt;
  size_t i = 19;
  int32_t nsec = 0;
  if (i < s.size() && s[i] == '.') {
    size_t n = 0;
    int32_t scale = 100'000'000;
    for (++i; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i, ++n) {
      nsec += (s[i] - '0') * scale;  // digits beyond nanoseconds are dropped
      scale /= 10;
    }
    if (n == 0) return std::nullopt;
  }
  int64_t offset = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    ++i;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int oh, om;
    if (!digitsAt(s, i + 1, 2, oh) || i + 3 >= s.size() || s[i + 3] != ':' || !digitsAt(s, i + 4, 2, om) ||
        oh > 23 || om > 59)
      return std::nullopt;
    offset = (s[i] == '-' ? -1 : 1) * (oh * 3600 + om * 60);
    i += 6;
  } else {
    return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  const int64_t secs = daysFromCivil(y, mo, d) * 86400 + h * 3600 + mi * 60 + sec - offset;
  return UnixTime{secs, nsec};
}

// ---- Decision ----

namespace {

constexpr int64_t kStaleAfterSec = 24 * 3600;

// Whether `expires` names an instant strictly before now minus 24 hours. Compared as seconds and
// nanoseconds so that far-off years cannot overflow.
bool expiredLongAgo(const UnixTime& expires, int64_t now_nanos) {
  int64_t now_sec = now_nanos / 1'000'000'000;
  int64_t now_nsec = now_nanos % 1'000'000'000;
  if (now_nsec < 0) {
    now_nsec += 1'000'000'000;
    --now_sec;
  }
  return expires < UnixTime{now_sec - kStaleAfterSec, static_cast<int32_t>(now_nsec)};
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
