// HTTP responses as a server (or anyone on the path of plain HTTP) may send them: the status line,
// header fields and body framings, read with the client's limits. The first input byte sets how
// the bytes are split into reads; the rest is what the server sends.
#include "fuzz/fuzz.h"
#include "internal/net/http.h"

using namespace tavrel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t piece = data[0] == 0 ? size : data[0];
  // Small enough that the fuzzer meets bodies longer than what is read of them.
  const size_t limit = 64 + data[0] * 16;
  auto resp = ResponseFromBytes(std::string(fuzz::Input(data + 1, size - 1)), piece);
  if (!resp) return 0;
  HttpResponse& r = **resp;
  fuzz::Require(r.status() >= 0 && r.status() <= 999, "a status has three digits");
  (void)r.header("Location");
  (void)r.header("Content-Type");
  const int64_t announced = r.contentLength();

  auto body = ReadAtMost(r, limit);
  if (!body) {
    std::string buf(16, '\0');
    auto again = r.read(buf.data(), buf.size());
    fuzz::Require(!again && again.error().message() == body.error().message(), "a body error sticks");
    return 0;
  }
  fuzz::Require(body->size() <= limit, "a body is cut at the limit");
  if (body->size() < limit) {
    // 1xx (101 only reaches here), 204 and 304 have no body whatever their header says.
    const bool bodiless = r.status() < 200 || r.status() == 204 || r.status() == 304;
    fuzz::Require(announced < 0 || bodiless || static_cast<int64_t>(body->size()) == announced,
                  "a complete body has its announced length");
    std::string buf(16, '\0');
    auto after = r.read(buf.data(), buf.size());
    fuzz::Require(after && *after == 0, "the end of a body stays the end");
  }
  return 0;
}
