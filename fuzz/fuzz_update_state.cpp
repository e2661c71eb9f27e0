// update-state.json: decoding any bytes, and the record surviving its own write and read.
#include "fuzz/fuzz.h"
#include "internal/update/updatestate.h"

using namespace tavrel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto s = DecodeUpdateState(fuzz::Input(data, size));
  if (!s) return 0;
  const std::string written = EncodeUpdateState(*s);
  auto back = DecodeUpdateState(written);
  fuzz::Require(back.has_value(), "an encoded update-state decodes");
  fuzz::Require(*back == *s, "an encoded update-state decodes to the same record");
  fuzz::Require(EncodeUpdateState(*back) == written, "encoding is stable");
  return 0;
}
