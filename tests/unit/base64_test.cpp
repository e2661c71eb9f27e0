// Strict base64.
#include <string>

#include <gtest/gtest.h>

#include "internal/crypto/base64.h"

namespace tavrel {
namespace {

// Checks that 64 bytes encode to 88 characters and decode back unchanged, and that decoding
// refuses wrong padding, inner spaces, the URL-safe alphabet and non-zero leftover bits, as in
// "Zm9vYh==".
TEST(Ed25519, Base64IsStrict) {
  const std::string sig(64, '\xfb');
  const std::string b64 = Base64Encode(sig);
  EXPECT_EQ(b64.size(), 88u);
  EXPECT_EQ(Base64Decode(b64), sig);
  EXPECT_EQ(Base64Decode("Zm9vYg=="), "foob");
  EXPECT_EQ(Base64Decode("Zm9vYmE="), "fooba");
  EXPECT_EQ(Base64Decode(""), "");
  for (const char* bad : {"Zm9vYg=", "Zm9vYh==", "Zm9v Yg==", "Zm9vYg-_", "Zg=v", "Zm9vY===", "-_-_"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(Base64Decode(bad).has_value());
  }
}

}  // namespace
}  // namespace tavrel
