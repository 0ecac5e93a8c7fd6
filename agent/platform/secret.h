// The platform seam for the per-user secret store that seals the master key.
//
// Terms:
// - kind: the name of the store that sealed a key, kept in the configuration's
//   "key_store" ("secret-service" on Linux, "dpapi" on Windows). An empty
//   kind means this computer has no usable store right now; the key then
//   stays in plain form.
// - blob: the sealed key as standard base-64 text, kept in "master_key".
//
// Each platform supplies these in platform/<name>/secret_<name>.cpp. Neither
// call ever shows a prompt, and neither waits more than a few seconds for a
// store that does not answer.
#pragma once

#include <string>
#include <string_view>

#include "../error.h"
#include "../secret_bytes.h"

namespace vq::platform {

// The kind this platform's store writes.
const char* keyStoreKind();

// Bound into every sealed key (the data-protection store's extra entropy,
// the keyring wrapping's additional data): a blob sealed with another value
// does not open. Every computer of an account must agree on it.
inline constexpr std::string_view keySealContext = "velquin-stoweld-key";

// In the chain of `openKey`'s error when the store cannot be reached at all
// (no session bus, no service, no answer in time).
extern const Error errStoreUnreachable;

// What the user can do about an unreachable store when a headless pass
// meets one: the end of that pass's message.
const char* unreachableStoreAdvice();

// What the user can install when this computer has no store at all, so the
// key stays in plain form.
const char* missingStoreAdvice();

// Points the store at the user's session when the environment names none,
// as under cron or a bare systemd timer. Call first in `main`, before any
// thread starts.
void findSessionBus();

struct SealedKey {
  std::string kind;  // empty: no store, nothing was sealed
  std::string blob;
};

// Seals `master` for the current user. Errors read "<kind>: <reason>".
Result<SealedKey> sealKey(const SecretBytes& master);

// Opens a blob that `sealKey` made. Fails with "<kind>: stored key is
// damaged" for a blob that cannot be one of ours, "<kind>: <reason> (was this
// config copied from another account?)" when the store refuses it ("another
// Windows account" there), and
// "unknown key store \"<kind>\"" for a kind this platform does not have.
Result<SecretBytes> openKey(std::string_view kind, std::string_view blob);

}  // namespace vq::platform
