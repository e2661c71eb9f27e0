// state.json: decoding any bytes, and the record surviving its own write and read.
#include "fuzz/fuzz.h"
#include "internal/supervise/slots.h"

using namespace tavrel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto s = DecodeState(fuzz::Input(data, size));
  if (!s) return 0;
  (void)s->OtherSlot();
  // The run loop saves what it loaded; a save must read back as the same record.
  const std::string written = EncodeState(*s);
  auto back = DecodeState(written);
  fuzz::Require(back.has_value(), "an encoded state decodes");
  fuzz::Require(*back == *s, "an encoded state decodes to the same record");
  fuzz::Require(EncodeState(*back) == written, "encoding is stable");
  return 0;
}
