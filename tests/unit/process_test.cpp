// Running a child program: how its end is reported.
#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/base/process.h"
#include "tests/unit/testutil.h"

namespace tavrel {
namespace {

TEST(SpawnAndWait, ExitIsReported) {
  struct Case {
    const char* path;
    std::string want;  // "" : success
  } cases[] = {
      {"/bin/true", ""},
      {"/bin/false", "exit status 1"},
      {"/nonexistent/agent", "start /nonexistent/agent: No such file or directory"},
  };
  Context ctx;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(SpawnAndWait(ctx, c.path, {}).message(), c.want);
  }
  Context stopped;
  stopped.Cancel();
  EXPECT_TRUE(Is(SpawnAndWait(stopped, "/bin/true", {}), kCancelled));
}

// When the exit cannot be collected (here the child is reaped by the kernel because SIGCHLD is
// ignored), the run is an error, never a clean exit.
TEST(SpawnAndWait, FailedWaitIsAnError) {
  auto old = ::signal(SIGCHLD, SIG_IGN);
  Context ctx;
  Error e = SpawnAndWait(ctx, "/bin/false", {});
  Error e2 = SpawnAndWait(ctx, "/bin/true", {});
  ::signal(SIGCHLD, old);
  EXPECT_EQ(e.message(), "wait: No child processes");
  EXPECT_EQ(e2.message(), "wait: No child processes");
}

// As the reaper of its orphans, the process kills every descendant, however it detached: a child
// in a new session, a double-forked grandchild, a child that ignores the catchable signals, and
// one that forks on and on; afterwards it has no child at all.
TEST(KillDescendants, LeavesNoneBehind) {
  ASSERT_FALSE(BecomeSubreaper());
  TempDir dir;
  const std::string pids = dir.path() + "/pids";
  // The shell exits at once; what it started runs on, its output away from popen's pipe.
  ASSERT_EQ(RunCommand("exec >/dev/null 2>&1; P=" + pids +
                       "; setsid sh -c 'echo $$ >> '$P'; exec sleep 1000' &"
                       " sh -c 'sh -c \"echo \\$\\$ >> '$P'; exec sleep 1000\" &';"
                       " sh -c 'trap \"\" HUP INT QUIT TERM USR1 USR2; echo $$ >> '$P'; exec sleep 1000' &"
                       " sh -c 'echo $$ >> '$P'; while :; do sleep 1000 & sleep 0.001; done' &"
                       " while [ \"$(wc -l < $P 2>/dev/null || echo 0)\" -lt 4 ]; do sleep 0.001; done"),
            0);
  std::vector<pid_t> started;
  std::ifstream in(pids);
  for (pid_t pid; in >> pid;) started.push_back(pid);
  ASSERT_EQ(started.size(), 4u);

  EXPECT_GE(KillDescendants(), 4);
  for (pid_t pid : started) {
    SCOPED_TRACE(pid);
    EXPECT_NE(::kill(pid, 0), 0);
    EXPECT_EQ(errno, ESRCH) << "still there, or not reaped";
  }
  siginfo_t info{};
  EXPECT_NE(::waitid(P_ALL, 0, &info, WEXITED | WNOHANG), 0);
  EXPECT_EQ(errno, ECHILD);
  EXPECT_EQ(KillDescendants(), 0) << "nothing left the second time";
}

}  // namespace
}  // namespace tavrel
