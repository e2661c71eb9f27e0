// Staging a build into a slot: digests, sizes, endless bodies, failed requests and cancellation.
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "internal/update/stage.h"
#include "tests/unit/update_fixture.h"

namespace tavrel {
namespace {

namespace fs = std::filesystem;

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
      // Reading stops one byte past the size: the count would say nothing of the body's length.
      {"one byte long", Ok(body + "x"), digest, 17,
       "staged size over manifest size 17: more bytes arrived than announced"},
      {"endless body", "HTTP/1.1 200 OK\r\n\r\n" + std::string(1 << 20, 'x'), digest, 17,
       "staged size over manifest size 17: more bytes arrived than announced"},
      {"404", "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", digest, 17, "download artifact: status 404"},
      {"206", "HTTP/1.1 206 Partial Content\r\nContent-Length: 17\r\n\r\n" + body, digest, 17,
       "download artifact: status 206"},
      {"empty build", Ok(""), sha256Hex(""), 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    routes_.set("/agent", c.response);
    writeFile(target_.Root + "/slots/b/tavrel-agent", "old b");
    writeFile(target_.Root + "/slots/b/tavrel-agent.tmp", "leftover from an earlier run, longer than the build");
    Error e = StageArtifact(ctx_, nullptr, server_.Url("/agent"), c.sha, c.size, target_.Root + "/slots/b",
                            std::nullopt, FileOps::Real(), stage_);
    EXPECT_EQ(e.message(), c.want_error);
    if (c.want_error.empty()) {
      EXPECT_EQ(slot("b"), c.response.substr(c.response.find("\r\n\r\n") + 4));
    } else {
      EXPECT_EQ(slot("b"), "old b");
    }
    // A status failure touches nothing; every other failure removes the temporary file.
    EXPECT_EQ(fs::exists(target_.Root + "/slots/b/tavrel-agent.tmp"), c.want_error.starts_with("download artifact"));
  }
}

TEST_F(UpdateTest, StageArtifactRequestFailures) {
  EXPECT_TRUE(StageArtifact(ctx_, nullptr, "http://bad host/", "", 0, target_.Root + "/slots/b")
                  .message()
                  .starts_with("build download request: parse "));
  routes_.set("/agent", Ok("x"));
  Error e = StageArtifact(ctx_, nullptr, server_.Url("/agent"), sha256Hex("x"), 1, target_.Root + "/slots/c");
  EXPECT_EQ(e.message(), "create staged tmp: open " + target_.Root + "/slots/c/tavrel-agent.part: No such file or directory");
  e = StageArtifact(ctx_, nullptr, fmt::format("http://127.0.0.1:{}/", ClosedPort()), "", 0, target_.Root + "/slots/b");
  EXPECT_TRUE(e.message().starts_with("download artifact: Get ")) << e.message();
}

// A stop during a download keeps what arrived, synced and claimed by its record, for a resume.
TEST_F(UpdateTest, CancellingMidTransferKeepsWhatArrived) {
  std::atomic<bool> sent_half{false};
  TestServer slow([&](Peer& p) {
    if (p.ReadHead().empty()) return;
    p.Write("HTTP/1.1 200 OK\r\nContent-Length: 2000000\r\n\r\n" + std::string(1000000, 'x'));
    sent_half = true;
    p.WaitClosed();
  });
  // Cancelled once some of the body is in the file (its mere creation comes before any byte).
  const std::string part = target_.Root + "/slots/b/tavrel-agent.part";
  std::atomic<bool> returned{false};
  std::thread canceller([&] {
    std::error_code ec;
    while (!returned && (!sent_half || !fs::exists(part, ec) || fs::file_size(part, ec) == 0 || ec))
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ctx_.Cancel();
  });
  Error e = StageArtifact(ctx_, nullptr, slow.Url("/agent"), "", 2000000, target_.Root + "/slots/b");
  returned = true;
  canceller.join();
  EXPECT_TRUE(e.message().starts_with("stream artifact: ")) << e.message();
  EXPECT_TRUE(Is(e, kCancelled));
  EXPECT_FALSE(fs::exists(target_.Root + "/slots/b/tavrel-agent.tmp"));
  EXPECT_EQ(slot("b"), "old b");
  auto kept = LoadPartialRecord(target_.Root + "/slots/b");
  ASSERT_TRUE(kept.has_value()) << kept.error().message();
  EXPECT_GT(kept->Bytes, 0);
  EXPECT_LE(kept->Bytes, 1000000);
  EXPECT_EQ(static_cast<int64_t>(fs::file_size(target_.Root + "/slots/b/tavrel-agent.part")), kept->Bytes);
}

}  // namespace
}  // namespace tavrel
