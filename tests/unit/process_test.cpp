// Running a child program: how its end is reported.
#include <signal.h>

#include <gtest/gtest.h>

#include "internal/base/process.h"

namespace tavrel {
namespace {

TEST(RunProcess, ExitIsReported) {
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
    EXPECT_EQ(RunProcess(ctx, c.path, {}).message(), c.want);
  }
  Context stopped;
  stopped.Cancel();
  EXPECT_TRUE(Is(RunProcess(stopped, "/bin/true", {}), kCancelled));
}

// When the exit cannot be collected (here the child is reaped by the kernel because SIGCHLD is
// ignored), the run is an error, never a clean exit.
TEST(RunProcess, FailedWaitIsAnError) {
  auto old = ::signal(SIGCHLD, SIG_IGN);
  Context ctx;
  Error e = RunProcess(ctx, "/bin/false", {});
  Error e2 = RunProcess(ctx, "/bin/true", {});
  ::signal(SIGCHLD, old);
  EXPECT_EQ(e.message(), "wait: No child processes");
  EXPECT_EQ(e2.message(), "wait: No child processes");
}

}  // namespace
}  // namespace tavrel
