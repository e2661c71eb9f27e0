#include "internal/crypto/ed25519.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <optional>

#include "internal/base/errorf.h"
#include "internal/crypto/digest.h"

namespace tavrel {

namespace {

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

// OpenSSL wants a valid pointer even for an empty message.
const unsigned char* bytes(std::string_view s) {
  static const unsigned char kEmpty = 0;
  return s.empty() ? &kEmpty : reinterpret_cast<const unsigned char*>(s.data());
}

BioPtr readBio(std::string_view s) { return BioPtr(BIO_new_mem_buf(s.data(), static_cast<int>(s.size()))); }

std::string bioText(BIO* bio) {
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  return n > 0 ? std::string(data, static_cast<size_t>(n)) : std::string();
}

std::optional<std::string> rawPublic(EVP_PKEY* pkey) {
  std::string raw(kEd25519KeySize, '\0');
  size_t len = raw.size();
  if (EVP_PKEY_get_raw_public_key(pkey, reinterpret_cast<unsigned char*>(raw.data()), &len) != 1 ||
      len != kEd25519KeySize)
    return std::nullopt;
  return raw;
}

// Refuses encrypted keys instead of letting OpenSSL prompt on the terminal.
int noPassword(char*, int, int, void*) { return 0; }

}  // namespace

std::string KeyID(std::string_view raw_public_key) {
  Sha256 h;
  h.update(raw_public_key);
  return h.hexDigest().substr(0, 16);
}

Result<PublicKey> PublicKeyFromRaw(std::string_view raw) {
  if (raw.size() != kEd25519KeySize) return Fail(Errorf("an Ed25519 public key has 32 bytes, not {}", raw.size()));
  return PublicKey{std::string(raw), KeyID(raw)};
}

Result<std::vector<PublicKey>> ParsePublicKeys(std::string_view pem) {
  static constexpr std::string_view kBegin = "-----BEGIN ";
  std::vector<PublicKey> keys;
  size_t pos = 0;
  for (int n = 1; (pos = pem.find(kBegin, pos)) != std::string_view::npos; ++n) {
    const size_t label_at = pos + kBegin.size();
    const size_t label_end = pem.find("-----", label_at);
    const std::string_view label = pem.substr(label_at, label_end == std::string_view::npos ? 0 : label_end - label_at);
    if (label.empty() || label.size() > 64 || label.find('\n') != std::string_view::npos)
      return Fail(Errorf("key {}: unreadable public key", n));
    const std::string end_marker = "-----END " + std::string(label) + "-----";
    const size_t end = pem.find(end_marker, label_end);
    if (end == std::string_view::npos) return Fail(Errorf("key {}: unreadable public key", n));
    if (label != "PUBLIC KEY") return Fail(Errorf("key {}: a \"{}\" block, not a public key", n, label));
    const size_t block_end = end + end_marker.size();
    BioPtr bio = readBio(pem.substr(pos, block_end - pos));
    PkeyPtr pkey(bio ? PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr) : nullptr);
    ERR_clear_error();
    if (!pkey) return Fail(Errorf("key {}: unreadable public key", n));
    if (EVP_PKEY_get_id(pkey.get()) != EVP_PKEY_ED25519) return Fail(Errorf("key {}: not an Ed25519 public key", n));
    auto raw = rawPublic(pkey.get());
    if (!raw) return Fail(Errorf("key {}: unreadable public key", n));
    keys.push_back(PublicKey{*raw, KeyID(*raw)});
    pos = block_end;
  }
  if (keys.empty()) return Fail(Error::New("no public key"));
  return keys;
}

std::vector<PEMLine> TextOutsidePEMBlocks(std::string_view pem) {
  std::vector<PEMLine> out;
  bool inside = false;
  int number = 0;
  for (size_t at = 0; at < pem.size();) {
    const size_t nl = pem.find('\n', at);
    const std::string_view line = pem.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at);
    at = nl == std::string_view::npos ? pem.size() : nl + 1;
    ++number;
    if (!inside && line.find("-----BEGIN ") != std::string_view::npos) inside = true;
    if (inside) {
      if (line.find("-----END ") != std::string_view::npos) inside = false;
      continue;
    }
    if (line.find_first_not_of(" \t\r\v\f") != std::string_view::npos) out.push_back({number, line});
  }
  return out;
}

std::string PublicKeyPEM(const PublicKey& key) {
  PkeyPtr pkey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, bytes(key.Raw), key.Raw.size()));
  BioPtr bio(BIO_new(BIO_s_mem()));
  std::string out;
  if (pkey && bio && PEM_write_bio_PUBKEY(bio.get(), pkey.get()) == 1) out = bioText(bio.get());
  ERR_clear_error();
  return out;
}

bool VerifyEd25519(std::string_view raw_public_key, std::string_view message, std::string_view signature) {
  if (raw_public_key.size() != kEd25519KeySize || signature.size() != kEd25519SignatureSize) return false;
  PkeyPtr pkey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, bytes(raw_public_key), raw_public_key.size()));
  MdCtxPtr ctx(EVP_MD_CTX_new());
  const bool ok = pkey && ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) == 1 &&
                  EVP_DigestVerify(ctx.get(), bytes(signature), signature.size(), bytes(message), message.size()) == 1;
  ERR_clear_error();
  return ok;
}

struct PrivateKey::Impl {
  PkeyPtr pkey;
};

PrivateKey::PrivateKey(std::unique_ptr<Impl> impl, PublicKey pub) : impl_(std::move(impl)), public_(std::move(pub)) {}
PrivateKey::PrivateKey(PrivateKey&&) noexcept = default;
PrivateKey& PrivateKey::operator=(PrivateKey&&) noexcept = default;
PrivateKey::~PrivateKey() = default;

Result<PrivateKey> PrivateKey::adopt(void* p) {
  PkeyPtr pkey(static_cast<EVP_PKEY*>(p));
  ERR_clear_error();
  if (!pkey || EVP_PKEY_get_id(pkey.get()) != EVP_PKEY_ED25519) return Fail(Error::New("not an Ed25519 private key"));
  auto raw = rawPublic(pkey.get());
  if (!raw) return Fail(Error::New("not an Ed25519 private key"));
  auto impl = std::make_unique<Impl>();
  impl->pkey = std::move(pkey);
  return PrivateKey(std::move(impl), PublicKey{*raw, KeyID(*raw)});
}

Result<PrivateKey> PrivateKey::Generate() {
  EVP_PKEY* pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  if (pkey == nullptr) {
    ERR_clear_error();
    return Fail(Error::New("generate Ed25519 key failed"));
  }
  return adopt(pkey);
}

Result<PrivateKey> PrivateKey::FromPEM(std::string_view pem) {
  BioPtr bio = readBio(pem);
  EVP_PKEY* pkey = bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, noPassword, nullptr) : nullptr;
  if (pkey == nullptr) {
    ERR_clear_error();
    return Fail(Error::New("not a PEM private key (encrypted keys are not supported)"));
  }
  return adopt(pkey);
}

Result<PrivateKey> PrivateKey::FromSeed(std::string_view seed) {
  if (seed.size() != kEd25519KeySize) return Fail(Errorf("an Ed25519 secret has 32 bytes, not {}", seed.size()));
  return adopt(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, bytes(seed), seed.size()));
}

Result<std::string> PrivateKey::PEM() const {
  // The secure-memory BIO wipes its buffer when freed.
  BioPtr bio(BIO_new(BIO_s_secmem()));
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), impl_->pkey.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    ERR_clear_error();
    return Fail(Error::New("encode private key failed"));
  }
  return bioText(bio.get());
}

Result<std::string> PrivateKey::Sign(std::string_view message) const {
  MdCtxPtr ctx(EVP_MD_CTX_new());
  std::string sig(kEd25519SignatureSize, '\0');
  size_t len = sig.size();
  const bool ok = ctx && EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, impl_->pkey.get()) == 1 &&
                  EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len, bytes(message),
                                 message.size()) == 1 &&
                  len == kEd25519SignatureSize;
  ERR_clear_error();
  if (!ok) return Fail(Error::New("Ed25519 signing failed"));
  return sig;
}

void WipeSecret(std::string& s) {
  OPENSSL_cleanse(s.data(), s.size());
  s.clear();
}

}  // namespace tavrel
