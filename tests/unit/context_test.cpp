// Cancellation contexts: children, the descriptor and callbacks.
#include <poll.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "internal/base/context.h"

namespace tavrel {
namespace {

// Cancels a root context from a second thread and checks that the child's wait, error, descriptor
// and callback all see it, then that cancelling a child does not travel up to its parent.
TEST(Context, CancelReachesChildrenFdAndCallbacks) {
  Context root;
  Context child = root.Child();
  std::atomic<int> calls{0};
  // The registration is held in a variable because dropping it unregisters the callback, which the
  // inner scope of the next test relies on.
  auto reg = child.OnCancel([&] { calls++; });
  EXPECT_FALSE(child.Done());
  EXPECT_TRUE(child.Err().ok());
  EXPECT_FALSE(child.WaitFor(std::chrono::milliseconds(1)));
  int fd = child.Fd();
  ASSERT_GE(fd, 0);
  std::thread t([&] { root.Cancel(); });
  EXPECT_TRUE(child.WaitFor(std::chrono::seconds(10)));
  t.join();
  EXPECT_TRUE(Is(child.Err(), kCancelled));
  EXPECT_EQ(calls.load(), 1);
  struct pollfd p = {fd, POLLIN, 0};
  // A timeout of 0 asks for the state right now, so the descriptor must already be readable.
  EXPECT_EQ(::poll(&p, 1, 0), 1);
  root.Cancel();  // idempotent
  EXPECT_EQ(calls.load(), 1);
  // Registering after cancellation runs at once.
  auto late = child.OnCancel([&] { calls++; });
  EXPECT_EQ(calls.load(), 2);
}

TEST(Context, CancellingAChildLeavesTheParent) {
  Context root;
  Context child = root.Child();
  std::atomic<int> calls{0};
  {
    auto reg = root.OnCancel([&] { calls++; });
  }  // unregistered
  child.Cancel();
  EXPECT_TRUE(child.Done());
  EXPECT_FALSE(root.Done());
  root.Cancel();
  EXPECT_EQ(calls.load(), 0);
}

}  // namespace
}  // namespace tavrel
