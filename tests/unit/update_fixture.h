// The device and loopback update service that the tests of the checker, staging and applying share.
#pragma once

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/base/file.h"
#include "internal/crypto/digest.h"
#include "internal/supervise/slots.h"
#include "internal/update/checker.h"
#include "internal/update/stage.h"
#include "tests/unit/http_server.h"
#include "tests/unit/testutil.h"

namespace tavrel {

inline std::string sha256Hex(std::string_view data) {
  Sha256 h;
  h.update(data);
  return h.hexDigest();
}

// A default Error means success, so a manifest passes here without a signature. publish() depends
// on this, as the document it serves has no "sig".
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
  // The returned handler keeps a pointer to this object, so the Routes must outlive the server
  // that runs it; UpdateTest declares routes_ before server_ for that.
  TestServer::Handler handler() {
    return [this](Peer& p) {
      std::string head = p.ReadHead();
      if (head.empty()) return;
      std::string path = PathOf(head);
      std::string response;
      {
        std::lock_guard lock(mu_);
        // Counted before the lookup, so requests that end in a 404 count as well.
        hits_[path]++;
        auto it = routes_.find(path);
        response = it != routes_.end() ? it->second : "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
      }
      p.Write(response);
    };
  }
  // Reading through [] inserts a zero for a path not requested yet, so the method cannot be const.
  int hits(const std::string& path) {
    std::lock_guard lock(mu_);
    return hits_[path];
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::string> routes_;
  std::map<std::string, int> hits_;
};

// A device with an install root, an update-state path, an update target whose log lines and
// stops are recorded, and a loopback update service.
class UpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    target_.Root = dir_.path() + "/root";
    target_.Log = std::make_shared<Logger>([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line.substr(20, line.size() - 21));
    });
    target_.Stop = [this] {
      signals_++;
      return signal_error_;
    };
    target_.HoldNanos = 1;  // nothing here cancels the context after the stop
    target_.ResumeBackoff = kMillisecond;
    stage_.ResumeBackoff = kMillisecond;
    ASSERT_FALSE(MkdirAll(target_.Root + "/slots/a", 0755));
    ASSERT_FALSE(MkdirAll(target_.Root + "/slots/b", 0755));
    ASSERT_FALSE(SwapCurrent(target_.Root, "a"));
    writeFile(target_.Root + "/slots/a/tavrel-agent", "old a");
    writeFile(target_.Root + "/slots/b/tavrel-agent", "old b");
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
  // A failed ASSERT here leaves just this helper; the calling test goes on.
  void state(const std::string& bytes) { ASSERT_FALSE(WriteFileAtomic(StatePath(target_.Root), bytes, ".t.*")); }
  std::string state() { return ReadFile(StatePath(target_.Root)).value_or("<missing>"); }
  // Gives the link's stored target without resolving it, and throws when current is missing or not
  // a link.
  std::string current() { return std::filesystem::read_symlink(target_.Root + "/current").string(); }
  std::string slot(const std::string& s) { return ReadFile(target_.Root + "/slots/" + s + "/tavrel-agent").value_or("<missing>"); }
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

  // Publishes a manifest offering `version` of `artifact` on channel "stable".
  void publish(int64_t seq, const std::string& version, const std::string& artifact, int rollout = 100,
               const std::string& expires = "2999-01-01T00:00:00Z", const std::string& min = "") {
    // The artifact is routed before the manifest that names it. Digest and size come from the same
    // string, so the download matches; a test that wants a mismatch can replace the /agent route
    // afterwards.
    routes_.set("/agent", Ok(artifact));
    std::string doc = fmt::format(
        R"({{"schema":1,"seq":{},"expires":"{}","min_agent_version":"{}","channels":{{"stable":{{"version":"{}","rollout_percent":{}}}}},"artifacts":{{"linux/amd64":{{"url":"{}","sha256":"{}","size":{}}}}}}})",
        seq, expires, min, version, rollout, server_.Url("/agent"), sha256Hex(artifact), artifact.size());
    routes_.set("/v1/update/manifest.json", Ok(doc));
  }

  TempDir dir_;
  UpdateTarget target_;
  StageOptions stage_;  // resumes without the waits of a device
  Routes routes_;
  TestServer server_{routes_.handler()};
  UpdateDeps deps_;
  Context ctx_;
  std::atomic<int> signals_{0};
  Error signal_error_;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace tavrel
