// The update checker against a scripted loopback server: the check's order and log lines, staging
// into a slot, the switch to it, and the timer and wake-up of the checker loop.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/base/file.h"
#include "internal/crypto/digest.h"
#include "internal/supervise/slots.h"
#include "internal/update/apply.h"
#include "internal/update/updatestate.h"
#include "tests/unit/http_server.h"
#include "tests/unit/testutil.h"

namespace tavrel {
namespace {

namespace fs = std::filesystem;

std::string sha256Hex(std::string_view data) {
  Sha256 h;
  h.update(data);
  return h.hexDigest();
}

class AcceptAll : public Verifier {
 public:
  Error Verify(std::string_view) override { return {}; }
};

// Serves fixed responses by request path; anything else is a 404.
class Routes {
 public:
  void set(const std::string& path, std::string response) {
    std::lock_guard lock(mu_);
    routes_[path] = std::move(response);
  }
  TestServer::Handler handler() {
    return [this](Peer& p) {
      std::string head = p.ReadHead();
      if (head.empty()) return;
      std::string path = PathOf(head);
      std::string response;
      {
        std::lock_guard lock(mu_);
        hits_[path]++;
        auto it = routes_.find(path);
        response = it != routes_.end() ? it->second : "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
      }
      p.Write(response);
    };
  }
  int hits(const std::string& path) {
    std::lock_guard lock(mu_);
    return hits_[path];
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::string> routes_;
  std::map<std::string, int> hits_;
};

// A device with an install root, an update-state path, a supervisor whose log lines and
// self-signals are recorded, and a loopback update service.
class UpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sup_.Root = dir_.path() + "/root";
    sup_.Log = std::make_shared<Logger>([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line.substr(20, line.size() - 21));
    });
    sup_.SignalSelf = [this] {
      signals_++;
      return signal_error_;
    };
    ASSERT_FALSE(MkdirAll(sup_.Root + "/slots/a", 0755));
    ASSERT_FALSE(MkdirAll(sup_.Root + "/slots/b", 0755));
    ASSERT_FALSE(SwapCurrent(sup_.Root, "a"));
    writeFile(sup_.Root + "/slots/a/tavrel-agent", "old a");
    writeFile(sup_.Root + "/slots/b/tavrel-agent", "old b");
    state(R"({"active_slot":"a","boot_count":1,"bad_versions":["0.9"],"staged_version":""})");
    deps_.APIBase = server_.Url("/");
    deps_.Channel = "stable";
    deps_.DeviceID = "device-1";
    deps_.Platform = "linux/amd64";
    deps_.UpdateStatePath = dir_.path() + "/update-state.json";
    deps_.Verifier = std::make_shared<AcceptAll>();
  }

  static void writeFile(const std::string& path, const std::string& data) {
    std::ofstream(path, std::ios::binary) << data;
  }
  void state(const std::string& bytes) { ASSERT_FALSE(WriteFileAtomic(sup_.statePath(), bytes, ".t.*")); }
  std::string state() { return ReadFile(sup_.statePath()).value_or("<missing>"); }
  std::string current() { return fs::read_symlink(sup_.Root + "/current").string(); }
  std::string slot(const std::string& s) { return ReadFile(sup_.Root + "/slots/" + s + "/tavrel-agent").value_or("<missing>"); }
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

  // Publishes a manifest offering `version` of `artifact` on channel "stable".
  void publish(int64_t seq, const std::string& version, const std::string& artifact, int rollout = 100,
               const std::string& expires = "2999-01-01T00:00:00Z", const std::string& min = "") {
    routes_.set("/agent", Ok(artifact));
    std::string doc = fmt::format(
        R"({{"schema":1,"seq":{},"expires":"{}","min_agent_version":"{}","channels":{{"stable":{{"version":"{}","rollout_percent":{}}}}},"artifacts":{{"linux/amd64":{{"url":"{}","sha256":"{}","size":{}}}}}}})",
        seq, expires, min, version, rollout, server_.Url("/agent"), sha256Hex(artifact), artifact.size());
    routes_.set("/v1/update/manifest.json", Ok(doc));
  }

  TempDir dir_;
  Supervisor sup_;
  Routes routes_;
  TestServer server_{routes_.handler()};
  UpdateDeps deps_;
  Context ctx_;
  std::atomic<int> signals_{0};
  Error signal_error_;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

TEST(NextUpdateInterval, WithinSixHoursAndHalfAnHour) {
  std::mt19937_64 gen(42), same(42);
  int64_t lo = INT64_MAX, hi = 0;
  for (int i = 0; i < 10000; ++i) {
    int64_t d = NextUpdateInterval(&gen);
    lo = std::min(lo, d);
    hi = std::max(hi, d);
    ASSERT_GE(d, 6 * 3600 * kSecond);
    ASSERT_LT(d, 6 * 3600 * kSecond + 30 * 60 * kSecond);
  }
  // The draws spread over the window and come from the generator given.
  EXPECT_LT(lo, 6 * 3600 * kSecond + 60 * kSecond);
  EXPECT_GT(hi, 6 * 3600 * kSecond + 29 * 60 * kSecond);
  std::mt19937_64 again(42);
  EXPECT_EQ(NextUpdateInterval(&again), NextUpdateInterval(&same));
  int64_t own = NextUpdateInterval();
  EXPECT_GE(own, 6 * 3600 * kSecond);
}

TEST_F(UpdateTest, UpdateStagesSwitchesAndSignalsOnce) {
  publish(5, "2.0", "new agent build");
  ASSERT_FALSE(sup_.checkAndApply(ctx_, deps_));
  EXPECT_EQ(state(), R"({"active_slot":"b","boot_count":0,"bad_versions":["0.9"],"staged_version":"2.0"})");
  EXPECT_EQ(current(), "slots/b");
  EXPECT_EQ(slot("b"), "new agent build");
  EXPECT_EQ(slot("a"), "old a");
  struct stat st {};
  ASSERT_EQ(::stat((sup_.Root + "/slots/b/tavrel-agent").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_FALSE(fs::exists(sup_.Root + "/slots/b/tavrel-agent.tmp"));
  EXPECT_EQ(lines(), std::vector<std::string>{"TAVREL_UPDATE staged version=2.0 slot=b"});
  EXPECT_EQ(signals_.load(), 1);
  EXPECT_EQ(ReadFile(deps_.UpdateStatePath).value(),
            R"({"last_seq":5,"last_version":"2.0","min_agent_version_seen":""})");
}

TEST_F(UpdateTest, NoOpDecisionsLogAndSaveTheState) {
  struct Case {
    const char* name;
    int64_t seq;
    int rollout;
    const char* expires;
    const char* min;
    std::vector<std::string> want_lines;
    const char* want_state;
  } cases[] = {
      {"skip without alarm", 7, 0, "2999-01-01T00:00:00Z", "1.5",
       {"update: no-op action=skip reason=not_in_rollout"},
       R"({"last_seq":6,"last_version":"","min_agent_version_seen":"1.5"})"},
      {"refuse with alarm", 7, 100, "2000-01-01T00:00:00Z", "",
       {"TAVREL_ALARM stale_manifest reason=stale_manifest", "update: no-op action=refuse reason=stale_manifest"},
       R"({"last_seq":6,"last_version":"","min_agent_version_seen":""})"},
      {"rollback", 5, 100, "2999-01-01T00:00:00Z", "",
       {"TAVREL_ALARM rollback_manifest reason=rollback_manifest",
        "update: no-op action=refuse reason=rollback_manifest"},
       R"({"last_seq":6,"last_version":"","min_agent_version_seen":""})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(mu_);
      lines_.clear();
    }
    ASSERT_FALSE(SaveUpdateState(deps_.UpdateStatePath, {6, "", ""}));
    publish(c.seq, "2.0", "build", c.rollout, c.expires, c.min);
    ASSERT_FALSE(sup_.checkAndApply(ctx_, deps_));
    EXPECT_EQ(lines(), c.want_lines);
    EXPECT_EQ(ReadFile(deps_.UpdateStatePath).value(), c.want_state);
    EXPECT_EQ(signals_.load(), 0);
    EXPECT_EQ(current(), "slots/a");
  }
}

TEST_F(UpdateTest, FailuresAndWhatTheyLeave) {
  const std::string before_state = state();
  // Fetch failure: update-state neither read nor written.
  routes_.set("/v1/update/manifest.json", "HTTP/1.1 500 Oops\r\nContent-Length: 0\r\n\r\n");
  writeFile(deps_.UpdateStatePath, "not json");
  EXPECT_EQ(sup_.checkAndApply(ctx_, deps_).message(), "get manifest: status 500");
  // Load failure.
  publish(5, "2.0", "build");
  Error e = sup_.checkAndApply(ctx_, deps_);
  EXPECT_TRUE(e.message().starts_with("load update-state: parse " + deps_.UpdateStatePath + ": ")) << e.message();
  EXPECT_EQ(ReadFile(deps_.UpdateStatePath).value(), "not json");
  // Save failure: nothing installed.
  fs::remove(deps_.UpdateStatePath);
  UpdateDeps unsaveable = deps_;
  unsaveable.UpdateStatePath = dir_.path() + "/missing-dir/update-state.json";
  e = sup_.checkAndApply(ctx_, unsaveable);
  EXPECT_TRUE(e.message().starts_with("save update-state: create temp: ")) << e.message();
  EXPECT_EQ(routes_.hits("/agent"), 0);
  // An install that fails is not retried for the same manifest. Reading stops one byte past the
  // expected size.
  routes_.set("/agent", Ok("tampered"));
  e = sup_.checkAndApply(ctx_, deps_);
  EXPECT_EQ(e.message(), "stage 2.0 into slot b: staged size 6 != manifest size 5");
  EXPECT_EQ(state(), before_state);
  EXPECT_EQ(current(), "slots/a");
  EXPECT_EQ(slot("b"), "old b");
  EXPECT_FALSE(sup_.checkAndApply(ctx_, deps_));
  EXPECT_EQ(lines().back(), "update: no-op action=skip reason=seq_not_new");
  EXPECT_EQ(routes_.hits("/agent"), 1);
  EXPECT_EQ(signals_.load(), 0);
}

TEST_F(UpdateTest, StageArtifactCases) {
  const std::string body = "agent build bytes";
  const std::string digest = sha256Hex(body);
  auto upper = digest;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  struct Case {
    const char* name;
    std::string response;
    std::string sha;
    int64_t size;
    std::string want_error;  // empty: success
  } cases[] = {
      {"lower-case digest", Ok(body), digest, 17, ""},
      {"upper-case digest", Ok(body), upper, 17, ""},
      {"digest with a trailing space", Ok(body), digest + " ", 17,
       "staged sha256 mismatch: got " + digest + " want " + digest + " "},
      {"one byte short", Ok(body.substr(1)), digest, 17, "staged size 16 != manifest size 17"},
      {"one byte long", Ok(body + "x"), digest, 17, "staged size 18 != manifest size 17"},
      {"endless body", "HTTP/1.1 200 OK\r\n\r\n" + std::string(1 << 20, 'x'), digest, 17,
       "staged size 18 != manifest size 17"},
      {"404", "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", digest, 17, "download artifact: status 404"},
      {"206", "HTTP/1.1 206 Partial Content\r\nContent-Length: 17\r\n\r\n" + body, digest, 17,
       "download artifact: status 206"},
      {"empty build", Ok(""), sha256Hex(""), 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    routes_.set("/agent", c.response);
    writeFile(sup_.Root + "/slots/b/tavrel-agent", "old b");
    writeFile(sup_.Root + "/slots/b/tavrel-agent.tmp", "leftover from an earlier run, longer than the build");
    Error e = StageArtifact(ctx_, nullptr, server_.Url("/agent"), c.sha, c.size, sup_.Root + "/slots/b");
    EXPECT_EQ(e.message(), c.want_error);
    if (c.want_error.empty()) {
      EXPECT_EQ(slot("b"), c.response.substr(c.response.find("\r\n\r\n") + 4));
    } else {
      EXPECT_EQ(slot("b"), "old b");
    }
    // A status failure touches nothing; every other failure removes the temporary file.
    EXPECT_EQ(fs::exists(sup_.Root + "/slots/b/tavrel-agent.tmp"), c.want_error.starts_with("download artifact"));
  }
}

TEST_F(UpdateTest, StageArtifactRequestFailures) {
  EXPECT_TRUE(StageArtifact(ctx_, nullptr, "http://bad host/", "", 0, sup_.Root + "/slots/b")
                  .message()
                  .starts_with("build download request: parse "));
  routes_.set("/agent", Ok("x"));
  Error e = StageArtifact(ctx_, nullptr, server_.Url("/agent"), sha256Hex("x"), 1, sup_.Root + "/slots/c");
  EXPECT_EQ(e.message(), "create staged tmp: open " + sup_.Root + "/slots/c/tavrel-agent.tmp: No such file or directory");
  e = StageArtifact(ctx_, nullptr, fmt::format("http://127.0.0.1:{}/", ClosedPort()), "", 0, sup_.Root + "/slots/b");
  EXPECT_TRUE(e.message().starts_with("download artifact: Get ")) << e.message();
}

TEST_F(UpdateTest, CancellingMidTransferRemovesTheTemporaryFile) {
  std::atomic<bool> sent_half{false};
  TestServer slow([&](Peer& p) {
    if (p.ReadHead().empty()) return;
    p.Write("HTTP/1.1 200 OK\r\nContent-Length: 2000000\r\n\r\n" + std::string(1000000, 'x'));
    sent_half = true;
    p.WaitClosed();
  });
  std::thread canceller([&] {
    while (!sent_half || !fs::exists(sup_.Root + "/slots/b/tavrel-agent.tmp"))
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ctx_.Cancel();
  });
  Error e = StageArtifact(ctx_, nullptr, slow.Url("/agent"), "", 2000000, sup_.Root + "/slots/b");
  canceller.join();
  EXPECT_TRUE(e.message().starts_with("stream artifact: ")) << e.message();
  EXPECT_TRUE(Is(e, kCancelled));
  EXPECT_FALSE(fs::exists(sup_.Root + "/slots/b/tavrel-agent.tmp"));
  EXPECT_EQ(slot("b"), "old b");
}

TEST_F(UpdateTest, ApplyUpdateTargetsAndFailures) {
  const std::string build = "build 3";
  routes_.set("/agent", Ok(build));
  const Artifact art{server_.Url("/agent"), sha256Hex(build), static_cast<int64_t>(build.size())};
  struct Case {
    const char* active;
    const char* target;
  } cases[] = {{"b", "a"}, {"", "a"}, {"x", "a"}, {"a", "b"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.active);
    state(fmt::format(R"({{"active_slot":"{}","boot_count":2,"bad_versions":null}})", c.active));
    ASSERT_FALSE(sup_.ApplyUpdate(ctx_, nullptr, art, "3.0"));
    EXPECT_EQ(state(), fmt::format(R"({{"active_slot":"{}","boot_count":0,"bad_versions":null,"staged_version":"3.0"}})",
                                   c.target));
    EXPECT_EQ(current(), std::string("slots/") + c.target);
    EXPECT_EQ(slot(c.target), build);
  }
  EXPECT_EQ(signals_.load(), 4);

  signal_error_ = Error::New("boom");
  state(R"({"active_slot":"a"})");
  EXPECT_EQ(sup_.ApplyUpdate(ctx_, nullptr, art, "3.1").message(), "signal self: boom");
  EXPECT_EQ(lines().back(), "TAVREL_UPDATE staged version=3.1 slot=b");
  EXPECT_EQ(current(), "slots/b");

  // A missing state.json fails before any download.
  fs::remove(sup_.statePath());
  const int before = routes_.hits("/agent");
  Error e = sup_.ApplyUpdate(ctx_, nullptr, art, "3.2");
  EXPECT_EQ(e.message(), "load state: open " + sup_.statePath() + ": No such file or directory");
  EXPECT_EQ(routes_.hits("/agent"), before);
}

TEST_F(UpdateTest, CheckerRunsOnWakeAndStopsOnCancel) {
  publish(9, "2.0", "build", 0);
  WakeSource wake;
  std::thread checker([&] { sup_.RunUpdateChecker(ctx_, &wake, deps_); });
  wake.Post();
  for (int i = 0; i < 10000 && lines().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  routes_.set("/v1/update/manifest.json", "HTTP/1.1 503 Busy\r\nContent-Length: 0\r\n\r\n");
  wake.Post();
  for (int i = 0; i < 10000 && lines().size() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ctx_.Cancel();
  checker.join();
  EXPECT_EQ(lines(), (std::vector<std::string>{"update: no-op action=skip reason=not_in_rollout",
                                               "update: check failed: get manifest: status 503"}));
  EXPECT_EQ(routes_.hits("/v1/update/manifest.json"), 2);  // no check at start, one per wake-up
}

}  // namespace
}  // namespace tavrel

namespace tavrel {
namespace {

// Records the raw bytes it was asked to verify, and refuses when told to.
class RecordingVerifier : public Verifier {
 public:
  Error Verify(std::string_view raw) override {
    seen = std::string(raw);
    return refuse ? Error::New("no trusted signature") : Error();
  }
  std::string seen;
  bool refuse = false;
};

TEST(FetchManifest, UrlStatusCapAndVerification) {
  const std::string doc = R"({"schema":1,"seq":3})";
  std::mutex mu;
  std::vector<std::string> paths;
  std::string next;  // response to the next request
  TestServer server([&](Peer& p) {
    std::string head = p.ReadHead();
    if (head.empty()) return;
    std::string response;
    {
      std::lock_guard lock(mu);
      paths.push_back(PathOf(head));
      response = PathOf(head) == "/moved" ? Ok(doc) : next;
    }
    p.Write(response);
  });
  auto fetch = [&](const std::string& base, const std::string& response, RecordingVerifier& v) {
    {
      std::lock_guard lock(mu);
      next = response;
      paths.clear();
    }
    return FetchManifest(Context(), nullptr, base, v);
  };
  const std::string root = fmt::format("http://127.0.0.1:{}", server.port());

  // Trailing slashes vanish, a path in the base stays in front.
  for (const std::string& base : {root, root + "/", root + "///"}) {
    SCOPED_TRACE(base);
    RecordingVerifier v;
    auto m = fetch(base, Ok(doc), v);
    ASSERT_TRUE(m) << m.error().message();
    EXPECT_EQ(m->Manifest.Seq, 3);
    EXPECT_EQ(m->Body, doc);
    EXPECT_EQ(v.seen, doc);
    EXPECT_EQ(paths, std::vector<std::string>{"/v1/update/manifest.json"});
  }
  RecordingVerifier v;
  ASSERT_TRUE(fetch(root + "/api/", Ok(doc), v));
  EXPECT_EQ(paths, std::vector<std::string>{"/api/v1/update/manifest.json"});

  // Redirects are followed; the final status is the one tested.
  auto moved = fetch(root, "HTTP/1.1 302 Found\r\nLocation: /moved\r\nContent-Length: 0\r\n\r\n", v);
  ASSERT_TRUE(moved) << moved.error().message();
  EXPECT_EQ(moved->Body, doc);
  EXPECT_EQ(paths, (std::vector<std::string>{"/v1/update/manifest.json", "/moved"}));
  EXPECT_EQ(fetch(root, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", v).error().message(),
            "get manifest: status 404");

  // The body is cut at 1 MiB: exactly 1 MiB reaches the verifier whole, one byte more is dropped.
  const std::string big = std::string(kManifestMaxBytes - 2, ' ') + "{}";
  EXPECT_FALSE(fetch(root, Ok(big), v));
  EXPECT_EQ(v.seen.size(), kManifestMaxBytes);
  EXPECT_EQ(v.seen, big);
  EXPECT_FALSE(fetch(root, Ok(big + "x"), v));
  EXPECT_EQ(v.seen, big);

  // Verification comes first, even for bytes that are not JSON.
  RecordingVerifier refusing;
  refusing.refuse = true;
  EXPECT_EQ(fetch(root, Ok("not json"), refusing).error().message(), "manifest verify: no trusted signature");
  EXPECT_EQ(fetch(root, Ok(R"({"seq":1})"), v).error().message(), "unsupported manifest schema 0");

  // An empty base leaves a bare path, which cannot be sent; a base that does not parse cannot be built.
  Error empty = FetchManifest(Context(), nullptr, "", v).error();
  EXPECT_TRUE(empty.message().starts_with("get manifest: ")) << empty.message();
  Error bad = FetchManifest(Context(), nullptr, "http://bad host", v).error();
  EXPECT_TRUE(bad.message().starts_with("build manifest request: ")) << bad.message();
}

}  // namespace
}  // namespace tavrel
