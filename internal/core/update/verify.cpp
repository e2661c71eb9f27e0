#include "internal/core/update/verify.h"

namespace tavrel {

Error RefuseAllVerifier::Verify(std::string_view) {
  return Error::New("no manifest signing keys are configured on this device");
}

}  // namespace tavrel
