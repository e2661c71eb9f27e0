// Readiness and keep-alives of the real supervisor, received on NOTIFY_SOCKET.
//
// The supervisors tick every kTick instead of every 30 s (the real period is waited for once, in the
// end-to-end test); several supervisors, each on a device of its own, run side by side.
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/system/harness.h"

namespace tavrel::systest {
namespace {

using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::Eq;

constexpr const char* kTick = "TAVREL_KEEPALIVE_MS=1000";

struct Node {
  const char* name;
  std::string notify;               // NOTIFY_SOCKET; '@' is the abstract namespace
  std::vector<std::string> agent;   // test-agent steps
  std::string request;              // sent by the test once the agent runs, "" for none
  bool close_write;
  std::string reply;
  bool keepalive;                   // whether a WATCHDOG=1 must follow the first tick
};

struct Running {
  const Node* node;
  std::unique_ptr<Device> dev;
  std::unique_ptr<NotifyListener> notify;
  std::unique_ptr<SupervisorProcess> sup;
};

void Start(const Node& n, int index, std::vector<Running>& out) {
  Running r{&n, std::make_unique<Device>("/run/tavrel-test/device-" + std::to_string(index)), nullptr, nullptr};
  r.dev->InstallTestAgent("a", n.agent);
  r.dev->SetCurrent("a");
  r.dev->WriteState(R"({"active_slot":"a","boot_count":0,"bad_versions":null,"staged_version":""})");
  r.notify = std::make_unique<NotifyListener>(n.notify);
  r.sup = std::make_unique<SupervisorProcess>(*r.dev, StartOptions{.env = {r.notify->env(), kTick}});
  out.push_back(std::move(r));
}

// Readiness as soon as the agent runs, then the request of the node, which needs the socket.
void ReadyThenRequest(Running& r) {
  SCOPED_TRACE(r.node->name);
  ASSERT_TRUE(r.notify->WaitFor("READY=1")) << r.sup->Stderr();
  if (!r.node->request.empty()) {
    EXPECT_EQ(Request(r.dev->sock(), r.node->request, r.node->close_write), r.node->reply);
  }
}

TEST_F(SystemTest, KeepAlivesOnlyForAnAgentThatReported) {
  const std::string tag = std::to_string(::getpid());
  const std::vector<Node> silent = {
      {"agent that never reports (abstract socket)", "@tavrel-systest-" + tag + "-silent", {"hang"}, "", false, "",
       false},
      {"STATUS in capitals is no report", "/run/tavrel-test/notify-upper", {"hang"}, "STATUS\n", false, "", false},
      {"five bytes are no report", "/run/tavrel-test/notify-short", {"hang"}, "statu\n", false, "", false},
  };
  const std::vector<Node> reporting = {
      {"agent reporting every 500 ms", "/run/tavrel-test/notify-every", {"status-every=500", "hang"}, "", false, "", true},
      {"one status then end of input", "/run/tavrel-test/notify-eof", {"hang"}, "status", true, "ok\n", true},
      {"one status line (abstract socket)", "@tavrel-systest-" + tag + "-status", {"hang"}, "status\n", false, "ok\n",
       true},
      {"one statusXYZ line", "/run/tavrel-test/notify-xyz", {"hang"}, "statusXYZ\n", false, "ok\n", true},
  };

  // Each supervisor's first tick comes one interval after its readiness. The silent ones are
  // ready before the reporting ones start, so by the time every reporting one has had its second
  // keep-alive, every silent one has passed two ticks as well.
  std::vector<Running> nodes;
  int index = 0;
  for (const Node& n : silent) Start(n, index++, nodes);
  for (Running& r : nodes) ReadyThenRequest(r);
  const size_t first_reporting = nodes.size();
  for (const Node& n : reporting) Start(n, index++, nodes);
  for (size_t i = first_reporting; i < nodes.size(); ++i) ReadyThenRequest(nodes[i]);

  for (size_t i = first_reporting; i < nodes.size(); ++i) {
    SCOPED_TRACE(nodes[i].node->name);
    // Two, so that the keep-alives go on tick after tick.
    EXPECT_TRUE(nodes[i].notify->WaitFor("WATCHDOG=1", 2, std::chrono::seconds(60))) << nodes[i].sup->Stderr();
  }

  for (Running& r : nodes) {
    SCOPED_TRACE(r.node->name);
    // Exact datagrams: no line feed, no terminating zero, readiness once and first.
    // STATUS= lines come and go with the agent; this is about readiness and keep-alives.
    std::vector<std::string> got;
    for (auto& d : r.notify->Datagrams())
      if (!d.starts_with("STATUS=")) got.push_back(d);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got[0], "READY=1");
    std::vector<std::string> rest(got.begin() + 1, got.end());
    if (r.node->keepalive) {
      EXPECT_FALSE(rest.empty());
      EXPECT_THAT(rest, Each(Eq("WATCHDOG=1")));
    } else {
      EXPECT_THAT(rest, ::testing::IsEmpty());
    }
  }

  for (Running& r : nodes) r.sup->Signal(SIGTERM);
  for (Running& r : nodes) {
    SCOPED_TRACE(r.node->name);
    auto status = r.sup->WaitExit();
    ASSERT_TRUE(status.has_value()) << r.sup->Stderr();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "wait status " << *status;
    EXPECT_THAT(r.sup->RunMessages(), ElementsAre("supervisor: agent exited: signal: killed"));
  }
}

// Thousands of idle local clients on the control socket neither starve the watchdog of a descriptor
// nor shut out the agent's reports: the keep-alives still arrive. Under systemd's default limits
// (soft 1024) and under a hard limit of 1024 that the supervisor cannot raise; both devices side
// by side through one keep-alive tick.
TEST_F(SystemTest, KeepAlivesSurviveThousandsOfIdleControlClients) {
  struct Row {
    const char* name;
    rlim_t soft, hard;
  };
  const std::vector<Row> rows = {
      {"systemd's default limits", 1024, 20000},
      {"hard limit 1024", 1024, 1024},
  };
  struct rlimit mine {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &mine), 0);
  ASSERT_GE(mine.rlim_max, 8000u) << "the test needs descriptors for its clients";
  std::vector<Running> nodes;
  std::vector<Node> specs;
  specs.reserve(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    specs.push_back({rows[i].name, "/run/tavrel-test/notify-clients-" + std::to_string(i), {"status-every=500", "hang"},
                     "", false, "", true});
    // The supervisor inherits the soft limit in force when it starts; a lower hard limit (which
    // this process could not raise again) is set on the supervisor itself once it runs.
    struct rlimit lim = {rows[i].soft, mine.rlim_max};
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lim), 0);
    Start(specs.back(), static_cast<int>(i), nodes);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &mine), 0);
    if (rows[i].hard < mine.rlim_max) {
      struct rlimit capped = {rows[i].soft, rows[i].hard};
      ASSERT_EQ(::prlimit(nodes.back().sup->pid(), RLIMIT_NOFILE, &capped, nullptr), 0) << std::strerror(errno);
    }
  }
  struct rlimit lots = mine;
  lots.rlim_cur = mine.rlim_max;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lots), 0);
  for (Running& r : nodes) ASSERT_TRUE(r.notify->WaitFor("READY=1")) << r.sup->Stderr();

  auto keepalives = [](Running& r) {
    size_t n = 0;
    for (auto& d : r.notify->Datagrams()) n += d == "WATCHDOG=1";
    return n;
  };
  std::vector<std::unique_ptr<ControlConn>> idle;
  std::vector<size_t> before;
  for (Running& r : nodes) {
    SCOPED_TRACE(r.node->name);
    for (int i = 0; i < 3000; ++i) {
      idle.push_back(std::make_unique<ControlConn>(r.dev->sock()));
      ASSERT_TRUE(idle.back()->connected()) << std::strerror(idle.back()->connect_errno());
    }
    before.push_back(keepalives(r));
  }
  for (size_t i = 0; i < nodes.size(); ++i) {
    SCOPED_TRACE(nodes[i].node->name);
    // A keep-alive sent while all the clients hold their connections.
    EXPECT_TRUE(WaitUntil([&] { return keepalives(nodes[i]) > before[i]; }, std::chrono::seconds(90)))
        << nodes[i].sup->Stderr();
    EXPECT_THAT(nodes[i].notify->Datagrams(),
                Each(::testing::AnyOf(Eq("READY=1"), Eq("WATCHDOG=1"), ::testing::StartsWith("STATUS="))));
  }
  for (Running& r : nodes) r.sup->Signal(SIGTERM);
  for (Running& r : nodes) {
    SCOPED_TRACE(r.node->name);
    auto status = r.sup->WaitExit();
    ASSERT_TRUE(status.has_value()) << r.sup->Stderr();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "wait status " << *status;
    // Nothing went wrong that was worth a line: no descriptor ran out.
    for (const auto& m : r.sup->RunMessages()) EXPECT_EQ(m.find("Too many open files"), std::string::npos) << m;
  }
  idle.clear();
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &mine), 0);
}

}  // namespace
}  // namespace tavrel::systest
