// The data-protection store (DPAPI) is to be built in the next step. Until
// then this build has no store: a new key stays in plain form, as on any
// computer without one, and a key sealed elsewhere reads as unreachable.
#include "../secret.h"

namespace vq::platform {

const char* keyStoreKind() { return "dpapi"; }

const Error errStoreUnreachable = Error::make("the key store could not be reached");

void findSessionBus() {}

Result<SealedKey> sealKey(const SecretBytes&) { return SealedKey{}; }

Result<SecretBytes> openKey(std::string_view kind, std::string_view) {
  if (kind != keyStoreKind()) return Error::make("unknown key store \"" + std::string(kind) + "\"");
  return Error::wrap("dpapi: the data-protection store is not available in this build",
                     errStoreUnreachable);
}

}  // namespace vq::platform
