// The configuration file: any bytes as agent.yaml.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

#include "fuzz/fuzz.h"
#include "internal/base/file.h"
#include "internal/config/config.h"

using namespace tavrel;

namespace {

// The one temporary file that all runs in this process share: each input is written through fd,
// and the loader opens it by path.
std::string path;
int fd = -1;

void removeFile() { ::unlink(path.c_str()); }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const char* dir = std::getenv("TMPDIR");
  std::string tmpl = std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/tavrel-fuzz-agent.yaml.XXXXXX";
  fd = ::mkstemp(tmpl.data());
  if (fd < 0) {
    std::perror("fuzz_config: mkstemp");
    std::abort();
  }
  // mkstemp has replaced the X's in tmpl with the real name, so the copy must come after it.
  path = tmpl;
  std::atexit(removeFile);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Without the truncation a shorter input would keep the tail of the one before: 4 bytes after 10
  // would leave 6 old ones.
  if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) {
    std::perror("fuzz_config: write");
    std::abort();
  }
  auto c = config::LoadFrom(path);
  // Size picks the error required of a failed load: above kConfigMaxBytes a read error, at or
  // below it a YAML parse error.
  if (!c && size > kConfigMaxBytes) {
    fuzz::Require(c.error().message().starts_with("read config " + path + ": "), "a large file is refused unread");
  } else if (!c) {
    fuzz::Require(c.error().message().starts_with("parse config " + path + ": yaml: "),
                  "a bad file is a parse error naming the file");
  }
  return 0;
}
