// Resumable staging against a loopback server that serves ranges like a static web server and
// misbehaves on request: cuts, ignored ranges, changed validators, 416s, ranges that do not fit;
// the choice of delta, zstd or plain and the fallbacks; kills at every step of a resume.
#include <sys/wait.h>
#include <unistd.h>

#include <deque>
#include <functional>
#include <random>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "internal/supervise/layout.h"
#include "internal/update/stage.h"
#include "internal/update/zstdform.h"
#include "tests/unit/fault_ops.h"
#include "tests/unit/update_fixture.h"

namespace tavrel {
namespace {

namespace fs = std::filesystem;

// One file served with ETag and byte ranges, with faults set per request.
class RangeServer {
 public:
  struct Fault {
    int64_t cut_after = -1;        // body bytes sent before the connection drops; -1: all
    bool ignore_range = false;     // answer 200 whatever was asked
    bool refuse_range = false;     // answer 416 to any Range
    std::string content_range;     // sent instead of the right one
    std::string etag;              // sent instead of the file's
    int status = 0;                // answer with this status and no body
  };

  RangeServer() : server_([this](Peer& p) { serve(p); }) {}

  void set(std::string body, std::string etag = "\"v1\"") {
    std::lock_guard lock(mu_);
    body_ = std::move(body);
    etag_ = std::move(etag);
  }
  // Faults of the next requests, one each; later requests are served right.
  void faults(std::deque<Fault> f) {
    std::lock_guard lock(mu_);
    faults_ = std::move(f);
  }
  void cutAfter(int64_t n) { faults({Fault{n, false, false, "", "", 0}}); }
  std::string Url() const { return server_.Url("/build"); }
  // "Range|If-Range" of each request so far.
  std::vector<std::string> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  int64_t bodyBytesSent() {
    std::lock_guard lock(mu_);
    return sent_;
  }
  void clearCounts() {
    std::lock_guard lock(mu_);
    requests_.clear();
    sent_ = 0;
  }

 private:
  static std::string field(const std::string& head, std::string_view name) {
    const std::string key = "\r\n" + std::string(name) + ": ";
    const size_t at = head.find(key);
    if (at == std::string::npos) return "";
    const size_t from = at + key.size();
    return head.substr(from, head.find("\r\n", from) - from);
  }

  void serve(Peer& p) {
    const std::string head = p.ReadHead();
    if (head.empty()) return;
    std::string body, etag;
    Fault f;
    const std::string range = field(head, "Range"), if_range = field(head, "If-Range");
    {
      std::lock_guard lock(mu_);
      requests_.push_back(range + "|" + if_range);
      body = body_;
      etag = etag_;
      if (!faults_.empty()) {
        f = faults_.front();
        faults_.pop_front();
      }
    }
    if (f.status != 0) {
      p.Write(fmt::format("HTTP/1.1 {} Oops\r\nContent-Length: 0\r\n\r\n", f.status));
      return;
    }
    const std::string sent_etag = f.etag.empty() ? etag : f.etag;
    std::string status = "200 OK", extra, payload = body;
    const bool ranged = !range.empty() && !f.ignore_range && (if_range.empty() || if_range == etag);
    if (ranged && range.starts_with("bytes=") && range.ends_with("-")) {
      const int64_t first = std::stoll(range.substr(6));
      const int64_t size = static_cast<int64_t>(body.size());
      if (f.refuse_range || first >= size) {
        p.Write(fmt::format("HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */{}\r\n"
                            "Content-Length: 0\r\n\r\n", size));
        return;
      }
      status = "206 Partial Content";
      extra = "Content-Range: " +
              (f.content_range.empty() ? fmt::format("bytes {}-{}/{}", first, size - 1, size) : f.content_range) + "\r\n";
      payload = body.substr(static_cast<size_t>(first));
    }
    std::string out = fmt::format("HTTP/1.1 {}\r\nETag: {}\r\n{}Content-Length: {}\r\n\r\n", status, sent_etag, extra,
                                  payload.size());
    const size_t n = f.cut_after < 0 ? payload.size() : std::min(payload.size(), static_cast<size_t>(f.cut_after));
    p.Write(out);
    p.Write(std::string_view(payload).substr(0, n));
    std::lock_guard lock(mu_);
    sent_ += static_cast<int64_t>(n);
  }

  std::mutex mu_;
  std::string body_, etag_;
  std::deque<Fault> faults_;
  std::vector<std::string> requests_;
  int64_t sent_ = 0;
  TestServer server_;
};

class ResumeTest : public UpdateTest {
 protected:
  void SetUp() override {
    UpdateTest::SetUp();
    build_ = Pattern(300000);
    files_.set(build_);
    art_ = Artifact{files_.Url(), sha256Hex(build_), static_cast<int64_t>(build_.size()), std::nullopt, {}};
    stage_.CheckpointBytes = 64 << 10;
    stage_.Log = target_.Log.get();
  }
  std::string dirB() const { return target_.Root + "/slots/b"; }
  Result<StagedBuild> download(const Artifact& a, const FileOps& ops = FileOps::Real()) {
    return DownloadRelease(ctx_, nullptr, a, "2.0", dirB(), stage_, ops);
  }
  std::string staged() { return ReadFile(SlotAgentTempPath(dirB()), 64 << 20).value_or("<missing>"); }
  // Leaves a kept prefix of `n` bytes, as a check cut there (without resuming) does.
  void keepPrefix(int64_t n) {
    stage_.ResumeTries = 0;
    files_.cutAfter(n);
    ASSERT_FALSE(download(art_).has_value());
    stage_.ResumeTries = 3;
    auto kept = LoadPartialRecord(dirB());
    ASSERT_TRUE(kept.has_value()) << kept.error().message();
    ASSERT_EQ(kept->Bytes, n);
    files_.clearCounts();
  }
  // The record never claims bytes that are not the build's.
  void expectRecordTrue() {
    auto kept = LoadPartialRecord(dirB());
    if (!kept) return;
    auto bytes = ReadFile(SlotPartPath(dirB()), 64 << 20);
    ASSERT_TRUE(bytes.has_value());
    ASSERT_GE(static_cast<int64_t>(bytes->size()), kept->Bytes);
    EXPECT_EQ(bytes->substr(0, static_cast<size_t>(kept->Bytes)), build_.substr(0, static_cast<size_t>(kept->Bytes)));
  }

  RangeServer files_;
  std::string build_;
  Artifact art_;
};

TEST_F(ResumeTest, CutTransfersResumeWithinOneCallFromTheBytesOnDisk) {
  files_.faults({{100000, false, false, "", "", 0}, {50000, false, false, "", "", 0}});
  auto got = download(art_);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(staged(), build_);
  EXPECT_EQ(files_.requests(), (std::vector<std::string>{"|", "bytes=100000-|\"v1\"", "bytes=150000-|\"v1\""}));
  EXPECT_EQ(files_.bodyBytesSent(), static_cast<int64_t>(build_.size()));
  EXPECT_FALSE(fs::exists(SlotPartPath(dirB())));
  EXPECT_FALSE(fs::exists(SlotPartRecordPath(dirB())));
}

TEST_F(ResumeTest, CutsBeyondTheTriesFailAndKeepThePrefixForTheNextCall) {
  stage_.ResumeTries = 1;
  files_.faults({{1000, false, false, "", "", 0}, {2000, false, false, "", "", 0}});
  auto got = download(art_);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().message().starts_with("stream artifact: ")) << got.error().message();
  auto kept = LoadPartialRecord(dirB());
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(*kept, (PartialDownload{"2.0", art_.SHA256, "plain", art_.URL, art_.SHA256, art_.Size, "\"v1\"", 3000}));
  // A server that never delivered a byte is not retried within the call.
  Artifact dead = art_;
  dead.URL = fmt::format("http://127.0.0.1:{}/build", ClosedPort());
  RemovePartial(dirB());
  files_.clearCounts();
  auto refused = DownloadRelease(ctx_, nullptr, dead, "2.0", dirB(), stage_);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().message().starts_with("download artifact: Get ")) << refused.error().message();
  EXPECT_FALSE(fs::exists(SlotPartPath(dirB())));
}

// A later call goes on from the kept prefix, or starts again from zero when the server's answer
// does not continue it; what is staged is always the build.
TEST_F(ResumeTest, ALaterCallResumesOrStartsAgain) {
  using F = RangeServer::Fault;
  const int64_t half = 150000;
  const int64_t whole = static_cast<int64_t>(build_.size());
  struct Case {
    const char* name;
    std::deque<F> faults;
    std::string new_etag;  // the file's validator now
    std::vector<std::string> requests;
    int64_t sent;
  } cases[] = {
      {"continues", {}, "", {"bytes=150000-|\"v1\""}, whole - half},
      {"ignores the range", {F{-1, true, false, "", "", 0}}, "", {"bytes=150000-|\"v1\""}, whole},
      {"validator changed (a 200 to If-Range)", {}, "\"v2\"", {"bytes=150000-|\"v1\""}, whole},
      {"206 under another validator", {F{-1, false, false, "", "\"v9\"", 0}}, "",
       {"bytes=150000-|\"v1\"", "|"}, whole + (whole - half)},
      {"416 once", {F{-1, false, true, "", "", 0}}, "", {"bytes=150000-|\"v1\"", "|"}, whole},
      {"a range that does not continue the prefix", {F{-1, false, false, "bytes 0-149999/300000", "", 0}}, "",
       {"bytes=150000-|\"v1\"", "|"}, whole + (whole - half)},
      {"a range of another length", {F{-1, false, false, "bytes 150000-299999/300001", "", 0}}, "",
       {"bytes=150000-|\"v1\"", "|"}, whole + (whole - half)},
      {"503 then resumed within the call", {F{-1, false, false, "", "", 503}}, "", {"bytes=150000-|\"v1\""}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    files_.set(build_);
    keepPrefix(half);
    if (!c.new_etag.empty()) files_.set(build_, c.new_etag);
    files_.faults(c.faults);
    auto got = download(art_);
    if (c.sent == 0) {
      // A failed status fails the call and keeps the prefix.
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), "download artifact: status 503");
      EXPECT_EQ(LoadPartialRecord(dirB()).value().Bytes, half);
      auto again = download(art_);
      ASSERT_TRUE(again.has_value()) << again.error().message();
      EXPECT_EQ(files_.bodyBytesSent(), whole - half);
      RemovePartial(dirB());
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(staged(), build_);
    EXPECT_EQ(files_.requests(), c.requests);
    EXPECT_EQ(files_.bodyBytesSent(), c.sent);
    EXPECT_FALSE(fs::exists(SlotPartPath(dirB())));
  }
}

TEST_F(ResumeTest, RestartsFromZeroOnlyOnce) {
  keepPrefix(150000);
  // Every ranged answer refused, and the whole file then cut: the call fails as a cut does.
  files_.faults({{-1, false, true, "", "", 0}, {-1, false, true, "", "", 0}});
  stage_.ResumeTries = 0;
  files_.set(build_);
  {
    auto got = download(art_);
    ASSERT_TRUE(got.has_value()) << got.error().message();  // the one restart got it whole
  }
  RemovePartial(dirB());

  keepPrefix(150000);
  files_.faults({{-1, false, true, "", "", 0}, {1000, false, false, "", "", 0}, {-1, false, true, "", "", 0}});
  stage_.ResumeTries = 1;
  auto got = download(art_);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "download artifact: status 416");
  EXPECT_EQ(files_.requests(), (std::vector<std::string>{"bytes=150000-|\"v1\"", "|", "bytes=1000-|\"v1\""}));
}

// A kept prefix of other bytes (the file changed under the same validator) makes a whole file
// with the wrong digest: one more try from zero, not a refusal.
TEST_F(ResumeTest, AMixedFileIsFetchedAgainWhole) {
  files_.set(std::string(build_.size(), 'x'));
  keepPrefix(100000);
  files_.set(build_);
  auto got = download(art_);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(staged(), build_);
  EXPECT_EQ(files_.requests(), (std::vector<std::string>{"bytes=100000-|\"v1\"", "|"}));
}

// The prefix is read back from the file, never taken from the record: unclaimed bytes after it
// are dropped, a record claiming more than the file holds or more than the size is not used.
TEST_F(ResumeTest, TheKeptPrefixIsTakenFromTheFileOnly) {
  keepPrefix(100000);
  {
    std::ofstream tail(SlotPartPath(dirB()), std::ios::app | std::ios::binary);
    tail << "bytes no record claims";
  }
  {
    auto got = download(art_);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(staged(), build_);
    EXPECT_EQ(files_.requests(), (std::vector<std::string>{"bytes=100000-|\"v1\""}));
  }

  auto lay = [&](int64_t file_bytes, int64_t claimed) {
    writeFile(SlotPartPath(dirB()), build_.substr(0, static_cast<size_t>(file_bytes)));
    writeFile(SlotPartRecordPath(dirB()),
              fmt::format(R"({{"release_version":"2.0","release_sha256":"{}","form":"plain","url":"{}","sha256":"{}",)"
                          R"("size":{},"validator":"\"v1\"","bytes":{}}})",
                          art_.SHA256, art_.URL, art_.SHA256, art_.Size, claimed));
  };
  struct Case {
    const char* name;
    int64_t file_bytes, claimed;
    std::string first_request;
  } cases[] = {
      {"record claims more than the file", 1000, 2000, "|"},
      {"record claims more than the size", 300000, 300001, "|"},
      {"record of the whole file", 300000, 300000, "bytes=300000-|\"v1\""},  // 416, then whole
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    lay(c.file_bytes, c.claimed);
    files_.clearCounts();
    auto got = download(art_);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(staged(), build_);
    EXPECT_EQ(files_.requests().front(), c.first_request);
  }
}

// A record for another release, form or file is never resumed.
TEST_F(ResumeTest, ARecordOfAnotherFileStartsAfresh) {
  keepPrefix(100000);
  auto got = DownloadRelease(ctx_, nullptr, art_, "2.1", dirB(), stage_);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(files_.requests(), (std::vector<std::string>{"|"}));
}

TEST(ChooseForms, DeltaOfTheActiveBuildThenZstdThenPlain) {
  const std::string base(64, 'a'), other(64, 'b');
  const ArtifactForm z{"http://s/z", "zz", 10}, d{"http://s/d", "dd", 5}, d2{"http://s/d2", "d2", 6};
  const BuildForm plain{"plain", {"http://s/p", "pp", 100}};
  auto art = [&](std::optional<ArtifactForm> zstd, std::map<std::string, ArtifactForm, std::less<>> deltas) {
    return Artifact{"http://s/p", "pp", 100, std::move(zstd), std::move(deltas)};
  };
  struct Case {
    const char* name;
    Artifact artifact;
    std::string active;
    std::vector<BuildForm> want;
  } cases[] = {
      {"plain only", art(std::nullopt, {}), base, {plain}},
      {"zstd", art(z, {}), base, {{"zstd", z}, plain}},
      {"delta from the active build", art(z, {{base, d}, {other, d2}}), base, {{"delta", d}, {"zstd", z}, plain}},
      {"active digest in upper case", art(z, {{base, d}}), std::string(64, 'A'), {{"delta", d}, {"zstd", z}, plain}},
      {"no delta from the active build", art(z, {{other, d2}}), base, {{"zstd", z}, plain}},
      {"active build unknown", art(z, {{base, d}}), "", {{"zstd", z}, plain}},
      {"delta without zstd", art(std::nullopt, {{base, d}}), base, {{"delta", d}, plain}},
      {"unusable entries", art(ArtifactForm{"", "zz", 10}, {{base, ArtifactForm{"http://s/d", "dd", 0}}}), base, {plain}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ChooseForms(c.artifact, c.active), c.want);
  }
}

// Each form's failure is logged once and the next form tried; the result is always the build.
class StageFormsTest : public ResumeTest {
 protected:
  void SetUp() override {
    ResumeTest::SetUp();
    // Bytes without repeats of their own, so that a delta has to draw on its base.
    std::mt19937 gen(7);
    for (char& ch : build_) ch = static_cast<char>(gen());
    files_.set(build_);
    art_ = Artifact{files_.Url(), sha256Hex(build_), static_cast<int64_t>(build_.size()), std::nullopt, {}};
    base_ = build_;
    base_.replace(1000, 20, "one line changed here");
    writeFile(target_.Root + "/slots/a/tavrel-agent", base_);
    stage_.BaseBuild = target_.Root + "/slots/a/tavrel-agent";
    zstd_ = ZstdCompress(build_).value();
    delta_ = ZstdCompressDelta(base_, build_).value();
  }
  // Serves `bytes` at PATH and returns the form announcing `announced` (default: the bytes).
  ArtifactForm form(const std::string& path, const std::string& bytes, std::optional<std::string> announced = {}) {
    routes_.set(path, Ok(bytes));
    const std::string& a = announced ? *announced : bytes;
    return ArtifactForm{server_.Url(path), sha256Hex(a), static_cast<int64_t>(a.size())};
  }
  std::string base_, zstd_, delta_;
};

TEST_F(StageFormsTest, FallsBackFormByForm) {
  const std::string base_digest = sha256Hex(base_);
  // A base the delta draws on, but not the active build.
  std::string other_base = build_;
  other_base.replace(50000, 21, "another line, changed");
  const std::string bomb = ZstdCompress(build_ + build_).value();
  const std::string wrong_build = ZstdCompress(std::string(build_.size(), 'w')).value();
  using Forms = std::pair<std::optional<ArtifactForm>, std::optional<ArtifactForm>>;  // zstd, delta
  struct Case {
    const char* name;
    std::function<Forms()> serve;
    std::vector<std::string> lines;
    std::vector<std::string> hit;  // paths that were fetched
  } cases[] = {
      {"delta applies", [&] { return Forms{form("/z", zstd_), form("/d", delta_)}; }, {}, {"/d"}},
      {"zstd applies", [&] { return Forms{form("/z", zstd_), std::nullopt}; }, {}, {"/z"}},
      {"delta missing",
       [&] { return Forms{form("/z", zstd_), ArtifactForm{server_.Url("/none"), sha256Hex("x"), 1}}; },
       {"update: delta form failed: download artifact: status 404; trying zstd"}, {"/none", "/z"}},
      {"delta not the announced file", [&] { return Forms{form("/z", zstd_), form("/d", delta_, delta_ + "x")}; },
       {"update: delta form failed: staged size " + std::to_string(delta_.size()) + " != manifest size " +
        std::to_string(delta_.size() + 1) + "; trying zstd"},
       {"/d", "/z"}},
      {"delta truncated", [&] { return Forms{form("/z", zstd_), form("/d", delta_.substr(0, delta_.size() / 2))}; },
       {"update: delta form failed: zstd: truncated frame*; trying zstd"}, {"/d", "/z"}},
      {"delta of another base",
       [&] { return Forms{form("/z", zstd_), form("/d", ZstdCompressDelta(other_base, build_).value())}; },
       {"update: delta form failed: zstd: *; trying zstd"}, {"/d", "/z"}},
      {"zstd bomb, then plain", [&] { return Forms{form("/z", bomb), std::nullopt}; },
       {"update: zstd form failed: zstd: *; trying plain"}, {"/z", "/build"}},
      {"zstd of another build, then plain", [&] { return Forms{form("/z", wrong_build), std::nullopt}; },
       {"update: zstd form failed: staged sha256 mismatch: got *; trying plain"}, {"/z", "/build"}},
      {"garbage everywhere", [&] { return Forms{form("/z", "not zstd at all"), form("/d", "nor this")}; },
       {"update: delta form failed: zstd: *; trying zstd", "update: zstd form failed: zstd: *; trying plain"},
       {"/d", "/z", "/build"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Artifact a = art_;
    auto [zstd, delta] = c.serve();
    a.Zstd = zstd;
    a.Deltas.clear();
    if (delta) a.Deltas[base_digest] = *delta;
    {
      std::lock_guard lock(mu_);
      lines_.clear();
    }
    files_.clearCounts();
    const std::map<std::string, int> before = {{"/d", routes_.hits("/d")}, {"/z", routes_.hits("/z")},
                                               {"/none", routes_.hits("/none")}};
    auto got = download(a);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(staged(), build_);
    const std::vector<std::string> seen = lines();
    ASSERT_EQ(seen.size(), c.lines.size()) << ::testing::PrintToString(seen);
    for (size_t i = 0; i < seen.size(); ++i) {
      const std::string& want = c.lines[i];
      const size_t star = want.find('*');
      if (star == std::string::npos) {
        EXPECT_EQ(seen[i], want);
      } else {
        EXPECT_TRUE(seen[i].starts_with(want.substr(0, star)) && seen[i].ends_with(want.substr(star + 1))) << seen[i];
      }
    }
    std::vector<std::string> hit;
    for (const char* p : {"/d", "/none", "/z"})
      if (routes_.hits(p) > before.at(p)) hit.push_back(p);
    if (!files_.requests().empty()) hit.push_back("/build");
    std::vector<std::string> want_hit = c.hit;
    std::sort(want_hit.begin(), want_hit.end());
    std::sort(hit.begin(), hit.end());
    EXPECT_EQ(hit, want_hit);
    EXPECT_FALSE(fs::exists(SlotPartPath(dirB())));
    // The base is only read.
    EXPECT_EQ(slot("a"), base_);
  }
}

// A delta made by the zstd command line applies on the device.
TEST_F(StageFormsTest, ADeltaOfTheCommandLineApplies) {
  if (::system("zstd --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "no zstd command";
  const std::string dir = dir_.path();
  writeFile(dir + "/new", build_);
  ASSERT_EQ(::system(fmt::format("zstd -q -19 --patch-from={}/root/slots/a/tavrel-agent {}/new -o {}/delta.zst", dir,
                                 dir, dir).c_str()),
            0);
  Artifact a = art_;
  a.Deltas[sha256Hex(base_)] = form("/cli", ReadFile(dir + "/delta.zst").value());
  auto got = download(a);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(staged(), build_);
  EXPECT_EQ(files_.requests(), std::vector<std::string>{});
  EXPECT_EQ(lines(), std::vector<std::string>{});
}

// A compressed form resumes too: its downloaded file is the kept prefix.
TEST_F(StageFormsTest, ACutCompressedFormResumesFromItsOwnBytes) {
  RangeServer zfiles;
  zfiles.set(zstd_);
  Artifact a = art_;
  a.Zstd = ArtifactForm{zfiles.Url(), sha256Hex(zstd_), static_cast<int64_t>(zstd_.size())};
  stage_.ResumeTries = 0;
  zfiles.cutAfter(static_cast<int64_t>(zstd_.size() / 2));
  ASSERT_FALSE(download(a).has_value());
  EXPECT_EQ(LoadPartialRecord(dirB()).value().Form, "zstd");
  auto got = download(a);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(staged(), build_);
  EXPECT_EQ(zfiles.requests(), (std::vector<std::string>{"|", fmt::format("bytes={}-|\"v1\"", zstd_.size() / 2)}));
  EXPECT_EQ(files_.requests(), std::vector<std::string>{});
}

// The process dies at each step of a resumed download; a fresh start then keeps only a prefix
// that is the build's, and the next download stages the build.
TEST_F(ResumeTest, KillAtEachStepOfAResumedDownload) {
  keepPrefix(100000);
  const std::string part = ReadFile(SlotPartPath(dirB()), 1 << 20).value();
  const std::string record = ReadFile(SlotPartRecordPath(dirB())).value();
  auto restore = [&] {
    RemovePartial(dirB());
    fs::remove(SlotAgentTempPath(dirB()));
    writeFile(SlotPartPath(dirB()), part);
    writeFile(SlotPartRecordPath(dirB()), record);
  };
  // A resume that is cut once more, so that checkpoints, the resume and the final rename all
  // have their steps.
  const std::deque<RangeServer::Fault> cut_again = {{70000, false, false, "", "", 0}};
  restore();
  files_.faults(cut_again);
  FaultPlan::Get().Reset(target_.Root);
  {
    auto got = download(art_, FaultPlan::Ops());
    ASSERT_TRUE(got.has_value()) << got.error().message();
  }
  const std::vector<std::string> clean = FaultPlan::Get().Steps();
  ASSERT_GT(clean.size(), 10u);

  for (int k = 0; k < static_cast<int>(clean.size()); ++k) {
    SCOPED_TRACE(::testing::Message() << "kill at step " << k << ": " << clean[k]);
    restore();
    files_.faults(cut_again);
    ASSERT_TRUE(CrashedAtStep(target_.Root, k, [&] { (void)download(art_, FaultPlan::Ops()); }));
    // The fresh start: the release is still open.
    (void)RemoveTemporaries(target_.Root);
    (void)RemoveStalePartials(target_.Root, [](const std::string&, const PartialDownload& p) { return p.ReleaseVersion == "2.0"; });
    expectRecordTrue();
    files_.faults({});
    files_.clearCounts();
    auto got = download(art_);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(staged(), build_);
    // Never more than the build again, and nothing before the last record's claim.
    EXPECT_LE(files_.bodyBytesSent(), static_cast<int64_t>(build_.size()));
  }
}

// The update checker's start keeps a download only for the release still open.
TEST_F(UpdateTest, StartKeepsADownloadOnlyForTheOpenRelease) {
  const std::string dir = target_.Root + "/slots/b";
  const PartialDownload kept{"2.0", "ab12", "zstd", "http://s/z", "cd34", 10, "\"e\"", 4};
  struct Case {
    const char* name;
    std::optional<OpenRelease> open;
    bool stays;
  } cases[] = {
      {"the open release", OpenRelease{7, "2.0", "AB12"}, true},
      {"another version", OpenRelease{7, "2.1", "ab12"}, false},
      {"another build", OpenRelease{7, "2.0", "ab13"}, false},
      {"no open release", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(SlotPartPath(dir), "abcd");
    ASSERT_FALSE(SavePartialRecord(dir, kept));
    writeFile(dir + "/.tavrel-agent.part.json.123", "{");
    ASSERT_FALSE(SaveUpdateState(deps_.UpdateStatePath, UpdateState{5, "1.0", "", c.open}));
    Context ctx;
    {
      std::lock_guard lock(mu_);
      lines_.clear();
    }
    std::thread checker([&] { RunUpdateChecker(ctx, target_, nullptr, deps_); });
    for (int i = 0; i < 5000 && lines().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ctx.Cancel();
    checker.join();
    EXPECT_EQ(fs::exists(SlotPartPath(dir)), c.stays);
    EXPECT_EQ(fs::exists(SlotPartRecordPath(dir)), c.stays);
    EXPECT_FALSE(fs::exists(dir + "/.tavrel-agent.part.json.123"));
  }
  // In the running slot (a revert during the download made it active) it is of no more use.
  const std::string dir_a = target_.Root + "/slots/a";
  for (const std::string& d : {dir_a, dir}) {
    writeFile(SlotPartPath(d), "abcd");
    ASSERT_FALSE(SavePartialRecord(d, kept));
  }
  ASSERT_FALSE(SaveUpdateState(deps_.UpdateStatePath, UpdateState{5, "1.0", "", OpenRelease{7, "2.0", "ab12"}}));
  {
    Context ctx;
    std::thread checker([&] { RunUpdateChecker(ctx, target_, nullptr, deps_); });
    for (int i = 0; i < 5000 && lines().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ctx.Cancel();
    checker.join();
  }
  EXPECT_FALSE(fs::exists(SlotPartPath(dir_a)));
  EXPECT_TRUE(fs::exists(SlotPartPath(dir)));
  RemovePartial(dir);

  // A file without its record, and a record without its file, go as well.
  writeFile(SlotPartPath(dir), "abcd");
  EXPECT_EQ(RemoveStalePartials(target_.Root, [](const std::string&, const PartialDownload&) { return true; }), 1);
  ASSERT_FALSE(SavePartialRecord(dir, kept));
  EXPECT_EQ(RemoveStalePartials(target_.Root, [](const std::string&, const PartialDownload&) { return true; }), 1);
  EXPECT_FALSE(fs::exists(SlotPartRecordPath(dir)));
}

}  // namespace
}  // namespace tavrel
