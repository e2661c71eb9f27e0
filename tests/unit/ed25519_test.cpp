// Ed25519 keys: RFC 8032's vectors, key ids, and PEM keys as the openssl command-line tool writes them.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/base/file.h"
#include "internal/crypto/ed25519.h"
#include "tests/unit/testutil.h"

namespace tavrel {
namespace {

// Checks Ed25519 verification, signing and key ids against fixed vectors, then PEM parsing against
// keys that openssl generates during the run. The vectors are hex text, which the helper turns
// into the raw bytes the crypto calls take. The PEM test carries one generated key pair through
// the public and the private parser and expects both to agree, then reuses the same texts to build
// inputs that must be refused.
std::string unhex(std::string_view h) {
  std::string out;
  // Adding to i instead of subtracting from the unsigned size lets empty input give an empty
  // string, which TEST 1's message needs. "af82" becomes the two bytes 0xaf and 0x82; an odd last
  // digit would be dropped.
  for (size_t i = 0; i + 1 < h.size(); i += 2) out += static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16));
  return out;
}

// RFC 8032 section 7.1, TEST 1, 2, 3 and 1024.
TEST(Ed25519, Rfc8032Vectors) {
  struct Case {
    const char* name;
    std::string secret, pub, message, signature;
  };
  const std::vector<Case> cases = {
      {"TEST 1", "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe"
       "24655141438e7a100b"},
      {"TEST 2", "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302a"
       "eeb00d291612bb0c00"},
      {"TEST 3", "c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
       "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
       "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed2"
       "8dc027beceea1ec40a"},
      {"TEST 1024", "f5e5767cf153319517630f226876b86c8160cc583bc013744c6bf255f5cc0ee5",
       "278117fc144c72340f67d0f2316e8386ceffbf2b2428c9c51fef7c597f1d426e",
       "08b8b2b733424243760fe426a4b54908632110a66c2f6591eabd3345e3e4eb98fa6e264bf09efe12ee50f8f54e9f77b1e355f6c50544e2"
       "3fb1433ddf73be84d879de7c0046dc4996d9e773f4bc9efe5738829adb26c81b37c93a1b270b20329d658675fc6ea534e0810a4432826b"
       "f58c941efb65d57a338bbd2e26640f89ffbc1a858efcb8550ee3a5e1998bd177e93a7363c344fe6b199ee5d02e82d522c4feba15452f80"
       "288a821a579116ec6dad2b3b310da903401aa62100ab5d1a36553e06203b33890cc9b832f79ef80560ccb9a39ce767967ed628c6ad573c"
       "b116dbefefd75499da96bd68a8a97b928a8bbc103b6621fcde2beca1231d206be6cd9ec7aff6f6c94fcd7204ed3455c68c83f4a41da4af"
       "2b74ef5c53f1d8ac70bdcb7ed185ce81bd84359d44254d95629e9855a94a7c1958d1f8ada5d0532ed8a5aa3fb2d17ba70eb6248e594e1a"
       "2297acbbb39d502f1a8c6eb6f1ce22b3de1a1f40cc24554119a831a9aad6079cad88425de6bde1a9187ebb6092cf67bf2b13fd65f27088"
       "d78b7e883c8759d2c4f5c65adb7553878ad575f9fad878e80a0c9ba63bcbcc2732e69485bbc9c90bfbd62481d9089beccf80cfe2df16a2"
       "cf65bd92dd597b0707e0917af48bbb75fed413d238f5555a7a569d80c3414a8d0859dc65a46128bab27af87a71314f318c782b23ebfe80"
       "8b82b0ce26401d2e22f04d83d1255dc51addd3b75a2b1ae0784504df543af8969be3ea7082ff7fc9888c144da2af58429ec96031dbcad3"
       "dad9af0dcbaaaf268cb8fcffead94f3c7ca495e056a9b47acdb751fb73e666c6c655ade8297297d07ad1ba5e43f1bca32301651339e229"
       "04cc8c42f58c30c04aafdb038dda0847dd988dcda6f3bfd15c4b4c4525004aa06eeff8ca61783aacec57fb3d1f92b0fe2fd1a85f672451"
       "7b65e614ad6808d6f6ee34dff7310fdc82aebfd904b01e1dc54b2927094b2db68d6f903b68401adebf5a7e08d78ff4ef5d63653a65040c"
       "f9bfd4aca7984a74d37145986780fc0b16ac451649de6188a7dbdf191f64b5fc5e2ab47b57f7f7276cd419c17a3ca8e1b939ae49e488ac"
       "ba6b965610b5480109c8b17b80e1b7b750dfc7598d5d5011fd2dcc5600a32ef5b52a1ecc820e308aa342721aac0943bf6686b64b257937"
       "6504ccc493d97e6aed3fb0f9cd71a43dd497f01f17c0e2cb3797aa2a2f256656168e6c496afc5fb93246f6b1116398a346f1a641f3b041"
       "e989f7914f90cc2c7fff357876e506b50d334ba77c225bc307ba537152f3f1610e4eafe595f6d9d90d11faa933a15ef1369546868a7f3a"
       "45a96768d40fd9d03412c091c6315cf4fde7cb68606937380db2eaaa707b4c4185c32eddcdd306705e4dc1ffc872eeee475a64dfac86ab"
       "a41c0618983f8741c5ef68d3a101e8a3b8cac60c905c15fc910840b94c00a0b9d0",
       "0aab4c900501b3e24d7cdf4663326a3a87df5e4843b2cbdb67cbf6e460fec350aa5371b1508f9f4528ecea23c436d94b5e8fcd4f681e30"
       "a6ac00a9704a188a03"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    const std::string pub = unhex(tc.pub), msg = unhex(tc.message), sig = unhex(tc.signature);
    // Verification runs first on the published key and signature alone, so its result does not
    // depend on the signing code below.
    EXPECT_TRUE(VerifyEd25519(pub, msg, sig));
    auto key = PrivateKey::FromSeed(unhex(tc.secret));
    // A failed assertion leaves the whole test, so the vectors after this one are not tried.
    ASSERT_TRUE(key.has_value()) << key.error().message();
    // The seed alone must yield the public key, since the table's value is never passed to the
    // private key.
    EXPECT_EQ(key->Public().Raw, pub);
    auto mine = key->Sign(msg);
    ASSERT_TRUE(mine.has_value());
    // Ed25519 signatures are deterministic, so signing can be compared byte for byte with the
    // vector and not merely verified.
    EXPECT_EQ(*mine, sig);

    // One appended byte is enough to need a refusal, also for TEST 1, where the message goes from
    // empty to "x".
    std::string other_msg = msg + "x";
    EXPECT_FALSE(VerifyEd25519(pub, other_msg, sig));
    std::string other_sig = sig;
    // Flips the lowest bit of one byte in the first half of the signature and leaves its length at
    // 64.
    other_sig[10] ^= 1;
    EXPECT_FALSE(VerifyEd25519(pub, msg, other_sig));
    // A signature one byte short must be refused for its length, although every byte present is
    // right.
    EXPECT_FALSE(VerifyEd25519(pub, msg, sig.substr(0, 63)));
  }
  // The key id is the first 8 bytes of SHA-256 over the raw key.
  EXPECT_EQ(KeyID(unhex(cases[0].pub)), "21fe31dfa154a261");
}

// Public keys as openssl writes them, and what else an anchors file may wrongly hold.
TEST(Ed25519, ParsePublicKeysTable) {
  TempDir dir;
  const std::string d = dir.path();
  std::string ed_pub, ed_pub2, x_pub, ed_priv;
  // The private key goes to a file because both halves of this pair are needed: the public text
  // here and the private text read back below. The && makes a failed key generation fail the whole
  // command.
  ASSERT_EQ(RunCommand("openssl genpkey -algorithm ED25519 -out " + d + "/k.pem && openssl pkey -in " + d +
                    "/k.pem -pubout",
                &ed_pub),
            0);
  ASSERT_EQ(RunCommand("openssl genpkey -algorithm ED25519 | openssl pkey -pubout", &ed_pub2), 0);
  // X25519 keys are also 32 bytes long and use the same PEM label, so only the algorithm recorded
  // inside tells them from Ed25519 keys.
  ASSERT_EQ(RunCommand("openssl genpkey -algorithm X25519 | openssl pkey -pubout", &x_pub), 0);
  ed_priv = *ReadFile(d + "/k.pem");

  auto one = ParsePublicKeys(ed_pub);
  ASSERT_TRUE(one.has_value()) << one.error().message();
  ASSERT_EQ(one->size(), 1u);
  // Comparing the text covers the encoder as well: line breaks and the final newline have to
  // match, not just the key bytes.
  EXPECT_EQ(PublicKeyPEM((*one)[0]), ed_pub);  // the same text as openssl's
  EXPECT_EQ((*one)[0].ID, KeyID((*one)[0].Raw));
  auto from_private = PrivateKey::FromPEM(ed_priv);
  ASSERT_TRUE(from_private.has_value()) << from_private.error().message();
  // The private key came from the same k.pem, so the public key derived from it must equal the
  // parsed one.
  EXPECT_EQ(from_private->Public(), (*one)[0]);

  // Text and blank lines around the blocks must be skipped, neither counted as keys nor refused.
  auto two = ParsePublicKeys("# release key\n" + ed_pub + "\n# backup key\n" + ed_pub2);
  ASSERT_TRUE(two.has_value()) << two.error().message();
  EXPECT_EQ(two->size(), 2u);

  struct Case {
    const char* name;
    std::string pem, error;
  };
  // A file without keys is an error, not an empty list. Blocks are numbered from 1, and one bad
  // block refuses the whole file: in the X25519 row the first key is valid, yet the result is only
  // the error for key 2. The damaged rows carry 16 base64 characters, at most 12 bytes, too few
  // for a 32-byte key.
  const std::vector<Case> cases = {
      {"empty", "", "no public key"},
      {"comments only", "# no keys yet\n", "no public key"},
      {"an X25519 key second", ed_pub + x_pub, "key 2: not an Ed25519 public key"},
      {"a private key", ed_priv, "key 1: a \"PRIVATE KEY\" block, not a public key"},
      {"a damaged key", "-----BEGIN PUBLIC KEY-----\nMCowBQYDK2VwAyEA\n-----END PUBLIC KEY-----\n",
       "key 1: unreadable public key"},
      {"no end line", "-----BEGIN PUBLIC KEY-----\nMCowBQYDK2VwAyEA\n", "key 1: unreadable public key"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto got = ParsePublicKeys(tc.pem);
    ASSERT_FALSE(got.has_value());
    // The full message is compared, so rewording an error in the parser means changing this table
    // too.
    EXPECT_EQ(got.error().message(), tc.error);
  }
}

}  // namespace
}  // namespace tavrel
