// Who is calling: device codes, upload tokens and storage keys.
//
// Terms:
// - secret: a random bearer value handed out once (device code, upload
//   token): 32 random bytes as 64 lowercase hex characters.
//   Only its SHA-256 (`secretHash`) is kept, and none is ever logged.
// - bearer: "Authorization: Bearer <device code>" on every call to the
//   Velquin API; the caller is the active device whose code hashes the same.
// - storage key: the password of the storage API (storage_key.h), the one
//   secret here that is signed rather than recorded.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "server.h"
#include "store.h"

namespace vqd {

std::string newSecret();
std::string secretHash(std::string_view secret);

// The token of an "Authorization: Bearer ..." header.
std::optional<std::string> bearerToken(const Request& req);
// The password of an "Authorization: Basic ..." header.
std::optional<std::string> basicPassword(const Request& req);

// Who a request says it is: the hash of its device code, taken before the
// store is entered (every request waits its turn for the store's one
// connection, so what needs no state is done outside it).
struct Caller {
  std::optional<std::string> codeHash;
};
Caller callerOf(const Request& req);

// The active device that sent the request, or nothing.
std::optional<Device> authenticate(Tx& tx, const Caller& caller);

}  // namespace vqd
