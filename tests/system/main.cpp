// Entry of the system tests: the private mount namespace is entered here, before gtest or any
// test starts a thread (unshare(CLONE_NEWNS) fails in a multi-threaded process).
#include <cstdio>
#include <string_view>

#include <gtest/gtest.h>

#include "tests/system/harness.h"

int main(int argc, char** argv) {
  bool listing = false;
  for (int i = 1; i < argc; ++i) listing = listing || std::string_view(argv[i]) == "--gtest_list_tests";
  ::testing::InitGoogleTest(&argc, argv);
  // Listing the tests (as ctest's discovery does) needs no namespace.
  if (!listing) {
    std::string why = tavrel::systest::EnterPrivateNamespace();
    if (!why.empty()) {
      std::fprintf(stderr, "tavrel system tests skipped: %s\n", why.c_str());
      tavrel::systest::SetSkipReason(why);
    }
  }
  return RUN_ALL_TESTS();
}
