/*
 * Turns versions, times and URLs into the forms a publish tree uses, and reads and writes the
 * tree's files. The signing keys from LoadPrivateKeys serve twice: SignWithAll signs with them,
 * and TreeTrust takes their public halves as trusted. TreeTrust's result is in turn what
 * ReadTreeDocument checks an existing document against, so trust has to be gathered before
 * anything in the tree is read to build on. The functions keep no state between calls; what they
 * share is the directory on disk.
 */
#include "internal/publish/tree.h"

#include <sys/stat.h>
#include <time.h>

#include <cerrno>

#include <algorithm>
#include <charconv>
#include <limits>

#include "internal/base/clock.h"
#include "internal/base/errorf.h"
#include "internal/base/file.h"
#include "internal/base/strings.h"
#include "internal/net/url.h"
#include "internal/update/trust.h"

namespace tavrel::publish {

std::string ArtifactTreePath(std::string_view version, std::string_view platform) {
  std::string dir(platform);
  // The platform has to be a single directory name, so "linux/arm64" becomes "linux-arm64" instead
  // of adding a level.
  std::replace(dir.begin(), dir.end(), '/', '-');
  return fmt::format("v1/update/artifacts/{}/{}/tavrel-agent", version, dir);
}

std::string FormatRFC3339(int64_t unix_nanos) {
  time_t sec = static_cast<time_t>(unix_nanos / kSecond);
  // Division rounds toward zero, which before 1970 is one second too late: -1 ns gives second 0
  // with a remainder, and the step down makes it 23:59:59 on 31 December 1969.
  if (unix_nanos < 0 && unix_nanos % kSecond != 0) --sec;
  struct tm tm{};
  ::gmtime_r(&sec, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min, tm.tm_sec);
}

Result<int64_t> ParseLifetime(std::string_view text) {
  auto bad = [&] { return Fail(Errorf("lifetime \"{}\": want a number and one of d, h, m, s (e.g. 14d)", text)); };
  if (text.size() < 2) return bad();
  int64_t unit = 0;
  switch (text.back()) {
    case 'd': unit = 24 * 3600 * kSecond; break;
    case 'h': unit = 3600 * kSecond; break;
    case 'm': unit = 60 * kSecond; break;
    case 's': unit = kSecond; break;
    default: return bad();
  }
  const std::string_view digits = text.substr(0, text.size() - 1);
  int64_t n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  // from_chars stops at the first character that is not part of the number, so comparing `end` is
  // what refuses "1.5d". It does accept a minus sign, hence the check on `n`, and a number too
  // large for 64 bits comes back in `ec`.
  if (ec != std::errc() || end != digits.data() + digits.size() || n <= 0) return bad();
  // Far beyond any sensible lifetime, and it keeps now + lifetime inside 64 bits.
  if (n > int64_t{100} * 365 * 24 * 3600 * kSecond / unit) return Fail(Errorf("lifetime \"{}\": more than 100 years", text));
  // The product cannot overflow, because the limit above was compared by dividing it by the unit:
  // for days it is 36500, so "36500d" passes and "36501d" is refused before any multiplication.
  return n * unit;
}

Result<std::string> CheckBaseURL(std::string_view url) {
  auto u = ParseUrl(url);
  if (!u) return Fail(Errorf("base URL \"{}\": {}", url, u.error().cause().message()));
  if (u->scheme != "http" && u->scheme != "https")
    return Fail(Errorf("base URL \"{}\": want an absolute http or https URL (devices fetch artifacts by it as it is)",
                       u->Redacted()));
  if (u->host.empty()) return Fail(Errorf("base URL \"{}\": no host", u->Redacted()));
  if (!u->userinfo.empty())
    return Fail(Errorf("base URL \"{}\": must not hold credentials (the manifest is public)", u->Redacted()));
  if (u->has_query || u->has_fragment) return Fail(Errorf("base URL \"{}\": must not have a query or fragment", url));
  std::string out(url);
  while (out.ends_with('/')) out.pop_back();
  return out;
}

namespace {

// stat follows symbolic links, so a link to a regular file counts; a path that cannot be examined
// for whatever reason counts as no file.
bool isRegularFile(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Like MkdirAll, but each directory it makes gets exactly 0755 whatever the umask: the web server
// has to get through them.
Error mkdirPublic(const std::string& dir) {
  struct stat st{};
  if (::stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? Error() : Error::Errno(ENOTDIR, "mkdir " + dir);
  if (errno != ENOENT) return Error::Errno(errno, "stat " + dir);
  // Parents come first. The recursion ends at the nearest directory that exists, whose mode is
  // left as it is, or where DirName has nothing more to strip.
  if (const std::string parent = DirName(dir); parent != dir)
    if (Error e = mkdirPublic(parent)) return e;
  // Another process may create the directory between the stat and this call, so EEXIST is not a
  // failure.
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return Error::Errno(errno, "mkdir " + dir);
  // mkdir's mode is cut by the umask (077 would leave 0700), which is why the mode is set again
  // here.
  if (::chmod(dir.c_str(), 0755) != 0) return Error::Errno(errno, "chmod " + dir);
  return {};
}

}  // namespace

Result<std::string> TreeFileOf(const std::string& tree, const std::string& url) {
  auto u = ParseUrl(url);
  if (!u) return Fail(u.error());
  std::vector<std::string> parts;
  // Splits the path at slashes, dropping empty and "." segments. `start` may equal the size, so
  // that a last segment after a trailing slash is still visited; the step past `slash` then ends
  // the loop.
  for (size_t start = 0; start <= u->path.size();) {
    size_t slash = u->path.find('/', start);
    if (slash == std::string::npos) slash = u->path.size();
    std::string part = u->path.substr(start, slash - start);
    if (part == "..") return Fail(Error::New("a \"..\" segment"));
    if (!part.empty() && part != ".") parts.push_back(std::move(part));
    start = slash + 1;
  }
  // Tries the whole path first, then drops one leading segment at a time, so the longest tail
  // naming a regular file wins. With the tree served below /fleet,
  // "/fleet/v1/update/manifest.json" misses as it stands and matches from "v1" on. A URL without
  // path segments goes straight to the error.
  for (size_t from = 0; from < parts.size(); ++from) {
    std::string rel;
    for (size_t i = from; i < parts.size(); ++i) rel += (rel.empty() ? "" : "/") + parts[i];
    if (const std::string path = JoinPath(tree, rel); isRegularFile(path)) return path;
  }
  return Fail(Errorf("no such file in {}", tree));
}

Error PublishFile(const std::string& path, std::string_view data) {
  const std::string dir = DirName(path);
  if (Error e = mkdirPublic(dir)) return e;
  // The directory's length plus its separator is skipped: for "/a/b" that is 2 + 1 characters. The
  // root "/" already ends in the separator, so for "/b" just 1 is skipped.
  std::string base = path.substr(dir.size() + (dir.ends_with('/') ? 0 : 1));
  if (Error e = WriteFileAtomic(path, data, "." + base + ".*", 0644)) return Wrapf(e, "write {}", path);
  return {};
}

Result<std::vector<PrivateKey>> LoadPrivateKeys(const std::vector<std::string>& paths) {
  std::vector<PrivateKey> keys;
  for (const std::string& path : paths) {
    auto pem = ReadFile(path);
    if (!pem) return Fail(Error::Wrap(pem.error(), "read key"));
    auto key = PrivateKey::FromPEM(*pem);
    // Done before the parse result is looked at, so the key text is wiped on the failure path too.
    WipeSecret(*pem);
    if (!key) return Fail(Wrapf(key.error(), "key {}", path));
    keys.push_back(std::move(*key));
  }
  return keys;
}

Result<std::vector<PublicKey>> LoadPublicKeys(const std::vector<std::string>& paths) {
  std::vector<PublicKey> keys;
  for (const std::string& path : paths) {
    auto pem = ReadFile(path);
    if (!pem) return Fail(Wrapf(pem.error(), "read {}", path));
    auto parsed = ParsePublicKeys(*pem);
    if (!parsed) return Fail(Wrapf(parsed.error(), "{}", path));
    keys.insert(keys.end(), parsed->begin(), parsed->end());
  }
  return keys;
}

Result<std::string> SignWithAll(std::string_view unsigned_doc, const std::vector<PrivateKey>& keys) {
  std::string doc(unsigned_doc);
  for (size_t i = 0; i < keys.size(); ++i) {
    // Each pass signs the previous pass's output. `append` is false just for the first key; with
    // three keys it runs false, true, true, so that later entries join the first. Without keys the
    // loop does not run and the text comes back unsigned.
    auto signed_doc = SignDocument(doc, keys[i], i > 0);
    if (!signed_doc) return Fail(signed_doc.error());
    doc = std::move(*signed_doc);
  }
  return doc;
}

Result<std::vector<PublicKey>> TreeTrust(const std::string& tree, const std::vector<PrivateKey>& signers,
                                         const std::vector<std::string>& trust_paths) {
  auto trusted = LoadPublicKeys(trust_paths);
  if (!trusted) return Fail(trusted.error());
  for (const PrivateKey& k : signers) trusted->push_back(k.Public());
  // Delegated keys count when the delegation itself is trusted; an unreadable or foreign
  // signing-keys document adds nothing.
  if (auto raw = ReadFile(JoinPath(tree, kTreeSigningKeys))) {
    // The signing-keys document is judged against the keys gathered so far, before its own keys
    // are added, so a key cannot gain trust merely by being listed in it.
    if (auto delegated = ReadSigningKeys(*raw, *trusted))
      trusted->insert(trusted->end(), delegated->Keys.begin(), delegated->Keys.end());
  }
  return trusted;
}

Result<std::optional<TreeDocument>> ReadTreeDocument(const std::string& path, const std::vector<PublicKey>& trusted) {
  auto raw = ReadFile(path);
  if (!raw) {
    // A missing file is a normal state, a tree with nothing published yet. Other read failures
    // must stay errors: a caller that took them for an empty tree would start numbering afresh.
    if (Is(raw.error(), kNotFound)) return std::nullopt;
    return Fail(Wrapf(raw.error(), "read {}", path));
  }
  auto doc = ReadSignedDocument(*raw);
  if (!doc) return Fail(Wrapf(doc.error(), "{}", path));
  auto signer = VerifySignedDocument(*doc, trusted);
  if (!signer)
    return Fail(Errorf("{}: {} (a document is built on only when it verifies; give the public key that signed it "
                       "with --trust)",
                       path, signer.error().message()));
  return TreeDocument{std::move(*raw), std::move(*doc), std::move(*signer)};
}

}  // namespace tavrel::publish
