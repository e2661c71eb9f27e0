// Error chains: wrapping, causes and sentinels.
#include <cerrno>

#include <gtest/gtest.h>

#include "internal/base/error.h"
#include "internal/base/errorf.h"

namespace tavrel {
namespace {

// Builds error chains and checks their text apart from their identity. Each wrap puts its own
// words in front of the message, while Is and errnum still reach the innermost error. Identity
// never comes from the text: a new error with a sentinel's message does not match it.
TEST(Error, WrapKeepsCauseAndIdentity) {
  Error base = Error::Errno(ENOENT, "open /x/state.json");
  Error wrapped = Wrapf(Error::Wrap(base, "parse"), "load state");
  EXPECT_EQ(wrapped.message(), "load state: parse: open /x/state.json: No such file or directory");
  EXPECT_TRUE(Is(wrapped, kNotFound));
  EXPECT_TRUE(Is(wrapped, base));
  EXPECT_FALSE(Is(wrapped, kCancelled));
  EXPECT_EQ(wrapped.errnum(), ENOENT);
  EXPECT_TRUE(Is(Error::Wrap(kCancelled, "run"), kCancelled));
  // A look-alike message is not the sentinel.
  EXPECT_FALSE(Is(Error::New(kCancelled.message()), kCancelled));
  // Wrapping success must stay success, or callers that wrap unconditionally would report
  // failures.
  EXPECT_TRUE(Error::Wrap(Error(), "nothing").ok());
  // Here the cause is reachable through Is but adds nothing to the message, unlike with Wrap.
  Error kept = Error::WithCause("download artifact: status 404", kEndOfInput);
  EXPECT_EQ(kept.message(), "download artifact: status 404");
  EXPECT_TRUE(Is(kept, kEndOfInput));
}

// A mark gives an error a second identity without changing its message or its causes.
TEST(Error, MarkAddsAnIdentity) {
  const Error kind = Error::Sentinel("state not loaded");
  Error base = Error::Errno(ENOENT, "open /x/state.json");
  Error marked = Error::Mark(Error::Wrap(base, "load state"), kind);
  EXPECT_EQ(marked.message(), "load state: open /x/state.json: No such file or directory");
  EXPECT_TRUE(Is(marked, kind));
  EXPECT_TRUE(Is(marked, kNotFound));
  EXPECT_TRUE(Is(marked, base));
  // The mark must survive further wrapping.
  EXPECT_TRUE(Is(Error::Wrap(marked, "run"), kind));
  EXPECT_FALSE(Is(Error::Wrap(base, "load state"), kind)) << "the same message without the mark";
  EXPECT_FALSE(Is(marked, kCancelled));
  EXPECT_TRUE(Error::Mark(Error(), kind).ok());
}

}  // namespace
}  // namespace tavrel
