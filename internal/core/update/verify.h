// Manifest verifiers.
#pragma once

#include "internal/core/update/manifest.h"

namespace tavrel {

// Refuses every manifest: updates stay off until an authenticating verifier is configured.
class RefuseAllVerifier : public Verifier {
 public:
  Error Verify(std::string_view raw) override;
};

}  // namespace tavrel
