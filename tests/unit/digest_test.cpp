// HMAC-SHA-256 against the RFC 4231 vectors.
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/crypto/digest.h"

namespace tavrel {
namespace {

// Runs a table of keys and messages through HmacSha256 and compares each result, turned into
// lowercase hex, with the expected digits. The helper writes two digits for every byte, so 0x0b
// becomes "0b" and 32 bytes give 64 characters that compare as text.
std::string hex(const std::array<uint8_t, 32>& b) {
  std::string s;
  char buf[3];
  for (uint8_t x : b) {
    std::snprintf(buf, sizeof buf, "%02x", x);
    s += buf;
  }
  return s;
}

TEST(Rollout, HmacSha256MatchesRfc4231) {
  struct Case {
    const char* name;
    std::string key, data, mac;
  };
  // Keys of 131 bytes exceed SHA-256's 64-byte block, so HMAC has to hash them first; the last row
  // covers zero-length input. The literal key in case 4 holds no zero byte, which would end its
  // conversion to std::string early.
  const std::vector<Case> cases = {
      {"case 1", std::string(20, '\x0b'), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"case 2", "Jefe", "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {"case 3", std::string(20, '\xaa'), std::string(50, '\xdd'),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {"case 4", "\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f\x10\x11\x12\x13\x14\x15\x16\x17\x18\x19",
       std::string(50, '\xcd'), "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {"case 6", std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {"case 7", std::string(131, '\xaa'),
       "This is a test using a larger than block-size key and a larger than block-size data. The key "
       "needs to be hashed before being used by the HMAC algorithm.",
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
      {"empty key and message", "", "", "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto mac = HmacSha256(tc.key, tc.data);
    // Ends the test before the dereference below if no MAC came back.
    ASSERT_TRUE(mac.has_value());
    EXPECT_EQ(hex(*mac), tc.mac);
  }
}

}  // namespace
}  // namespace tavrel
