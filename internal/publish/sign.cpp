/*
 * Makes key pairs, signs documents and verifies signed ones, each as one call that returns the
 * text to print. Sign and Verify read the document through readInput, from a file or standard
 * input, and run CheckDocument on it unless the caller asks for raw handling. Sign checks before
 * it signs, so a refused document never gets a signature; Verify checks only after a key has
 * matched. Key text read or generated here is wiped as soon as it has been used, before the
 * outcome of that use is looked at.
 */
#include "internal/publish/sign.h"

#include <fcntl.h>
#include <cerrno>
#include <unistd.h>

#include <iostream>
#include <iterator>

#include "internal/base/errorf.h"
#include "internal/base/file.h"
#include "internal/crypto/ed25519.h"
#include "internal/json/json.h"
#include "internal/update/manifest.h"
#include "internal/update/trust.h"

namespace tavrel::publish {

namespace {

// Creates `path` exclusively with `mode` and writes `data` to disk.
Error writeNew(const std::string& path, std::string_view data, mode_t mode) {
  // The mode is given at creation, so a private key file has no moment with wider rights. O_EXCL
  // also refuses a symbolic link at that path.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return Error::Errno(errno, "create " + path);
  if (Error e = WriteAll(fd, data, path)) {
    ::close(fd);
    return e;
  }
  if (::fsync(fd) != 0) {
    // close may overwrite errno, so the cause of the failed sync is saved first.
    const int err = errno;
    ::close(fd);
    return Error::Errno(err, "sync " + path);
  }
  if (::close(fd) != 0) return Error::Errno(errno, "close " + path);
  return {};
}

Result<std::string> readInput(const std::string& file) {
  if (file != "-") return ReadFile(file);
  std::string data;
  char buf[65536];
  // Reads on until the data passes the limit, by less than one buffer, so that input of exactly
  // the limit can be told from input that is too long.
  while (data.size() <= kStateFileMaxBytes) {
    std::cin.read(buf, sizeof buf);
    // A short last block sets the stream's fail state but still delivers bytes, so they are
    // appended before the state is tested.
    data.append(buf, static_cast<size_t>(std::cin.gcount()));
    if (!std::cin) break;
  }
  // End of input also stops the loop; only bad() marks a real read error.
  if (std::cin.bad()) return Fail(Error::New("read standard input failed"));
  if (data.size() > kStateFileMaxBytes)
    return Fail(Errorf("standard input too large (more than {} bytes)", kStateFileMaxBytes));
  return data;
}

}  // namespace

Result<std::string> Keygen(const std::string& name) {
  auto key = PrivateKey::Generate();
  if (!key) return Fail(key.error());
  auto pem = key->PEM();
  if (!pem) return Fail(pem.error());
  const std::string key_path = name + ".key", pub_path = name + ".pub";
  Error e = writeNew(key_path, *pem, 0600);
  WipeSecret(*pem);
  if (e) return Fail(e);
  // The key file is removed only at this point, where writeNew has just created it, so a file that
  // was there before is never deleted.
  if (Error pe = writeNew(pub_path, PublicKeyPEM(key->Public()), 0644)) {
    ::unlink(key_path.c_str());
    return Fail(pe);
  }
  return key->Public().ID + "\n";
}

Result<std::string> Sign(const std::string& key_path, const std::string& file, bool append, bool raw_doc,
                         int64_t now_nanos) {
  auto pem = ReadFile(key_path, kSmallFileMaxBytes);
  if (!pem) return Fail(Error::Wrap(pem.error(), "read key"));
  auto key = PrivateKey::FromPEM(*pem);
  WipeSecret(*pem);
  if (!key) return Fail(Wrapf(key.error(), "key {}", key_path));
  auto raw = readInput(file);
  if (!raw) return Fail(Wrapf(raw.error(), "read {}", file));
  if (!raw_doc)
    if (Error e = CheckDocument(*raw, now_nanos)) return Fail(Wrapf(e, "{}", file));
  auto signed_doc = SignDocument(*raw, *key, append);
  if (!signed_doc) return Fail(Wrapf(signed_doc.error(), "{}", file));
  return *signed_doc + "\n";
}

Result<std::string> Verify(const std::string& keys_path, const std::optional<std::string>& signing_keys_path,
                           const std::string& file, int64_t now_nanos, bool raw_doc) {
  auto anchors = LoadTrustAnchors(keys_path);
  if (!anchors) return Fail(anchors.error());
  // Stays empty when no path is given, and then only the anchors are on offer to VerifyOffline.
  std::optional<std::string> signing_keys;
  if (signing_keys_path) {
    auto sk = ReadFile(*signing_keys_path, kSigningKeysMaxBytes);
    if (!sk) return Fail(Error::Wrap(sk.error(), "read signing keys"));
    signing_keys = std::move(*sk);
  }
  auto raw = readInput(file);
  if (!raw) return Fail(Wrapf(raw.error(), "read {}", file));
  auto id = VerifyOffline(*raw, *anchors, signing_keys, now_nanos);
  if (!id) return Fail(Wrapf(id.error(), "{}", file));
  if (!raw_doc)
    if (Error e = CheckDocument(*raw, now_nanos)) return Fail(Wrapf(e, "{}", file));
  return *id + "\n";
}

bool IsSigningKeysDocument(const json::Value& doc) {
  for (const auto& [key, value] : doc.members())
    if (key == "keys" || key == "version") return true;
  return false;
}

// A parse error is returned before the kind is chosen, so both rule sets receive only documents
// that ReadSignedDocument accepted.
Error CheckDocument(std::string_view raw, int64_t now_nanos) {
  auto doc = ReadSignedDocument(raw);
  if (!doc) return doc.error();
  return IsSigningKeysDocument(doc->Doc) ? CheckSigningKeys(doc->Doc, now_nanos) : CheckManifest(doc->Doc, now_nanos);
}

}  // namespace tavrel::publish
