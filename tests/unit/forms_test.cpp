// The compressed forms a release writes and `verify --tree` checks: a real release pair, its zstd
// form and deltas as devices (and the zstd command line) take them, and every way a tree's files can
// disagree with its manifest.
#include "internal/publish/forms.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <random>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/file.h"
#include "internal/crypto/digest.h"
#include "internal/publish/keys.h"
#include "internal/publish/release.h"
#include "internal/publish/sign.h"
#include "internal/publish/tree.h"
#include "internal/update/manifest.h"
#include "internal/update/zstdform.h"
#include "tests/unit/testutil.h"

namespace tavrel::publish {
namespace {

using ::testing::HasSubstr;

// Two generated builds of equal length are released into a temporary tree under a fresh key, and
// the tests hold what lands there against the bytes kept in memory. The first test takes the URLs
// from the manifest, maps them to tree files, unpacks each one and compares it with the new build.
// The second edits copies of a good manifest, and lastly a file in the tree, and matches the error
// that each change brings. Release and verification are both given the fixed time below.
constexpr int64_t kFormsNow = 1748736000LL * 1'000'000'000;  // 2025-06-01T00:00:00Z

std::string digest(std::string_view s) {
  Sha256 h;
  h.update(s);
  return h.hexDigest();
}

// Half a megabyte that compresses about as well as a static executable.
std::string buildBytes(uint32_t seed) {
  // The seed alone decides the bytes. The loop stops at the first piece that reaches 512 KiB, so
  // the length can end a few bytes over; callers take the size from the string or the manifest.
  std::mt19937 rng(seed);
  std::string s;
  while (s.size() < (512u << 10)) {
    const uint32_t r = rng();
    // One draw picks the kind of piece and also fills it: r = 10 gives twelve random bytes, while
    // r = 7 gives a text piece with byte 0x07 and the name sym_7.
    if (r % 5 == 0) {
      for (int i = 0; i < 12; ++i) s.push_back(static_cast<char>(rng()));
    } else {
      // At most 977 different names occur, so these pieces repeat and compress well, while the
      // random pieces hardly compress.
      s += fmt::format("\x48\x89{:c}sym_{}\x00", static_cast<char>(r & 0xff), r % 977);
    }
  }
  return s;
}

class FormsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    d_ = dir_.path();
    tree_ = d_ + "/www";
    // Writes the key pair that release() signs with (root.key) and VerifyInTree checks against
    // (root.pub).
    ASSERT_TRUE(Keygen(d_ + "/root").has_value());
    old_ = buildBytes(1);
    next_ = old_;
    // The new text is exactly 20 bytes long, so both builds keep the same size. The case of a
    // delta that gives another build of the same size depends on this.
    next_.replace(100000, 20, "a changed log text..");
    ASSERT_FALSE(WriteFileAtomic(d_ + "/agent-1.0", old_, ".t.*"));
    ASSERT_FALSE(WriteFileAtomic(d_ + "/agent-1.1", next_, ".t.*"));
    ASSERT_FALSE(WriteFileAtomic(d_ + "/copy-of-1.0", old_, ".t.*"));
    // Random bytes: nothing of the build is in it, so its delta is no smaller than the zstd form.
    std::mt19937 rng(2);
    std::string noise(256 << 10, '\0');
    for (char& c : noise) c = static_cast<char>(rng());
    ASSERT_FALSE(WriteFileAtomic(d_ + "/unrelated", noise, ".t.*"));
  }

  // The version also selects the input file: "1.1" releases agent-1.1, so SetUp must have written
  // a file of that name. Each call writes to the same tree, where an earlier release can serve as
  // a delta's base.
  Result<std::string> release(const std::string& version, std::vector<std::string> delta_from) {
    ReleaseOptions o;
    o.Tree = tree_;
    o.AgentPath = d_ + "/agent-" + version;
    o.Version = version;
    o.Channel = "stable";
    o.Percent = 100;
    o.KeyPaths = {d_ + "/root.key"};
    o.BaseURL = "https://updates.test/fleet";
    o.DeltaFrom = std::move(delta_from);
    o.NowNanos = kFormsNow;
    return Release(o);
  }

  // Read afresh from the tree on each call, so it shows the latest release. A failed decode is
  // recorded as a test failure and gives a default Manifest.
  Manifest manifest() const {
    auto m = DecodeManifest(ReadFile(tree_ + "/v1/update/manifest.json").value_or(""));
    EXPECT_TRUE(m.has_value());
    return m.value_or(Manifest{});
  }

  // Swaps the base URL for the tree's root, so a URL ending in fleet/other.zst becomes other.zst
  // directly under tree_. A wrong prefix is only recorded and the same number of characters is
  // still cut; a URL shorter than the prefix makes substr throw.
  std::string treeFile(const std::string& url) const {
    const std::string prefix = "https://updates.test/fleet/";
    EXPECT_TRUE(url.starts_with(prefix)) << url;
    return tree_ + "/" + url.substr(prefix.size());
  }

  // What a device stages from a form: ZstdDecompressFile from the downloaded file.
  std::string apply(const std::string& path, std::string_view base, int64_t size) const {
    const int in = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    const int out = ::memfd_create("staged", MFD_CLOEXEC);
    Error e = ZstdDecompressFile(Context(), in, BytesOf(base), out, size);
    EXPECT_FALSE(e) << e.message();
    std::string got(static_cast<size_t>(size), '\0');
    // Reads from offset 0 wherever the writing left the descriptor's position; a short output
    // shows up as a count below `size`.
    EXPECT_EQ(::pread(out, got.data(), got.size(), 0), size);
    ::close(in);
    ::close(out);
    return got;
  }

  TempDir dir_;
  std::string d_, tree_, old_, next_;
};

TEST_F(FormsTest, ReleaseWritesTheZstdFormAndDeltasThatApply) {
  // This release must come first: it leaves 1.0 in the tree, and the verification at the end names
  // no base files.
  ASSERT_TRUE(release("1.0", {}).has_value());
  auto out = release("1.1", {d_ + "/agent-1.0", d_ + "/agent-1.1", d_ + "/copy-of-1.0", d_ + "/unrelated"});
  ASSERT_TRUE(out.has_value()) << out.error().message();

  const Manifest m = manifest();
  const Artifact& a = m.Artifacts.at("linux/amd64");
  ASSERT_TRUE(a.Zstd.has_value());
  const std::string rel = "v1/update/artifacts/1.1/linux-amd64/tavrel-agent";
  EXPECT_EQ(a.Zstd->URL, "https://updates.test/fleet/" + rel + ".zst");
  ASSERT_EQ(a.Deltas.size(), 1u) << "one delta: from 1.0 (the others are this build, a repeat, and no smaller)";
  const std::string old_sha = digest(old_);
  const ArtifactForm& d = a.Deltas.at(old_sha);
  EXPECT_EQ(d.URL, "https://updates.test/fleet/" + rel + ".from-" + old_sha + ".zst");

  // Each form is described by its own digest and size, and gives the build.
  for (const auto& [form, base] : {std::pair{*a.Zstd, std::string()}, std::pair{d, old_}}) {
    SCOPED_TRACE(form.URL);
    const std::string file = ReadFile(treeFile(form.URL), 1 << 24).value_or("");
    EXPECT_EQ(static_cast<int64_t>(file.size()), form.Size);
    EXPECT_EQ(digest(file), form.SHA256);
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing half a megabyte of binary.
    EXPECT_TRUE(apply(treeFile(form.URL), base, a.Size) == next_);
  }
  // The delta must stay under a twentieth of the zstd form: for a form of 200000 bytes, 9999
  // passes and 10000 does not.
  EXPECT_LT(d.Size * 20, a.Zstd->Size) << "a one-line change costs a small delta";
  EXPECT_LT(a.Zstd->Size, a.Size);

  // The zstd command line applies them too.
  std::string unpacked;
  // Needs the zstd program on the machine running the test. The delta can only be unpacked with
  // the 1.0 file as its reference.
  ASSERT_EQ(RunCommand(fmt::format("zstd -q -d --patch-from='{}/agent-1.0' -c '{}'", d_, treeFile(d.URL)), &unpacked),
            0);
  EXPECT_TRUE(unpacked == next_);
  ASSERT_EQ(RunCommand(fmt::format("zstd -q -d -c '{}'", treeFile(a.Zstd->URL)), &unpacked), 0);
  EXPECT_TRUE(unpacked == next_);

  // The summary says what was written and what was left out, and why.
  EXPECT_THAT(*out, HasSubstr(fmt::format("  zstd form {} ({} bytes, ", a.Zstd->URL, a.Zstd->Size)));
  EXPECT_THAT(*out, HasSubstr(fmt::format("  delta from {}/agent-1.0 (sha256 {}): {} ({} bytes, ", d_, old_sha, d.URL,
                                          d.Size)));
  EXPECT_THAT(*out, HasSubstr(fmt::format("  no delta from {}/agent-1.1: it is this build\n", d_)));
  EXPECT_THAT(*out, HasSubstr(fmt::format("  no delta from {}/copy-of-1.0: the same build as {}/agent-1.0\n", d_, d_)));
  // This line of the summary is matched in two parts, here up to the digest and below from the
  // reason on; what stands between them is not checked.
  EXPECT_THAT(*out, HasSubstr(fmt::format("  no delta from {}/unrelated (sha256 {}): ", d_,
                                          digest(*ReadFile(d_ + "/unrelated", 1 << 24)))));
  EXPECT_THAT(*out, HasSubstr(fmt::format("not smaller than the zstd form ({} bytes)\n", a.Zstd->Size)));

  // And verify --tree finds 1.0 in the tree as the delta's base.
  auto verified = VerifyInTree(d_ + "/root.pub", tree_, "", kFormsNow, false);
  EXPECT_TRUE(verified.has_value()) << verified.error().message();
}

TEST_F(FormsTest, VerifyChecksEveryFileAgainstTheManifest) {
  // Only 1.1 is released, so its delta refers to a base that lies outside the tree.
  ASSERT_TRUE(release("1.1", {d_ + "/agent-1.0"}).has_value());
  const Manifest good = manifest();
  const std::string old_sha = digest(old_);
  const Artifact& a = good.Artifacts.at("linux/amd64");
  const ArtifactForm delta = a.Deltas.at(old_sha);
  const std::string unrelated_sha = digest(*ReadFile(d_ + "/unrelated", 1 << 24));
  const std::string at = R"(artifacts["linux/amd64"])";
  // A well-formed frame of 1.0, which is as long as 1.1.
  const std::string other_frame = *ZstdCompress(old_);
  ASSERT_FALSE(PublishFile(tree_ + "/other.zst", other_frame));
  // URL, digest and size all describe the file truthfully, so the form passes its own checks and
  // the mismatch appears only in the digest of the unpacked build.
  const ArtifactForm other{"https://updates.test/fleet/other.zst", digest(other_frame),
                           static_cast<int64_t>(other_frame.size())};

  // The base 1.0 is not in this tree: it must be given.
  EXPECT_EQ(CheckTreeFiles(tree_, good, {}).message(),
            at + R"(: deltas[")" + old_sha + R"("]: no build with that SHA-256 in )" + tree_ +
                " or among the --base files: give the base build with --base FILE");
  // The right base is second in the list, after a file that does not match.
  EXPECT_FALSE(CheckTreeFiles(tree_, good, {d_ + "/unrelated", d_ + "/agent-1.0"}));

  // Each change breaks one thing in a copy of the good manifest, and the expected text is put
  // together from the unchanged values.
  struct Case {
    const char* name;
    std::function<void(Artifact&)> change;
    std::string error;  // a part of it
  } cases[] = {
      {"plain build of another size", [](Artifact& x) { x.Size += 1; }, ": " + std::to_string(a.Size) + " bytes, want "},
      {"plain build missing", [](Artifact& x) { x.URL += "-gone"; }, at + ": url " + a.URL + "-gone: no such file in "},
      {"zstd form with another digest", [](Artifact& x) { x.Zstd->SHA256 = std::string(64, 'e'); },
       at + ": zstd: " + treeFile(a.Zstd->URL) + ": sha256 " + a.Zstd->SHA256 + ", want " + std::string(64, 'e')},
      {"zstd form that is the delta", [&](Artifact& x) { x.Zstd = delta; }, at + ": zstd: " + treeFile(delta.URL) + ": zstd: "},
      {"delta that gives another build of the same size",
       [&](Artifact& x) { x.Deltas[old_sha] = other; },
       at + R"(: deltas[")" + old_sha + R"("]: )" + tree_ + "/other.zst: decompressed to " + std::to_string(a.Size) +
           " bytes with sha256 " + old_sha + ", want " + std::to_string(a.Size) + " bytes with sha256 " +
           digest(next_)},
      {"delta keyed by another base",
       [&](Artifact& x) {
         // Emptying the map leaves one entry, which pairs the delta made from 1.0 with the noise
         // file. That file is among the bases given below, so the error comes from zstd and not
         // from a missing base.
         x.Deltas.clear();
         x.Deltas[unrelated_sha] = delta;
       },
       at + R"(: deltas[")" + unrelated_sha + R"("]: )" + treeFile(delta.URL) + ": zstd: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each case keeps one change from leaking into the next.
    Manifest m = good;
    c.change(m.Artifacts.at("linux/amd64"));
    Error e = CheckTreeFiles(tree_, m, {d_ + "/unrelated", d_ + "/agent-1.0"});
    EXPECT_THAT(e.message(), HasSubstr(c.error));
  }

  // A form changed in the tree after signing fails verify --tree.
  std::string tampered = *ReadFile(treeFile(delta.URL));
  // Flipping one bit keeps the length, so the size still agrees and the digest is what fails; a
  // byte 0x40 would become 0x41.
  tampered[tampered.size() / 2] ^= 1;
  ASSERT_FALSE(PublishFile(treeFile(delta.URL), tampered));
  // The manifest and its signature are untouched, and the base is given, so the altered delta is
  // the only thing left to report.
  auto v = VerifyInTree(d_ + "/root.pub", tree_, "", kFormsNow, false, {d_ + "/agent-1.0"});
  ASSERT_FALSE(v.has_value());
  EXPECT_THAT(v.error().message(), HasSubstr(tree_ + "/v1/update/manifest.json: " + at + R"(: deltas[")" + old_sha +
                                             R"("]: )" + treeFile(delta.URL) + ": sha256 "));
}

}  // namespace
}  // namespace tavrel::publish
