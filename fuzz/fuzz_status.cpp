// The status file under /run/tavrel, as a restarted supervisor takes it over and as `tavrelctl
// status` reads it: decoding any bytes, the summary line, and the record surviving its own write.
#include "fuzz/fuzz.h"
#include "internal/status/status.h"

using namespace tavrel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto s = DecodeStatus(fuzz::Input(data, size));
  if (!s) return 0;
  (void)StatusLine(*s, fuzz::kNowNanos);
  // Times are written to the second, so the first write may drop fractions; after it, nothing moves.
  const std::string written = EncodeStatus(*s);
  auto back = DecodeStatus(written);
  fuzz::Require(back.has_value(), "a written status decodes");
  const std::string again = EncodeStatus(*back);
  fuzz::Require(again == written, "a written status writes back the same");
  fuzz::Require(*DecodeStatus(again) == *back, "a written status decodes to the same record");
  return 0;
}
